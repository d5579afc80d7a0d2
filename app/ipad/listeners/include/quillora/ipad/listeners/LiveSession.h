#pragma once
// One established transfer session with its two threads: the receive loop, which hands every
// complete file over and deletes it, and the revoke watcher, which checks the tablet's signed revoke
// notices against its trust record. The owner closes it; closing cancels the connection, ends both
// threads and joins them.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quillora/pairing/TrustRecords.h"
#include "quillora/pairing/TrustStore.h"
#include "quillora/platform/Logger.h"
#include "quillora/session/TransferSession.h"
#include "quillora/transport/NetworkConnection.h"

namespace quillora::ipad::listeners {

// The log texts of one owner's receive loop; the two owners word their lines differently.
struct ReceiveLoopTexts {
    std::string starting;
    std::string ended;     // followed by the error
    std::string got;       // followed by the file name and size
    std::string unreadable;  // empty: an unreadable file is not logged
};

class LiveSession {
public:

    LiveSession(std::shared_ptr<session::TransferSession> session,
                std::shared_ptr<transport::NetworkConnectionAdapter> connection, pairing::TrustedIPadV6 record);
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Starts both threads. `onFile` and `onEnded` run on the receive loop's thread, `onRevoked` on the
    // watcher's; each must only hand work on (they may not close this session).
    void start(const platform::Logger& logger, ReceiveLoopTexts texts,
               std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore,
               std::function<pairing::Date()> now, std::function<void(std::string bytes)> onFile,
               std::function<void()> onEnded, std::function<void(const pairing::TrustedIPadV6&)> onRevoked);
    // Cancels the connection and joins both threads. Never call it from one of them.
    void close();
    // Cancels the connection only: a send or receive under way fails at once, both threads end on
    // their own and close() still joins them.
    void cancelConnection();

    const std::shared_ptr<session::TransferSession>& session() const { return session_; }
    const pairing::TrustedIPadV6& record() const { return record_; }
    const std::shared_ptr<transport::NetworkConnectionAdapter>& connection() const { return connection_; }
    bool hasEnded() const { return ended_; }

private:
    std::shared_ptr<session::TransferSession> session_;
    std::shared_ptr<transport::NetworkConnectionAdapter> connection_;
    pairing::TrustedIPadV6 record_;
    std::mutex lock_;
    bool closed_ = false;
    std::atomic<bool> ended_{false};
    pairing::Uuid revokeSubscription_;
    // The watcher's stream, ended by close(): the session only unsubscribes it.
    std::shared_ptr<session::RevokeNoticeStream> revokeNotices_;
    std::thread receiveLoop_;
    std::thread revokeWatcher_;
};

} // namespace quillora::ipad::listeners
