/*
 * Passes messages between two linked endpoints: send copies the bytes into the partner's inbox and
 * receive blocks on its own inbox until a message or a close arrives. Each endpoint has its own
 * lock and closed flag.
 */
#include "quillora/handshake/InMemoryHandshakeChannel.h"

namespace quillora::handshake {

using pairing::HandshakeChannelError;

InMemoryHandshakeChannel::Pair InMemoryHandshakeChannel::pair() {
    Pair p{std::make_shared<InMemoryHandshakeChannel>(), std::make_shared<InMemoryHandshakeChannel>()};
    // Each side holds the other weakly; strong links both ways would form a cycle that is never
    // freed.
    p.a->partner_ = p.b;
    p.b->partner_ = p.a;
    return p;
}

void InMemoryHandshakeChannel::send(ByteView message) {
    std::shared_ptr<InMemoryHandshakeChannel> partner;
    {
        std::lock_guard guard(lock_);
        if (closed_) throw HandshakeChannelError(HandshakeChannelError::Code::closed);
        // This side's lock is released before deliver takes the partner's, so two sides sending to
        // each other at once cannot deadlock.
        partner = partner_.lock();
    }
    if (!partner) throw HandshakeChannelError(HandshakeChannelError::Code::closed);
    partner->deliver(Bytes(message.begin(), message.end()));
}

void InMemoryHandshakeChannel::deliver(Bytes message) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        inbox_.push_back(std::move(message));
    }
    arrived_.notify_one();
}

Bytes InMemoryHandshakeChannel::receive() {
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [&] { return !inbox_.empty() || closed_; });
    // Messages are drained before the closed flag counts, so one queued before close() is still
    // received.
    if (!inbox_.empty()) {
        Bytes message = std::move(inbox_.front());
        inbox_.pop_front();
        return message;
    }
    throw HandshakeChannelError(HandshakeChannelError::Code::closed);
}

void InMemoryHandshakeChannel::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    arrived_.notify_all();
}

} // namespace quillora::handshake
