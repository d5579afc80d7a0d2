#pragma once
// The what's-new card: a borderless light card of 560 x 620 listing the release notes of one or
// more versions, dismissed by Done, Return or Escape with the brand fade-out; and a text view for
// the feed's HTML notes that loads nothing from anywhere and runs nothing.
#include "updates/services/UpdatesServices.h"

#include <QPointer>
#include <functional>
#include <QTextBrowser>
#include <QWidget>

namespace quillora::updates::desktop {

// The card window: Escape runs `onCancel` (and is otherwise swallowed).
class WhatsNewCard final : public QWidget, public WhatsNewCardWindow, public WhatsNewView {
public:
    WhatsNewCard();
    QWindow* window() const override;
    void setNotes(const std::vector<ReleaseNotesEntry>& notes) override;
    // The texts on the card, top to bottom (header and notes), for tests and accessibility.
    QStringList texts() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* header_ = nullptr;
    QWidget* notes_ = nullptr;
};

class WhatsNewWindowController final : public updates::WhatsNewWindowController {
public:
    WhatsNewWindowController();
    ~WhatsNewWindowController() override;
    WhatsNewCardWindow& cardWindow() override { return *card_; }
    WhatsNewView& view() override { return *card_; }
    void show() override;
    void dismiss() override;
    bool isDismissing() const override { return isDismissing_; }
    WhatsNewCard* card() const { return card_; }

private:
    QPointer<WhatsNewCard> card_;
    bool isDismissing_ = false;
};

// HTML from the update feed shown as text: no resource (image, style sheet) is loaded from
// anywhere, links are not followed, and script is never run (the view has no script engine).
class FeedNotesView final : public QTextBrowser {
public:
    explicit FeedNotesView(QWidget* parent = nullptr);
    QVariant loadResource(int type, const QUrl& name) override;
    // How many resources the notes asked for (all refused).
    int refusedResources() const { return refused_; }

private:
    int refused_ = 0;
};

// The updater's own window for an update the user asked for that is downloaded and waiting:
// "Quillora <version> is ready to install", the feed's notes, "Install and Restart" (the default
// button: runs `install`) and "Later" (closes; the update installs when the app quits). Deletes
// itself when closed.
QWidget* showInstallOffer(const QString& version, const QString& descriptionHtml, std::function<void()> install);

} // namespace quillora::updates::desktop
