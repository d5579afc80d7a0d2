#pragma once
// The AI settings page: the list of AI apps with their status and, for a chosen app, its detail
// (status, the next step, connect or re-check, and the disconnect, privacy and manual setup
// sections). Self-contained: it observes an AIConnection and holds only view state; the settings
// panel embeds it through makeAISettingsView and owns the back header.
#include "quillora/ai/AIConnection.h"

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;
class QPushButton;
class QLabel;

namespace quillora::ai {

QString aiStatusWord(AIConfigurationState state);
QString aiClientDescription(AIClient client);

class AISettingsView : public QWidget {
    Q_OBJECT
public:
    explicit AISettingsView(AIConnection& connection, bool checkOnAppear = true, QWidget* parent = nullptr);

    std::optional<AIClient> selected() const { return selected_; }
    void setSelected(std::optional<AIClient> client);
    const std::optional<QString>& copied() const { return copied_; }
    bool isChecking() const { return checking_; }
    // How many times the page's content was built (it is built again only when what it shows changed).
    int renderCount() const { return renderCount_; }
    // Writes to the clipboard; answers whether it took the text (replaceable by tests).
    std::function<bool(const QString&)> writeClipboard;
    // Whether the desktop asks for less motion (the sections then open and close at once).
    void setReduceMotion(std::function<bool()> source) { reduceMotion_ = std::move(source); }

Q_SIGNALS:
    void selectedChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void scheduleRender();
    void render();
    void shareColours();
    // Everything the content shows, in one text: equal texts build equal content.
    QString renderKey() const;
    void buildList(QVBoxLayout* column);
    void buildDetail(QVBoxLayout* column, AIClient client);
    void buildSections(QVBoxLayout* column, AIClient client, bool connected, AIConfigurationState state);
    void runCheck(AIClient client);
    void connectAndCheck(AIClient client);
    void prepareManualSetup(AIClient client);
    void copyText(const QString& text, const QString& key);

    AIConnection& connection_;
    bool checkOnAppear_;
    std::optional<AIClient> selected_;
    bool showManual_ = false, showPrivacy_ = false, showDisconnect_ = false, checking_ = false;
    std::optional<AIHelperConfiguration> manual_;
    std::optional<QString> copied_;
    QTimer poll_;
    QPointer<QWidget> content_;
    bool renderPending_ = false;
    QString renderedKey_;
    int renderCount_ = 0;
    std::function<bool()> reduceMotion_;
    // The openness of each section that was turning when the page was last built again, by title.
    QHash<QString, double> turning_;
};

// The page for the settings panel, on the process's AIConnection.
AISettingsView* makeAISettingsView(QWidget* parent = nullptr);

// The settings panel's top bar: a back button naming where it leads, and the title "Settings".
class SettingsNavigationHeader : public QWidget {
    Q_OBJECT
public:
    SettingsNavigationHeader(QString destination, std::function<void()> onBack, QWidget* parent = nullptr);
    void setDestination(const QString& destination);
    QString destination() const;
    QPushButton* backButton() const { return back_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPushButton* back_ = nullptr;
    QLabel* title_;
};

// The AI page with its back header, as the gallery shows it until the settings panel embeds the
// page: back returns from a detail to the list ("AI apps"), then leaves ("Gallery").
QWidget* makeAISettingsPage(std::function<void()> onLeave, QWidget* parent = nullptr);

} // namespace quillora::ai
