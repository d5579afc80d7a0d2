// quillora-capture-once FILE.png: one full-screen capture of the display under the pointer, encoded
// and written the way the app saves a capture (same grab, same encoder, same atomic private write).
// Used by the benchmark that compares the capture path with other screenshot tools as whole
// processes, so it stays free of the GUI toolkit's start-up cost.
#include "quillora/capture/DisplayGrab.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillora-capture-once FILE.png\n");
        return 2;
    }
    try {
        auto grab = quillora::capture::grabDisplayUnderPointer();
        auto png = quillora::platform::encodePng(grab->view());
        quillora::platform::writeFileAtomically(argv[1], std::as_bytes(std::span(png.data(), png.size())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
