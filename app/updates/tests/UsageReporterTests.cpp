// The usage reporter against a real HTTPS server on loopback, its certificate signed by a
// throw-away authority that only the reporter's client trusts.
#include "quillora/updates/UsageReporter.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillora;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
using updates::usage::UsageReporter;

namespace {

// 2026-03-09 12:00:00 UTC.
const auto today = std::chrono::system_clock::from_time_t(1773057600);

struct Reporter : ::testing::Test {
    qt::TempHome home;
    policies::MemoryKeyValueStore store;

    void SetUp() override { store.setBool(UsageReporter::introKey, true); }

    // Three days with counts, none acknowledged.
    void storeThreeDays() {
        policies::UsageLedger ledger;
        for (int d = 2; d >= 0; --d)
            for (int i = 0; i <= d; ++i) ledger.record(policies::UsageEvent::captures, today - std::chrono::hours(24 * d), true);
        store.setString(UsageReporter::storageKey, ledger.toJson());
    }

    std::unique_ptr<UsageReporter> make(const qt::LoopbackHttpsServer* server) {
        UsageReporter::Options options;
        if (server) {
            options.endpoint = server->url();
            options.extraCAFile = server->caFile().string();
        }
        options.version = "1.2.3";
        options.now = [] { return today; };
        return std::make_unique<UsageReporter>(store, options);
    }

    static bool settle(UsageReporter& r, const qt::LoopbackHttpsServer& server, std::size_t requests) {
        return qt::waitUntil([&] { return server.requests().size() >= requests && !r.isUploading(); }, 60s);
    }
};

std::vector<std::string> daysOf(const qt::LoopbackHttpsServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(nlohmann::json::parse(r.body).at("day").get<std::string>());
    return out;
}

TEST_F(Reporter, ThreeDaysGoOneByOneEachAfterA204) {
    storeThreeDays();
    qt::LoopbackHttpsServer server(home.path() / "server", "204");
    auto reporter = make(&server);
    reporter->checkAndUpload();
    ASSERT_TRUE(settle(*reporter, server, 3));
    EXPECT_EQ(daysOf(server), (std::vector<std::string>{"2026-03-07", "2026-03-08", "2026-03-09"}));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, "/api/usage");
        EXPECT_EQ(request.method, "POST");
        const auto body = nlohmann::json::parse(request.body);
        EXPECT_EQ(body.size(), 6u) << request.body;
        EXPECT_EQ(body.at("counts").size(), 4u) << request.body;
        EXPECT_EQ(body.at("schema"), 1);
        EXPECT_EQ(body.at("version"), "1.2.3");
        const std::string id = body.at("installID");
        EXPECT_EQ(id, policies::lowercase(id));
        EXPECT_NE(request.headers.find("application/json"), std::string::npos);
    }
    EXPECT_EQ(nlohmann::json::parse(server.requests()[2].body).at("counts").at("captures"), 1);
    EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body).at("counts").at("captures"), 3);
    // Everything acknowledged: the next check sends nothing.
    reporter->checkAndUpload();
    reporter->flushStore();
    EXPECT_FALSE(reporter->isUploading());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(reporter->ledger().acknowledged.size(), 3u);
}

TEST_F(Reporter, A500MidChainLeavesTheRestForTheNextCheck) {
    storeThreeDays();
    qt::LoopbackHttpsServer server(home.path() / "server", "204,500,204");
    auto reporter = make(&server);
    reporter->checkAndUpload();
    ASSERT_TRUE(settle(*reporter, server, 2));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(reporter->ledger().acknowledged.size(), 1u);
    reporter->checkAndUpload();
    ASSERT_TRUE(settle(*reporter, server, 4));
    EXPECT_EQ(daysOf(server), (std::vector<std::string>{"2026-03-07", "2026-03-08", "2026-03-08", "2026-03-09"}));
    EXPECT_EQ(reporter->ledger().acknowledged.size(), 3u);
}

struct NotAccepted {
    const char* name;
    const char* status;
};
void PrintTo(const NotAccepted& c, std::ostream* os) { *os << c.name; }

class Refused : public Reporter, public ::testing::WithParamInterface<NotAccepted> {};

TEST_P(Refused, TheDayStaysPendingAndNothingElseIsRequested) {
    qt::LoopbackHttpsServer server(home.path() / "server", GetParam().status);
    auto reporter = make(&server);
    reporter->record(updates::UsageEvent::captures);
    reporter->checkAndUpload();
    ASSERT_TRUE(settle(*reporter, server, 1));
    EXPECT_TRUE(reporter->ledger().acknowledged.empty());
    reporter->checkAndUpload();
    ASSERT_TRUE(settle(*reporter, server, 2));
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/usage") << "a redirect was followed";
    EXPECT_EQ(server.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         ::testing::Values(NotAccepted{"ok200", "200"}, NotAccepted{"redirect302", "302"},
                                           NotAccepted{"serverError500", "500"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reporter, OptingOutMidRequestCancelsAndForgets) {
    qt::LoopbackHttpsServer server(home.path() / "server", "hold");
    auto reporter = make(&server);
    reporter->record(updates::UsageEvent::captures);
    reporter->flushStore();
    ASSERT_TRUE(store.contains(UsageReporter::storageKey));
    const std::string generation = reporter->ledger().generation;
    reporter->checkAndUpload();
    ASSERT_TRUE(qt::waitUntil([&] { return !server.requests().empty(); }, 60s));
    store.setBool("com.quillora.privacy.checkInEnabled", false);
    reporter->enabledDidChange();
    EXPECT_FALSE(reporter->isUploading());
    server.release();
    reporter->flushStore();
    EXPECT_FALSE(store.contains(UsageReporter::storageKey));
    const auto ledger = reporter->ledger();
    EXPECT_TRUE(ledger.days.empty());
    EXPECT_TRUE(ledger.acknowledged.empty());
    EXPECT_NE(ledger.generation, generation);
    // Back on: a new batch, and the days from before are gone.
    store.setBool("com.quillora.privacy.checkInEnabled", true);
    reporter->record(updates::UsageEvent::captures);
    EXPECT_EQ(reporter->ledger().days.size(), 1u);
    EXPECT_EQ(reporter->ledger().days.begin()->second.at("captures"), 1);
}

TEST_F(Reporter, AnUnchangedLedgerIsWrittenOnce) {
    auto reporter = make(nullptr);
    reporter->record(updates::UsageEvent::captures);
    reporter->checkAndUpload();
    reporter->checkAndUpload();
    reporter->flushStore();
    EXPECT_EQ(store.writes(UsageReporter::storageKey), 1);
    EXPECT_FALSE(reporter->isUploading());
}

TEST_F(Reporter, NothingCountsOrGoesOutBeforeTheIntroduction) {
    store.remove(UsageReporter::introKey);
    qt::LoopbackHttpsServer server(home.path() / "server", "204");
    auto reporter = make(&server);
    reporter->record(updates::UsageEvent::captures);
    reporter->checkAndUpload();
    reporter->flushStore();
    EXPECT_FALSE(store.contains(UsageReporter::storageKey));
    EXPECT_TRUE(reporter->ledger().days.empty());
    EXPECT_FALSE(reporter->isUploading());
    EXPECT_TRUE(server.requests().empty());
}

TEST(Endpoint, OnlyHttpsSettingOrBuild) {
    EXPECT_EQ(updates::usage::usageEndpoint(std::string("https://a/api/usage"), ""), "https://a/api/usage");
    EXPECT_EQ(updates::usage::usageEndpoint(std::string("http://a/api/usage"), ""), std::nullopt);
    EXPECT_EQ(updates::usage::usageEndpoint(std::nullopt, "https://b/api/usage"), "https://b/api/usage");
    EXPECT_EQ(updates::usage::usageEndpoint(std::nullopt, ""), std::nullopt);
}

} // namespace
