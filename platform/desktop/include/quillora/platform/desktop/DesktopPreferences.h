#pragma once
// What the desktop says about how the user reads and touches the screen: the settings portal's
// contrast and reduce-motion settings and which screens of the X display take touch input.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QVariant>

#include <array>
#include <vector>

namespace quillora::platform::desktop {

// One setting of the desktop's settings portal (org.freedesktop.portal.Settings), asked without
// ever waiting for the answer: a portal that is slow or never answers costs the caller nothing.
// Sources are asked in order ("ReadOne", else the older "Read"); the first the portal knows
// decides. Until an answer arrives the value reads false (as without a bus, without a portal, or
// when the portal knows none of the keys); an answer or followed change that alters it is
// signalled.
class PortalPreference : public QObject {
    Q_OBJECT
public:
    // Sends the questions unless they are on their way; answers come back through the event loop.
    void ask();
    bool isAsking() const { return asking_; }

Q_SIGNALS:
    void changed(bool value);
    // Every finished round of questions, answered or not.
    void answered();

protected:
    struct Source {
        const char* group;
        const char* key;
        bool (*read)(const QVariant& value); // the portal's value as this preference's
    };
    // `followChanges`: the portal's SettingChanged signal is followed while the object lives.
    PortalPreference(QDBusConnection bus, std::vector<Source> sources, bool followChanges, QObject* parent);
    bool value() const { return value_; }

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void send(int source, int method);
    void finish(bool value);
    QDBusConnection bus_;
    std::vector<Source> sources_;
    bool value_ = false;
    bool asking_ = false;
    // Which source the desktop answered from: a change signal of a later one is overruled by it.
    int answeredSource_ = -1;
};

// The freedesktop appearance portal's "contrast" (1: higher contrast). The portal's change signal
// is followed, so controls that listen to `changed` restyle when the user switches it.
class ContrastPreference : public PortalPreference {
    Q_OBJECT
public:
    explicit ContrastPreference(QDBusConnection bus, QObject* parent = nullptr);
    // The session bus's, made on first use on the GUI thread.
    static ContrastPreference& shared();
    bool prefersIncreasedContrast() const { return value(); }
};

// Whether the desktop asks for less motion: GNOME's "enable-animations" (false: reduce) where the
// portal has it, else KDE's animation speed factor (0: reduce), else off. The portal's change
// signal is followed, so animations that read it when they start follow the desktop's switch.
class MotionPreference : public PortalPreference {
    Q_OBJECT
public:
    explicit MotionPreference(QDBusConnection bus, QObject* parent = nullptr);
    // The session bus's, made on first use on the GUI thread.
    static MotionPreference& shared();
    bool reducesMotion() const { return value(); }
};

// Where the X server sends one direct-touch device (a touch screen, not a touchpad): its
// coordinate transformation matrix, row major, which maps the device's surface (0 to 1 both ways)
// into the root window (0 to 1 of its size). The identity spreads it over the whole root window.
using TouchMatrix = std::array<double, 9>;

// One output of the display (what Qt names a screen) and its rectangle on the root window, in
// pixels.
struct DisplayOutput {
    QString name;
    QRect geometry;
};

// The outputs that take touch input: each one a direct-touch device is mapped onto, that is whose
// rectangle is the device's area on a root window of `root` pixels (to within a pixel and a half).
// A device spread over several outputs is mapped to none of them, so none counts as touch for it;
// with one output the unmapped device is that output's.
QStringList outputsTakingTouch(const std::vector<TouchMatrix>& devices, const std::vector<DisplayOutput>& outputs,
                               QSize root);

// The same read from the X display (input extension 2.2 and RandR); empty without a display or
// without either extension. Asks the X server a few questions on a connection of its own.
QStringList touchOutputs();

} // namespace quillora::platform::desktop
