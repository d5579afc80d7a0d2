#pragma once
// One whole message per send or receive. Both calls block; a receive waits for the next message.
#include <stdexcept>
#include <vector>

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
    // The messages in order, exactly as that many sends would put them on the channel; returns once
    // all of them are sent. A channel that can write them in one go overrides this.
    virtual void sendAll(const std::vector<Bytes>& messages) {
        for (const auto& message : messages) send(message);
    }
    virtual Bytes receive() = 0;
};

} // namespace quillora::pairing
