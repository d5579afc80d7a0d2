#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "quillora/pairing/TrustStore.h"
#include "quillora/platform/Paths.h"

using namespace quillora::pairing;
using Code = TrustStoreError::Code;

namespace {
TrustedIPadV6 record(PairState state, std::int64_t createdAtMs = 1000) {
    TrustedIPadV6 r{.pairId = Uuid::random(), .iPadAppDeviceId = "ipad", .iPadDisplayName = "iPad",
                    .iPadSigningPublicKey = "k", .serviceName = "_qlora-pair._tcp", .createdAtMs = createdAtMs,
                    .updatedAtMs = createdAtMs, .state = state};
    if (state == PairState::pairingPending) r.pendingTranscriptHash = std::string(64, 'a');
    return r;
}

struct Fixture {
    std::shared_ptr<InMemoryTrustRecordPersistence<TrustedIPadV6>> persistence =
        std::make_shared<InMemoryTrustRecordPersistence<TrustedIPadV6>>();
    TrustStore<TrustedIPadV6> store{persistence};
};

std::optional<TrustStoreError> errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TrustStoreError& e) {
        return e;
    }
    return std::nullopt;
}
} // namespace

TEST(TrustStore, TransitionTable) {
    const Date now = dateFromMilliseconds(5000);
    struct Row { PairState from; std::optional<TrustStoreError> promote, stale; };
    const std::vector<Row> rows = {
        {PairState::unpaired, TrustStoreError(Code::invalidStateTransition, PairState::unpaired, PairState::pairedActive), std::nullopt},
        {PairState::pairingPending, std::nullopt, std::nullopt},
        {PairState::pairedActive, TrustStoreError(Code::invalidStateTransition, PairState::pairedActive, PairState::pairedActive), std::nullopt},
        {PairState::staleNeedsRepair, TrustStoreError(Code::invalidStateTransition, PairState::staleNeedsRepair, PairState::pairedActive), std::nullopt},
        {PairState::revoked, TrustStoreError(Code::invalidStateTransition, PairState::revoked, PairState::pairedActive),
         TrustStoreError(Code::invalidStateTransition, PairState::revoked, PairState::staleNeedsRepair)},
    };
    for (const auto& row : rows) {
        Fixture f;
        const auto r = record(row.from);
        f.store.upsert(r, now);
        const int saves = f.persistence->saveCount();
        EXPECT_EQ(errorOf([&] { f.store.promoteToActive(r.pairId, "hash", now); }), row.promote) << toString(row.from);
        if (row.promote) {
            EXPECT_EQ(f.store.get(r.pairId)->state, row.from);
            EXPECT_EQ(f.persistence->saveCount(), saves);
        } else {
            const auto promoted = *f.store.get(r.pairId);
            EXPECT_EQ(promoted.state, PairState::pairedActive);
            EXPECT_EQ(promoted.activeTranscriptHash, "hash");
            EXPECT_FALSE(promoted.pendingTranscriptHash);
        }
        Fixture g;
        g.store.upsert(r, now);
        EXPECT_EQ(errorOf([&] { g.store.markStale(r.pairId, dateFromMilliseconds(6000)); }), row.stale);
        if (!row.stale) {
            EXPECT_EQ(g.store.get(r.pairId)->updatedAtMs, 6000);
        }
        Fixture h;
        h.store.upsert(r, now);
        h.store.markRevoked(r.pairId, dateFromMilliseconds(7000));
        EXPECT_EQ(h.store.get(r.pairId)->state, PairState::revoked);
        EXPECT_EQ(h.store.get(r.pairId)->revokedAtMs, 7000);
    }
    Fixture f;
    const Uuid unknown = Uuid::random();
    EXPECT_EQ(errorOf([&] { f.store.promoteToActive(unknown, "h", now); }), TrustStoreError(Code::recordNotFound));
    EXPECT_EQ(errorOf([&] { f.store.markStale(unknown, now); }), TrustStoreError(Code::recordNotFound));
    EXPECT_EQ(errorOf([&] { f.store.markRevoked(unknown, now); }), TrustStoreError(Code::recordNotFound));
}

TEST(TrustStore, CleanupExpiredPending) {
    Fixture f;
    const auto pending = record(PairState::pairingPending, 1000);
    const auto active = record(PairState::pairedActive, 0);
    f.store.upsert(pending, dateFromMilliseconds(1000));
    f.store.upsert(active, dateFromMilliseconds(1000));
    const int saves = f.persistence->saveCount();
    EXPECT_EQ(f.store.cleanupExpiredPending(300, dateFromMilliseconds(301000)), 0);
    EXPECT_EQ(f.persistence->saveCount(), saves);
    EXPECT_EQ(f.store.cleanupExpiredPending(300, dateFromMilliseconds(301001)), 1);
    EXPECT_FALSE(f.store.get(pending.pairId));
    EXPECT_TRUE(f.store.get(active.pairId));
    f.store.markAllStale(dateFromMilliseconds(9));
    EXPECT_EQ(f.store.get(active.pairId)->state, PairState::staleNeedsRepair);
}

TEST(TrustStore, MillisecondRounding) {
    EXPECT_EQ(millisecondsSince1970(dateFromSeconds(0.0005)), 1);
    EXPECT_EQ(millisecondsSince1970(dateFromSeconds(0.0004)), 0);
    EXPECT_EQ(millisecondsSince1970(dateFromSeconds(-0.0005)), -1);
}

class TrustFileTest : public ::testing::Test {
protected:
    std::filesystem::path folder = quillora::platform::makeUniquePrivateFolder("trust-test");
    std::filesystem::path file = folder / "sub" / "pairing-v6.json";
    int corruptCalls = 0;
    std::shared_ptr<JSONFilePersistence<TrustedIPadV6>> persistence() {
        return std::make_shared<JSONFilePersistence<TrustedIPadV6>>(file, [this](const std::exception&) { ++corruptCalls; });
    }
    void writeRaw(const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(TrustFileTest, MissingFileIsEmptyAndNotWritten) {
    TrustStore<TrustedIPadV6> store(persistence());
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(corruptCalls, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TrustFileTest, DamagedFilesTable) {
    struct Row { std::string content; int corrupt; };
    for (const auto& row : std::vector<Row>{{"[", 1}, {"", 0}, {"{}", 1}, {"[{\"pairId\":1}]", 1}, {"\xff\xfe", 1}}) {
        corruptCalls = 0;
        writeRaw(row.content);
        TrustStore<TrustedIPadV6> store(persistence());
        EXPECT_TRUE(store.list().empty());
        EXPECT_EQ(corruptCalls, row.corrupt) << row.content;
        const auto r = record(PairState::pairingPending);
        store.upsert(r, Clock::now());
        TrustStore<TrustedIPadV6> reread(persistence());
        ASSERT_EQ(reread.list().size(), 1u);
        EXPECT_EQ(reread.list()[0].pairId, r.pairId);
    }
}

TEST_F(TrustFileTest, RoundTripPrivateModeAndDuplicates) {
    TrustStore<TrustedIPadV6> store(persistence());
    auto r = record(PairState::pairingPending);
    r.iPadDisplayName = "a/b Zoë";
    store.upsert(r, dateFromMilliseconds(42));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string text = quillora::platform::readFile(file);
    EXPECT_NE(text.find("a/b"), std::string::npos);
    TrustStore<TrustedIPadV6> reread(persistence());
    r.updatedAtMs = 42;
    EXPECT_EQ(*reread.get(r.pairId), r);
    // Two records with one pairId: the later wins.
    auto later = r;
    later.iPadDisplayName = "later";
    Json array = Json::array({trustRecordToJson(r), trustRecordToJson(later)});
    writeRaw(array.dump());
    TrustStore<TrustedIPadV6> dup(persistence());
    EXPECT_EQ(dup.get(r.pairId)->iPadDisplayName, "later");
    // forget of an unknown id still rewrites; a deleted folder is recreated.
    std::filesystem::remove_all(file.parent_path());
    dup.forget(Uuid::random());
    EXPECT_TRUE(std::filesystem::exists(file));
}
