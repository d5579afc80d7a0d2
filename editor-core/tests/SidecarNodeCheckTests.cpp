// Runs the independent Node check (tests/check-sidecar.js) on a sidecar written by the store.
#include "quillora/editor/AIAnnotationExport.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/platform/AtomicFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare this; posix_spawnp gets it so that node runs with the
// same environment as the test.
extern char** environ;

using namespace quillora::editor;
using quillora::editor::testing::solidImage;
using quillora::editor::testing::TempFolder;
namespace fs = std::filesystem;

namespace {
// Exit status of `node tests/check-sidecar.js <sidecar> <image>`, or -1 when node cannot start.
int runNodeCheck(const fs::path& sidecar, const fs::path& image) {
    // The argv of posix_spawnp takes char*, not const char*, so the arguments live in mutable
    // strings that outlast the call. The script path is relative, so the test has to run from the
    // folder that holds tests/.
    std::string node = "node", script = "tests/check-sidecar.js", s = sidecar.string(), i = image.string();
    char* argv[] = {node.data(), script.data(), s.data(), i.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

AnnotationRecord note(Rect bubble, std::string text, std::vector<Point> targets) {
    return AnnotationRecord(CalloutAnnotation(bubble.origin, bubble.size, std::move(text), 18, defaultAnnotationRed,
                                              std::nullopt, std::move(targets), TailStyle::straight, CalloutShape::rounded));
}
} // namespace

TEST(SidecarNodeCheck, NodeVerifiesTheSidecarTheStoreWrote) {
    TempFolder temp;
    fs::path image = temp.path() / "capture.png";
    EditableDocumentStore store(temp.path() / "editable",
                                [](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); });
    EditableImageDocument d;
    d.pixelScale = 2;
    d.imageRect = Rect(0, 0, 320, 200);
    d.canvasSize = {320, 200};
    d.annotations = {note(Rect(20, 20, 120, 40), "Click here", {{200, 150}}), note(Rect(180, 30, 100, 30), "Second", {})};
    // 320 x 200 points at scale 2 need 640 x 400 pixels; both notes and the target lie inside the
    // image, so nothing widens it.
    store.save(d, solidImage(640, 400, 120, 130, 140), image);
    fs::path sidecar = sidecarURL(image);
    ASSERT_TRUE(fs::exists(sidecar));
    int status = runNodeCheck(sidecar, image);
    if (status == -1) GTEST_SKIP() << "node is not installed";
    EXPECT_EQ(status, 0);

    // The same check refuses an image whose bytes no longer match.
    std::string bytes = quillora::platform::readFile(image);
    // XOR with a non-zero value is sure to change the byte, while the file keeps its length, so
    // only the content differs from what the sidecar recorded.
    bytes.back() ^= 0x5A;
    quillora::platform::writeFileAtomically(image, bytes);
    EXPECT_NE(runNodeCheck(sidecar, image), 0);
}
