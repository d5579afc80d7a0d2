#include "quillora/session/TransferSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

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
    for (auto& [id, stream] : revokeNoticeSubscribers_) stream->finish();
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

void TransferSession::sendChunk(const Uuid& transferId, std::uint32_t chunkIndex, ByteView chunkData) {
    // The slice is encoded where it lies; no envelope copy of the bytes is made.
    const Bytes payload = fastpath::encodeChunkEnvelope(transferId, chunkIndex, sha256Hex(chunkData), chunkData);
    sendPayload(FrameType::captureChunk, payload);
}

void TransferSession::sendPayload(FrameType frameType, ByteView payload) {
    QLFrameHeader header;
    header.magic = std::string(QLFrameHeader::frameMagic);
    header.protocolVersion = 6;
    header.pairId = config_.pairId;
    header.sessionId = config_.sessionId;
    header.frameType = frameType;
    header.messageId = Uuid::random();
    {
        std::lock_guard guard(lock_);
        header.sequence = nextSequence_++;
    }
    Bytes bytes;
    try {
        bytes = fastpath::sealToWire(header, payload, sessionKey_);
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
    try {
        channel_->send(bytes);
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw TransferSessionError(Code::channelClosed);
        throw TransferSessionError(Code::ioFailure, e.what());
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
}

TransferEnvelope TransferSession::receiveEnvelope() {
    Bytes bytes;
    try {
        bytes = channel_->receive();
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw TransferSessionError(Code::channelClosed);
        throw TransferSessionError(Code::ioFailure, e.what());
    } catch (const std::exception& e) {
        throw TransferSessionError(Code::ioFailure, e.what());
    }
    try {
        auto fast = fastpath::decodeWireFrame(bytes);
        const WireFrame frame = fast ? std::move(*fast) : WireFrame::decode(bytes);
        bytes = Bytes();
        const Bytes payload = frame.verifiedPayload(sessionKey_);
        if (auto chunk = fastpath::decodeChunkEnvelope(payload)) return std::move(*chunk);
        return envelopeFromJson(decode::parse(payload));
    } catch (const std::exception&) {
        throw TransferSessionError(Code::wireFrameInvalid);
    }
}

void TransferSession::startDispatcherIfNeeded() {
    {
        std::lock_guard guard(lock_);
        if (dispatcherStarted_ || dispatcherFailure_) return;
        dispatcherStarted_ = true;
    }
    std::weak_ptr<TransferSession> weak = weak_from_this();
    std::thread([weak] {
        while (true) {
            auto self = weak.lock();
            if (!self) return;
            try {
                auto envelope = self->receiveEnvelope();
                self->route(std::move(envelope));
            } catch (const TransferSessionError& e) {
                self->failDispatcher(e);
                return;
            }
        }
    }).detach();
}

void TransferSession::route(TransferEnvelope envelope) {
    std::vector<std::shared_ptr<RevokeNoticeStream>> subscribers;
    {
        std::lock_guard guard(lock_);
        const auto index = envelope.index();
        if (index <= 2) bufferedTransferEnvelopes_.push_back(std::move(envelope));
        else if (index <= 6) bufferedAckEnvelopes_.push_back(std::move(envelope));
        else
            for (auto& [id, s] : revokeNoticeSubscribers_) subscribers.push_back(s);
        if (index == 7)
            for (auto& s : subscribers) s->yield(std::get<RevokeNotice>(envelope));
    }
    changed_.notify_all();
}

void TransferSession::failDispatcher(const TransferSessionError& error) {
    std::vector<std::shared_ptr<RevokeNoticeStream>> subscribers;
    {
        std::lock_guard guard(lock_);
        if (!dispatcherFailure_) dispatcherFailure_ = error;
        for (auto& [id, s] : revokeNoticeSubscribers_) subscribers.push_back(s);
    }
    // The session has ended: its revoke-notice streams end with it.
    for (auto& s : subscribers) s->finish();
    changed_.notify_all();
}

TransferEnvelope TransferSession::nextTransferEnvelope() {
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

TransferEnvelope TransferSession::nextAckEnvelope(std::optional<std::chrono::steady_clock::time_point> deadline) {
    startDispatcherIfNeeded();
    std::unique_lock guard(lock_);
    auto ready = [&] { return !bufferedAckEnvelopes_.empty() || dispatcherFailure_; };
    if (deadline) changed_.wait_until(guard, *deadline, ready);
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
    startDispatcherIfNeeded();
    auto stream = std::make_shared<RevokeNoticeStream>();
    const Uuid id = Uuid::random();
    std::lock_guard guard(lock_);
    if (dispatcherFailure_) stream->finish();
    revokeNoticeSubscribers_[id] = stream;
    return {id, stream};
}

void TransferSession::removeRevokeSubscriber(const Uuid& id) {
    std::lock_guard guard(lock_);
    const auto it = revokeNoticeSubscribers_.find(id);
    if (it == revokeNoticeSubscribers_.end()) return;
    it->second->finish();
    revokeNoticeSubscribers_.erase(it);
}

void TransferSession::sendRevokeNotice(const RevokeNotice& notice) { sendEnvelope(notice); }

TransferAck TransferSession::send(const TransferMetadata& metadata, ByteView payload) {
    if (static_cast<std::int64_t>(payload.size()) != metadata.totalBytes || metadata.chunkSize != config_.chunkSize ||
        metadata.chunkCount < 0 || metadata.chunkCount > 0xFFFFFFFFll)
        throw std::invalid_argument("metadata does not describe the payload");
    sendEnvelope(metadata);
    for (std::int64_t i = 0; i < metadata.chunkCount; ++i) {
        const std::int64_t start = i * metadata.chunkSize;
        if (start > metadata.totalBytes) throw std::invalid_argument("chunk count beyond the payload");
        const std::int64_t end = std::min(metadata.totalBytes, start + metadata.chunkSize);
        const ByteView slice = payload.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        sendChunk(metadata.transferId, static_cast<std::uint32_t>(i), slice);
    }
    sendEnvelope(TransferComplete{metadata.transferId});
    const auto deadline = std::chrono::steady_clock::now() + config_.ackTimeout;
    while (true) {
        const TransferEnvelope envelope = nextAckEnvelope(deadline);
        if (const auto* ack = std::get_if<TransferAck>(&envelope)) {
            if (ack->transferId == metadata.transferId) return *ack;
            continue;
        }
        if (const auto* reject = std::get_if<TransferReject>(&envelope)) {
            if (reject->transferId != metadata.transferId) continue;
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

        for (std::int64_t turn = 0; turn < metadata.chunkCount; ++turn) {
            const TransferEnvelope envelope = nextTransferEnvelope();
            const auto* chunk = std::get_if<TransferChunkEnvelope>(&envelope);
            if (!chunk || chunk->transferId != id) throw TransferSessionError(Code::unexpectedMessage);
            if (static_cast<std::int64_t>(chunk->chunkIndex) >= metadata.chunkCount) {
                reject(id, TransferRejectReason::chunkOutOfOrder);
                TransferSessionError error(Code::chunkOutOfRange);
                error.chunkIndex = chunk->chunkIndex;
                error.max = metadata.chunkCount;
                throw error;
            }
            if (sha256Hex(chunk->chunkData) != chunk->chunkSHA256) {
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
            receiverState_->markChunkReceived(id, chunk->chunkIndex, now());
        }

        const TransferEnvelope last = nextTransferEnvelope();
        const auto* complete = std::get_if<TransferComplete>(&last);
        if (!complete || complete->transferId != id) throw TransferSessionError(Code::unexpectedMessage);
        if (::fsync(file.fd) != 0) throwErrno("cannot flush " + temp.string());
        ::close(file.fd);
        file.fd = -1;

        // Hash the file as a stream, never more than the announced size.
        Sha256 hasher;
        {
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
        }
        if (hexEncode(hasher.finish()) != metadata.fileSHA256) {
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
