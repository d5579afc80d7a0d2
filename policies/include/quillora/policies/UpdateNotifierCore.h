#pragma once
// The update front end's decisions without user interface: when a ready update installs quietly,
// when a look for updates is due, when a ready update is overdue, when the user counts as back,
// whether this copy can update itself, when a found update is announced; the update state the
// rest of the application shows; and the release notes with their one-line summaries.
#include "quillora/policies/KeyValueStore.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::policies {

using Date = std::chrono::system_clock::time_point;

// Versions compared as numeric strings: runs of digits by their value, other characters as they
// are, so 1.10 is newer than 1.9. Negative, zero or positive like strcmp.
int compareVersions(const std::string& a, const std::string& b);

struct QuietInstallPolicy {
    static constexpr double idleThreshold = 600;
    static bool shouldInstall(double idleSeconds, bool screenLocked, bool busy, double threshold = idleThreshold);
};

struct UpdateCheckPolicy {
    static constexpr double eventInterval = 14400;
    static constexpr double backgroundInterval = 43200;
    static bool isDue(std::optional<Date> last, Date now, double interval);
};

struct ReadyUpdatePolicy {
    static constexpr double overdueAfter = 259200;
    static bool isOverdue(Date readySince, Date now);
};

struct ReturnPolicy {
    static constexpr double activeWithin = 3;
    static bool hasReturned(double idleSeconds, bool screenLocked, bool busy);
};

struct InstallLocation {
    static bool canInstall(const std::string& bundlePath, bool volumeReadOnly);
};

struct UpdateAnnouncementPolicy {
    static bool shouldAnnounce(const std::string& version, const std::optional<std::string>& lastAnnounced,
                               bool suppressed, double idleSeconds, double idleLimit);
};

class ToastedVersionStore {
public:
    ToastedVersionStore(KeyValueStore& defaults, std::string key) : defaults_(defaults), key_(std::move(key)) {}
    std::optional<std::string> lastToastedVersion() const { return defaults_.stringValue(key_); }
    void setLastToastedVersion(const std::string& version) { defaults_.setString(key_, version); }

private:
    KeyValueStore& defaults_;
    std::string key_;
};

struct PendingUpdate {
    std::string version;
    std::optional<std::string> summary;
    bool operator==(const PendingUpdate&) const = default;
};

// One per process; written by the update coordinator on the main thread. Observers hear only of
// real changes.
class UpdateState {
public:
    UpdateState(std::optional<PendingUpdate> pending = std::nullopt, std::optional<PendingUpdate> ready = std::nullopt)
        : pending_(std::move(pending)), ready_(std::move(ready)) {}

    const std::optional<PendingUpdate>& pendingUpdate() const { return pending_; }
    const std::optional<PendingUpdate>& readyUpdate() const { return ready_; }
    bool readyIsOverdue() const { return readyIsOverdue_; }
    void setPendingUpdate(std::optional<PendingUpdate> value);
    void setReadyUpdate(std::optional<PendingUpdate> value);
    void setReadyIsOverdue(bool value);
    std::optional<PendingUpdate> visibleUpdate() const;

    std::function<void()> onChange;

private:
    std::optional<PendingUpdate> pending_;
    std::optional<PendingUpdate> ready_;
    bool readyIsOverdue_ = false;
};

struct ReleaseNote {
    std::optional<std::string> label;
    std::string text;
    bool operator==(const ReleaseNote&) const = default;
};

struct VersionNotes {
    std::string version;
    std::vector<ReleaseNote> notes;
    bool operator==(const VersionNotes&) const = default;
};

struct ReleaseNotes {
    static std::vector<VersionNotes> parse(const std::string& text);
    static std::vector<VersionNotes> notesNewerThan(const std::vector<VersionNotes>& all,
                                                    const std::optional<std::string>& earlierVersion,
                                                    const std::string& runningVersion, int limit);
};

struct UpdatedNotice {
    static std::optional<std::string> subtitle(const std::vector<ReleaseNote>& notes, int limit);
    static std::optional<std::string> summary(const std::optional<std::string>& html, int limit);
    static bool isDue(const std::optional<std::string>& previousVersion, const std::string& runningVersion);
    static std::optional<std::string> joinPhrases(std::vector<std::string> phrases);
};

} // namespace quillora::policies
