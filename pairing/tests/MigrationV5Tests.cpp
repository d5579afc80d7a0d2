#include <gtest/gtest.h>

#include "quillora/pairing/MigrationV5.h"

using namespace quillora::pairing;

TEST(MigrationV5, DerivedPairId) {
    EXPECT_EQ(MigrationV5::derivePairId("abc").toString(), "F4149462-743C-5C43-AB45-A39A65B3D619");
}

TEST(MigrationV5, MacRecords) {
    const Date now = dateFromMilliseconds(99);
    const std::string entry = R"({"deviceId":"abc","deviceName":"iPad","publicKey":"x","pairedAtMs":5,"lastSeenAtMs":7,"certFingerprint":"f"})";
    for (const std::string& input : {"{\"trustedIPads\":[" + entry + "]}", "[" + entry + "]"}) {
        const auto records = MigrationV5::migrateMacRecords(asBytes(input), now, "_qlora-pair._tcp");
        ASSERT_EQ(records.size(), 1u) << input;
        const auto& r = records[0];
        EXPECT_EQ(r.pairId.toString(), "F4149462-743C-5C43-AB45-A39A65B3D619");
        EXPECT_EQ(r.iPadSigningPublicKey, "v5-curve25519-deprecated");
        EXPECT_EQ(r.createdAtMs, 5);
        EXPECT_EQ(r.updatedAtMs, 99);
        EXPECT_EQ(r.lastConnectedAtMs, 7);
        EXPECT_EQ(r.state, PairState::staleNeedsRepair);
        EXPECT_EQ(r.migratedFromV5, true);
    }
    EXPECT_TRUE(MigrationV5::migrateMacRecords(asBytes("{\"trustedIPads\":[]}"), now, "s").empty());
    EXPECT_TRUE(MigrationV5::migrateMacRecords(asBytes("[{\"deviceId\":\"a\"}]"), now, "s").empty());
    EXPECT_TRUE(MigrationV5::migrateMacRecords(asBytes("nonsense"), now, "s").empty());
}

TEST(MigrationV5, IPadRecords) {
    const auto records = MigrationV5::migrateIPadRecords(
        asBytes(R"([{"deviceId":"m","displayName":"Mac","publicKey":"x","pairedAt":0}])"), dateFromMilliseconds(1), "s");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].createdAtMs, 978307200000);
    EXPECT_FALSE(records[0].lastConnectedAtMs);
    EXPECT_TRUE(MigrationV5::migrateIPadRecords(asBytes(R"({"trustedIPads":[]})"), dateFromMilliseconds(1), "s").empty());
}
