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
    // all of them are sent. The messages are the channel's, so one that can write them in one go
    // (overriding this) writes them where they lie instead of copying them.
    virtual void sendAll(std::vector<Bytes> messages) {
        for (const auto& message : messages) send(message);
    }
    // As sendAll, but it may return while the messages are still being written, so that the caller
    // prepares its next batch meanwhile. A failed write is reported by this call or by a later send,
    // sendAll, queueAll or flush, and the messages after it are not sent. A channel that writes in
    // the background overrides this and flush.
    virtual void queueAll(std::vector<Bytes> messages) { sendAll(std::move(messages)); }
    // Returns once every message handed over is written; throws when one of them failed.
    virtual void flush() {}
    virtual Bytes receive() = 0;
};

} // namespace quillora::pairing
