#include "quillora/shell/TrayIconMotion.h"

#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <array>
#include <utility>

namespace quillora::shell {

namespace {
constexpr int side = 36; // drawn at twice the tray's 18 pt, for sharp pictures on dense screens
}

TrayIconMotion::TrayIconMotion(std::function<QIcon()> current, std::function<void(const QIcon&)> show, QObject* parent)
    : QObject(parent), current_(std::move(current)), show_(std::move(show)) {}

double TrayIconMotion::bumpScale(double t) {
    static constexpr std::array<double, 5> keys{1.0, 1.12, 0.96, 1.02, 1.0};
    t = std::clamp(t, 0.0, 1.0);
    const double at = t * double(keys.size() - 1);
    const auto i = std::min<std::size_t>(std::size_t(at), keys.size() - 2);
    const double f = at - double(i);
    return keys[i] + (keys[i + 1] - keys[i]) * f;
}

QIcon TrayIconMotion::scaled(const QIcon& icon, double scale) {
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double s = side * scale;
    p.drawPixmap(QRectF((side - s) / 2, (side - s) / 2, s, s), icon.pixmap(side, side), QRectF(0, 0, side, side));
    p.end();
    return QIcon(out);
}

QIcon TrayIconMotion::blended(const QIcon& from, const QIcon& to, double t) {
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setOpacity(1 - t);
    p.drawPixmap(0, 0, from.pixmap(side, side));
    p.setOpacity(t);
    p.drawPixmap(0, 0, to.pixmap(side, side));
    p.end();
    return QIcon(out);
}

bool TrayIconMotion::isMoving() const { return animation_ && animation_->state() == QAbstractAnimation::Running; }

void TrayIconMotion::run(int ms, std::function<void(double)> frame, std::function<void()> done) {
    if (animation_) animation_->stop();
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(ms);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [frame](const QVariant& v) { frame(v.toDouble()); });
    connect(animation, &QVariantAnimation::finished, this, [done] { done(); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TrayIconMotion::bump() {
    const QIcon base = current_();
    if (base.isNull()) return;
    run(bumpMs, [this, base](double t) { show_(scaled(base, bumpScale(t))); }, [this, base] { show_(base); });
}

void TrayIconMotion::crossFade() {
    const QIcon from = current_();
    if (from.isNull()) return;
    // The new picture is given right after this call; the fade starts once it is there.
    QPointer<TrayIconMotion> self(this);
    QTimer::singleShot(0, this, [self, from] {
        if (!self) return;
        const QIcon to = self->current_();
        if (to.isNull() || to.cacheKey() == from.cacheKey()) return;
        self->run(fadeMs, [self, from, to](double t) {
            if (self) self->show_(blended(from, to, t));
        }, [self, to] {
            if (self) self->show_(to);
        });
    });
}

} // namespace quillora::shell
