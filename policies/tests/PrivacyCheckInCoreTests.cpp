/*
 * Checks what the check-in stores and sends: the opt-in flag, the install ID, the request header
 * and the usage ledger with its reports. Dates are passed in and storage is in memory, so a test
 * can hit day boundaries exactly. In the ledger, record() adds to a UTC day, pendingReports()
 * turns days into reports, and acknowledge() marks a report's counts as delivered, so that day
 * returns only when its counts change. Each report carries the ledger's generation, which ties it
 * to the ledger that made it.
 */
#include "quillora/policies/PrivacyCheckInCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillora::policies;

namespace {

// 2026-03-09 12:00:00 UTC.
Date day9Noon() { return std::chrono::system_clock::from_time_t(1773057600); }
Date plus(Date d, long long seconds) { return d + std::chrono::seconds(seconds); }

TEST(OptIn, OnWhenAbsentOrNotBoolean) {
    MemoryKeyValueStore store;
    KeyValueCheckInEnabledStore optIn(store);
    EXPECT_TRUE(optIn.isEnabled());
    store.setRaw(KeyValueCheckInEnabledStore::standardKey, std::string("no"));
    EXPECT_TRUE(optIn.isEnabled()) << "\"no\" is not a Boolean";
    optIn.setEnabled(false);
    EXPECT_FALSE(optIn.isEnabled());
}

TEST(InstallID, MadeOnceUpperCaseAndReplacedWhenInvalid) {
    MemoryKeyValueStore store;
    KeyValueInstallIDStore ids(store);
    const std::string first = ids.installID();
    // canonicalUuid() giving the text back unchanged shows that a new ID is already in canonical
    // upper case.
    EXPECT_EQ(canonicalUuid(first), first);
    EXPECT_EQ(store.stringValue(KeyValueInstallIDStore::standardKey), first);
    EXPECT_EQ(ids.installID(), first);
    store.setString(KeyValueInstallIDStore::standardKey, "not a uuid");
    const std::string replaced = ids.installID();
    EXPECT_NE(replaced, first);
    EXPECT_EQ(store.stringValue(KeyValueInstallIDStore::standardKey), replaced);
    // A valid ID in lower case is kept, not replaced. It is returned in upper case, and the write
    // count shows that reading it leaves the store untouched.
    store.setString(KeyValueInstallIDStore::standardKey, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const int writes = store.writes(KeyValueInstallIDStore::standardKey);
    EXPECT_EQ(ids.installID(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(store.writes(KeyValueInstallIDStore::standardKey), writes);
}

struct HeaderCase {
    const char* name;
    bool enabled, seenIntro;
    std::optional<std::string> lastCounted;
    std::optional<std::string> expected; // none: the header is left out
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderRule : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRule, Applies) {
    const auto& c = GetParam();
    MemoryKeyValueStore store;
    store.setString(KeyValueInstallIDStore::standardKey, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    KeyValueInstallIDStore ids(store);
    // HeaderMap keys differ by case, so merely setting X-Quillora-Install would leave this stale
    // spelling beside it. It has to go even when no header is sent.
    HeaderMap before{{"Accept", "x"}, {"x-quillora-install", "stale"}};
    const HeaderMap after = CheckInHeaders::apply(before, c.enabled, c.seenIntro, c.lastCounted, day9Noon(), ids);
    EXPECT_EQ(after.at("Accept"), "x");
    EXPECT_EQ(after.count("x-quillora-install"), 0u) << "another spelling was left beside the header";
    if (c.expected)
        EXPECT_EQ(after.at("X-Quillora-Install"), *c.expected);
    else
        EXPECT_EQ(after.count("X-Quillora-Install"), 0u);
}

// Opting out and an unseen intro are settled before the day is looked at, so
// optedOutEvenWhenCounted still sends a header on day 9. Otherwise a matching day leaves the
// header out. The stored upper-case ID travels in lower case.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRule,
    ::testing::Values(HeaderCase{"countedToday", true, true, "2026-03-09", std::nullopt},
                      HeaderCase{"countedYesterday", true, true, "2026-03-08", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                      HeaderCase{"neverCounted", true, true, std::nullopt, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                      HeaderCase{"optedOutEvenWhenCounted", false, true, "2026-03-09", "opted-out"},
                      HeaderCase{"introUnseen", true, false, std::nullopt, "opted-out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Headers, FunctionsOnNoDictionary) {
    // No dictionary counts as an empty one. The ID is only put in lower case here: AB-CD passes
    // though it is no UUID.
    EXPECT_EQ(CheckInHeaders::withInstallID(std::nullopt, "AB-CD"), (HeaderMap{{"X-Quillora-Install", "ab-cd"}}));
    const HeaderMap other{{"A", "1"}};
    EXPECT_EQ(CheckInHeaders::withoutInstallID(other), other);
    EXPECT_EQ(CheckInHeaders::optedOut(other), (HeaderMap{{"A", "1"}, {"X-Quillora-Install", "opted-out"}}));
    EXPECT_EQ(CheckInHeaders::dayStamp(day9Noon()), "2026-03-09");
}

TEST(Events, RawValues) {
    EXPECT_EQ(usageEventFromString("iPadTransfers"), UsageEvent::iPadTransfers);
    EXPECT_FALSE(usageEventFromString("recordings"));
}

TEST(Ledger, DaysSplitAtUtcMidnight) {
    UsageLedger l;
    // This is 23:59:59 UTC on day 9. Two seconds later it is 00:00:01 on day 10, so the counts
    // land in separate days.
    const Date endOf9 = std::chrono::system_clock::from_time_t(1773100799);
    l.record(UsageEvent::captures, endOf9, true);
    l.record(UsageEvent::captures, plus(endOf9, 2), true);
    EXPECT_EQ(l.days.at("2026-03-09").at("captures"), 1);
    EXPECT_EQ(l.days.at("2026-03-10").at("captures"), 1);
}

TEST(Ledger, WindowKeepsSevenDaysAndTheirAcknowledgements) {
    UsageLedger l;
    // Fills ten days, from 9 March back to 28 February. Seven days ending on the 9th begin on the
    // 3rd, so the oldest three must go.
    for (int d = 0; d < 10; ++d) {
        const std::string key = UsageLedger::dayKey(plus(day9Noon(), -86400LL * d));
        l.days[key] = {{"captures", d}};
        l.acknowledged[key] = {{"captures", d}};
    }
    l.days["2026-03-20"] = {{"captures", 1}}; // a clock set back
    // Recording no event still trims the window. The 20 March key goes too, so the window is
    // bounded on both sides.
    l.record(std::nullopt, day9Noon(), true);
    ASSERT_EQ(l.days.size(), 7u);
    EXPECT_EQ(l.days.begin()->first, "2026-03-03");
    EXPECT_EQ(l.days.rbegin()->first, "2026-03-09");
    EXPECT_EQ(l.acknowledged.size(), 7u);
}

TEST(Ledger, SaturationAndOncePerDayFlag) {
    UsageLedger l;
    // This counter is a flag for the day, so three events still leave 1.
    for (int i = 0; i < 3; ++i) l.record(UsageEvent::aiConnectionDays, day9Noon(), true);
    EXPECT_EQ(l.days.at("2026-03-09").at("aiConnectionDays"), 1);
    l.days["2026-03-09"]["captures"] = UsageLedger::maximumCount;
    l.record(UsageEvent::captures, day9Noon(), true);
    EXPECT_EQ(l.days.at("2026-03-09").at("captures"), UsageLedger::maximumCount);
}

TEST(Ledger, ZeroDayIsReportedUntilAcknowledgedAndAgainWhenItChanges) {
    UsageLedger l;
    // A day without events is opened all the same, and its report lists the four counts as 0
    // instead of leaving them out.
    l.record(std::nullopt, day9Noon(), true);
    auto reports = l.pendingReports("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "1.0");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].counts, (DayCounts{{"aiConnectionDays", 0}, {"annotationSaves", 0}, {"captures", 0}, {"iPadTransfers", 0}}));
    EXPECT_EQ(reports[0].installID, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(reports[0].batchID, lowercase(l.generation));
    l.acknowledge(reports[0]);
    EXPECT_TRUE(l.pendingReports("x", "1.0").empty());
    // Captures rises from the acknowledged 0 to 1, which makes the same day pending again.
    l.record(UsageEvent::captures, day9Noon(), true);
    ASSERT_EQ(l.pendingReports("x", "1.0").size(), 1u);
    EXPECT_EQ(l.pendingReports("x", "1.0")[0].counts.at("captures"), 1);
}

TEST(Ledger, BatchMismatchAfterResetAcknowledgesNothing) {
    UsageLedger l;
    l.record(UsageEvent::captures, day9Noon(), true);
    const auto before = l.pendingReports("x", "1.0");
    const std::string oldGeneration = l.generation;
    // Recording with false counts nothing: it empties the ledger and gives it a new generation.
    l.record(UsageEvent::captures, day9Noon(), false);
    EXPECT_TRUE(l.days.empty());
    EXPECT_NE(l.generation, oldGeneration);
    l.record(UsageEvent::captures, day9Noon(), true);
    // The old report's day exists again, but its batch names the former generation. Accepting it
    // would mark the new count as delivered.
    l.acknowledge(before[0]);
    EXPECT_TRUE(l.acknowledged.empty());
}

TEST(Ledger, StoredFormSortedAndDecodesOnlyWhole) {
    UsageLedger l;
    l.record(UsageEvent::captures, day9Noon(), true);
    const std::string json = l.toJson();
    EXPECT_LT(json.find("\"acknowledged\""), json.find("\"days\""));
    EXPECT_LT(json.find("\"days\""), json.find("\"generation\""));
    EXPECT_EQ(json, UsageLedger::fromJson(json)->toJson());
    // This text lacks acknowledged. A partial ledger is refused whole, not filled in with blanks.
    EXPECT_FALSE(UsageLedger::fromJson(R"({"days":{},"generation":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})"));
    EXPECT_FALSE(UsageLedger::fromJson("garbage"));
}

TEST(Report, SixKeysInFieldOrder) {
    UsageReport r{1, "id", "batch", "2026-03-09", "1.0", {{"captures", 2}, {"annotationSaves", 0}, {"aiConnectionDays", 0}, {"iPadTransfers", 0}}};
    const std::string json = r.toJson();
    // Position 0 makes this a prefix check: it fixes the order of the fields up to counts, but not
    // the order inside counts.
    EXPECT_EQ(json.find("{\"schema\":1,\"installID\":\"id\",\"batchID\":\"batch\",\"day\":\"2026-03-09\",\"version\":\"1.0\",\"counts\":"), 0u) << json;
    EXPECT_EQ(UsageReport::fromJson(json), r);
    // Unlike the ledger, which comes back empty, a report with a missing field throws.
    EXPECT_THROW(UsageReport::fromJson(R"({"schema":1,"installID":"id","batchID":"b","day":"d","version":"v"})"), std::runtime_error);
}

} // namespace
