#pragma once
// One whole message per send or receive. Both calls block; a receive waits for the next message.
#include <stdexcept>

#include "quillora/pairing/Encoding.h"

namespace quillora::pairing {

class HandshakeChannelError : public std::runtime_error {
public:
    enum class Code { sendFailed, receiveFailed, closed };
    explicit HandshakeChannelError(Code code) : std::runtime_error("handshake channel error"), code(code) {}
    Code code;
};

class HandshakeChannel {
public:
    virtual ~HandshakeChannel() = default;
    virtual void send(ByteView message) = 0;
    virtual Bytes receive() = 0;
};

} // namespace quillora::pairing
