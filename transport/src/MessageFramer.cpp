#include "quillora/transport/MessageFramer.h"

namespace quillora::transport {

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t size) {
    if (start_ > 0 && start_ >= bytes_.size() / 2) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    bytes_.insert(bytes_.end(), data, data + size);
}

void ReceiveBuffer::consume(std::size_t count) {
    start_ += count;
    if (start_ == bytes_.size()) {
        bytes_.clear();
        start_ = 0;
    }
}

Bytes MessageFramer::lengthPrefix(std::size_t size) const {
    const auto n = static_cast<std::uint32_t>(size);
    return Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
}

Bytes MessageFramer::encode(ByteView payload) const {
    Bytes frame;
    encodeAppend(payload, frame);
    return frame;
}

void MessageFramer::encodeAppend(ByteView payload, Bytes& out) const {
    // Reserved and appended rather than sized, so the payload's room is not zeroed before the copy.
    out.reserve(out.size() + payload.size() + 4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<Bytes> MessageFramer::decode(ReceiveBuffer& buffer) const {
    if (buffer.size() < 4) return std::nullopt;
    const std::uint8_t* p = buffer.data();
    const std::int64_t length = (std::int64_t(p[0]) << 24) | (std::int64_t(p[1]) << 16) | (std::int64_t(p[2]) << 8) | p[3];
    if (length > maxFrameSize) throw MessageFramerError(length, maxFrameSize);
    if (buffer.size() < static_cast<std::size_t>(length) + 4) return std::nullopt;
    Bytes payload(p + 4, p + 4 + length);
    buffer.consume(static_cast<std::size_t>(length) + 4);
    return payload;
}

std::vector<Bytes> MessageFramer::drain(ReceiveBuffer& buffer) const {
    std::vector<Bytes> out;
    while (auto payload = decode(buffer)) out.push_back(std::move(*payload));
    return out;
}

} // namespace quillora::transport
