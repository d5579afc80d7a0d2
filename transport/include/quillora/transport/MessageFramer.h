#pragma once
// Frames on the wire: a four-byte big-endian length, then that many payload bytes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "quillora/pairing/Encoding.h"

namespace quillora::transport {

using pairing::ByteView;
using pairing::Bytes;

class MessageFramerError : public std::runtime_error {
public:
    MessageFramerError(std::int64_t declared, std::int64_t max)
        : std::runtime_error("frame too large"), declared(declared), max(max) {}
    bool operator==(const MessageFramerError& o) const { return declared == o.declared && max == o.max; }
    std::int64_t declared;
    std::int64_t max;
};

// A receive buffer that drops consumed bytes from its front without moving the rest each time.
class ReceiveBuffer {
public:
    void append(const std::uint8_t* data, std::size_t size);
    std::size_t size() const { return bytes_.size() - start_; }
    const std::uint8_t* data() const { return bytes_.data() + start_; }
    void consume(std::size_t count);

private:
    Bytes bytes_;
    std::size_t start_ = 0;
};

struct MessageFramer {
    static constexpr std::int64_t defaultMaxFrameSize = 67'108'864;
    explicit MessageFramer(std::int64_t maxFrameSize = defaultMaxFrameSize) : maxFrameSize(maxFrameSize) {}
    std::int64_t maxFrameSize;

    Bytes encode(ByteView payload) const;
    // The frame of `payload` appended to `out`, the same bytes encode gives.
    void encodeAppend(ByteView payload, Bytes& out) const;
    // The length prefix encode puts before a payload of `size` bytes.
    Bytes lengthPrefix(std::size_t size) const;
    std::optional<Bytes> decode(ReceiveBuffer& buffer) const;
    std::vector<Bytes> drain(ReceiveBuffer& buffer) const;
};

} // namespace quillora::transport
