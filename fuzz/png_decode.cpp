// The full PNG decoder (frames given to quillora-stitch, blur bitmaps of documents).
#include "FuzzSupport.h"
#include "quillora/platform/PngCodec.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::refusalAllowed([&] {
        const auto image = platform::decodePng(data, size, std::size_t(4) << 20);
        fuzz::require(image.pixels.size() == std::size_t(image.width) * image.height * 4);
    });
    return 0;
}
