// Saves one 5120 x 2880 annotated capture through the document store and prints the seconds it
// took (best of three); also leaves the raw pixels for the ImageMagick comparison.
//   editor_save_once <folder>
#include "BenchSupport.h"

#include "quillora/platform/AtomicFile.h"

#include <chrono>
#include <cstdio>

using namespace quillora::editor;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: editor_save_once <folder>\n");
        return 2;
    }
    fs::path folder = argv[1];
    auto image = bench::screenshotLike(5120, 2880);
    quillora::platform::writeFileAtomically(
        folder / "pixels.rgba",
        std::string_view(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()));
    auto document = bench::documentFor(5120, 2880, 2);
    EditableDocumentStore store(folder / "editable",
                                [](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); });
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        image.pixels[4 * size_t(round)] ^= 1; // a changed image each time
        auto start = std::chrono::steady_clock::now();
        store.save(document, image, folder / "capture.png");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.4f %llu\n", best, static_cast<unsigned long long>(fs::file_size(folder / "capture.png")));
    return 0;
}
