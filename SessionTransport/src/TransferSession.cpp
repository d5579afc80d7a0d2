#include "quillora/session/TransferSession.h"

#include "quillora/platform/OwnedThreads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <variant>

#include "FrameFastPath.h"

namespace quillora::session {

using namespace pairing;
using Code = TransferSessionError::Code;

bool InFlightTransfer::isComplete() const {
    if (metadata.chunkCount < 0 || metadata.chunkCount > 0xFFFFFFFFll) return false;
    if (static_cast<std::int64_t>(receivedChunks.size()) != metadata.chunkCount) return false;
    return receivedChunks.empty() || static_cast<std::int64_t>(*receivedChunks.rbegin()) < metadata.chunkCount;
}

std::set<std::uint32_t> InFlightTransfer::missingChunks() const {
    std::set<std::uint32_t> out;
    if (metadata.chunkCount < 0 || metadata.chunkCount > 0xFFFFFFFFll) return out;
    for (std::int64_t i = 0; i < metadata.chunkCount; ++i)
        if (!receivedChunks.count(static_cast<std::uint32_t>(i))) out.insert(static_cast<std::uint32_t>(i));
    return out;
}

void ReceiverState::registerInflight(const TransferMetadata& metadata, const std::filesystem::path& url, Date now) {
    std::lock_guard guard(lock_);
    inFlight_[metadata.transferId] = InFlightTransfer{metadata, url, {}, now};
}

void ReceiverState::markChunkReceived(const Uuid& id, std::uint32_t index, Date now) {
    std::lock_guard guard(lock_);
    const auto it = inFlight_.find(id);
    if (it == inFlight_.end()) return;
    it->second.receivedChunks.insert(index);
    it->second.lastTouchedAt = now;
}

void ReceiverState::promoteToCompleted(const Uuid& id, const TransferAck& ack) {
    std::lock_guard guard(lock_);
    inFlight_.erase(id);
    completed_[id] = ack;
}

bool ReceiverState::isComplete(const Uuid& id) const {
    std::lock_guard guard(lock_);
    const auto it = inFlight_.find(id);
    return it != inFlight_.end() && it->second.isComplete();
}

std::optional<InFlightTransfer> ReceiverState::getInflight(const Uuid& id) const {
    std::lock_guard guard(lock_);
    const auto it = inFlight_.find(id);
    if (it == inFlight_.end()) return std::nullopt;
    return it->second;
}

std::optional<TransferAck> ReceiverState::cachedAck(const Uuid& id) const {
    std::lock_guard guard(lock_);
    const auto it = completed_.find(id);
    if (it == completed_.end()) return std::nullopt;
    return it->second;
}

TransferStatus ReceiverState::transferStatus(const Uuid& id) const {
    std::lock_guard guard(lock_);
    if (completed_.count(id)) return TransferStatus(id, {}, true);
    const auto it = inFlight_.find(id);
    if (it != inFlight_.end()) return TransferStatus(id, it->second.receivedChunks, false);
    return TransferStatus(id, {}, false);
}

std::vector<std::filesystem::path> ReceiverState::cleanupExpiredInflight(Date now) {
    std::lock_guard guard(lock_);
    const Date cutoff = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ttlSeconds));
    std::vector<std::filesystem::path> removed;
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        if (it->second.lastTouchedAt < cutoff) {
            removed.push_back(it->second.tempFileURL);
            it = inFlight_.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

int ReceiverState::cleanupExpiredCompleted(Date now) {
    std::lock_guard guard(lock_);
    const Date cutoff = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ttlSeconds));
    const std::int64_t cutoffMs = millisecondsSince1970(cutoff);
    int removed = 0;
    for (auto it = completed_.begin(); it != completed_.end();) {
        if (it->second.receivedAtMs < cutoffMs) {
            it = completed_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

std::optional<RevokeNotice> RevokeNoticeStream::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock guard(lock_);
    auto ready = [&] { return !buffer_.empty() || finished_; };
    if (deadline) changed_.wait_until(guard, *deadline, ready);
    else changed_.wait(guard, ready);
    if (buffer_.empty()) return std::nullopt;
    auto notice = buffer_.front();
    buffer_.pop_front();
    return notice;
}

bool RevokeNoticeStream::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

void RevokeNoticeStream::yield(const RevokeNotice& notice) {
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        if (buffer_.size() >= bufferLimit) buffer_.pop_front();
        buffer_.push_back(notice);
    }
    changed_.notify_all();
}

void RevokeNoticeStream::finish() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::shared_ptr<TransferSession> TransferSession::create(Configuration config, std::shared_ptr<HandshakeChannel> channel,
                                                         SymmetricKey key, std::shared_ptr<ReceiverState> state) {
    return std::shared_ptr<TransferSession>(new TransferSession(std::move(config), std::move(channel), key, std::move(state)));
}

TransferSession::TransferSession(Configuration config, std::shared_ptr<HandshakeChannel> channel, SymmetricKey key,
                                 std::shared_ptr<ReceiverState> state)
    : config_(std::move(config)), channel_(std::move(channel)), sessionKey_(key), receiverState_(std::move(state)) {}

TransferSession::~TransferSession() {
    for (auto& [id, weak] : revokeNoticeSubscribers_)
        if (auto stream = weak.lock()) stream->finish();
}

std::vector<std::shared_ptr<RevokeNoticeStream>> TransferSession::liveRevokeSubscribers() {
    std::vector<std::shared_ptr<RevokeNoticeStream>> live;
    for (auto it = revokeNoticeSubscribers_.begin(); it != revokeNoticeSubscribers_.end();) {
        if (auto stream = it->second.lock(); stream && !stream->finished()) {
            live.push_back(std::move(stream));
            ++it;
        } else {
            it = revokeNoticeSubscribers_.erase(it);
        }
    }
    return live;
}

std::size_t TransferSession::revokeSubscriberCount() const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [id, weak] : revokeNoticeSubscribers_)
        if (auto stream = weak.lock(); stream && !stream->finished()) ++count;
    return count;
}

std::uint64_t TransferSession::nextSequence() const {
    std::lock_guard guard(lock_);
    return nextSequence_;
}

void TransferSession::sendEnvelope(const TransferEnvelope& envelope) {
    Bytes payload;
    try {
        payload = CanonicalEncoder::encode(envelopeToJson(envelope));
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
    sendPayload(frameTypeFor(envelope), payload);
}

Bytes TransferSession::sealChunk(const QLFrameHeader& header, const Uuid& transferId, std::uint32_t chunkIndex,
                                 ByteView chunkData) const {
    try {
        // The slice is encoded where it lies; no envelope copy of the bytes is made.
        const Bytes payload = fastpath::encodeChunkEnvelope(transferId, chunkIndex, sha256Hex(chunkData), chunkData);
        return fastpath::sealToWire(header, payload, sessionKey_);
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
}

QLFrameHeader TransferSession::nextHeader(FrameType frameType) {
    QLFrameHeader header;
    header.magic = std::string(QLFrameHeader::frameMagic);
    header.protocolVersion = 6;
    header.pairId = config_.pairId;
    header.sessionId = config_.sessionId;
    header.frameType = frameType;
    header.messageId = Uuid::random();
    std::lock_guard guard(lock_);
    header.sequence = nextSequence_++;
    return header;
}

void TransferSession::sendPayload(FrameType frameType, ByteView payload) {
    const QLFrameHeader header = nextHeader(frameType);
    Bytes bytes;
    try {
        bytes = fastpath::sealToWire(header, payload, sessionKey_);
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
    sendSealed(bytes);
}

void TransferSession::sendSealed(const Bytes& bytes) {
    try {
        channel_->send(bytes);
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw TransferSessionError(Code::channelClosed);
        throw TransferSessionError(Code::ioFailure, e.what());
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
}

namespace {
template <typename Step> void onChannel(Step&& step) {
    try {
        step();
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw TransferSessionError(TransferSessionError::Code::channelClosed);
        throw TransferSessionError(TransferSessionError::Code::ioFailure, e.what());
    } catch (const TransferSessionError&) {
        throw;
    } catch (const std::exception& e) {
        throw TransferSessionError(TransferSessionError::Code::ioFailure, e.what());
    }
}
} // namespace

void TransferSession::queueSealed(std::vector<Bytes> frames) {
    onChannel([&] { channel_->queueAll(std::move(frames)); });
}

void TransferSession::flushSealed() {
    onChannel([&] { channel_->flush(); });
}

namespace {

// One received frame opened: its envelope, and for a chunk whether its bytes match its digest
// (worked out here so that the receiving thread does not hash the chunk again).
struct OpenedFrame {
    TransferEnvelope envelope;
    bool chunkDigestMatches = false;
};

OpenedFrame openFrame(Bytes bytes, const SymmetricKey& key) {
    try {
        Bytes payload;
        if (auto fast = fastpath::openWireFrame(bytes)) {
            bytes = Bytes();
            WireFrame::verifyCode(fast->header, fast->payload, key);
            payload = std::move(fast->payload);
        } else {
            const WireFrame frame = WireFrame::decode(bytes);
            bytes = Bytes();
            payload = frame.verifiedPayload(key);
        }
        if (auto chunk = fastpath::decodeChunkEnvelope(payload)) {
            const bool matches = sha256Hex(chunk->chunkData) == chunk->chunkSHA256;
            return OpenedFrame{std::move(*chunk), matches};
        }
        return OpenedFrame{envelopeFromJson(decode::parse(payload)), false};
    } catch (const std::exception&) {
        throw TransferSessionError(Code::wireFrameInvalid);
    }
}

Bytes receiveFrame(HandshakeChannel& channel) {
    try {
        return channel.receive();
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw TransferSessionError(Code::channelClosed);
        throw TransferSessionError(Code::ioFailure, e.what());
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
}

// A few workers each read the next frame from the channel (one at a time, so the order of reading
// is the order of the frames), open it (base64, HMAC, digests) and route it: a frame is handed from
// the connection straight to the thread that opens it, with no reading thread in between. Frames
// are routed strictly in the order they were read, and the first failure in that order ends the
// dispatcher with nothing after it routed. At most kInFlight frames wait between reading and
// routing, so a slow consumer still holds the sender back through the connection.
class DispatchPipeline : public std::enable_shared_from_this<DispatchPipeline> {
public:
    using Outcome = std::variant<OpenedFrame, TransferSessionError>;
    static constexpr std::uint64_t kInFlight = 16;

    using ThreadCount = TransferSession::ThreadCount;

    DispatchPipeline(std::shared_ptr<HandshakeChannel> channel, SymmetricKey key, std::function<bool(Outcome&&)> deliver,
                     std::shared_ptr<ThreadCount> threads)
        : channel_(std::move(channel)), key_(key), deliver_(std::move(deliver)), threads_(std::move(threads)) {}

    // Starts `workers` threads (at least one must start, else this throws std::system_error).
    void run(unsigned workers) {
        auto self = shared_from_this();
        for (unsigned i = 0; i < workers; ++i) {
            {
                std::lock_guard guard(threads_->lock);
                ++threads_->running;
            }
            try {
                std::thread([self]() mutable {
                    pthread_setname_np(pthread_self(), "session-open");
                    self->work();
                    ended(std::move(self));
                }).detach();
            } catch (const std::system_error&) {
                {
                    std::lock_guard guard(threads_->lock);
                    --threads_->running;
                }
                // The workers already running share the frames; with none, the caller learns it.
                if (i == 0) throw;
                break;
            }
        }
    }

private:
    // A thread's last step: it lets go of the pipeline first (the last one to do so releases the
    // channel with it), then counts itself out.
    static void ended(std::shared_ptr<DispatchPipeline> self) {
        const auto threads = self->threads_;
        self.reset();
        {
            std::lock_guard guard(threads->lock);
            --threads->running;
        }
        threads->changed.notify_all();
    }

    void work() {
        while (true) {
            std::uint64_t index = 0;
            Bytes bytes;
            {
                std::unique_lock reading(readLock_);
                {
                    std::unique_lock guard(lock_);
                    roomChanged_.wait(guard, [&] { return nextToRead_ - nextToRoute_ < kInFlight || ended_ || readFailed_; });
                    if (ended_ || readFailed_) return;
                }
                index = nextToRead_++;
                try {
                    bytes = receiveFrame(*channel_);
                } catch (const TransferSessionError& e) {
                    {
                        std::lock_guard guard(lock_);
                        readFailed_ = true;
                    }
                    reading.unlock();
                    finish(index, e);
                    return;
                }
            }
            try {
                finish(index, openFrame(std::move(bytes), key_));
            } catch (const TransferSessionError& e) {
                finish(index, e);
            }
        }
    }

    // Records the outcome of frame `index` and routes every outcome that is now next in order;
    // one router at a time (routeLock_), so the order of routing is the order of reading.
    void finish(std::uint64_t index, Outcome outcome) {
        {
            std::lock_guard guard(lock_);
            if (ended_) return;
            done_.emplace(index, std::move(outcome));
        }
        std::lock_guard routing(routeLock_);
        while (true) {
            std::optional<Outcome> next;
            {
                std::lock_guard guard(lock_);
                if (ended_) return;
                const auto it = done_.find(nextToRoute_);
                if (it == done_.end()) return;
                next = std::move(it->second);
                done_.erase(it);
            }
            const bool failed = std::holds_alternative<TransferSessionError>(*next);
            const bool goOn = deliver_(std::move(*next)) && !failed;
            {
                std::lock_guard guard(lock_);
                ++nextToRoute_;
                if (!goOn) {
                    ended_ = true;
                    done_.clear();
                }
            }
            // The next reader waits for room; every worker waits for the end.
            roomChanged_.notify_all();
            if (!goOn) return;
        }
    }

    const std::shared_ptr<HandshakeChannel> channel_;
    const SymmetricKey key_;
    std::function<bool(Outcome&&)> deliver_;
    const std::shared_ptr<ThreadCount> threads_;
    std::mutex readLock_;  // held by the one worker that reads; guards nextToRead_
    std::uint64_t nextToRead_ = 0;
    std::mutex routeLock_;
    std::mutex lock_;
    std::condition_variable roomChanged_;  // the next reader: a frame was routed, or the pipeline ended
    std::map<std::uint64_t, Outcome> done_;
    std::uint64_t nextToRoute_ = 0;
    bool readFailed_ = false;  // the channel failed: nothing more is read
    bool ended_ = false;
};

} // namespace

void TransferSession::startDispatcherIfNeeded() {
    {
        std::lock_guard guard(lock_);
        if (dispatcherStarted_ || dispatcherFailure_) return;
        dispatcherStarted_ = true;
    }
    std::weak_ptr<TransferSession> weak = weak_from_this();
    auto pipeline = std::make_shared<DispatchPipeline>(channel_, sessionKey_, [weak](DispatchPipeline::Outcome&& outcome) {
        auto self = weak.lock();
        if (!self) return false;  // the session is gone: nothing is left to route to
        if (const auto* error = std::get_if<TransferSessionError>(&outcome)) {
            self->failDispatcher(*error);
            return false;
        }
        auto& opened = std::get<OpenedFrame>(outcome);
        self->route(std::move(opened.envelope), opened.chunkDigestMatches);
        return true;
    }, receivingThreads_);
    try {
        pipeline->run(std::clamp(platform::usableCores() / 2, 1u, 4u));
    } catch (const std::system_error& e) {
        failDispatcher(TransferSessionError(Code::ioFailure, std::string("cannot start receiving: ") + e.what()));
    }
}

bool TransferSession::waitForReceivingThreads(std::chrono::milliseconds limit) {
    std::unique_lock guard(receivingThreads_->lock);
    return receivingThreads_->changed.wait_for(guard, limit, [&] { return receivingThreads_->running == 0; });
}

void TransferSession::route(TransferEnvelope envelope, bool chunkDigestMatches) {
    std::vector<std::shared_ptr<RevokeNoticeStream>> subscribers;
    {
        std::lock_guard guard(lock_);
        const auto index = envelope.index();
        if (index <= 2) bufferedTransferEnvelopes_.push_back(ReceivedEnvelope{std::move(envelope), chunkDigestMatches});
        else if (index <= 6) bufferedAckEnvelopes_.push_back(std::move(envelope));
        else subscribers = liveRevokeSubscribers();
    }
    if (const auto* notice = std::get_if<RevokeNotice>(&envelope))
        for (auto& s : subscribers) s->yield(*notice);
    changed_.notify_all();
}

void TransferSession::failDispatcher(const TransferSessionError& error) {
    std::vector<std::shared_ptr<RevokeNoticeStream>> subscribers;
    {
        std::lock_guard guard(lock_);
        if (!dispatcherFailure_) dispatcherFailure_ = error;
        subscribers = liveRevokeSubscribers();
    }
    // The session has ended: its revoke-notice streams end with it.
    for (auto& s : subscribers) s->finish();
    changed_.notify_all();
}

TransferEnvelope TransferSession::nextTransferEnvelope() { return nextReceivedTransferEnvelope().envelope; }

TransferSession::ReceivedEnvelope TransferSession::nextReceivedTransferEnvelope() {
    startDispatcherIfNeeded();
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !bufferedTransferEnvelopes_.empty() || dispatcherFailure_; });
    if (!bufferedTransferEnvelopes_.empty()) {
        auto e = std::move(bufferedTransferEnvelopes_.front());
        bufferedTransferEnvelopes_.pop_front();
        return e;
    }
    throw *dispatcherFailure_;
}

TransferEnvelope TransferSession::nextAckEnvelope(std::optional<ContinuousClock::time_point> deadline) {
    startDispatcherIfNeeded();
    std::unique_lock guard(lock_);
    auto ready = [&] { return !bufferedAckEnvelopes_.empty() || dispatcherFailure_; };
    if (deadline) waitUntilOn<ContinuousClock>(changed_, guard, *deadline, ready);
    else changed_.wait(guard, ready);
    if (!bufferedAckEnvelopes_.empty()) {
        auto e = std::move(bufferedAckEnvelopes_.front());
        bufferedAckEnvelopes_.pop_front();
        return e;
    }
    if (dispatcherFailure_) throw *dispatcherFailure_;
    TransferSessionError timeout(Code::ackTimedOut);
    timeout.after = config_.ackTimeout;
    throw timeout;
}

std::pair<Uuid, std::shared_ptr<RevokeNoticeStream>> TransferSession::incomingRevokeNotices() {
    auto stream = std::make_shared<RevokeNoticeStream>();
    const Uuid id = Uuid::random();
    {
        std::lock_guard guard(lock_);
        if (dispatcherFailure_) stream->finish();
        liveRevokeSubscribers();
        revokeNoticeSubscribers_[id] = stream;
    }
    // Reading starts only once the subscriber is in place: a notice the other side sent as soon
    // as the session opened is already waiting in the channel and would otherwise be routed to
    // nobody, leaving the subscriber waiting for a notice that came and went.
    startDispatcherIfNeeded();
    return {id, stream};
}

void TransferSession::removeRevokeSubscriber(const Uuid& id) {
    std::lock_guard guard(lock_);
    revokeNoticeSubscribers_.erase(id);
}

void TransferSession::sendRevokeNotice(const RevokeNotice& notice) { sendEnvelope(notice); }

namespace {

// How many threads seal a transfer's chunks beside the sending thread, which seals too: none for a
// file of a chunk or two, otherwise up to half the cores this process may run on (at most 3).
unsigned sealingWorkers(std::int64_t chunkCount) {
    if (chunkCount <= 2) return 0;
    return std::clamp(platform::usableCores() / 2, 1u, 3u);
}

} // namespace

// Chunk frames sealed (digests, base64, HMAC) by a few threads that live as long as one transfer,
// while the sending thread writes them strictly in order. The sending thread seals the frame due
// next itself when no worker has taken it yet, so it never waits for a worker to wake for work it
// can do itself, and with no workers it seals every frame. Frames that are ready together go out
// in one write. Every worker is joined when the pipeline goes, error paths included.
class TransferSession::SealingPipeline {
public:
    struct Job {
        std::int64_t index = 0;
        QLFrameHeader header;
    };
    using Seal = std::function<Bytes(const Job&)>;
    static constexpr std::size_t kBatch = 8;

    SealingPipeline(Seal seal, unsigned workers) : seal_(std::move(seal)), ahead_(static_cast<std::int64_t>(kBatch) + 3 * static_cast<std::int64_t>(workers) + 3) {
        try {
            for (unsigned w = 0; w < workers; ++w)
                threads_.emplace_back([this] {
                    pthread_setname_np(pthread_self(), "session-seal");
                    work();
                });
        } catch (const std::system_error&) {
            // A worker that cannot start leaves its share to the sending thread.
        }
    }
    ~SealingPipeline() {
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
        }
        jobsChanged_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    SealingPipeline(const SealingPipeline&) = delete;
    SealingPipeline& operator=(const SealingPipeline&) = delete;

    std::int64_t ahead() const { return ahead_; }

    // Queues the chunks before `end` that are not queued yet, each with the header `header()` gives.
    void planUpTo(std::int64_t end, const std::function<QLFrameHeader()>& header) {
        if (planned_ >= end) return;
        {
            std::lock_guard guard(lock_);
            for (; planned_ < end; ++planned_) jobs_.push_back(Job{planned_, header()});
        }
        jobsChanged_.notify_all();
    }

    // Frame `next` and the ready frames right after it (at most kBatch) into `batch`; rethrows the
    // failure of frame `next` (a later frame's failure ends the batch before it).
    void takeInOrder(std::int64_t next, std::vector<Bytes>& batch) {
        batch.clear();
        std::unique_lock guard(lock_);
        while (true) {
            auto found = done_.find(next);
            if (found != done_.end()) {
                while (found != done_.end() && found->first == next + static_cast<std::int64_t>(batch.size()) &&
                       batch.size() < kBatch) {
                    if (found->second.failure) {
                        if (batch.empty()) std::rethrow_exception(found->second.failure);
                        return;
                    }
                    batch.push_back(std::move(found->second.frame));
                    found = done_.erase(found);
                }
                return;
            }
            // Only the frame due next is sealed here: sealing a later one while a worker finishes
            // this one would hold the connection idle for the rest of that seal.
            if (!jobs_.empty() && jobs_.front().index == next) {
                sealFront(guard);
                continue;
            }
            frameDone_.wait(guard);
        }
    }

private:
    struct Result {
        Bytes frame;
        std::exception_ptr failure;
    };

    // Takes the first waiting job, seals it with the lock released and files its result.
    void sealFront(std::unique_lock<std::mutex>& guard) {
        const Job job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        Result result = run(job);
        guard.lock();
        done_.emplace(job.index, std::move(result));
    }

    Result run(const Job& job) {
        try {
            return Result{seal_(job), nullptr};
        } catch (...) {
            return Result{{}, std::current_exception()};
        }
    }

    void work() {
        std::unique_lock guard(lock_);
        while (true) {
            jobsChanged_.wait(guard, [&] { return stopped_ || !jobs_.empty(); });
            if (stopped_) return;
            sealFront(guard);
            frameDone_.notify_one();
        }
    }

    const Seal seal_;
    const std::int64_t ahead_;
    std::int64_t planned_ = 0;  // the sending thread's own
    std::mutex lock_;
    std::condition_variable jobsChanged_;  // the workers: a job, or the end
    std::condition_variable frameDone_;    // the sending thread: a frame is sealed
    std::deque<Job> jobs_;
    std::map<std::int64_t, Result> done_;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

TransferAck TransferSession::send(const TransferMetadata& metadata, ByteView payload) {
    stream(metadata, payload);
    return awaitAck(metadata.transferId);
}

void TransferSession::stream(const TransferMetadata& metadata, ByteView payload) {
    if (static_cast<std::int64_t>(payload.size()) != metadata.totalBytes || metadata.chunkSize != config_.chunkSize ||
        metadata.chunkCount < 0 || metadata.chunkCount > 0xFFFFFFFFll)
        throw std::invalid_argument("metadata does not describe the payload");
    for (std::int64_t i = 0; i < metadata.chunkCount; ++i)
        if (i * metadata.chunkSize > metadata.totalBytes) throw std::invalid_argument("chunk count beyond the payload");
    sendEnvelope(metadata);
    const auto sliceOf = [&](std::int64_t index) {
        const std::int64_t start = index * metadata.chunkSize;
        const std::int64_t end = std::min(metadata.totalBytes, start + metadata.chunkSize);
        return payload.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    };
    SealingPipeline sealing([&](const SealingPipeline::Job& job) {
        return sealChunk(job.header, metadata.transferId, static_cast<std::uint32_t>(job.index), sliceOf(job.index));
    }, sealingWorkers(metadata.chunkCount));
    std::vector<Bytes> batch;
    for (std::int64_t i = 0; i < metadata.chunkCount;) {
        // Headers (and so sequence numbers) are taken here, in the order the frames are sent.
        sealing.planUpTo(std::min(metadata.chunkCount, i + sealing.ahead()), [&] { return nextHeader(FrameType::captureChunk); });
        sealing.takeInOrder(i, batch);
        i += static_cast<std::int64_t>(batch.size());
        // Handed over whole: the connection writes this batch while the next one is taken.
        queueSealed(std::move(batch));
    }
    flushSealed();
    sendEnvelope(TransferComplete{metadata.transferId});
}

TransferAck TransferSession::awaitAck(const Uuid& transferId) {
    const auto deadline = ContinuousClock::now() + config_.ackTimeout;
    while (true) {
        const TransferEnvelope envelope = nextAckEnvelope(deadline);
        if (const auto* ack = std::get_if<TransferAck>(&envelope)) {
            if (ack->transferId == transferId) return *ack;
            continue;
        }
        if (const auto* reject = std::get_if<TransferReject>(&envelope)) {
            if (reject->transferId != transferId) continue;
            TransferSessionError error(Code::rejected);
            error.reason = reject->reason;
            throw error;
        }
        throw TransferSessionError(Code::unexpectedMessage);
    }
}

TransferStatus TransferSession::requestTransferStatus(const Uuid& transferId) {
    sendEnvelope(TransferStatusRequest{transferId});
    const TransferEnvelope envelope = nextAckEnvelope(std::nullopt);
    if (const auto* status = std::get_if<TransferStatus>(&envelope))
        if (status->transferId == transferId) return *status;
    throw TransferSessionError(Code::unexpectedMessage);
}

void TransferSession::reject(const Uuid& transferId, TransferRejectReason reason) {
    sendEnvelope(TransferReject{transferId, reason});
}

std::filesystem::path TransferSession::storedFileURL(const TransferMetadata& metadata) const {
    std::string extension = "bin";
    if (metadata.contentType == "image/png") extension = "png";
    else if (metadata.contentType == "image/jpeg") extension = "jpg";
    else if (metadata.contentType == "image/heic") extension = "heic";
    return config_.receiveDirectory / (metadata.transferId.toString() + "." + extension);
}

void TransferSession::consumeRepeatedTransfer(const TransferMetadata& metadata) {
    // The sender streams the repeated transfer again; its frames are taken here so that they are
    // neither mistaken for a new file nor left in the queue.
    for (std::int64_t taken = 0;; ++taken) {
        const TransferEnvelope envelope = nextTransferEnvelope();
        if (const auto* chunk = std::get_if<TransferChunkEnvelope>(&envelope)) {
            if (chunk->transferId == metadata.transferId && taken < metadata.chunkCount) continue;
        } else if (const auto* complete = std::get_if<TransferComplete>(&envelope)) {
            if (complete->transferId == metadata.transferId) return;
        }
        throw TransferSessionError(Code::unexpectedMessage);
    }
}

namespace {
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};
[[noreturn]] void throwErrno(const std::string& what) { throw std::filesystem::filesystem_error(what, std::error_code(errno, std::generic_category())); }
} // namespace

ReceivedTransfer TransferSession::receiveTransfer(const std::function<Date()>& now) {
    while (true) {
        const TransferEnvelope first = nextTransferEnvelope();
        const auto* announced = std::get_if<TransferMetadata>(&first);
        if (!announced) throw TransferSessionError(Code::unexpectedMessage);
        const TransferMetadata metadata = *announced;
        const Uuid id = metadata.transferId;

        if (const auto ack = receiverState_->cachedAck(id)) {
            sendEnvelope(*ack);
            consumeRepeatedTransfer(metadata);
            continue;
        }
        if (config_.maxFileSize < metadata.totalBytes) {
            reject(id, TransferRejectReason::tooLarge);
            TransferSessionError error(Code::payloadTooLarge);
            error.declared = metadata.totalBytes;
            error.max = config_.maxFileSize;
            throw error;
        }
        if (!config_.allowedContentTypes.count(metadata.contentType)) {
            reject(id, TransferRejectReason::unsupportedType);
            TransferSessionError error(Code::unsupportedContentType);
            error.contentType = metadata.contentType;
            throw error;
        }
        // The announced geometry must add up before anything is written.
        const bool geometryOk = metadata.totalBytes >= 0 && metadata.chunkSize == config_.chunkSize &&
                                metadata.chunkSize > 0 &&
                                metadata.chunkCount == (metadata.totalBytes + metadata.chunkSize - 1) / metadata.chunkSize;
        if (!geometryOk) {
            reject(id, TransferRejectReason::malformed);
            throw TransferSessionError(Code::transferMalformed, "announced sizes do not add up");
        }

        const auto& directory = config_.receiveDirectory;
        std::error_code ec;
        if (!std::filesystem::exists(directory, ec)) std::filesystem::create_directories(directory);
        const auto temp = directory / (id.toString() + ".part");
        std::filesystem::remove(temp);
        FileDescriptor file;
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file.fd < 0) throwErrno("cannot create " + temp.string());
        receiverState_->registerInflight(metadata, temp, now());

        // While every chunk arrives in place order the file's digest is taken as the chunks are
        // written; otherwise the finished file is read back and hashed.
        Sha256 inOrderHasher;
        bool inOrder = true;
        // While chunks arrive in order, their pages are handed to the disk every few megabytes, so
        // the fsync at the end waits for the last few only instead of the whole file.
        constexpr std::int64_t kWriteBackStep = 8 << 20;
        std::int64_t handedToDisk = 0;
        for (std::int64_t turn = 0; turn < metadata.chunkCount; ++turn) {
            const ReceivedEnvelope received = nextReceivedTransferEnvelope();
            const auto* chunk = std::get_if<TransferChunkEnvelope>(&received.envelope);
            if (!chunk || chunk->transferId != id) throw TransferSessionError(Code::unexpectedMessage);
            if (static_cast<std::int64_t>(chunk->chunkIndex) >= metadata.chunkCount) {
                reject(id, TransferRejectReason::chunkOutOfOrder);
                TransferSessionError error(Code::chunkOutOfRange);
                error.chunkIndex = chunk->chunkIndex;
                error.max = metadata.chunkCount;
                throw error;
            }
            if (!received.chunkDigestMatches) {
                TransferSessionError error(Code::chunkSHA256Mismatch);
                error.chunkIndex = chunk->chunkIndex;
                throw error;
            }
            const std::int64_t offset = static_cast<std::int64_t>(chunk->chunkIndex) * metadata.chunkSize;
            const std::int64_t expected = std::min(metadata.chunkSize, metadata.totalBytes - offset);
            if (static_cast<std::int64_t>(chunk->chunkData.size()) != expected) {
                reject(id, TransferRejectReason::malformed);
                TransferSessionError error(Code::transferMalformed, "chunk length does not match its place");
                error.chunkIndex = chunk->chunkIndex;
                throw error;
            }
            std::size_t written = 0;
            while (written < chunk->chunkData.size()) {
                const ssize_t n = ::pwrite(file.fd, chunk->chunkData.data() + written, chunk->chunkData.size() - written,
                                           static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
                if (n < 0) throwErrno("cannot write " + temp.string());
                written += static_cast<std::size_t>(n);
            }
            inOrder = inOrder && static_cast<std::int64_t>(chunk->chunkIndex) == turn;
            if (inOrder) {
                inOrderHasher.update(chunk->chunkData);
                const std::int64_t end = offset + expected;
                if (end - handedToDisk >= kWriteBackStep) {
                    // Only a start: a failure here is reported by the fsync that follows.
                    ::sync_file_range(file.fd, handedToDisk, end - handedToDisk, SYNC_FILE_RANGE_WRITE);
                    handedToDisk = end;
                }
            }
            receiverState_->markChunkReceived(id, chunk->chunkIndex, now());
        }

        const TransferEnvelope last = nextTransferEnvelope();
        const auto* complete = std::get_if<TransferComplete>(&last);
        if (!complete || complete->transferId != id) throw TransferSessionError(Code::unexpectedMessage);
        if (::fsync(file.fd) != 0) throwErrno("cannot flush " + temp.string());
        ::close(file.fd);
        file.fd = -1;

        // Otherwise hash the file as a stream, never more than the announced size.
        std::string fileDigest;
        if (inOrder) {
            fileDigest = hexEncode(inOrderHasher.finish());
        } else {
            Sha256 hasher;
            FileDescriptor reader;
            reader.fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (reader.fd < 0) throwErrno("cannot read " + temp.string());
            std::vector<std::uint8_t> block(1 << 20);
            std::int64_t remaining = metadata.totalBytes;
            while (remaining > 0) {
                const ssize_t n = ::read(reader.fd, block.data(), static_cast<std::size_t>(std::min<std::int64_t>(remaining, block.size())));
                if (n < 0) throwErrno("cannot read " + temp.string());
                if (n == 0) break;
                hasher.update(ByteView(block.data(), static_cast<std::size_t>(n)));
                remaining -= n;
            }
            fileDigest = hexEncode(hasher.finish());
        }
        if (fileDigest != metadata.fileSHA256) {
            std::filesystem::remove(temp, ec);
            reject(id, TransferRejectReason::fileSHAMismatch);
            throw TransferSessionError(Code::fileSHA256Mismatch);
        }
        const auto finalPlace = storedFileURL(metadata);
        std::filesystem::remove(finalPlace);
        std::filesystem::rename(temp, finalPlace);
        const TransferAck ack{id, millisecondsSince1970(now())};
        sendEnvelope(ack);
        receiverState_->promoteToCompleted(id, ack);
        return ReceivedTransfer{metadata, finalPlace};
    }
}

} // namespace quillora::session
