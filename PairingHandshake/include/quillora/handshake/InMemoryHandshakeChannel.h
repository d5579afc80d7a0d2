#pragma once
// Two linked in-process channels, so both pairing roles can run against each other without a network.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "quillora/pairing/HandshakeChannel.h"

namespace quillora::handshake {

using pairing::ByteView;
using pairing::Bytes;

class InMemoryHandshakeChannel : public pairing::HandshakeChannel,
                                 public std::enable_shared_from_this<InMemoryHandshakeChannel> {
public:
    struct Pair {
        std::shared_ptr<InMemoryHandshakeChannel> a;
        std::shared_ptr<InMemoryHandshakeChannel> b;
    };
    // The pair is linked before it is returned.
    static Pair pair();

    void send(ByteView message) override;
    Bytes receive() override;
    void deliver(Bytes message);
    void close();

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Bytes> inbox_;
    bool closed_ = false;
    std::weak_ptr<InMemoryHandshakeChannel> partner_;
};

} // namespace quillora::handshake
