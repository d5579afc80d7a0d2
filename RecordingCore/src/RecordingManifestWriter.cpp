/*
 * Gathers what is known about a recording in progress and writes it out as a full manifest at each
 * flush. Annotations are rounded and checked when added; chapters and the per-second timeline are
 * worked out afresh from the stored lists during encoding. Encoding changes no state, so a flush
 * can be repeated, and a failed one is reported by its return value. The timer, once started,
 * calls the same flush at a fixed interval until it is stopped or the writer is destroyed.
 */
#include "quillora/recordingcore/RecordingManifestWriter.h"

#include "quillora/recordingcore/RecordingJSON.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillora::recordingcore {

namespace {

// Past this many seconds the timeline gathers everything into its last entry, so a corrupt
// duration cannot make a flush allocate without bound (real recordings stop after minutes).
constexpr double maximumTimelineSeconds = 1'000'000;

double round2(double v) { return roundHalfAwayFromZero(v, 2); }
// JsonWriter throws on numbers that are not finite, so values that pass through here cannot stop
// the manifest from being written.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

// A chapter while the list is being built. The kind points at string literals, so it needs no
// owner, and annotationID is the annotation's index in the annotations list.
struct ChapterEntry {
    double t;
    std::string title;
    const char* kind;
    std::optional<std::int64_t> annotationID;
};

// What falls into one second of the timeline. The pointers refer to the writer's own lists, so the
// struct is usable only within one encoding pass.
struct Second {
    std::vector<const TranscriptSegment*> segments;
    const ContextSnapshot* sample = nullptr;
};

// Needs n of at least 1. Limits are tested on the double, before the cast, so large values cannot
// overflow int: with n = 10, 12.7 gives 9 and -3 gives 0.
int clampSecond(double value, int n) {
    // Truncation towards zero, then limited to the timeline.
    const double truncated = std::trunc(value);
    if (truncated < 0)
        return 0;
    if (truncated > n - 1)
        return n - 1;
    return int(truncated);
}

} // namespace

// Optional fields that are unset are left out, not written as null; from_json accepts both forms.
void to_json(nlohmann::json& json, const ContextSnapshot& s) {
    json = nlohmann::json{{"timestamp", s.timestamp}, {"appName", s.appName}, {"windowTitle", s.windowTitle}};
    if (s.browserURL)
        json["browserURL"] = *s.browserURL;
    if (s.focusedElement)
        json["focusedElement"] = *s.focusedElement;
}

void from_json(const nlohmann::json& json, ContextSnapshot& s) {
    s.timestamp = json.at("timestamp").get<double>();
    s.appName = json.at("appName").get<std::string>();
    s.windowTitle = json.at("windowTitle").get<std::string>();
    // The target may hold values from earlier use, so both optionals are cleared before the keys
    // are looked up.
    s.browserURL.reset();
    s.focusedElement.reset();
    if (auto it = json.find("browserURL"); it != json.end() && !it->is_null())
        s.browserURL = it->get<std::string>();
    if (auto it = json.find("focusedElement"); it != json.end() && !it->is_null())
        s.focusedElement = it->get<std::string>();
}

// The folder's name serves as the recording id. A path ending in a slash has no filename part, so
// its parent is used: "/r/abc/" gives "abc".
RecordingManifestWriter::RecordingManifestWriter(const std::filesystem::path& recordingFolder,
                                                 Clock::time_point start, std::optional<VideoBackdrop> initialBackdrop)
    : manifestURL(recordingFolder / "manifest.json"),
      recordingID((recordingFolder.has_filename() ? recordingFolder : recordingFolder.parent_path()).filename().string()),
      recordingStart(start), backdrop(std::move(initialBackdrop)) {}

RecordingManifestWriter::~RecordingManifestWriter() = default;

// A second call while a timer exists changes nothing. QTimer fires from the event loop of the
// thread that created it, so that thread needs one running.
void RecordingManifestWriter::startFlushTimer() {
    if (flushTimer_)
        return;
    flushTimer_ = std::make_unique<QTimer>();
    flushTimer_->setInterval(int(flushInterval * 1000));
    // The timer is owned by the writer, so a firing never reaches a writer that is gone.
    QObject::connect(flushTimer_.get(), &QTimer::timeout, flushTimer_.get(), [this] { flush(); });
    flushTimer_->start();
}

// Destroys the timer, so startFlushTimer() can make a new one later. It does not flush, so changes
// since the last flush stay unwritten until flush() is called.
void RecordingManifestWriter::stopFlushTimer() { flushTimer_.reset(); }

bool RecordingManifestWriter::flushTimerRunning() const { return flushTimer_ && flushTimer_->isActive(); }

std::string RecordingManifestWriter::hexColorString(const RecordingAnnotationOverlay::StrokeColor& color) {
    // Checked before the conversion because casting NaN to int is undefined.
    if (!std::isfinite(color.red) || !std::isfinite(color.green) || !std::isfinite(color.blue))
        return "#FF0000";
    // Extended-range components are limited to what two hexadecimal digits can say.
    auto channel = [](double c) { return int(std::clamp(std::round(c * 255), 0.0, 255.0)); };
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", channel(color.red), channel(color.green), channel(color.blue));
    return buffer;
}

void RecordingManifestWriter::addAnnotation(const RecordingAnnotationOverlay::Stroke& stroke, double t) {
    const ScreenRect box = boundingBox(stroke);
    AnnotationEntry entry;
    entry.tool = stroke.tool == RecordingAnnotationOverlay::Tool::pen     ? "pen"
                 : stroke.tool == RecordingAnnotationOverlay::Tool::arrow ? "arrow"
                                                                          : "rectangle";
    entry.colorHex = hexColorString(stroke.color);
    entry.lineWidth = stroke.lineWidth;
    entry.bbox = {roundHalfAwayFromZero(box.x, 1), roundHalfAwayFromZero(box.y, 1),
                  roundHalfAwayFromZero(box.width, 1), roundHalfAwayFromZero(box.height, 1)};
    // Rounding comes before the finite check, so a value that overflowed while being rounded is
    // caught too.
    entry.t = round2(t);
    // An entry JSON cannot hold would make every later flush fail; it is left out instead.
    for (double v : {entry.t, entry.lineWidth, entry.bbox.x, entry.bbox.y, entry.bbox.width, entry.bbox.height})
        if (!std::isfinite(v))
            return;
    // The position in this list becomes the annotationID of the chapter made for it. Removing or
    // reordering entries would change the ids in later manifests.
    annotations.push_back(std::move(entry));
}

bool RecordingManifestWriter::flush() {
    try {
        const std::string text = encodedManifest(clock());
        writeRecordingFile(manifestURL, text);
        return true;
    } catch (const std::exception&) {
        // Dropped on purpose: the last good manifest stays and the next flush tries again.
        return false;
    }
}

// Produces the whole manifest text. JsonWriter demands sorted keys, so a new field has to go at
// its alphabetical place, or encoding throws and flush() returns false. The given time matters
// only for a pause that is still open.
std::string RecordingManifestWriter::encodedManifest(Clock::time_point now) const {
    const double activeDuration = finiteOrZero(duration);
    auto secondsSinceStart = [this](Clock::time_point instant) {
        return std::chrono::duration<double>(instant - recordingStart).count();
    };

    // Chapters: smart ones, the opening entry, app switches, annotations; stable by "t".
    std::vector<ChapterEntry> chapters;
    std::vector<const SmartChapterParser::Chapter*> smart;
    // Times that are not finite are left out here and for the samples below; NaN would break the
    // sort and the encoding.
    for (const auto& c : smartChapters)
        if (std::isfinite(c.t))
            smart.push_back(&c);
    std::vector<const ContextSnapshot*> samples;
    for (const auto& s : axSnapshots)
        if (std::isfinite(s.timestamp))
            samples.push_back(&s);
    for (const auto* c : smart)
        chapters.push_back({round2(c->t), c->title, "smart", std::nullopt});
    const std::string openingTitle = samples.empty() ? "Recording" : samples.front()->appName;
    // The recording gets an opening chapter at 0 unless a smart one already begins within the
    // first half second. It is a "start" when there are no smart chapters and an "app-switch"
    // otherwise.
    if (smart.empty())
        chapters.push_back({0, openingTitle, "start", std::nullopt});
    else if (smart.front()->t > 0.5)
        chapters.push_back({0, openingTitle, "app-switch", std::nullopt});
    if (!samples.empty()) {
        std::string previous = samples.front()->appName;
        for (const auto* s : samples) {
            // Samples without an app name are skipped and do not change the previous name, so A,
            // empty, A is not a switch.
            if (s->appName.empty() || s->appName == previous)
                continue;
            // A switch less than 5 seconds from a smart chapter gets no chapter of its own: with a
            // smart one at 10, a switch at 14 is dropped and one at 15 is kept.
            const bool nearSmart = std::any_of(smart.begin(), smart.end(), [s](const SmartChapterParser::Chapter* c) {
                return std::abs(c->t - s->timestamp) < 5;
            });
            if (!nearSmart)
                chapters.push_back({round2(s->timestamp), s->appName, "app-switch", std::nullopt});
            // Updated even when the chapter was dropped; otherwise the next sample of the same app
            // would be reported as a late switch.
            previous = s->appName;
        }
    }
    for (std::size_t k = 0; k < annotations.size(); ++k)
        chapters.push_back({annotations[k].t, "Annotation: " + annotations[k].tool, "annotation", std::int64_t(k)});
    // On equal times the order of insertion holds: smart, opening, app switch, annotation.
    std::stable_sort(chapters.begin(), chapters.end(), [](const ChapterEntry& a, const ChapterEntry& b) { return a.t < b.t; });

    // Timeline: one entry per second of active time.
    std::vector<Second> seconds;
    if (activeDuration > 0) {
        // Rounded up so that a partly filled last second has an entry: 12.3 seconds gives 13
        // entries, 0 to 12, and 0.2 gives one. The limit is applied before the cast to int.
        const int n = int(std::max(1.0, std::ceil(std::min(activeDuration, maximumTimelineSeconds))));
        seconds.resize(std::size_t(n));
        for (const auto& segment : transcriptSegments) {
            if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime))
                continue;
            // A segment belongs to the second that holds its midpoint: one from 4.8 to 5.6 has its
            // midpoint at 5.2 and goes to second 5, whole and not split.
            seconds[std::size_t(clampSecond((segment.startTime + segment.endTime) / 2, n))].segments.push_back(&segment);
        }
        for (const auto* s : samples)
            seconds[std::size_t(clampSecond(s->timestamp, n))].sample = s;
    }

    JsonWriter w;
    // A rough estimate that saves regrowing the buffer; a wrong guess does not affect the text.
    w.reserve(256 + seconds.size() * 160 + transcriptSegments.size() * 80 + annotations.size() * 220);
    w.beginObject();

    w.key("annotations");
    w.beginArray();
    for (const auto& a : annotations) {
        w.beginObject();
        w.key("bbox");
        w.beginObject();
        w.member("height", a.bbox.height);
        w.member("width", a.bbox.width);
        w.member("x", a.bbox.x);
        w.member("y", a.bbox.y);
        w.endObject();
        w.member("colorHex", a.colorHex);
        w.member("lineWidth", a.lineWidth);
        w.member("t", a.t);
        w.member("tool", a.tool);
        w.endObject();
    }
    w.endArray();

    w.key("assets");
    w.beginObject();
    w.member("manifest", "manifest.json");
    w.member("thumbs", thumbsDirectory);
    w.member("video", videoFilename);
    w.endObject();

    if (backdrop) {
        w.key("backdrop");
        w.beginObject();
        w.member("aspect", toString(backdrop->aspect));
        w.key("color");
        w.beginObject();
        w.member("blue", finiteOrZero(backdrop->color.blue));
        w.member("green", finiteOrZero(backdrop->color.green));
        w.member("red", finiteOrZero(backdrop->color.red));
        w.endObject();
        w.member("corners", finiteOrZero(backdrop->corners));
        w.member("fill", toString(backdrop->fill));
        w.member("padding", finiteOrZero(backdrop->padding));
        w.member("shadow", finiteOrZero(backdrop->shadow));
        w.endObject();
    }

    w.key("chapters");
    w.beginArray();
    for (const auto& c : chapters) {
        w.beginObject();
        if (c.annotationID)
            w.member("annotationID", *c.annotationID);
        else
            w.nullMember("annotationID");
        w.member("kind", c.kind);
        w.member("t", c.t);
        w.member("title", c.title);
        w.endObject();
    }
    w.endArray();

    // The full duration is written even when the timeline was cut at its limit.
    w.member("duration", round2(activeDuration));
    w.member("id", recordingID);

    w.key("pausePeriods");
    w.beginArray();
    for (const auto& p : pausePeriods) {
        w.beginObject();
        // A pause that has not ended yet is closed at the current time, so its end moves on with
        // each flush.
        w.member("end", round2(secondsSinceStart(p.end.value_or(now))));
        w.member("start", round2(secondsSinceStart(p.start)));
        w.endObject();
    }
    w.endArray();

    w.member("schema", 1);
    w.member("startedAt", formatISO8601(recordingStart));
    // Several unset fields are written as null, not left out; RecordingManifestReader treats the
    // two alike.
    w.nullMember("summary");
    w.member("summarySource", "none");

    w.key("timeline");
    w.beginArray();
    // Declared outside the loop so that its memory is reused from one second to the next.
    std::string transcript;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        const Second& second = seconds[i];
        w.beginObject();
        // A second without a sample gets an empty app and title, not the values of the second
        // before.
        w.member("app", second.sample ? second.sample->appName : std::string());
        if (second.sample && second.sample->focusedElement)
            w.member("focused", *second.sample->focusedElement);
        else
            w.nullMember("focused");
        w.member("t", std::int64_t(i));
        w.member("title", second.sample ? second.sample->windowTitle : std::string());
        transcript.clear();
        // Joins the texts with one space: "hi" and "there" become "hi there".
        for (std::size_t k = 0; k < second.segments.size(); ++k) {
            if (k > 0)
                transcript.push_back(' ');
            transcript.append(second.segments[k]->text);
        }
        if (transcript.empty())
            w.nullMember("transcript");
        else
            w.member("transcript", transcript);
        if (second.sample && second.sample->browserURL)
            w.member("url", *second.sample->browserURL);
        else
            w.nullMember("url");
        // Unlike the fields around it, "words" is left out altogether when the second has no
        // segments.
        if (!second.segments.empty()) {
            w.key("words");
            w.beginArray();
            for (const auto* segment : second.segments) {
                w.beginObject();
                // Word times keep three decimals, while chapter times keep two.
                w.member("e", roundHalfAwayFromZero(segment->endTime, 3));
                w.member("s", roundHalfAwayFromZero(segment->startTime, 3));
                w.member("w", segment->text);
                w.endObject();
            }
            w.endArray();
        }
        w.endObject();
    }
    w.endArray();

    if (smartTitle)
        w.member("title", *smartTitle);
    else
        w.nullMember("title");
    // Tells the reader where the title came from, so it has to change together with the title
    // above.
    w.member("titleSource", smartTitle ? "smart" : "none");

    if (trim) {
        w.key("trim");
        w.beginObject();
        w.member("endOffset", round2(trim->endOffset));
        w.member("startOffset", round2(trim->startOffset));
        w.endObject();
    } else {
        w.nullMember("trim");
    }

    w.endObject();
    // Throws if a container is still open, and ends the text with a line break.
    return w.take();
}

} // namespace quillora::recordingcore
