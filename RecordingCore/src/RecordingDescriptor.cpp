/*
 * Reads and updates the JSON descriptor of a recording, and holds the list operations for its zoom
 * segments. Each writer goes through readModifyWrite, which changes one key and keeps the rest of
 * the document. read is lenient where the writers throw: it skips fields of the wrong type and
 * returns nothing for an unreadable file. commitTrim joins these parts, clipping the zooms to the
 * new trim and handing back the old values for undo.
 */
#include "quillora/recordingcore/RecordingDescriptor.h"

#include "quillora/recordingcore/RecordingJSON.h"

#include "quillora/platform/AtomicFile.h"

#include <algorithm>

namespace quillora::recordingcore::RecordingDescriptor {

namespace {

nlohmann::json readDocument(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::readFile(path);
    } catch (const platform::FileWriteError& error) {
        throw DescriptorError(std::string("The recording descriptor cannot be read: ") + error.what());
    }
    // The false argument turns parse exceptions off, so bad text comes back as a discarded value
    // and is reported as a DescriptorError like a failed read.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded())
        throw DescriptorError("The recording descriptor is not valid JSON");
    return document;
}

// Starts from the document on disk, so keys unknown to this code survive the update. Valid JSON
// that is not an object is left untouched and reported as leftAlone; a failed read throws.
template <typename Change>
WriteOutcome readModifyWrite(const std::filesystem::path& path, Change change) {
    nlohmann::json document = readDocument(path);
    if (!document.is_object())
        return WriteOutcome::leftAlone;
    change(document);
    const std::string text = encodeRecordingJSON(document); // throws before the file is touched
    writeRecordingFile(path, text);
    return WriteOutcome::written;
}

} // namespace

WriteOutcome writeTrim(const std::filesystem::path& descriptor, double startOffset, double endOffset) {
    return readModifyWrite(descriptor, [&](nlohmann::json& d) {
        d["trim"] = nlohmann::json{{"startOffset", startOffset}, {"endOffset", endOffset}};
    });
}

WriteOutcome writeZoomEdits(const std::filesystem::path& descriptor, const std::vector<ZoomSegment>& segments) {
    const nlohmann::json encoded = segments; // an empty list is an empty array
    return readModifyWrite(descriptor, [&](nlohmann::json& d) { d["zoomEdits"] = encoded; });
}

WriteOutcome writeAudioMuted(const std::filesystem::path& descriptor, bool muted) {
    return readModifyWrite(descriptor, [&](nlohmann::json& d) {
        // Not muted is stored as the absence of the key, so false is never written.
        if (muted)
            d["audioMuted"] = true;
        else
            d.erase("audioMuted");
    });
}

WriteOutcome writeBackdrop(const std::filesystem::path& descriptor, const std::optional<VideoBackdrop>& backdrop) {
    return readModifyWrite(descriptor, [&](nlohmann::json& d) {
        if (backdrop)
            d["backdrop"] = *backdrop;
        else
            d.erase("backdrop");
    });
}

// Removes the full descriptor suffix when the name ends with it; other names lose only their last
// extension.
std::string stem(const std::filesystem::path& descriptor) {
    const std::string name = descriptor.filename().string();
    const std::string ending = suffix;
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
        return name.substr(0, name.size() - ending.size());
    return descriptor.stem().string();
}

std::optional<ViewerDescriptor> read(const std::filesystem::path& path) {
    nlohmann::json document;
    try {
        document = readDocument(path);
    } catch (const DescriptorError&) {
        return std::nullopt;
    }
    if (!document.is_object())
        return std::nullopt;
    ViewerDescriptor result;
    if (auto it = document.find("duration"); it != document.end() && it->is_number())
        result.duration = it->get<double>();
    // The trim is taken only when both offsets are numbers; half a trim counts as none.
    if (auto it = document.find("trim"); it != document.end() && it->is_object()) {
        const auto& t = *it;
        if (t.contains("startOffset") && t["startOffset"].is_number() && t.contains("endOffset") &&
            t["endOffset"].is_number())
            result.trim = TrimOffsets{t["startOffset"].get<double>(), t["endOffset"].get<double>()};
    }
    // One segment that cannot be converted discards the whole list, while duration and trim are
    // still returned.
    if (auto it = document.find("zoomEdits"); it != document.end() && it->is_array()) {
        try {
            result.zoomEdits = it->get<std::vector<ZoomSegment>>();
        } catch (const nlohmann::json::exception&) {
            result.zoomEdits.clear();
        }
    }
    return result;
}

std::vector<ZoomSegment> clipZoomSegmentsToRange(const std::vector<ZoomSegment>& segments, double start, double end) {
    std::vector<ZoomSegment> result;
    for (const auto& segment : segments) {
        // A segment 2-8 clipped to 5-10 becomes 5-8. Pieces shorter than minimumSpan are dropped,
        // and survivors keep their id and other settings.
        const double newStart = std::max(segment.startSeconds, start);
        const double newEnd = std::min(segment.endSeconds, end);
        if (newEnd - newStart >= ZoomSegment::minimumSpan) {
            ZoomSegment kept = segment;
            kept.startSeconds = newStart;
            kept.endSeconds = newEnd;
            result.push_back(kept);
        }
    }
    return result;
}

std::optional<TrimUndo> commitTrim(const std::filesystem::path& descriptor, const TrimState& trimState) {
    const auto current = read(descriptor);
    if (!current || !(current->duration > 0))
        return std::nullopt;
    // The duration on disk replaces the caller's, so the ratios are applied to the stored length.
    TrimState state = trimState;
    state.duration = current->duration;
    const auto trim = state.committedTrim();
    if (!trim)
        return std::nullopt;
    // Taken before either write, so it holds the old trim and the unclipped zooms. A descriptor
    // without a trim is recorded with default offsets.
    TrimUndo undo{current->trim.value_or(TrimOffsets{}), current->zoomEdits};
    // With a duration of 20 and ratios 0.25 and 0.75, zooms are clipped to 5-15.
    const double start = state.duration * state.startRatio;
    const double end = state.duration * state.endRatio;
    const auto clipped = clipZoomSegmentsToRange(current->zoomEdits, start, end);
    try {
        if (writeTrim(descriptor, trim->startOffset, trim->endOffset) != WriteOutcome::written)
            return std::nullopt;
        if (writeZoomEdits(descriptor, clipped) != WriteOutcome::written)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt; // the first failure stops the commit; no undo is offered
    }
    return undo;
}

// Drops the replaced segments first, then overwrites a remaining one with the committed id in
// place or appends. If replacing includes that id, the segment therefore moves to the end. The
// result is not sorted by time.
std::vector<ZoomSegment> applyZoomCommit(const std::vector<ZoomSegment>& old, const ZoomSegment& committed,
                                         const std::set<QUuid>& replacing) {
    std::vector<ZoomSegment> result;
    for (const auto& s : old)
        if (!replacing.contains(s.id))
            result.push_back(s);
    auto same = std::find_if(result.begin(), result.end(), [&](const ZoomSegment& s) { return s.id == committed.id; });
    if (same != result.end())
        *same = committed;
    else
        result.push_back(committed);
    return result;
}

// Keeps the order of the remaining segments; ids that match nothing have no effect.
std::vector<ZoomSegment> removeSegments(const std::vector<ZoomSegment>& old, const std::set<QUuid>& ids) {
    std::vector<ZoomSegment> result;
    for (const auto& s : old)
        if (!ids.contains(s.id))
            result.push_back(s);
    return result;
}

} // namespace quillora::recordingcore::RecordingDescriptor
