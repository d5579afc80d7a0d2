// Stand-in for the picker helper in process tests: sleeps, fails, writes, or obeys a cancel line.
// "window <id> [--no-shadow] <file>" writes a made-up window shot: a 40 x 30 window with rounded
// corners, inside a 60 x 50 shadow unless --no-shadow is given; window 13 fails, window 14 writes
// no picture. With QUILLORA_FAKE_SHOT_LOG set, each call appends its arguments and the mode of the
// file's folder to that file.
#include "quillora/platform/PngCodec.h"

#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {
int windowShot(int argc, char** argv) {
    const std::string file = argv[argc - 1];
    const bool noShadow = argc == 5 && std::string(argv[3]) == "--no-shadow";
    if (const char* log = std::getenv("QUILLORA_FAKE_SHOT_LOG")) {
        std::ofstream out(log, std::ios::app);
        for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
        struct stat st {};
        const std::string folder = file.substr(0, file.rfind('/'));
        ::stat(folder.c_str(), &st);
        out << "\t" << std::oct << (st.st_mode & 07777) << "\n";
    }
    const std::string id = argv[2];
    if (id == "13") return 3;
    if (id == "14") return 0;
    const int w = 40, h = 30, margin = noShadow ? 0 : 10;
    quillora::platform::RgbaImage image(w + 2 * margin, h + 2 * margin);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            std::uint8_t* p = image.row(y) + x * 4;
            const int wx = x - margin, wy = y - margin;
            const bool inside = wx >= 0 && wy >= 0 && wx < w && wy < h;
            // Corners cut along the diagonal: 3 transparent steps at each.
            const int cx = std::min(wx, w - 1 - wx), cy = std::min(wy, h - 1 - wy);
            if (inside && cx + cy >= 5) {
                p[0] = 200, p[1] = 210, p[2] = 220, p[3] = 255;
            } else if (!inside && margin) {
                p[3] = 40; // the shadow
            }
        }
    const auto png = quillora::platform::encodePng(image, {.dropOpaqueAlpha = false});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "window" && (argc == 4 || argc == 5)) return windowShot(argc, argv);
    if (mode == "exit-now") return 0;
    if (mode == "fail") return 3;
    if (mode == "write" && argc > 2) {
        std::ofstream(argv[2]) << "not really a picture";
        return 0;
    }
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
        std::puts("ready");
        std::fflush(stdout);
    }
    if (mode == "lines") {
        std::puts("ready");
        std::puts("space down");
        std::puts("space up");
        std::fflush(stdout);
    }
    if (mode == "sleep" || mode == "ignore-term") {
        for (;;) pause();
    }
    // obey / lines: wait for "cancel" or the end of standard input.
    std::string line;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') {
            if (line == "cancel") return 1;
            line.clear();
        } else {
            line += c;
        }
    }
    return 1;
}
