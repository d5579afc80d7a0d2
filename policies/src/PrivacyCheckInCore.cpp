/*
 * Builds the header an update check carries and keeps the daily event counts until the server has
 * confirmed them. Counts go into the ledger through record, leave as whole-day reports from
 * pendingReports, and come back through acknowledge, which remembers what was confirmed for that
 * day. The ledger's generation travels as the batch identifier and ties a confirmation to the
 * ledger that produced it. Days are UTC text such as 2024-05-10, whose alphabetical order is also
 * their order in time; the pruning in record depends on that.
 */
#include "quillora/policies/PrivacyCheckInCore.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <random>
#include <stdexcept>

namespace quillora::policies {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string utcDay(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

} // namespace

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string makeUuid() {
    // One engine per thread, so no lock is needed. Two 32-bit draws are joined to fill the 64-bit
    // seed.
    static thread_local std::mt19937_64 engine{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t r = engine();
        for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // Marks version 4 and the standard variant: a byte FF becomes 4F here and BF in the next line.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // canonicalUuid expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0xF]);
    }
    return out;
}

// Checks the shape only: 36 characters, dashes in their four places, hexadecimal digits elsewhere.
// Version and variant bits are not looked at.
std::optional<std::string> canonicalUuid(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    std::string out = text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        } else {
            out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        }
    }
    return out;
}

std::string KeyValueInstallIDStore::installID() {
    // Held across read and write, so two threads using this object cannot each create an
    // identifier. Missing or malformed text is replaced for good; stored lower-case text is
    // returned in upper case without being rewritten.
    std::lock_guard guard(lock_);
    if (auto stored = defaults_.stringValue(key_))
        if (auto id = canonicalUuid(*stored)) return *id;
    std::string fresh = makeUuid();
    defaults_.setString(key_, fresh);
    return fresh;
}

HeaderMap CheckInHeaders::withoutInstallID(const std::optional<HeaderMap>& headers) {
    HeaderMap out = headers.value_or(HeaderMap{});
    // The map tells letter cases apart, so several spellings of the name can be present at once;
    // erasing by key would remove just one.
    for (auto it = out.begin(); it != out.end();) {
        if (sameName(it->first, headerName))
            it = out.erase(it);
        else
            ++it;
    }
    return out;
}

HeaderMap CheckInHeaders::withInstallID(const std::optional<HeaderMap>& headers, const std::string& installID) {
    HeaderMap out = withoutInstallID(headers);
    // Sent in lower case although the store hands out upper case; reports do the same, so both
    // carry the same text.
    out[headerName] = lowercase(installID);
    return out;
}

HeaderMap CheckInHeaders::optedOut(const std::optional<HeaderMap>& headers) {
    HeaderMap out = withoutInstallID(headers);
    out[headerName] = optedOutValue;
    return out;
}

std::string CheckInHeaders::dayStamp(Date date) { return utcDay(date); }

HeaderMap CheckInHeaders::apply(const std::optional<HeaderMap>& headers, bool enabled, bool hasSeenIntro,
                                const std::optional<std::string>& lastCountedDay, Date now, InstallIDStore& ids) {
    // This comes first, so the identifier is neither read nor created while reporting is off or
    // the introduction is unseen. If the day was already counted, the header is left out
    // altogether. The function only reads lastCountedDay; updating it is up to the caller.
    if (!enabled || !hasSeenIntro) return optedOut(headers);
    if (lastCountedDay && *lastCountedDay == dayStamp(now)) return withoutInstallID(headers);
    return withInstallID(headers, ids.installID());
}

const char* toString(UsageEvent event) {
    switch (event) {
    case UsageEvent::captures: return "captures";
    case UsageEvent::annotationSaves: return "annotationSaves";
    case UsageEvent::aiConnectionDays: return "aiConnectionDays";
    case UsageEvent::iPadTransfers: return "iPadTransfers";
    }
    return "captures";
}

std::optional<UsageEvent> usageEventFromString(const std::string& text) {
    for (UsageEvent e : allUsageEvents)
        if (text == toString(e)) return e;
    return std::nullopt;
}

std::string UsageReport::toJson() const {
    // ordered_json keeps the order of insertion; the plain json type would sort the keys.
    nlohmann::ordered_json j;
    j["schema"] = schema;
    j["installID"] = installID;
    j["batchID"] = batchID;
    j["day"] = day;
    j["version"] = version;
    j["counts"] = nlohmann::json(counts);
    return j.dump();
}

UsageReport UsageReport::fromJson(const std::string& text) {
    try {
        const auto j = nlohmann::json::parse(text);
        UsageReport r;
        r.schema = j.at("schema").get<int>();
        r.installID = j.at("installID").get<std::string>();
        r.batchID = j.at("batchID").get<std::string>();
        r.day = j.at("day").get<std::string>();
        r.version = j.at("version").get<std::string>();
        r.counts = j.at("counts").get<DayCounts>();
        return r;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("not a usage report: ") + e.what());
    }
}

std::string UsageLedger::dayKey(Date date) { return utcDay(date); }

void UsageLedger::reset() {
    days.clear();
    acknowledged.clear();
    // With a new generation, a confirmation still on its way for the erased counts no longer
    // matches and is ignored.
    generation = makeUuid();
}

void UsageLedger::record(std::optional<UsageEvent> event, Date now, bool enabled) {
    // Recording while reporting is off erases everything held, including counts not yet sent.
    if (!enabled) {
        reset();
        return;
    }
    const std::string today = dayKey(now);
    // 518400 seconds are six days, so today and the six days before it remain: on 2024-05-10 the
    // oldest day kept is 2024-05-04. Days after today, possible once the clock has been set back,
    // go too.
    const std::string oldest = dayKey(now - std::chrono::seconds(518400));
    for (auto it = days.begin(); it != days.end();) {
        if (it->first < oldest || it->first > today)
            it = days.erase(it);
        else
            ++it;
    }
    // Must follow the pruning of days, since a confirmation is kept only while its day is.
    for (auto it = acknowledged.begin(); it != acknowledged.end();) {
        if (!days.count(it->first))
            it = acknowledged.erase(it);
        else
            ++it;
    }
    if (!days.count(today)) {
        DayCounts zero;
        // All events start at zero, so a day without any events is still reported. A call without
        // an event does this much and then stops.
        for (UsageEvent e : allUsageEvents) zero[toString(e)] = 0;
        days[today] = zero;
    }
    if (!event) return;
    long long& count = days[today][toString(*event)];
    if (*event == UsageEvent::aiConnectionDays)
        count = 1;
    else
        count = std::min(count + 1, maximumCount);
}

std::vector<UsageReport> UsageLedger::pendingReports(const std::string& installID, const std::string& version) const {
    std::vector<UsageReport> out;
    for (const auto& [day, counts] : days) {
        auto ack = acknowledged.find(day);
        // Reports carry the day's totals, not differences. If 3 captures were confirmed and a
        // fourth follows, the day is pending again with 4.
        if (ack != acknowledged.end() && ack->second == counts) continue;
        out.push_back({1, lowercase(installID), lowercase(generation), day, version, counts});
    }
    return out;
}

void UsageLedger::acknowledge(const UsageReport& report) {
    if (report.batchID != lowercase(generation)) return;
    // Stores the counts as sent, not the current ones, so events recorded while the report was
    // under way keep the day pending.
    acknowledged[report.day] = report.counts;
}

std::string UsageLedger::toJson() const {
    nlohmann::json j;
    j["generation"] = generation;
    j["days"] = days;
    j["acknowledged"] = acknowledged;
    return j.dump();
}

std::optional<UsageLedger> UsageLedger::fromJson(const std::string& text) {
    try {
        const auto j = nlohmann::json::parse(text);
        UsageLedger l;
        // A generation that is not a UUID rejects the whole ledger; a valid one is brought to
        // upper case, as makeUuid writes it.
        auto gen = canonicalUuid(j.at("generation").get<std::string>());
        if (!gen) return std::nullopt;
        l.generation = *gen;
        l.days = j.at("days").get<std::map<std::string, DayCounts>>();
        l.acknowledged = j.at("acknowledged").get<std::map<std::string, DayCounts>>();
        return l;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace quillora::policies
