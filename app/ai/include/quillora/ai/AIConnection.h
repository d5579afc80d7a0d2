#pragma once
// The connection of AI apps to Quillora's local MCP helper: installs the helper into the support
// folder, reads the session files running helpers keep, and checks and connects each AI app.
// Lives on the main thread; blocking work (copies, tool runs) runs on worker threads whose results
// are applied back on the main thread. The destructor waits for work still running.
#include "quillora/ai/AISetup.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QDBusConnection;

namespace quillora::ai {

enum class AIConfigurationState { checking, notConfigured, configured, awaitingApproval, disabled, different, unavailable };

struct AISession {
    int schema = 1;
    AIClient client = AIClient::other;
    std::string version;
    int pid = 0;
    double updatedAt = 0;
};

// One session file read by the rules for a live helper; none for anything else.
std::optional<AISession> readAISession(const std::filesystem::path& file);

class AIConnection : public QObject {
    Q_OBJECT
public:
    // None: $XDG_DATA_HOME/quillora/AI (quillora-review/AI for a review build).
    explicit AIConnection(std::optional<std::filesystem::path> support = std::nullopt,
                          std::optional<std::filesystem::path> bundledHelper = helperSourceDirectory(),
                          QObject* parent = nullptr);
    ~AIConnection() override;

    static AIConnection& shared();
    static std::filesystem::path defaultSupportFolder(bool reviewBuild = false);
    // <prefix>/share/quillora/AIHelper beside the installed app, else the build tree's AIHelper.
    static std::optional<std::filesystem::path> helperSourceDirectory();
    static bool isHelperPresent();
    static bool isHelperPresentAt(const std::optional<std::filesystem::path>& source);

    const std::filesystem::path& support() const { return support_; }
    const std::optional<std::filesystem::path>& bundledHelper() const { return bundledHelper_; }

    AIConfigurationState state(AIClient client) const;
    bool hasSession(AIClient client) const;
    const std::vector<AISession>& sessions() const { return sessions_; }
    void reloadSessions();

    const std::map<AIClient, AIConfigurationState>& configurations() const { return configurations_; }
    const std::map<AIClient, bool>& helperChecks() const { return helperChecks_; }
    const std::map<AIClient, std::string>& messages() const { return messages_; }
    const std::map<AIClient, std::string>& errors() const { return errors_; }
    std::optional<AIClient> busyClient() const { return busyClient_; }
    bool isChecking(AIClient client) const { return checkingClients_.count(client) > 0; }
    void setError(AIClient client, const std::string& text);

    // Blocking; installs the helper copy for this build (worker threads call it).
    AIHelperConfiguration helperConfiguration(AIClient client) const;
    static std::filesystem::path installHelper(const std::filesystem::path& source, const std::filesystem::path& support);
    std::filesystem::path buildDesktopExtension(const AIHelperConfiguration& config) const;

    // Both start the work and return; `done` (optional) runs on the main thread when it ends.
    void check(AIClient client, bool verifyHelper, std::function<void()> done = {});
    void connect(AIClient client, std::function<void()> done = {});
    // Prepares the configuration off the main thread for manual setup.
    void prepareConfiguration(AIClient client, std::function<void(std::optional<AIHelperConfiguration>, std::string)> done);

    // Opens a URL with the desktop's handler for its scheme (GIO); tests may replace these.
    std::function<bool(const std::string& scheme)> hasHandlerForScheme;
    std::function<bool(const std::string& url)> openURL;
    std::function<void(const QString& file)> revealFile;
    // Recorded once per reload that finds a live session.
    std::function<void()> onLiveSessionFound;

Q_SIGNALS:
    void changed();

private:
    void track(QFuture<void> future);

    std::filesystem::path support_;
    std::optional<std::filesystem::path> bundledHelper_;
    std::vector<AISession> sessions_;
    std::map<AIClient, AIConfigurationState> configurations_;
    std::map<AIClient, bool> helperChecks_;
    std::map<AIClient, std::string> messages_;
    std::map<AIClient, std::string> errors_;
    std::set<AIClient> checkingClients_;
    std::map<AIClient, std::vector<std::function<void()>>> checkWaiters_;
    std::optional<AIClient> busyClient_;
    std::vector<QFuture<void>> running_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quillora::ai
