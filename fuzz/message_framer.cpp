// The length-prefixed framer under a stream cut at arbitrary places: frames come out whole and
// in order, an oversize length is refused, and nothing is lost or invented.
#include "FuzzSupport.h"
#include "quillora/transport/MessageFramer.h"

using namespace quillora;
using namespace quillora::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const MessageFramer framer(1 + (std::int64_t(data[0]) << 8 | data[1]));
    data += 2, size -= 2;
    ReceiveBuffer buffer;
    std::size_t given = 0, taken = 0;
    bool refused = false;
    // Feed in pieces whose sizes come from the input itself.
    std::size_t at = 0;
    while (at < size && !refused) {
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[at] % 64);
        buffer.append(data + at, piece);
        given += piece;
        at += piece;
        try {
            for (const auto& frame : framer.drain(buffer)) {
                fuzz::require(std::int64_t(frame.size()) <= framer.maxFrameSize);
                taken += 4 + frame.size();
            }
        } catch (const MessageFramerError& error) {
            fuzz::require(error.declared > error.max);
            refused = true;
        }
    }
    if (!refused) fuzz::require(taken + buffer.size() == given);
    return 0;
}
