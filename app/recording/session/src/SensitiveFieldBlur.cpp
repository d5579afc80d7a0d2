#include "quillora/recording/session/SensitiveFieldBlur.h"

#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/recording/session/SessionPanels.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace quillora::recording::session {

namespace {

std::vector<QRectF> scanAccessibility() {
    std::vector<QRectF> out;
    for (const auto& r : platform::atspi::secureFieldFrames()) out.emplace_back(r.x, r.y, r.width, r.height);
    return out;
}

// An opaque black panel (no compositing needed) that passes clicks through.
QWidget* makeBlackPanel(const QRect& logical) {
    auto* panel = new QWidget();
    panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::X11BypassWindowManagerHint);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setObjectName("quillora.recording.blur");
    panel->setProperty("quillora.panelLevel", int(PanelLevel::blur));
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, Qt::black);
    panel->setPalette(palette);
    panel->setGeometry(logical);
    platform::desktop::makeClickThrough(panel);
    return panel;
}

// Display pixels of any screen to Qt's logical coordinates, through the screen that holds them.
QRect toLogical(const QRectF& pixels) {
    for (QScreen* s : QGuiApplication::screens()) {
        const double scale = s->devicePixelRatio();
        const QRect g = s->geometry();
        const QRectF physical(g.x() * scale, g.y() * scale, g.width() * scale, g.height() * scale);
        if (physical.intersects(pixels))
            return QRectF(pixels.x() / scale, pixels.y() / scale, pixels.width() / scale, pixels.height() / scale)
                .toAlignedRect();
    }
    return pixels.toAlignedRect();
}

} // namespace

SensitiveFieldBlur::SensitiveFieldBlur(std::function<std::vector<QRectF>()> scan,
                                       std::shared_ptr<platform::OwnedThreads> scans)
    : scan_(scan ? std::move(scan) : scanAccessibility),
      scans_(scans ? std::move(scans) : std::make_shared<platform::OwnedThreads>()) {}

SensitiveFieldBlur::~SensitiveFieldBlur() {
    *alive_ = false;
    stop();
}

void SensitiveFieldBlur::start() {
    if (timer_) return;
    ++generation_;
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(250);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { tick(); });
    timer_->start();
    tick();
}

void SensitiveFieldBlur::tick() {
    if (!timer_ || *scanning_) return; // one scan at a time; a slow one skips ticks
    *scanning_ = true;
    const unsigned long generation = generation_;
    std::weak_ptr<bool> alive = alive_;
    // The thread holds nothing of the blur but what it shares: the blur may be gone before the
    // scan ends, and the answer then finds it dead.
    scans_->start("quillora-blur", [this, scan = scan_, scanning = scanning_, generation, alive] {
        std::vector<QRectF> rects;
        try {
            rects = scan();
        } catch (...) {
        }
        if (QCoreApplication* app = QCoreApplication::instance()) // none once the process is ending
            QMetaObject::invokeMethod(
                app,
                [this, rects, generation, alive] {
                    auto strong = alive.lock();
                    if (!strong || !*strong || generation != generation_ || !timer_) return;
                    apply(rects);
                },
                Qt::QueuedConnection);
        *scanning = false;
    });
}

void SensitiveFieldBlur::apply(std::vector<QRectF> rects) {
    {
        std::lock_guard guard(lock_);
        if (rects == rects_) return;
        rects_ = rects;
    }
    for (auto& p : panels_)
        if (p) p->deleteLater();
    panels_.clear();
    for (const QRectF& r : rects) {
        QWidget* panel = makeBlackPanel(toLogical(r));
        panel->show();
        panel->raise();
        panels_.emplace_back(panel);
    }
}

void SensitiveFieldBlur::stop() {
    // A scan still in hand is not waited for: its answer carries the old generation and is
    // dropped, and its thread belongs to `scans_`.
    timer_.reset();
    ++generation_;
    // A new start scans at once rather than after the late answer of this run's last scan.
    scanning_ = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(lock_);
        rects_.clear();
    }
    for (auto& p : panels_)
        if (p) {
            p->hide();
            p->deleteLater();
        }
    panels_.clear();
}

std::vector<QRectF> SensitiveFieldBlur::secureRects() const {
    std::lock_guard guard(lock_);
    return rects_;
}

} // namespace quillora::recording::session
