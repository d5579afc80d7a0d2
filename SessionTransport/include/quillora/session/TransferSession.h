#pragma once
// A paired session: whole files and control messages as sealed frames over one channel, with a
// background dispatcher, two waiting queues and revoke-notice subscribers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "quillora/pairing/HandshakeChannel.h"
#include "quillora/pairing/Time.h"
#include "quillora/session/TransferMessages.h"
#include "quillora/session/WireFrame.h"

namespace quillora::session {

using pairing::Date;

struct InFlightTransfer {
    TransferMetadata metadata;
    std::filesystem::path tempFileURL;
    std::set<std::uint32_t> receivedChunks;
    Date lastTouchedAt;
    bool isComplete() const;
    std::set<std::uint32_t> missingChunks() const;
    bool operator==(const InFlightTransfer&) const = default;
};

class ReceiverState {
public:
    explicit ReceiverState(double ttlSeconds) : ttlSeconds(ttlSeconds) {}
    const double ttlSeconds;
    void registerInflight(const TransferMetadata& metadata, const std::filesystem::path& tempFileURL, Date now);
    void markChunkReceived(const Uuid& transferId, std::uint32_t chunkIndex, Date now);
    void promoteToCompleted(const Uuid& transferId, const TransferAck& ack);
    bool isComplete(const Uuid& transferId) const;
    std::optional<InFlightTransfer> getInflight(const Uuid& transferId) const;
    std::optional<TransferAck> cachedAck(const Uuid& transferId) const;
    TransferStatus transferStatus(const Uuid& transferId) const;
    std::vector<std::filesystem::path> cleanupExpiredInflight(Date now);
    int cleanupExpiredCompleted(Date now);

private:
    mutable std::mutex lock_;
    std::unordered_map<Uuid, InFlightTransfer> inFlight_;
    std::unordered_map<Uuid, TransferAck> completed_;
};

class TransferSessionError : public std::runtime_error {
public:
    enum class Code {
        rejected, payloadTooLarge, unsupportedContentType, chunkSHA256Mismatch, chunkOutOfRange, ackTimedOut,
        ioFailure, fileSHA256Mismatch, wireFrameInvalid, unexpectedMessage, channelClosed,
        // The announced geometry of a file does not add up (sizes, chunk count, a chunk's length).
        transferMalformed
    };
    explicit TransferSessionError(Code code, std::string detail = {})
        : std::runtime_error(detail.empty() ? "transfer session error" : detail), code(code) {}
    Code code;
    std::optional<TransferRejectReason> reason;
    std::int64_t declared = 0, max = 0;
    std::uint32_t chunkIndex = 0;
    std::string contentType;
    std::chrono::milliseconds after{0};
};

struct ReceivedTransfer {
    TransferMetadata metadata;
    std::filesystem::path fileURL;
    bool operator==(const ReceivedTransfer&) const = default;
};

// Revoke notices as they arrive; ends when the session fails or goes, or when its consumer ends
// it. The session holds it only weakly: a consumer that drops its stream is unsubscribed.
class RevokeNoticeStream {
public:
    // Notices kept while the consumer is busy; a peer that sends more loses the oldest.
    static constexpr std::size_t bufferLimit = 64;
    // The next notice, or none once the stream has ended (or at the deadline).
    std::optional<pairing::RevokeNotice> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    bool finished() const;
    void yield(const pairing::RevokeNotice& notice);
    void finish();

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<pairing::RevokeNotice> buffer_;
    bool finished_ = false;
};

class TransferSession : public std::enable_shared_from_this<TransferSession> {
public:
    struct Configuration {
        Uuid pairId;
        Uuid sessionId;
        std::int64_t chunkSize = 65536;
        std::int64_t maxFileSize = 104857600;
        std::set<std::string> allowedContentTypes{"image/png", "image/jpeg", "image/heic"};
        std::filesystem::path receiveDirectory;
        std::chrono::milliseconds ackTimeout{30000};
    };

    // How many of a session's receiving threads are still running.
    struct ThreadCount {
        std::mutex lock;
        std::condition_variable changed;
        int running = 0;
    };

    static std::shared_ptr<TransferSession> create(Configuration config, std::shared_ptr<pairing::HandshakeChannel> channel,
                                                   SymmetricKey sessionKey, std::shared_ptr<ReceiverState> receiverState);
    ~TransferSession();

    const Configuration& config() const { return config_; }
    TransferAck send(const TransferMetadata& metadata, ByteView payload);
    // The two halves of send(), for a sender that streams the next transfer while the receiver
    // stores the previous one: stream() writes the announcement, the chunks and the completion;
    // awaitAck() waits (ackTimeout) for that transfer's acknowledgement or rejection. A receiver
    // takes transfers in order, so acknowledgements are awaited in the order of streaming.
    void stream(const TransferMetadata& metadata, ByteView payload);
    TransferAck awaitAck(const Uuid& transferId);
    void sendRevokeNotice(const pairing::RevokeNotice& notice);
    std::pair<Uuid, std::shared_ptr<RevokeNoticeStream>> incomingRevokeNotices();
    // Takes the subscription out of the table; its stream stays open (its consumer ends it).
    void removeRevokeSubscriber(const Uuid& id);
    // Subscriptions whose consumer still holds its stream.
    std::size_t revokeSubscriberCount() const;
    TransferStatus requestTransferStatus(const Uuid& transferId);
    ReceivedTransfer receiveTransfer(const std::function<Date()>& now);

    void sendEnvelope(const TransferEnvelope& envelope);
    TransferEnvelope nextTransferEnvelope();
    // The deadline is on the continuous clock: it keeps counting while the computer sleeps, so an
    // acknowledgement that was due during a sleep times out on waking.
    TransferEnvelope nextAckEnvelope(std::optional<pairing::ContinuousClock::time_point> deadline);
    std::uint64_t nextSequence() const;
    // Once the channel has been cancelled: waits (at most `limit`) until the threads that read and
    // open received frames have ended and let go of the channel, so that an owner that exits next
    // does not tear down the process (TLS library included) under them. True when they have ended
    // or never started.
    bool waitForReceivingThreads(std::chrono::milliseconds limit);

    // Where a received file is stored: a name the receiver makes from the transfer id, never the sender's.
    std::filesystem::path storedFileURL(const TransferMetadata& metadata) const;

private:
    TransferSession(Configuration config, std::shared_ptr<pairing::HandshakeChannel> channel, SymmetricKey key,
                    std::shared_ptr<ReceiverState> receiverState);
    // The next frame's header: its sequence number is taken here, in the order frames are sent.
    QLFrameHeader nextHeader(FrameType frameType);
    // The sealed wire bytes of one chunk frame; safe to run on several threads at once.
    Bytes sealChunk(const QLFrameHeader& header, const Uuid& transferId, std::uint32_t chunkIndex, ByteView chunkData) const;
    void sendPayload(FrameType frameType, ByteView payload);
    void sendSealed(const Bytes& wire);
    // Several sealed frames in order, in one write where the channel can; returns once all are written.
    // The frames are handed over and may still be written when this returns (see flushSealed).
    void queueSealed(std::vector<Bytes> frames);
    void flushSealed();
    class SealingPipeline;
    void startDispatcherIfNeeded();
    // A routed transfer envelope and, for a chunk, whether its bytes matched its digest when opened.
    struct ReceivedEnvelope {
        TransferEnvelope envelope;
        bool chunkDigestMatches = false;
    };
    ReceivedEnvelope nextReceivedTransferEnvelope();
    void route(TransferEnvelope envelope, bool chunkDigestMatches);
    void failDispatcher(const TransferSessionError& error);
    void reject(const Uuid& transferId, TransferRejectReason reason);
    void consumeRepeatedTransfer(const TransferMetadata& metadata);

    Configuration config_;
    std::shared_ptr<pairing::HandshakeChannel> channel_;
    SymmetricKey sessionKey_;
    std::shared_ptr<ReceiverState> receiverState_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t nextSequence_ = 0;
    bool dispatcherStarted_ = false;
    // The receiving threads still running; shared with them, so it outlives the session if need be.
    std::shared_ptr<ThreadCount> receivingThreads_ = std::make_shared<ThreadCount>();
    std::deque<ReceivedEnvelope> bufferedTransferEnvelopes_;
    std::deque<TransferEnvelope> bufferedAckEnvelopes_;
    std::optional<TransferSessionError> dispatcherFailure_;
    // Held weakly: a subscription whose consumer let its stream go is dropped at the next look.
    std::map<Uuid, std::weak_ptr<RevokeNoticeStream>> revokeNoticeSubscribers_;
    // The live subscribers, the table pruned of those gone (lock_ held).
    std::vector<std::shared_ptr<RevokeNoticeStream>> liveRevokeSubscribers();
};

} // namespace quillora::session
