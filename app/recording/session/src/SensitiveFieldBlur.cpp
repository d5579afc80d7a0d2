#include "quillora/recording/session/SensitiveFieldBlur.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recording/session/SessionPanels.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quillora::recording::session {

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "blur");
    return log;
}

// The process of the window in front, 0 when it is not known or is this program's own (a panel
// of the session may hold the focus for a moment): every other program is walked then.
int frontProcess() {
    static std::mutex lock;
    static std::unique_ptr<platform::x11::X11Connection> connection;
    std::lock_guard guard(lock);
    try {
        if (!connection) connection = std::make_unique<platform::x11::X11Connection>();
        const int pid = platform::x11::windowProcess(*connection, platform::x11::activeWindow(*connection));
        return pid == ::getpid() ? 0 : pid;
    } catch (const std::exception&) {
        connection.reset(); // made again for the next scan
        return 0;
    }
}

FieldScan scanAccessibility() {
    const platform::atspi::SecureFieldScan scan = platform::atspi::scanSecureFields(frontProcess());
    FieldScan out({}, scan.complete);
    for (const auto& r : scan.frames) out.rects.emplace_back(r.x, r.y, r.width, r.height);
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

SensitiveFieldBlur::SensitiveFieldBlur(Scan scan, std::shared_ptr<platform::OwnedThreads> scans)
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
        FieldScan found({}, false); // a scan that threw looked nowhere
        try {
            found = scan();
        } catch (...) {
        }
        if (QCoreApplication* app = QCoreApplication::instance()) // none once the process is ending
            QMetaObject::invokeMethod(
                app,
                [this, found, generation, alive] {
                    auto strong = alive.lock();
                    if (!strong || !*strong || generation != generation_ || !timer_) return;
                    apply(found);
                },
                Qt::QueuedConnection);
        *scanning = false;
    });
}

void SensitiveFieldBlur::setLostFieldGrace(double seconds, std::function<double()> clock) {
    grace_ = seconds;
    clock_ = clock ? std::move(clock) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

void SensitiveFieldBlur::apply(FieldScan scan) {
    std::vector<QRectF> rects = std::move(scan.rects);
    if (grace_ > 0 && clock_) {
        const double now = clock_();
        std::vector<std::pair<QRectF, double>> seen;
        for (const QRectF& r : rects) seen.emplace_back(r, now);
        std::size_t kept = 0;
        for (const auto& [r, at] : lastFound_)
            if (std::find(rects.begin(), rects.end(), r) == rects.end() && now - at < grace_) {
                rects.push_back(r);
                seen.emplace_back(r, at);
                ++kept;
            }
        lastFound_ = std::move(seen);
        if (kept > 0) logger().debug("blur_covers_kept_after_loss count=" + std::to_string(kept));
    }
    {
        std::lock_guard guard(lock_);
        // A scan cut short says nothing of the fields it did not reach: their covers stay. (On a
        // busy machine one scan in a few runs out of its time; dropping its covers showed the
        // field in the frames until the next scan.)
        if (!scan.complete) {
            const std::size_t found = rects.size();
            for (const QRectF& r : rects_)
                if (std::find(rects.begin(), rects.end(), r) == rects.end()) rects.push_back(r);
            if (rects.size() > found)
                logger().debug("blur_scan_cut_short found=" + std::to_string(found) + " kept=" + std::to_string(rects.size() - found));
        }
        if (rects == rects_) return;
        rects_ = rects;
    }
    std::string said;
    for (const QRectF& r : rects)
        said += " " + std::to_string(int(r.x())) + "," + std::to_string(int(r.y())) + "," + std::to_string(int(r.width())) + "x" +
                std::to_string(int(r.height()));
    logger().debug("blur_covers count=" + std::to_string(rects.size()) + said);
    // A cover whose field is still there stays as it is, and new covers show before the old ones
    // go: a field covered before and after is never left bare between two frames.
    std::vector<QPointer<QWidget>> kept, gone;
    for (auto& p : panels_) {
        if (!p) continue;
        const auto at = std::find_if(rects.begin(), rects.end(), [&](const QRectF& r) { return toLogical(r) == p->geometry(); });
        bool taken = false;
        if (at != rects.end())
            for (const auto& k : kept) taken = taken || (k && k->geometry() == p->geometry());
        (at != rects.end() && !taken ? kept : gone).push_back(p);
    }
    for (const QRectF& r : rects) {
        const QRect logical = toLogical(r);
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const QPointer<QWidget>& k) { return k && k->geometry() == logical; });
        if (covered) continue;
        QWidget* panel = makeBlackPanel(logical);
        panel->show();
        panel->raise();
        kept.emplace_back(panel);
    }
    for (auto& p : gone)
        if (p) {
            p->hide();
            p->deleteLater();
        }
    panels_ = std::move(kept);
}

void SensitiveFieldBlur::hold() {
    // No scan from here on, and the answer of the one in hand is dropped (its generation is old).
    timer_.reset();
    ++generation_;
    scanning_ = std::make_shared<std::atomic<bool>>(false);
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
    lastFound_.clear();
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
