#pragma once
// The welcome card: where the application lives, and the four main shortcuts with the keys the
// user has set; one button, "Get started". Its window never closes on request: it tells the shell
// through `onPassiveDismiss`, and the shell fades it out.
#include "onboarding/services/OnboardingServices.h"

#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace quillora::onboarding::desktop {

// Splits a key combination into key caps: each of ⌃ ⌥ ⇧ ⌘ alone, the rest as one cap at the end;
// combinations written with "+" between words ("Shift+Super+2") split at the "+".
QStringList splitKeyCombo(const QString& combo);

class WelcomeCard final : public QWidget, public onboarding::WelcomeView {
public:
    explicit WelcomeCard(QWidget* parent = nullptr);
    QString hotkeyDisplay() const override { return hotkeyDisplay_; }
    void setHotkeyDisplay(const QString& text) override;
    void setShortcutKeys(const std::optional<QString>& fullScreen, const std::optional<QString>& scrolling,
                         const std::optional<QString>& record) override;
    void setLaserKey(const std::optional<QString>& key) override;
    QPushButton* getStartedButton() const { return getStarted_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void rebuildRows();

    QString hotkeyDisplay_ = QStringLiteral("Shift+Super+2");
    std::optional<QString> fullScreen_ = QStringLiteral("Shift+Super+1");
    std::optional<QString> scrolling_ = QStringLiteral("Shift+Super+7");
    std::optional<QString> record_ = QStringLiteral("Shift+Super+0");
    std::optional<QString> laserKey_ = QStringLiteral("Right Ctrl");
    QWidget* rows_ = nullptr;
    QPushButton* getStarted_ = nullptr;
};

class WelcomeWindowController final : public QObject, public onboarding::WelcomeWindowController {
public:
    explicit WelcomeWindowController(WelcomeCard& card);
    ~WelcomeWindowController() override;
    QWindow* window() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<WelcomeCard> card_;
};

} // namespace quillora::onboarding::desktop
