// How a failed full render reads: the side that failed, then what it said.
#include "quillora/export/RecordingExporter.h"
#include "quillora/media/MovieWriter.h"

#include <gtest/gtest.h>

namespace {

using quillora::exporting::renderFailureText;
using quillora::media::MediaError;
using Side = MediaError::Side;

TEST(RenderFailureText, NamesTheSideThatFailedAndUnknownForASilentFailure) {
    const struct {
        const char* name;
        MediaError error;
        std::string text;
    } cases[] = {
        {"reader set-up", MediaError("cannot open the movie: No such file or directory", {}, Side::readerSetup),
         "Reader setup failed: cannot open the movie: No such file or directory"},
        {"writer set-up", MediaError("cannot open the HEVC encoder: Invalid argument", {}, Side::writerSetup),
         "Writer setup failed: cannot open the HEVC encoder: Invalid argument"},
        {"reading", MediaError("the movie has no video frames", {}, Side::reader), "Reader failed: the movie has no video frames"},
        {"writing", MediaError("cannot write the movie: No space left on device", {}, Side::writer),
         "Writer failed: cannot write the movie: No space left on device"},
        {"reading, nothing said", MediaError("", {}, Side::reader), "Reader failed: unknown"},
        {"writing, nothing said", MediaError("", {}, Side::writer), "Writer failed: unknown"},
        // A failure that names no side is placed by what it says.
        {"no side, a reading text", MediaError("cannot decode the video: Invalid data found when processing input"),
         "Reader failed: cannot decode the video: Invalid data found when processing input"},
        {"no side, any other text", MediaError("out of memory"), "Writer failed: out of memory"},
        {"no side, nothing said", MediaError(""), "Writer failed: unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderFailureText(c.error), c.text);
    }
}

} // namespace
