// The one protocol and cipher suite of every paired-session connection, checked against a peer
// that is not ours (the openssl command-line tool): TLS 1.3 with TLS_AES_256_GCM_SHA384 is taken,
// a TLS 1.2 peer and a TLS 1.3 peer with another suite are refused, as client and as server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "quillora/platform/Paths.h"
#include "quillora/testing/Process.h"
#include "quillora/transport/NetworkConnection.h"

using namespace quillora::transport;
using namespace std::chrono_literals;
namespace qt = quillora::testing;
namespace fs = std::filesystem;

namespace {

// A port nobody listens on right now.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct Offer {
    const char* name;
    std::vector<std::string> options; // what the openssl peer offers
    bool taken;
};

const std::vector<Offer>& offers() {
    static const std::vector<Offer> list = {
        {"TLS 1.3 with TLS_AES_256_GCM_SHA384", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true},
        {"TLS 1.2 only", {"-tls1_2"}, false},
        {"TLS 1.3 with TLS_AES_128_GCM_SHA256", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, false},
        {"TLS 1.3 with TLS_CHACHA20_POLY1305_SHA256", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, false},
    };
    return list;
}

} // namespace

TEST(TlsVersions, TheListenerTakesOnlyTls13WithItsOneSuite) {
    InMemoryTLSIdentitySource identity;
    auto listener = std::make_shared<NetworkListenerAdapter>(TLSOptionsBuilder().makeOptions(identity, nullptr), MessageFramer());
    auto connections = listener->incomingConnections();
    const std::uint16_t port = listener->start();
    for (const Offer& offer : offers()) {
        SCOPED_TRACE(offer.name);
        auto server = std::async(std::launch::async, [&] {
            auto connection = connections->next(std::chrono::steady_clock::now() + 30s);
            if (!connection) return false;
            try {
                connection->start(20s);
                connection->cancel();
                return true;
            } catch (const NetworkConnectionError&) {
                return false;
            }
        });
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"};
        argv.insert(argv.end(), offer.options.begin(), offer.options.end());
        const auto peer = qt::runProcess(argv, 60s);
        EXPECT_EQ(server.get(), offer.taken);
        // A refused peer's handshake fails on its side too (a taken one ends when the server
        // closes, which the tool reports as an error of its own).
        if (!offer.taken) EXPECT_NE(peer.exitCode, 0) << peer.output;
    }
}

TEST(TlsVersions, TheClientTakesOnlyTls13WithItsOneSuite) {
    const fs::path folder = quillora::platform::makeUniquePrivateFolder("tls-versions");
    const fs::path key = folder / "key.pem", cert = folder / "cert.pem";
    ASSERT_EQ(qt::runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=peer"},
                             60s)
                  .exitCode,
              0);
    for (const Offer& offer : offers()) {
        SCOPED_TRACE(offer.name);
        const std::uint16_t port = freePort();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert.string(),
                                         "-key", key.string(), "-quiet"};
        argv.insert(argv.end(), offer.options.begin(), offer.options.end());
        // The server goes on accepting after the probe's empty connection.
        const pid_t server = qt::startProcess(argv, (folder / "server.log").string());
        ASSERT_TRUE(qt::waitUntil([&] { return accepts(port); }, 30s)) << "the openssl server did not listen";
        auto client = connectTo("127.0.0.1", port,
                                TLSOptionsBuilder().makeOptions(NullIdentitySource(), std::make_shared<AcceptAllCertVerifier>()));
        bool taken = false;
        try {
            client->start(20s);
            taken = true;
        } catch (const NetworkConnectionError& e) {
            EXPECT_EQ(e.code, NetworkConnectionError::Code::startFailed) << e.what();
        }
        EXPECT_EQ(taken, offer.taken);
        client->cancel();
        qt::stopProcess(server);
    }
    fs::remove_all(folder);
}
