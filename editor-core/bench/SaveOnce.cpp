// Saves one 5120 x 2880 annotated capture through the document store and prints the seconds it
// took and the CPU seconds of the process meanwhile (all threads), each the best of three, and
// the image file's size; also leaves the raw pixels for the ImageMagick comparison.
//   editor_save_once <folder>
#include "BenchSupport.h"

#include "quillora/platform/AtomicFile.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

using namespace quillora::editor;
namespace fs = std::filesystem;

namespace {
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
} // namespace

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
    double best = 1e9, bestCpu = 1e9;
    for (int round = 0; round < 3; ++round) {
        image.pixels[4 * size_t(round)] ^= 1; // a changed image each time
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        store.save(document, image, folder / "capture.png");
        bestCpu = std::min(bestCpu, cpuSeconds() - cpuStart);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.4f %.4f %llu\n", best, bestCpu, static_cast<unsigned long long>(fs::file_size(folder / "capture.png")));
    return 0;
}
