#include "quillora/ipad/listeners/LiveSession.h"

#include <filesystem>

#include "quillora/platform/AtomicFile.h"
#include "quillora/session/RevokeNotices.h"

namespace quillora::ipad::listeners {

using platform::Logger;

LiveSession::LiveSession(std::shared_ptr<session::TransferSession> session,
                         std::shared_ptr<transport::NetworkConnectionAdapter> connection, pairing::TrustedIPadV6 record)
    : session_(std::move(session)), connection_(std::move(connection)), record_(std::move(record)) {}

LiveSession::~LiveSession() { close(); }

void LiveSession::start(const platform::Logger& logger, ReceiveLoopTexts texts,
                        std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore,
                        std::function<pairing::Date()> now, std::function<void(std::string bytes)> onFile,
                        std::function<void()> onEnded, std::function<void(const pairing::TrustedIPadV6&)> onRevoked) {
    std::lock_guard guard(lock_);
    if (closed_) return;
    auto [id, stream] = session_->incomingRevokeNotices();
    revokeSubscription_ = id;
    revokeNotices_ = stream;
    revokeWatcher_ = std::thread([this, &logger, stream = stream, trustStore, now, onRevoked = std::move(onRevoked)] {
        while (auto notice = stream->next()) {
            if (notice->pairId != record_.pairId) continue;
            if (!session::RevokeNoticeSigner::verify(*notice, record_.iPadSigningPublicKey)) {
                logger.error("revoke: received RevokeNotice with invalid signature — ignoring");
                continue;
            }
            logger.info("revoke: iPad sent signed RevokeNotice — tearing down session");
            try {
                trustStore->markRevoked(notice->pairId, now());
            } catch (const std::exception&) {
            }
            if (onRevoked) onRevoked(record_);
            return;
        }
    });
    receiveLoop_ = std::thread([this, &logger, texts = std::move(texts), now, onFile = std::move(onFile),
                                onEnded = std::move(onEnded)] {
        logger.info(texts.starting);
        while (true) {
            session::ReceivedTransfer transfer;
            try {
                transfer = session_->receiveTransfer(now);
            } catch (const std::exception& error) {
                logger.info(texts.ended + Logger::redact({error.what()}) + " — clearing session + notifying UI");
                break;
            }
            logger.info(texts.got + Logger::redact({transfer.metadata.filename}) + " (" +
                        std::to_string(transfer.metadata.totalBytes) + "B)");
            std::string bytes;
            try {
                bytes = platform::readFile(transfer.fileURL);
            } catch (const std::exception&) {
                if (!texts.unreadable.empty()) logger.error(texts.unreadable + Logger::redact({transfer.fileURL.string()}));
                continue;
            }
            if (onFile) onFile(std::move(bytes));
            std::error_code ignored;
            std::filesystem::remove(transfer.fileURL, ignored);
        }
        ended_ = true;
        if (onEnded) onEnded();
    });
}

void LiveSession::cancelConnection() { connection_->cancel(); }

void LiveSession::close() {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
    }
    connection_->cancel();
    if (revokeNotices_) {
        revokeNotices_->finish();
        session_->removeRevokeSubscriber(revokeSubscription_);
    }
    const auto self = std::this_thread::get_id();
    for (std::thread* thread : {&receiveLoop_, &revokeWatcher_}) {
        if (!thread->joinable()) continue;
        // Only reached through a mistake of the owner; a thread cannot join itself.
        if (thread->get_id() == self) thread->detach();
        else thread->join();
    }
    session_->waitForReceivingThreads(std::chrono::seconds(5));
}

} // namespace quillora::ipad::listeners
