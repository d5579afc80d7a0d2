#pragma once
// One running copy per user. A launch of the same version asks the running copy to reopen (show
// its panel) and then exits; a launch of another version asks it to quit through its normal
// unsaved-changes guard and takes over once it is gone. The socket lives in the private runtime
// folder and only messages from the same user are acted on.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace quillora::shell {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { primary, handedToRunningCopy, runningCopyRefused };

    explicit SingleInstance(QString version, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Talks to a running copy if there is one; otherwise starts listening.
    Outcome claim();

    // What the running copy does when another launch knocks.
    std::function<void()> onReopen;
    // Asked before quitting for a newer launch; false keeps this copy running (unsaved edits).
    std::function<bool()> mayQuitForNewerCopy;
    std::function<void()> onQuitRequested;
    // Asked by `quillora --pair-ipad`: open the pairing sheet and answer with its URL (or none).
    std::function<void(std::function<void(std::optional<QString> url)> reply)> onPairIPad;

    // Asked by `quillora --check-for-updates`: the check the user asks for from the settings.
    std::function<void()> onCheckForUpdates;

    enum class PairingRequest { answered, noRunningCopy, noSheet };
    // Asks the running copy for its pairing sheet's URL; never starts a copy.
    static PairingRequest requestPairingURL(QString& url);

    // Asks the running copy for a user-initiated update check; false when none answers.
    static bool requestUpdateCheck();

    static QString socketPath();
    // Stops answering other launches, so a copy started now becomes the running one.
    void release();

private:
    void handleConnection();
    bool listen();

    QString version_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace quillora::shell
