// Reduced decodes of PNG and JPEG (the editor's detail loader, the viewer's previews): the
// header check and the thumbnail, at a size taken from the input's first bytes.
#include "FuzzSupport.h"
#include "quillora/platform/ImageThumbnail.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int maxPixelSize = 1 + (int(data[0]) << 4 | data[1] >> 4); // 1 to 4096
    data += 2, size -= 2;
    fuzz::refusalAllowed([&] {
        const auto info = platform::readImageInfo(data, size);
        const auto thumb = platform::decodeImageThumbnail(data, size, maxPixelSize);
        if (thumb) {
            fuzz::require(info.has_value());
            fuzz::require(thumb->width >= 1 && thumb->height >= 1);
            fuzz::require(thumb->width <= maxPixelSize && thumb->height <= maxPixelSize);
            fuzz::require(thumb->pixels.size() == std::size_t(thumb->width) * thumb->height * 4);
        }
    });
    return 0;
}
