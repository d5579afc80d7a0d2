// Recording descriptors and manifests as the library reads them: JSON decoding, every key's
// check, and the derived values the viewer asks for (trimmed span, chapter and entry lookups,
// word lists, time labels).
#include "FuzzSupport.h"
#include "quillora/recordingcore/RecordingManifestReader.h"

#include <cmath>

using namespace quillora;
using recordingcore::RecordingManifestReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::refusalAllowed([&] {
        const auto reader = RecordingManifestReader::fromBytes(fuzz::text(data, size));
        if (!reader) return;
        const auto& m = reader->manifest();
        const double trimmed = RecordingManifestReader::trimmedDuration(m);
        fuzz::require(!(trimmed < 0) && !std::isnan(trimmed));
        const double start = RecordingManifestReader::trimStart(m);
        const double end = RecordingManifestReader::trimEnd(m);
        (void)RecordingManifestReader::trimEndOffset(m);
        for (double t : {0.0, start, end, m.duration, trimmed / 2}) {
            (void)RecordingManifestReader::chapterAt(m.chapters, t);
            (void)RecordingManifestReader::timelineEntryAt(m.timeline, t);
            (void)RecordingManifestReader::timeLabel(t);
        }
        for (const auto& entry : RecordingManifestReader::spokenTimelineEntries(m))
            (void)RecordingManifestReader::wordList(entry);
        for (const auto& chapter : m.chapters) (void)chapter.id();
    });
    return 0;
}
