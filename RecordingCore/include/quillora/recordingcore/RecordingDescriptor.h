#pragma once
// Edits of a recording's descriptor (the ".recording.json" beside its movie link): each writer reads
// the whole file, changes one key, and writes it back atomically with sorted keys, keeping every key
// it does not know. The share mirror, the notification and the undo belong to the viewer.
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ViewerState.h"
#include "quillora/recordingcore/ZoomSegment.h"

#include <QUuid>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recordingcore {

// A descriptor that cannot be read or parsed. Write failures throw platform::FileWriteError.
class DescriptorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace RecordingDescriptor {

inline constexpr const char* suffix = ".recording.json";
inline constexpr const char* manifestUpdatedNotification = "com.quillora.recordingManifestUpdated";

enum class WriteOutcome {
    written,
    // The top level is not an object: nothing is written and no follow-up runs.
    leftAlone,
};

// Each throws DescriptorError (missing, unreadable, malformed) or platform::FileWriteError; the
// previous file then stays whole.
WriteOutcome writeTrim(const std::filesystem::path& descriptor, double startOffset, double endOffset);
WriteOutcome writeZoomEdits(const std::filesystem::path& descriptor, const std::vector<ZoomSegment>& segments);
// true writes "audioMuted": true; false removes the key (false is never written).
WriteOutcome writeAudioMuted(const std::filesystem::path& descriptor, bool muted);
// none removes "backdrop".
WriteOutcome writeBackdrop(const std::filesystem::path& descriptor, const std::optional<VideoBackdrop>& backdrop);

// The descriptor's file name less ".recording.json", or less its last extension otherwise.
std::string stem(const std::filesystem::path& descriptor);

// The parts the edit bar uses, read leniently from a descriptor: a missing or bad key counts as absent;
// a bad zoom segment list counts as empty. None when the file cannot be read or is not an object.
std::optional<ViewerDescriptor> read(const std::filesystem::path& descriptor);

// Each segment limited to [start, end], kept when at least 1.5 s of it remain; input order.
std::vector<ZoomSegment> clipZoomSegmentsToRange(const std::vector<ZoomSegment>& segments, double start, double end);

// The trim commit: writes the trim of `trimState`, then the zoom segments clipped to it. Returns the
// values an undo restores (old trim, old list) when both writes succeeded; none when nothing is to be
// written (no duration, or a start after the end) or a write failed (the first failure stops).
struct TrimUndo {
    TrimOffsets oldTrim;
    std::vector<ZoomSegment> oldSegments;
};
std::optional<TrimUndo> commitTrim(const std::filesystem::path& descriptor, const TrimState& trimState);

// The list after a zoom commit: the replaced ids removed, then the committed segment put in place of
// its own id or appended.
std::vector<ZoomSegment> applyZoomCommit(const std::vector<ZoomSegment>& old, const ZoomSegment& committed,
                                         const std::set<QUuid>& replacing);
std::vector<ZoomSegment> removeSegments(const std::vector<ZoomSegment>& old, const std::set<QUuid>& ids);

} // namespace RecordingDescriptor
} // namespace quillora::recordingcore
