// Editable documents as the store loads them: JSON decoding, every check, and each record made
// into a live annotation (blur bitmaps decoded).
#include "FuzzSupport.h"
#include "quillora/editor/EditableImageDocument.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::refusalAllowed([&] {
        const auto document = editor::decodeDocument(fuzz::text(data, size));
        document.validate();
    });
    return 0;
}
