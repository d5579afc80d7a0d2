#pragma once
// The data layer of the opt-in usage statistics: the opt-in, the installation identifier, the
// update-check header, the four counted events, one day's report as sent, and the stored ledger of
// the last seven UTC days with what the server has acknowledged.
#include "quillora/policies/KeyValueStore.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillora::policies {

using Date = std::chrono::system_clock::time_point;
using HeaderMap = std::map<std::string, std::string>;

// A random UUID in canonical upper-case text; parsing accepts either letter case.
std::string makeUuid();
std::optional<std::string> canonicalUuid(const std::string& text);
std::string lowercase(std::string text);

class CheckInEnabledStore {
public:
    virtual ~CheckInEnabledStore() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
};

// On when nothing is stored and when what is stored is not a Boolean.
class KeyValueCheckInEnabledStore final : public CheckInEnabledStore {
public:
    static constexpr char standardKey[] = "com.quillora.privacy.checkInEnabled";
    KeyValueCheckInEnabledStore(KeyValueStore& defaults, std::string key = standardKey)
        : defaults_(defaults), key_(std::move(key)) {}
    bool isEnabled() const override { return defaults_.boolValue(key_).value_or(true); }
    void setEnabled(bool enabled) override { defaults_.setBool(key_, enabled); }

private:
    KeyValueStore& defaults_;
    std::string key_;
};

class InstallIDStore {
public:
    virtual ~InstallIDStore() = default;
    // Canonical upper-case UUID text, the same for the life of the installation.
    virtual std::string installID() = 0;
};

class KeyValueInstallIDStore final : public InstallIDStore {
public:
    static constexpr char standardKey[] = "com.quillora.privacy.installID";
    KeyValueInstallIDStore(KeyValueStore& defaults, std::string key = standardKey)
        : defaults_(defaults), key_(std::move(key)) {}
    std::string installID() override;

private:
    KeyValueStore& defaults_;
    std::string key_;
    std::mutex lock_;
};

struct CheckInHeaders {
    static constexpr char headerName[] = "X-Quillora-Install";
    static constexpr char optedOutValue[] = "opted-out";
    // HTTP header names ignore letter case, so every spelling of the name is replaced, never doubled.
    static HeaderMap withInstallID(const std::optional<HeaderMap>& headers, const std::string& installID);
    static HeaderMap withoutInstallID(const std::optional<HeaderMap>& headers);
    static HeaderMap optedOut(const std::optional<HeaderMap>& headers);
    // "yyyy-MM-dd" of the UTC calendar day.
    static std::string dayStamp(Date date);

    // The header an update check carries: the identifier once per UTC day while reporting is on
    // and the introduction was seen, "opted-out" otherwise.
    static HeaderMap apply(const std::optional<HeaderMap>& headers, bool enabled, bool hasSeenIntro,
                           const std::optional<std::string>& lastCountedDay, Date now, InstallIDStore& ids);
};

enum class UsageEvent { captures, annotationSaves, aiConnectionDays, iPadTransfers };
const char* toString(UsageEvent event);
std::optional<UsageEvent> usageEventFromString(const std::string& text);
inline constexpr UsageEvent allUsageEvents[] = {UsageEvent::captures, UsageEvent::annotationSaves,
                                                UsageEvent::aiConnectionDays, UsageEvent::iPadTransfers};

using DayCounts = std::map<std::string, long long>;

struct UsageReport {
    int schema = 1;
    std::string installID;
    std::string batchID;
    std::string day;
    std::string version;
    DayCounts counts;
    bool operator==(const UsageReport&) const = default;

    // Compact JSON with the keys in field order.
    std::string toJson() const;
    // Throws std::runtime_error when a key is missing or of the wrong kind.
    static UsageReport fromJson(const std::string& text);
};

struct UsageLedger {
    static constexpr long long maximumCount = 100000;

    std::string generation = makeUuid();
    std::map<std::string, DayCounts> days;
    std::map<std::string, DayCounts> acknowledged;

    static std::string dayKey(Date date);
    void record(std::optional<UsageEvent> event, Date now, bool enabled);
    void reset();
    std::vector<UsageReport> pendingReports(const std::string& installID, const std::string& version) const;
    void acknowledge(const UsageReport& report);

    // Sorted keys, so an unchanged ledger gives the same bytes.
    std::string toJson() const;
    // None when the text is not a ledger with all three keys.
    static std::optional<UsageLedger> fromJson(const std::string& text);
};

} // namespace quillora::policies
