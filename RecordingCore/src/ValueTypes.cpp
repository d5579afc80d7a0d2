/*
 * Converts transcript words, zoom segments and video backdrops to and from JSON, and works out
 * which zoom applies at a time and how a backdrop frames a video. Words and zoom segments are read
 * strictly and throw on bad fields, while a backdrop replaces unusable fields with defaults or
 * limits. BackdropMemory keeps the last backdrop in the settings as JSON text, so it relies on the
 * same conversions. Its separate switch decides whether new recordings get that backdrop.
 */
#include "quillora/recordingcore/TranscriptionWord.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ZoomSegment.h"

#include "quillora/platform/Settings.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

void to_json(nlohmann::json& json, const TranscriptionWord& word) {
    json = nlohmann::json{{"text", word.text}, {"start", word.start}, {"end", word.end}};
}

void from_json(const nlohmann::json& json, TranscriptionWord& word) {
    word.text = json.at("text").get<std::string>();
    word.start = json.at("start").get<double>();
    word.end = json.at("end").get<double>();
}

// ---- ZoomSegment

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// Cuts the segment to 0..duration and limits scale and focus; the ramp is left alone. With a
// duration of 10, a segment from 8 to 12 becomes 8 to 10, while 11 to 12 collapses to 10 to 10 and
// gives nothing.
std::optional<ZoomSegment> ZoomSegment::clamped(double duration) const {
    auto limit = [duration](double v) { return std::max(std::min(v, duration), 0.0); };
    const double start = limit(startSeconds);
    const double end = limit(endSeconds);
    // Written as a negation so that a NaN edge is refused along with an empty range.
    if (!(start < end))
        return std::nullopt;
    ZoomSegment result = *this;
    result.startSeconds = start;
    result.endSeconds = end;
    result.scale = std::clamp(scale, minimumScale, maximumScale);
    result.focusX = std::clamp(focusX, 0.0, 1.0);
    result.focusY = std::clamp(focusY, 0.0, 1.0);
    return result;
}

// The end is exclusive, so of two adjoining segments only the later one holds at the shared time.
std::optional<ZoomSegment> ZoomSegment::active(double t, const std::vector<ZoomSegment>& segments) {
    const ZoomSegment* best = nullptr;
    for (const auto& segment : segments) {
        if (!(segment.startSeconds <= t && t < segment.endSeconds)) // a NaN never qualifies
            continue;
        // The shortest match wins, so a 4 to 6 zoom inside a 0 to 10 one applies at 5. With equal
        // lengths the earlier entry stays.
        if (!best || segment.endSeconds - segment.startSeconds < best->endSeconds - best->startSeconds)
            best = &segment;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

void to_json(nlohmann::json& json, const ZoomSegment& segment) {
    json = nlohmann::json{{"id", uuidText(segment.id)},           {"startSeconds", segment.startSeconds},
                          {"endSeconds", segment.endSeconds},     {"scale", segment.scale},
                          {"focusX", segment.focusX},             {"focusY", segment.focusY},
                          {"rampDuration", segment.rampDuration}};
}

void from_json(const nlohmann::json& json, ZoomSegment& segment) {
    const auto& idText = json.at("id").get_ref<const std::string&>();
    const QUuid id = QUuid::fromString(QString::fromStdString(idText));
    // fromString returns a null id for text it cannot parse. The written-out nil UUID also parses
    // to null, so its text is compared to let it through.
    if (id.isNull() && idText != "00000000-0000-0000-0000-000000000000")
        throw nlohmann::json::other_error::create(501, "zoom segment id is not a UUID", &json);
    // Checks the type first, so each required field that is not a number is reported by its key.
    // Fields are assigned as they are read, so a throw can leave the segment partly filled.
    auto number = [&json](const char* key) {
        const auto& v = json.at(key);
        if (!v.is_number())
            throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &json);
        return v.get<double>();
    };
    segment.id = id;
    segment.startSeconds = number("startSeconds");
    segment.endSeconds = number("endSeconds");
    segment.scale = number("scale");
    segment.focusX = number("focusX");
    segment.focusY = number("focusY");
    // The ramp may be missing or null and then takes the default; a value of another type is still
    // an error.
    const auto ramp = json.find("rampDuration");
    if (ramp == json.end() || ramp->is_null())
        segment.rampDuration = ZoomSegment::defaultRampDuration;
    else if (ramp->is_number())
        segment.rampDuration = ramp->get<double>();
    else
        throw nlohmann::json::type_error::create(302, "rampDuration is not a number", &json);
}

// ---- VideoBackdrop

namespace {
// toString uses the enum value as an index and the parsers cast the index back, so the order here
// must match the enums. The parsers' loops also count to 5 and must change with the tables.
constexpr std::string_view fillNames[] = {"paper", "ink", "mark", "dusk", "custom"};
constexpr std::string_view aspectNames[] = {"source", "wide", "standard", "square", "vertical"};
} // namespace

// No value means that no shape is forced, and layout keeps the source's own ratio.
std::optional<double> VideoBackdrop::ratio(Aspect aspect) {
    switch (aspect) {
    case Aspect::source: return std::nullopt;
    case Aspect::wide: return 16.0 / 9.0;
    case Aspect::standard: return 4.0 / 3.0;
    case Aspect::square: return 1.0;
    case Aspect::vertical: return 9.0 / 16.0;
    }
    return std::nullopt;
}

namespace {
double roundAway(double v) { return std::round(v); } // std::round takes halves away from zero
} // namespace

// Gives the output size and the card that holds the video, in source pixels. For 1920x1080 with a
// square aspect and padding 0.07, the output is 1080x1080, the margin 76, and the card 928x522 at
// 76, 279.
VideoBackdrop::Layout VideoBackdrop::layout(double sourceWidth, double sourceHeight) const {
    double d = std::max(sourceWidth, 2.0), e = std::max(sourceHeight, 2.0);
    const double f = d / e;
    if (const auto g = ratio(aspect)) {
        // Shortens the side that is too long for the chosen ratio, so the output does not outgrow
        // the source apart from rounding.
        if (f > *g)
            d = e * *g;
        else
            e = d / *g;
    }
    // Halving, rounding and doubling gives an even size of at least 2: 1081 becomes 1082.
    const double outW = std::max(2.0, 2 * roundAway(d / 2));
    const double outH = std::max(2.0, 2 * roundAway(e / 2));
    // Taken from the shorter side, so the margin is equal on both axes.
    const double m = roundAway(padding * std::min(outW, outH));
    double o = std::max(2.0, outW - 2 * m);
    double r = std::max(2.0, outH - 2 * m);
    // Shrinks one side of the padded area until the card has the source's ratio again, so the
    // video is not distorted.
    if (f < o / r)
        o = f * r;
    else
        r = o / f;
    Layout result;
    result.outputWidth = outW;
    result.outputHeight = outH;
    result.cardX = roundAway((outW - o) / 2);
    result.cardY = roundAway((outH - r) / 2);
    result.cardWidth = roundAway(o);
    result.cardHeight = roundAway(r);
    // Corners and shadow scale with the card's shorter side and so look alike at each size. A side
    // of 522 with shadow 0.6 gives a blur of about 14.1 and an offset of about -3.8.
    const double side = std::min(result.cardWidth, result.cardHeight);
    result.cornerRadius = roundAway(side * corners * cornerRadiusFraction);
    result.shadowBlur = 0.045 * side * shadow;
    result.shadowOffsetY = -0.012 * side * shadow;
    result.shadowOpacity = 0.5 * shadow;
    return result;
}

std::pair<VideoBackdrop::RGB, VideoBackdrop::RGB> VideoBackdrop::customGradientStops(double red, double green,
                                                                                      double blue) {
    // Moves a channel 22% of the way to 1, while dark takes 28% off: 0.5 gives 0.61 and 0.36. The
    // lighter colour comes first in the pair.
    auto light = [](double c) { return std::clamp(c + (1 - c) * 0.22, 0.0, 1.0); };
    auto dark = [](double c) { return std::clamp(c * (1 - 0.28), 0.0, 1.0); };
    return {RGB{light(red), light(green), light(blue)}, RGB{dark(red), dark(green), dark(blue)}};
}

std::string_view toString(VideoBackdrop::Fill fill) { return fillNames[static_cast<int>(fill)]; }
std::string_view toString(VideoBackdrop::Aspect aspect) { return aspectNames[static_cast<int>(aspect)]; }

// The match is exact, case included. An unknown name gives no value, and the caller picks the
// fallback.
std::optional<VideoBackdrop::Fill> fillFromString(std::string_view raw) {
    for (int i = 0; i < 5; ++i)
        if (fillNames[i] == raw)
            return static_cast<VideoBackdrop::Fill>(i);
    return std::nullopt;
}

std::optional<VideoBackdrop::Aspect> aspectFromString(std::string_view raw) {
    for (int i = 0; i < 5; ++i)
        if (aspectNames[i] == raw)
            return static_cast<VideoBackdrop::Aspect>(i);
    return std::nullopt;
}

void to_json(nlohmann::json& json, const VideoBackdrop::RGB& color) {
    json = nlohmann::json{{"red", color.red}, {"green", color.green}, {"blue", color.blue}};
}

void from_json(const nlohmann::json& json, VideoBackdrop::RGB& color) {
    // All three keys are checked before the first assignment, so a bad colour leaves the target
    // unchanged.
    for (const char* key : {"red", "green", "blue"})
        if (!json.at(key).is_number())
            throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &json);
    color.red = json.at("red").get<double>();
    color.green = json.at("green").get<double>();
    color.blue = json.at("blue").get<double>();
}

void to_json(nlohmann::json& json, const VideoBackdrop& backdrop) {
    json = nlohmann::json{{"fill", toString(backdrop.fill)},     {"color", backdrop.color},
                          {"aspect", toString(backdrop.aspect)}, {"padding", backdrop.padding},
                          {"corners", backdrop.corners},         {"shadow", backdrop.shadow}};
}

void from_json(const nlohmann::json& json, VideoBackdrop& backdrop) {
    if (!json.is_object())
        throw nlohmann::json::type_error::create(302, "a backdrop is a JSON object", &json);
    // Fields are gathered in a fresh backdrop and assigned at the end, so missing ones take the
    // defaults and not the target's old values.
    VideoBackdrop result;
    // A missing or non-string fill keeps the default, while a string that names no known fill
    // becomes mark.
    if (auto it = json.find("fill"); it != json.end() && it->is_string())
        result.fill = fillFromString(it->get_ref<const std::string&>()).value_or(VideoBackdrop::Fill::mark);
    if (auto it = json.find("color"); it != json.end() && it->is_object()) {
        // A colour with a bad channel falls back as a whole and does not make the backdrop
        // unreadable.
        try {
            result.color = it->get<VideoBackdrop::RGB>();
        } catch (const nlohmann::json::exception&) {
            result.color = VideoBackdrop::RGB{};
        }
    }
    if (auto it = json.find("aspect"); it != json.end() && it->is_string())
        result.aspect = aspectFromString(it->get_ref<const std::string&>()).value_or(VideoBackdrop::Aspect::source);
    // A missing or non-numeric value takes the fallback, and a number is held to 0..upper. For
    // corners, 1.4 becomes 1, -0.2 becomes 0, and a string becomes 0.5.
    auto limited = [&json](const char* key, double fallback, double upper) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_number())
            return fallback;
        double v = it->get<double>();
        // Needed before the clamp, which would pass a NaN through.
        if (!std::isfinite(v))
            v = 0;
        return std::clamp(v, 0.0, upper);
    };
    result.padding = limited("padding", 0.07, VideoBackdrop::maximumPadding);
    result.corners = limited("corners", 0.5, 1.0);
    result.shadow = limited("shadow", 0.6, 1.0);
    backdrop = result;
}

std::optional<VideoBackdrop> decodeBackdrop(const nlohmann::json& json) {
    // Refused here because from_json throws for anything but an object.
    if (!json.is_object())
        return std::nullopt;
    return json.get<VideoBackdrop>();
}

std::optional<VideoBackdrop> BackdropMemory::lastBackdrop() const {
    const QVariant stored = defaults_.value(lastBackdropKey);
    if (!stored.isValid())
        return std::nullopt;
    const QByteArray data = stored.toByteArray();
    if (data.isEmpty())
        return std::nullopt;
    // The last argument turns exceptions off, so damaged text comes back as a discarded value and
    // is treated like no stored backdrop.
    const auto json = nlohmann::json::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return decodeBackdrop(json);
}

void BackdropMemory::setLastBackdrop(const std::optional<VideoBackdrop>& backdrop) {
    // No backdrop leaves the stored one in place; this call cannot erase it.
    if (!backdrop)
        return;
    const std::string text = nlohmann::json(*backdrop).dump();
    // QByteArray copies the bytes, so the local string may go away afterwards.
    defaults_.setValue(lastBackdropKey, QByteArray(text.data(), qsizetype(text.size())));
}

bool BackdropMemory::useForNewRecordings() const { return defaults_.boolValue(useForNewRecordingsKey, false); }

void BackdropMemory::setUseForNewRecordings(bool use) { defaults_.setValue(useForNewRecordingsKey, use); }

std::optional<VideoBackdrop> BackdropMemory::backdropForNewRecording() const {
    // The switch only hides the stored backdrop, which is there again when it is turned back on.
    if (!useForNewRecordings())
        return std::nullopt;
    return lastBackdrop();
}

} // namespace quillora::recordingcore
