#pragma once
// The tray icon's two small motions, drawn as a short run of pictures because a tray icon has no
// animation of its own: the landing bump (scale 1, 1.12, 0.96, 1.02, 1 over 0.45 s) and the
// 0.3 s cross-fade into the next picture the icon is given.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <functional>

namespace quillora::shell {

class TrayIconMotion : public QObject {
    Q_OBJECT
public:
    // `current` reads the icon's picture, `show` gives it one.
    TrayIconMotion(std::function<QIcon()> current, std::function<void(const QIcon&)> show, QObject* parent = nullptr);

    void bump();
    // Fades from the picture shown now into the one the icon is given next (on this turn).
    void crossFade();
    bool isMoving() const;

    static constexpr int bumpMs = 450;
    static constexpr int fadeMs = 300;
    // The bump's scale at `t` in 0...1, through its keyframes.
    static double bumpScale(double t);
    static QIcon scaled(const QIcon& icon, double scale);
    static QIcon blended(const QIcon& from, const QIcon& to, double t);

private:
    void run(int ms, std::function<void(double)> frame, std::function<void()> done);

    std::function<QIcon()> current_;
    std::function<void(const QIcon&)> show_;
    QPointer<QVariantAnimation> animation_;
};

} // namespace quillora::shell
