// The HTTPS client against a real TLS server on loopback, signed by a throw-away authority.
#include "quillora/platform/http/HttpClient.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

using namespace quillora;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

platform::http::Result sendAndWait(platform::http::Client& client, platform::http::Request request) {
    std::promise<platform::http::Result> done;
    auto future = done.get_future();
    client.send(std::move(request), [&done](const platform::http::Result& r) { done.set_value(r); });
    return future.get();
}

platform::http::Request post(const std::string& url) {
    platform::http::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"a":1})";
    return r;
}

struct Https : ::testing::Test {
    qt::TempHome home;
};

TEST_F(Https, PostsWithOnlyTheCallersHeadersWhenTheExtraAuthorityIsTrusted) {
    qt::LoopbackHttpsServer server(home.path() / "server", "204");
    platform::http::Client client({server.caFile().string()});
    const auto result = sendAndWait(client, post(server.url()));
    EXPECT_EQ(result.status, 204) << result.error;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_NE(requests[0].headers.find("\"Content-Type\": \"application/json\""), std::string::npos) << requests[0].headers;
    for (const char* absent : {"User-Agent", "Accept", "Cookie", "Expect"})
        EXPECT_EQ(requests[0].headers.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
}

// libcurl (with the TLS and Kerberos libraries it brings) is loaded by the first request that
// goes out, not when a client is made nor by an address refused before connecting: the app makes
// its clients at start-up. In a fresh copy of this program, which has not sent anything yet.
TEST_F(Https, LibcurlIsLoadedByTheFirstRequestNotByMakingAClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto loaded = [] {
        std::ifstream in("/proc/self/maps");
        std::ostringstream maps;
        maps << in.rdbuf();
        return maps.str().find("libcurl") != std::string::npos;
    };
    // The server and the client end before the copy exits: the server's process holds the
    // copy's output open until it stops.
    auto check = [&] {
        qt::LoopbackHttpsServer server(home.path() / "server", "204");
        platform::http::Client client({server.caFile().string()});
        auto refused = post(server.url());
        refused.url = "http://127.0.0.1:9/";
        if (sendAndWait(client, refused).error.empty()) return 2;
        if (loaded()) return 3;
        const auto result = sendAndWait(client, post(server.url()));
        if (result.status != 204) {
            std::fprintf(stderr, "status %ld: %s\n", result.status, result.error.c_str());
            return 4;
        }
        return loaded() ? 0 : 5;
    };
    EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Https, AnUntrustedServerGetsNothing) {
    qt::LoopbackHttpsServer server(home.path() / "server", "204");
    platform::http::Client client;
    const auto result = sendAndWait(client, post(server.url()));
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Https, PlainHttpIsRefusedBeforeConnecting) {
    platform::http::Client client;
    const auto result = sendAndWait(client, post("http://127.0.0.1:9/api/usage"));
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.empty());
}

TEST_F(Https, ARedirectIsTheAnswerAndIsNotFollowed) {
    qt::LoopbackHttpsServer server(home.path() / "server", "302");
    platform::http::Client client({server.caFile().string()});
    const auto result = sendAndWait(client, post(server.url()));
    EXPECT_EQ(result.status, 302);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/usage");
}

TEST_F(Https, CancelAndTimeOutEndAHeldRequest) {
    qt::LoopbackHttpsServer server(home.path() / "server", "hold");
    platform::http::Client client({server.caFile().string()});
    std::promise<platform::http::Result> done;
    auto future = done.get_future();
    auto task = client.send(post(server.url()), [&done](const platform::http::Result& r) { done.set_value(r); });
    ASSERT_TRUE(qt::waitUntil([&] { return !server.requests().empty(); }, 30s));
    task->cancel();
    const auto cancelled = future.get();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.status, 0);

    auto request = post(server.url());
    request.timeoutSeconds = 1;
    const auto timedOut = sendAndWait(client, request);
    EXPECT_EQ(timedOut.status, 0);
    EXPECT_FALSE(timedOut.cancelled);
    EXPECT_FALSE(timedOut.error.empty());
}

TEST_F(Https, DestroyingTheClientCancelsWhatIsQueued) {
    qt::LoopbackHttpsServer server(home.path() / "server", "hold");
    int cancelled = 0;
    {
        platform::http::Client client({server.caFile().string()});
        for (int i = 0; i < 3; ++i)
            client.send(post(server.url()), [&cancelled](const platform::http::Result& r) { cancelled += r.cancelled; });
        ASSERT_TRUE(qt::waitUntil([&] { return !server.requests().empty(); }, 30s));
    }
    EXPECT_EQ(cancelled, 3);
}


// Where the system's certificates come from: a hashed folder is searched for the issuer alone,
// a bundle is read whole; a folder without hash names does not count as the store.
struct SystemStoreCase {
    const char* name;
    bool hashedFolder;   // the folder holds the authority under its subject hash
    bool plainFolder;    // the folder holds it under its own file name only
    bool bundle;         // the bundle file holds it
    bool trusted;
};
void PrintTo(const SystemStoreCase& c, std::ostream* os) { *os << c.name; }

class SystemStore : public Https, public ::testing::WithParamInterface<SystemStoreCase> {};

TEST_P(SystemStore, TrustsTheAuthorityWhereverTheSystemKeepsIt) {
    const SystemStoreCase& c = GetParam();
    qt::LoopbackHttpsServer server(home.path() / "server", "204");
    const auto folder = home.path() / "certs";
    std::filesystem::create_directories(folder);
    if (c.hashedFolder) {
        const auto hash = qt::runProcess({"openssl", "x509", "-hash", "-noout", "-in", server.caFile().string()}, 30s);
        ASSERT_EQ(hash.exitCode, 0) << hash.output;
        std::string name = hash.output.substr(0, hash.output.find_first_of("\r\n"));
        std::filesystem::copy_file(server.caFile(), folder / (name + ".0"));
    }
    if (c.plainFolder) std::filesystem::copy_file(server.caFile(), folder / "authority.pem");
    platform::http::Client::Options options;
    options.systemCAFolder = folder.string();
    options.systemCABundle = c.bundle ? server.caFile().string() : (home.path() / "no-bundle.pem").string();
    platform::http::Client client(options);
    const auto result = sendAndWait(client, post(server.url()));
    if (c.trusted) {
        EXPECT_EQ(result.status, 204) << result.error;
        EXPECT_EQ(server.requests().size(), 1u);
    } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.error.empty());
        EXPECT_TRUE(server.requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SystemStore,
    ::testing::Values(SystemStoreCase{"hashedFolder", true, false, false, true},
                      SystemStoreCase{"bundleBesideAnUnhashedFolder", false, true, true, true},
                      SystemStoreCase{"unhashedFolderAlone", false, true, false, false},
                      SystemStoreCase{"nowhere", false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
