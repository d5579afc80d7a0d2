#pragma once
#include "quillora/platform/Settings.h"
#include "quillora/platform/Shortcut.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace quillora::platform {

class GlobalHotkeys : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit GlobalHotkeys(Settings& settings, QObject* parent = nullptr);
    ~GlobalHotkeys() override;

    // Declares a name with its default; the default applies while the user has chosen nothing.
    void createName(const QString& name, std::optional<Shortcut> defaultShortcut);
    std::optional<Shortcut> shortcut(const QString& name) const;
    // Stores the user's choice (none clears the name) and re-grabs when the name is active.
    void setShortcut(const QString& name, std::optional<Shortcut> shortcut);
    // Runs `handler` on the GUI thread whenever the name's shortcut is pressed anywhere.
    void onKeyDown(const QString& name, std::function<void()> handler);
    // Stops the names' hot keys from firing and gives their grabs back.
    void disable(const std::vector<QString>& names);
    // Forgets the user's choice for each name, so its default applies again, and re-grabs it.
    void reset(const std::vector<QString>& names);
    // The name's default, or none when it has none (or is not declared).
    std::optional<Shortcut> defaultShortcut(const QString& name) const;

    // While a recorder listens, every global grab is given back so the keys reach it; the grabs
    // return when the last suspension ends. Nested calls count.
    void suspendGrabs();
    void resumeGrabs();
    bool grabsSuspended() const { return suspended_ > 0; }
    // Whether another client holds `shortcut` (a passive grab on the root window refuses ours).
    // Our own grabs of it do not count.
    bool isHeldByAnotherClient(const Shortcut& shortcut) const;

    // Names whose shortcut another client holds, so pressing it never reaches us.
    std::set<QString> conflicts() const { return conflicts_; }
    // Whether hot keys can be grabbed at all (an X11 session).
    bool available() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

Q_SIGNALS:
    void shortcutConflict(const QString& name, const QString& shortcutText);
    void shortcutPressed(const QString& name);
    // A recorder started (true) or the last one stopped listening (false).
    void grabsSuspendedChanged(bool suspended);

private:
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
    };
    void grab(const QString& name);
    void ungrab(const QString& name);
    QString settingsKey(const QString& name) const;

    Settings& settings_;
    std::map<QString, std::optional<Shortcut>> defaults_;
    std::map<QString, std::function<void()>> handlers_;
    std::map<QString, Grab> grabs_;
    std::set<QString> conflicts_;
    bool filterInstalled_ = false;
    int suspended_ = 0;
};

} // namespace quillora::platform
