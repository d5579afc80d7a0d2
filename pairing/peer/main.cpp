// quillora-peer: a command-line tablet peer that speaks the tablet role of the pairing protocol.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "quillora/handshake/PairingHandshake.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/TrustStore.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/net/ServiceResolver.h"
#include "quillora/session/ReconnectFlow.h"
#include "quillora/session/RevokeNotices.h"
#include "quillora/session/TransferSession.h"
#include "quillora/transport/NetworkConnection.h"

using namespace quillora;
using namespace std::chrono_literals;

namespace {

const char* kUsage =
    "usage: quillora-peer COMMAND [ARGS] --host HOST --port PORT --state DIR [options]\n"
    "\n"
    "A tablet peer on the command line. It keeps its device id, signing key and trust records in DIR.\n"
    "\n"
    "commands:\n"
    "  pair URL          pair with the computer whose QR code shows URL (quillora://pair?p=...);\n"
    "                    with --stay, keep the new session open, receiving files into --out DIR,\n"
    "                    until the computer ends it\n"
    "  reconnect         prove the existing pairing and derive a fresh session key\n"
    "  send FILE         reconnect, then send FILE and wait for its acknowledgement\n"
    "  receive           reconnect, then receive one file (--count N: N files) into --out DIR\n"
    "\n"
    "options:\n"
    "  --name NAME            display name sent when pairing (default \"quillora-peer\")\n"
    "  --content-type TYPE    content type of a sent file (default image/png)\n"
    "  --chunk-size N         chunk size in bytes (default 65536)\n"
    "  --max-file-size N      largest file accepted by receive (default 104857600)\n"
    "  --out DIR              where receive stores the file\n"
    "  --count N              how many files receive waits for (default 1)\n"
    "  --timeout SECONDS      deadline for connecting and each handshake step (default 10)\n"
    "  --stay                 (pair) keep the session after pairing until the computer ends it\n"
    "  --browse               find --host and --port over mDNS (Avahi): the pairing service named in\n"
    "                         the URL for pair, the computer's reconnect service otherwise\n"
    "  --help                 show this text\n"
    "\n"
    "While a session is open (send, receive) a revoke notice from the computer for this pairing that\n"
    "verifies against the computer's key marks the pairing revoked in DIR and ends the session; a\n"
    "notice that does not verify is ignored.\n"
    "\n"
    "exit status: 0 on success, 1 when the peer refuses, the exchange fails or the computer revoked\n"
    "the pairing, 2 on wrong usage.\n";

struct Options {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::string get(const std::string& key, const std::string& fallback = "") const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PeerState {
    std::filesystem::path folder;
    std::string deviceId;
    std::shared_ptr<pairing::SigningIdentity> identity;
    std::shared_ptr<pairing::TrustStore<pairing::TrustedMacV6>> store;
};

PeerState loadState(const std::filesystem::path& folder) {
    platform::createPrivateDirectory(folder);
    PeerState state{folder, {}, {}, {}};
    const auto idFile = folder / "device-id";
    if (std::filesystem::exists(idFile)) {
        state.deviceId = platform::readFile(idFile);
    } else {
        state.deviceId = "peer-" + pairing::Uuid::random().toString();
        platform::writeFileAtomically(idFile, state.deviceId, {.mode = 0600});
    }
    state.identity = std::make_shared<pairing::SoftwareIdentity>(
        pairing::IdentityFactory::makeDeviceKeyBlobStore(folder, "v6-identity-peer.key", "com.quillora.peer", folder.string()));
    state.store = std::make_shared<pairing::TrustStore<pairing::TrustedMacV6>>(
        std::make_shared<pairing::JSONFilePersistence<pairing::TrustedMacV6>>(folder / "pairing-v6.json", [](const std::exception& e) {
            std::cerr << "[JSONFilePersistence] corrupt store, starting empty: " << e.what() << "\n";
        }));
    return state;
}

// With --browse the host and port come from the computer's advertised service instead.
std::optional<platform::net::HostPortEndpoint> browsed;

void browse(const std::string& instance, const std::string& type, std::chrono::milliseconds timeout) {
    std::string error;
    browsed = platform::net::resolveService(instance, type, timeout, &error);
    if (!browsed) throw std::runtime_error("could not find " + type + " over mDNS: " + error);
    std::cerr << "quillora-peer: found " << type << " at " << browsed->host << " port " << browsed->port << "\n";
}

std::shared_ptr<transport::NetworkConnectionAdapter> connect(const Options& o, std::shared_ptr<transport::QRPinnedCertVerifier> verifier,
                                                             std::chrono::milliseconds timeout) {
    const std::string host = browsed ? browsed->host : o.get("host");
    const int port = browsed ? browsed->port : std::stoi(o.get("port", "0"));
    if (host.empty() || port <= 0 || port > 65535) throw UsageError("--host and --port are required");
    auto options = transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(), verifier);
    auto connection = transport::connectTo(host, static_cast<std::uint16_t>(port), options);
    connection->start(timeout);
    connection->setReceiveTimeout(timeout);
    return connection;
}

// Watches a session for the computer's revoke notices, as the tablet must: a notice for this
// pairing signed by the computer's key revokes the local record and ends the session.
class RevokeWatcher {
public:
    RevokeWatcher(std::shared_ptr<session::TransferSession> transfer, std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                  PeerState& state, pairing::TrustedMacV6 record)
        : transfer_(std::move(transfer)) {
        auto [id, stream] = transfer_->incomingRevokeNotices();
        subscription_ = id;
        notices_ = stream;
        thread_ = std::thread([this, stream = stream, connection = std::move(connection), &state, record = std::move(record)] {
            while (auto notice = stream->next()) {
                if (notice->pairId != record.pairId || !session::RevokeNoticeSigner::verify(*notice, record.macSigningPublicKey)) {
                    std::cerr << "quillora-peer: ignored a revoke notice that does not verify\n";
                    continue;
                }
                try {
                    state.store->markRevoked(record.pairId, pairing::Clock::now());
                } catch (const std::exception& e) {
                    std::cerr << "quillora-peer: could not record the revocation: " << e.what() << "\n";
                }
                revoked_ = true;
                std::cout << "revoked " << record.pairId.toString() << " by " << record.macDisplayName << "\n";
                connection->cancel();
                return;
            }
        });
    }
    ~RevokeWatcher() {
        notices_->finish();  // the thread returns
        transfer_->removeRevokeSubscriber(subscription_);
        thread_.join();
    }
    bool revoked() const { return revoked_; }

private:
    std::shared_ptr<session::TransferSession> transfer_;
    pairing::Uuid subscription_;
    std::shared_ptr<session::RevokeNoticeStream> notices_;
    std::atomic<bool> revoked_{false};
    std::thread thread_;
};

struct RevokedByComputer : std::runtime_error {
    RevokedByComputer() : std::runtime_error("the computer revoked this pairing") {}
};

struct Session {
    std::shared_ptr<transport::NetworkConnectionAdapter> connection;
    std::shared_ptr<session::TransferSession> transfer;
    pairing::TrustedMacV6 record;
};

// Ends a session on every way out of its scope, refusals and errors included: the channel is
// cancelled, which ends the session's readers, and they are waited for before the process goes on
// to tear down the TLS library under them.
class SessionEnd {
public:
    explicit SessionEnd(Session& session) : session_(session) {}
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;
    ~SessionEnd() {
        if (session_.connection) session_.connection->cancel();
        if (!session_.transfer) return;
        if (session_.transfer->waitForReceivingThreads(std::chrono::seconds(60))) return;
        // A reader that outlives a cancelled channel must not meet a torn-down process.
        std::cerr << "quillora-peer: the session's readers did not end\n";
        std::_Exit(1);
    }

private:
    Session& session_;
};

// Cancels a bare connection (pairing, or a reconnect that failed before its session existed) on
// every way out of its scope.
class ConnectionEnd {
public:
    explicit ConnectionEnd(std::shared_ptr<transport::NetworkConnectionAdapter> connection) : connection_(std::move(connection)) {}
    ConnectionEnd(const ConnectionEnd&) = delete;
    ConnectionEnd& operator=(const ConnectionEnd&) = delete;
    ~ConnectionEnd() {
        if (connection_) connection_->cancel();
    }
    void release() { connection_.reset(); }

private:
    std::shared_ptr<transport::NetworkConnectionAdapter> connection_;
};

// Runs `work` on the session while its revoke notices are watched; a revoke wins over the error
// that the ended session gives the work.
template <typename Work>
void withRevokeWatch(Session& s, PeerState& state, Work work) {
    RevokeWatcher watcher(s.transfer, s.connection, state, s.record);
    try {
        work();
    } catch (const std::exception&) {
        if (watcher.revoked()) throw RevokedByComputer();
        throw;
    }
}

Session reconnect(const Options& o, PeerState& state, std::chrono::milliseconds timeout) {
    const auto records = state.store->list();
    std::optional<pairing::TrustedMacV6> record;
    for (const auto& r : records)
        if (!record || r.updatedAtMs > record->updatedAtMs) record = r;
    if (!record) throw std::runtime_error("no pairing in the state folder");
    auto verifier = std::make_shared<transport::QRPinnedCertVerifier>();
    std::shared_ptr<transport::NetworkConnectionAdapter> connection;
    if (!o.values.count("browse")) {
        connection = connect(o, verifier, timeout);
    } else {
        // A computer that restarted may still be found at its earlier port for a moment (the
        // daemon's cache outlives the closed listener): a refused connection looks the service up
        // again, as a tablet does, until the time is up.
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            browse(record->macAppDeviceId, "_qlora-back._tcp", timeout);
            try {
                connection = connect(o, verifier, timeout);
                break;
            } catch (const std::exception& e) {
                if (std::chrono::steady_clock::now() >= until) throw;
                std::cerr << "quillora-peer: " << e.what() << "; looking the service up again\n";
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    }
    ConnectionEnd pending(connection);
    const auto result = session::ReconnectFlow().runInitiator(*record, *state.identity, *connection, state.deviceId,
                                                              verifier->observedLeafPublicKeyBase64().value_or(""));
    connection->setReceiveTimeout(std::nullopt);
    session::TransferSession::Configuration config;
    config.pairId = result.pairId;
    config.sessionId = pairing::Uuid::random();
    config.chunkSize = std::stoll(o.get("chunk-size", "65536"));
    config.maxFileSize = std::stoll(o.get("max-file-size", "104857600"));
    config.receiveDirectory = o.get("out", (state.folder / "incoming").string());
    auto transfer = session::TransferSession::create(config, connection, result.sessionKey, std::make_shared<session::ReceiverState>(300));
    pending.release(); // the session's owner ends it from here on
    return {connection, transfer, *record};
}

int run(const Options& o) {
    if (o.values.count("help") || o.command.empty()) {
        std::cout << kUsage;
        return o.command.empty() && !o.values.count("help") ? 2 : 0;
    }
    const std::string stateDir = o.get("state");
    if (stateDir.empty()) throw UsageError("--state DIR is required");
    const auto timeout = std::chrono::milliseconds(static_cast<long>(std::stod(o.get("timeout", "10")) * 1000));
    PeerState state = loadState(stateDir);

    if (o.command == "pair") {
        if (o.positional.size() != 1) throw UsageError("pair takes the pairing URL");
        const auto payload = pairing::QRCodec::decode(o.positional[0]);
        if (o.values.count("browse")) browse(payload.macAppDeviceId, payload.serviceName, timeout);
        auto verifier = std::make_shared<transport::QRPinnedCertVerifier>();
        auto connection = connect(o, verifier, timeout);
        ConnectionEnd end(connection);
        handshake::IPadPairingInitiator initiator({payload, state.deviceId, pairing::validUtf8(o.get("name", "quillora-peer")),
                                                   verifier->observedLeafPublicKeyBase64().value_or("")},
                                                  state.identity, state.store, connection, [] { return pairing::Clock::now(); });
        const auto record = initiator.run();
        std::cout << "paired " << record.pairId.toString() << " with " << record.macDisplayName << std::endl;
        if (!o.values.count("stay")) return 0;
        // The pairing's own connection becomes the session, as the computer's does.
        const auto key = initiator.derivedSessionKey();
        if (!key) throw std::runtime_error("no session key after pairing");
        connection->setReceiveTimeout(std::nullopt);
        session::TransferSession::Configuration config;
        config.pairId = record.pairId;
        config.sessionId = pairing::Uuid::random();
        config.chunkSize = std::stoll(o.get("chunk-size", "65536"));
        config.maxFileSize = std::stoll(o.get("max-file-size", "104857600"));
        config.receiveDirectory = o.get("out", (state.folder / "incoming").string());
        Session s{connection, session::TransferSession::create(config, connection, *key, std::make_shared<session::ReceiverState>(300)),
                  record};
        end.release();
        SessionEnd sessionEnd(s);
        std::cout << "staying" << std::endl;
        try {
            withRevokeWatch(s, state, [&] {
                while (true) {
                    const auto received = s.transfer->receiveTransfer([] { return pairing::Clock::now(); });
                    std::cout << "received " << received.fileURL.string() << " (" << received.metadata.totalBytes << " bytes)"
                              << std::endl;
                }
            });
        } catch (const RevokedByComputer&) {
            throw;
        } catch (const std::exception& e) {
            std::cout << "session ended: " << e.what() << std::endl;
        }
        return 0;
    }
    if (o.command == "reconnect") {
        auto s = reconnect(o, state, timeout);
        SessionEnd end(s);
        std::cout << "reconnected " << s.record.pairId.toString() << "\n";
        return 0;
    }
    if (o.command == "send") {
        if (o.positional.size() != 1) throw UsageError("send takes one FILE");
        const std::string bytesText = platform::readFile(o.positional[0]);
        const pairing::Bytes bytes = pairing::toBytes(bytesText);
        auto s = reconnect(o, state, timeout);
        SessionEnd end(s);
        const std::int64_t chunk = s.transfer->config().chunkSize;
        session::TransferMetadata metadata{pairing::Uuid::random(), "image",
                                           pairing::validUtf8(std::filesystem::path(o.positional[0]).filename().string()),
                                           o.get("content-type", "image/png"), static_cast<std::int64_t>(bytes.size()), chunk,
                                           (static_cast<std::int64_t>(bytes.size()) + chunk - 1) / chunk,
                                           pairing::sha256Hex(bytes), pairing::millisecondsSince1970(pairing::Clock::now()),
                                           state.deviceId};
        withRevokeWatch(s, state, [&] {
            const auto ack = s.transfer->send(metadata, bytes);
            std::cout << "sent " << metadata.transferId.toString() << " acknowledged at " << ack.receivedAtMs << "\n";
        });
        return 0;
    }
    if (o.command == "receive") {
        auto s = reconnect(o, state, timeout);
        const long count = std::stol(o.get("count", "1"));
        if (count < 1) throw UsageError("--count takes a number of files, at least 1");
        SessionEnd end(s);
        withRevokeWatch(s, state, [&] {
            for (long i = 0; i < count; ++i) {
                const auto received = s.transfer->receiveTransfer([] { return pairing::Clock::now(); });
                std::cout << "received " << received.fileURL.string() << " (" << received.metadata.totalBytes << " bytes)"
                          << std::endl;
            }
        });
        return 0;
    }
    throw UsageError("unknown command " + o.command);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            const std::string key = arg.substr(2);
            if (key == "help" || key == "browse" || key == "stay") {
                o.values[key] = "1";
                continue;
            }
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n" << kUsage;
                return 2;
            }
            o.values[key] = argv[++i];
        } else if (o.command.empty()) {
            o.command = arg;
        } else {
            o.positional.push_back(arg);
        }
    }
    try {
        return run(o);
    } catch (const UsageError& e) {
        std::cerr << "quillora-peer: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "quillora-peer: " << e.what() << "\n";
        return 1;
    }
}
