#include "quillora/recording/session/WindowPicker.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/input/KeyWatch.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recording/session/SessionKeyTap.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/recordingcore/WindowRules.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>
#include <xcb/xcb.h>

namespace quillora::recording::session {

namespace rc = quillora::recordingcore;

int pickerWindowLayer(platform::x11::WindowType type) {
    using T = platform::x11::WindowType;
    switch (type) {
    case T::normal:
    case T::dialog: return 0;
    case T::desktop: return kDesktopWindowLayer;
    case T::dock: return kDockWindowLayer;
    case T::notification: return kNotificationWindowLayer;
    case T::toolbar:
    case T::menu:
    case T::utility:
    case T::splash: return kFloatingWindowLayer;
    case T::dropdownMenu:
    case T::popupMenu:
    case T::combo:
    case T::tooltip: return kPopUpWindowLayer;
    case T::dnd: return kDraggingWindowLayer;
    }
    return 0;
}

QSizeF pickerChipSize(QSizeF text) {
    return {std::ceil(text.width()) + 46, std::max(std::ceil(text.height()), 18.0) + 12};
}

QImage pickWindowIcon(const std::vector<std::uint32_t>& property, int side) {
    struct Entry {
        std::size_t offset;
        int width, height;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i + 2 <= property.size();) {
        const std::uint64_t w = property[i], h = property[i + 1];
        if (w == 0 || h == 0 || w > 1024 || h > 1024 || w * h > property.size() - i - 2) break;
        entries.push_back({i + 2, int(w), int(h)});
        i += 2 + std::size_t(w * h);
    }
    if (entries.empty()) return {};
    const Entry* best = nullptr;
    for (const auto& e : entries) {
        const int size = std::min(e.width, e.height);
        if (!best) {
            best = &e;
            continue;
        }
        const int bestSize = std::min(best->width, best->height);
        const bool fits = size >= side, bestFits = bestSize >= side;
        if ((fits && (!bestFits || size < bestSize)) || (!fits && !bestFits && size > bestSize)) best = &e;
    }
    QImage image(best->width, best->height, QImage::Format_ARGB32);
    for (int y = 0; y < best->height; ++y)
        std::memcpy(image.scanLine(y), property.data() + best->offset + std::size_t(y) * best->width, std::size_t(best->width) * 4);
    return image;
}

namespace {

const platform::Logger& pickerLog() {
    static const platform::Logger log("com.quillora.recording", "window-picker");
    return log;
}

constexpr double flashPeak = 0.18;
constexpr int flashHalfMs = 60;   // up, then back down
constexpr int answerDelayMs = 120; // the flash has run its course
constexpr int pointerHoldAttempts = 40; // with pointerHoldRetryMs: two seconds
constexpr int pointerHoldRetryMs = 50;
constexpr int fadeInMs = 100;
constexpr int fadeOutMs = 80;

QFont chipFont() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

// One screen's overlay: the dimming that catches clicks, the outline of the window under the
// pointer, the click flash and the chip. Everything is drawn in the overlay's own coordinates.
class PickerOverlay final : public QWidget {
public:
    std::function<void(QPointF)> onMove;
    std::function<void(QPointF)> onClick;

    explicit PickerOverlay(QScreen* screen) : screen_(screen) {
        preparePanel(this, PanelLevel::indicator, true);
        setObjectName("quillora.recording.picker");
        setGeometry(screen->geometry());
        setMouseTracking(true);
        setCursor(Qt::CrossCursor);
        setWindowOpacity(0);
    }

    QScreen* overlayScreen() const { return screen_; }

    void setBorder(std::optional<QRectF> rect) {
        if (border_ == rect) return;
        border_ = rect;
        changed();
    }
    void setChip(std::optional<QRectF> rect, const QString& title, const QImage& icon) {
        if (chip_ == rect && chipTitle_ == title && chipIcon_.cacheKey() == icon.cacheKey()) return;
        chip_ = rect;
        chipTitle_ = title;
        chipIcon_ = icon;
        changed();
    }
    bool borderShown() const { return border_.has_value(); }
    std::optional<QRectF> border() const { return border_; }
    std::optional<QRectF> chip() const { return chip_; }

    // Flash at `rect`: the white wash rises to 0.18 and falls back while the outline swells to 4
    // and back to 2, 0.06 s each way, easing out.
    void flash(const QRectF& rect) {
        flashRect_ = rect;
        auto* animation = new QVariantAnimation(this);
        animation->setDuration(flashHalfMs * 2);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const double t = v.toDouble();
            // Up for the first half, back down for the second (an auto-reversing ease-out).
            const double half = t < 0.5 ? t * 2 : (1 - t) * 2;
            const double eased = 1 - (1 - half) * (1 - half);
            flashOpacity_ = flashPeak * eased;
            borderWidth_ = 2 + 2 * eased;
            changed();
        });
        QObject::connect(animation, &QVariantAnimation::finished, this, [this] {
            flashOpacity_ = 0;
            borderWidth_ = 2;
            changed();
        });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

    void fadeIn() {
        auto* animation = new QPropertyAnimation(this, "windowOpacity", this);
        animation->setDuration(fadeInMs);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setEasingCurve(QEasingCurve::OutQuad);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // Fades out, then hides and deletes itself; clicks meanwhile find nothing to pick.
    void fadeOutAndDelete() {
        onMove = nullptr;
        onClick = nullptr;
        pointer_.release();
        auto* animation = new QPropertyAnimation(this, "windowOpacity", this);
        animation->setDuration(fadeOutMs);
        animation->setStartValue(windowOpacity());
        animation->setEndValue(0.0);
        animation->setEasingCurve(QEasingCurve::InQuad);
        QObject::connect(animation, &QPropertyAnimation::finished, this, [this] {
            hide();
            deleteLater();
        });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

    // Without a compositing manager the overlay is shaped to what it shows, and a shaped window
    // takes no pointer outside its shape: the pointer is then grabbed for the overlay, so moves
    // and clicks over the windows beneath still reach the picker instead of those windows.
    bool holdPointer() { return pointer_.tryHold(); }

    // Without a compositing manager nothing can be see-through: only the outline, the flash and
    // the chip show (the pointer is held meanwhile, see holdPointer).
    void reshape() {
        QRegion visible;
        if (border_) {
            const QRect r = border_->toAlignedRect();
            visible += QRegion(r.adjusted(-2, -2, 2, 2)).subtracted(QRegion(r.adjusted(3, 3, -3, -3)));
        }
        if (flashOpacity_ > 0 && flashRect_) visible += flashRect_->toAlignedRect();
        // Only the card itself: a shadow would be painted over the overlay's own background, not
        // over the window beneath, and show as a grey box around the card.
        if (chip_) visible += QRegion(chipShape(chipCard(*chip_)).toFillPolygon().toPolygon());
        shapeToContent(this, visible);
        platform::desktop::setClickThrough(this, false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (compositingAvailable()) p.fillRect(rect(), QColor(0, 0, 0, int(0.45 * 255)));
        if (flashRect_ && flashOpacity_ > 0) {
            QPainterPath path;
            path.addRoundedRect(*flashRect_, 8, 8);
            p.fillPath(path, QColor(255, 255, 255, int(std::round(flashOpacity_ * 255))));
        }
        if (border_) {
            // The stroke lies inside the window's frame, as a layer's border does.
            const double inset = borderWidth_ / 2;
            QPainterPath path;
            path.addRoundedRect(border_->adjusted(inset, inset, -inset, -inset), 8 - inset, 8 - inset);
            p.setPen(QPen(palette().color(QPalette::Highlight), borderWidth_));
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
        }
        if (chip_) paintChip(p, *chip_);
    }

    void mouseMoveEvent(QMouseEvent*) override {
        if (onMove) onMove(QCursor::pos(screen_));
    }
    void mousePressEvent(QMouseEvent*) override {
        if (onClick) onClick(QCursor::pos(screen_));
    }

private:
    void changed() {
        reshape();
        update();
    }

    PointerHold pointer_{this};

    // The card within the chip's frame: the frame always keeps the icon's place, and without an
    // icon the card holds the title alone, centred in the frame.
    QRectF chipCard(const QRectF& frame) const {
        if (!chipIcon_.isNull()) return frame;
        const double unused = std::min(18.0 + 8.0, frame.width() - 20);
        return frame.adjusted(unused / 2, 0, -unused / 2, 0);
    }
    static QPainterPath chipShape(const QRectF& card) {
        QPainterPath shape;
        shape.addRoundedRect(card, 8, 8);
        return shape;
    }

    void paintChip(QPainter& p, const QRectF& frame) const {
        const QRectF chip = chipCard(frame);
        const QPainterPath shape = chipShape(chip);
        // A soft shadow: black at 0.4 spread over 8 px, 2 px down, where it can fall on what lies
        // beneath.
        if (compositingAvailable()) {
            for (int i = 8; i >= 1; --i) {
                QPainterPath ring;
                ring.addRoundedRect(chip.translated(0, 2).adjusted(-i, -i, i, i), 8 + i, 8 + i);
                p.fillPath(ring, QColor(0, 0, 0, int(0.4 * 255 / 8 * (9 - i) / 4.5)));
            }
        }
        QColor material = palette().color(QPalette::Window);
        material.setAlphaF(compositingAvailable() ? 0.92 : 1.0);
        p.fillPath(shape, material);
        p.setPen(QPen(QColor(255, 255, 255, int(0.18 * 255)), 1));
        p.drawPath(shape.translated(0, 0)); // inside edge: the path is already inset by the pen's half
        const QRectF inner = chip.adjusted(10, 6, -10, -6);
        double textLeft = inner.left();
        if (!chipIcon_.isNull()) {
            const QRectF iconRect(inner.left(), inner.center().y() - 9, 18, 18);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(iconRect, chipIcon_);
            textLeft = iconRect.right() + 8;
        }
        p.setFont(chipFont());
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRectF(textLeft, inner.top(), inner.right() - textLeft, inner.height()),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, chipTitle_);
    }

    QScreen* screen_;
    std::optional<QRectF> border_;
    std::optional<QRectF> chip_;
    QString chipTitle_;
    QImage chipIcon_;
    std::optional<QRectF> flashRect_;
    double flashOpacity_ = 0;
    double borderWidth_ = 2;
};

rc::DisplayRect displayRect(const platform::x11::Rect& r) {
    return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

std::string ownClassName() {
    // Qt names our windows' class after the application (WM_CLASS "quillora", "Quillora").
    return QGuiApplication::applicationName().toStdString();
}

class DesktopWindowPicker final : public SessionWindowPicker {
public:
    ~DesktopWindowPicker() override {
        if (escapeWatch_) escapeWatch_->stop(); // joined before the guard it posts to goes
        escapeWatch_.reset();
        escape_.reset();
        for (auto& overlay : overlays_)
            if (overlay) delete overlay.data();
    }

    void pick(std::function<void(std::optional<PickedWindow>)> done) override {
        done_ = std::move(done);
        try {
            connection_ = std::make_unique<platform::x11::X11Connection>();
        } catch (const std::exception& e) {
            pickerLog().error("Failed to load shareable content: " + platform::Logger::redact({e.what()}));
            answer(std::nullopt);
            return;
        }
        // Which windows may be picked: ordinary windows of other applications, at least 50 × 50.
        const auto listed = platform::x11::listWindows(*connection_);
        std::vector<rc::WindowDescriptor> all;
        for (const auto& w : listed) all.push_back(describe(w));
        for (const auto& d : rc::WindowListFilter::filter(all, ownClassName())) pickable_.insert(d.id);
        snapshot_.clear();
        for (const auto& w : listed)
            if (pickable_.count(w.id)) snapshot_.push_back(describe(w)); // already front to back
        if (snapshot_.empty()) {
            pickerLog().notice("No recordable windows; dismissing picker.");
            answer(std::nullopt);
            return;
        }
        presentOverlays();
        watchEscape();
        pickerLog().info("Window picker presented");
        updateHover(QCursor::pos());
    }

    void finish() override { answer(std::nullopt); }

private:
    rc::WindowDescriptor describe(const platform::x11::WindowInfo& w) const {
        rc::WindowDescriptor d;
        d.id = w.id;
        // Our own windows carry our class, and those of this process always count as ours.
        if (w.pid == ::getpid()) d.ownerBundleID = ownClassName();
        else if (!w.className.empty()) d.ownerBundleID = w.className;
        d.ownerName = w.className.empty() ? "Unknown" : w.className;
        if (!w.title.empty()) d.title = w.title;
        d.frame = displayRect(w.frame);
        d.isOnScreen = w.mapped;
        d.layer = pickerWindowLayer(w.type);
        return d;
    }

    void presentOverlays() {
        for (QScreen* screen : QGuiApplication::screens()) {
            auto* overlay = new PickerOverlay(screen);
            overlay->onMove = [this](QPointF p) { QTimer::singleShot(0, &guard_, [this, p] { updateHover(p); }); };
            overlay->onClick = [this](QPointF p) { QTimer::singleShot(0, &guard_, [this, p] { handleClick(p); }); };
            overlay->reshape();
            overlay->show();
            overlay->raise();
            overlay->fadeIn();
            overlays_.push_back(overlay);
        }
        if (!compositingAvailable()) holdPointerForOverlays(0);
    }

    // One overlay holds the pointer for all screens (the handlers read the pointer's place on the
    // whole desktop). The grab fails while another client holds the pointer or before the overlay
    // is viewable: it is tried again for a while, as a user's button may still be down.
    void holdPointerForOverlays(int attempt) {
        if (overlays_.empty() || !overlays_.front()) return;
        if (overlays_.front()->holdPointer()) {
            pickerLog().info("Window picker holds the pointer attempt=" + std::to_string(attempt));
            return;
        }
        if (attempt >= pointerHoldAttempts) {
            pickerLog().notice("Window picker could not hold the pointer");
            return;
        }
        QTimer::singleShot(pointerHoldRetryMs, &guard_, [this, attempt] { holdPointerForOverlays(attempt + 1); });
    }

    // Follows windows that move, close or change order; a window opened meanwhile is not offered.
    void refreshWindowSnapshot() {
        if (!connection_) return;
        std::vector<platform::x11::WindowInfo> live;
        try {
            live = platform::x11::listWindows(*connection_);
        } catch (const std::exception&) {
            return;
        }
        std::vector<rc::WindowDescriptor> next;
        for (const auto& w : live) { // front to back
            if (!pickable_.count(w.id)) continue;
            auto kept = std::find_if(snapshot_.begin(), snapshot_.end(), [&](const auto& d) { return d.id == w.id; });
            if (kept == snapshot_.end() || !w.mapped) continue;
            rc::WindowDescriptor d = *kept;
            d.frame = displayRect(w.frame);
            d.isOnScreen = true;
            next.push_back(d);
        }
        snapshot_ = std::move(next);
    }

    static double scaleOf(QScreen* screen) { return screen ? screen->devicePixelRatio() : 1.0; }

    // Display pixels of a logical point (Qt's global coordinates).
    static rc::DisplayPoint displayPoint(QPointF p) {
        const double s = scaleOf(QGuiApplication::screenAt(p.toPoint()));
        return {p.x() * s, p.y() * s};
    }
    static QRectF logicalRect(const rc::DisplayRect& f, QScreen* screen) {
        const double s = scaleOf(screen);
        return {f.x / s, f.y / s, f.width / s, f.height / s};
    }
    static QScreen* screenOfCentre(const rc::DisplayRect& f) {
        for (QScreen* screen : QGuiApplication::screens()) {
            const double s = scaleOf(screen);
            if (screen->geometry().contains(QPointF((f.x + f.width / 2) / s, (f.y + f.height / 2) / s).toPoint())) return screen;
        }
        return nullptr;
    }

    QImage appIcon(const rc::WindowDescriptor& d) {
        if (!d.ownerBundleID) return {};
        if (auto cached = iconCache_.find(*d.ownerBundleID); cached != iconCache_.end()) return cached->second;
        QImage icon = readIcon(d.id);
        if (!icon.isNull()) iconCache_[*d.ownerBundleID] = icon;
        return icon;
    }

    QImage readIcon(std::uint32_t window) const {
        if (!connection_) return {};
        xcb_connection_t* c = connection_->get();
        const char* name = "_NET_WM_ICON";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::uint16_t(std::strlen(name)), name), nullptr);
        if (!atom) return {};
        const xcb_atom_t iconAtom = atom->atom;
        std::free(atom);
        if (iconAtom == XCB_ATOM_NONE) return {};
        // At most 256 K words: a few sizes up to 256 × 256.
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, iconAtom, XCB_ATOM_CARDINAL, 0, 256 * 1024), nullptr);
        if (!reply) return {};
        std::vector<std::uint32_t> words;
        if (reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            words.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return pickWindowIcon(words, 18);
    }

    void updateHover(QPointF p) {
        if (overlays_.empty()) return;
        refreshWindowSnapshot();
        const auto hit = rc::WindowHitTester::topmostWindow(snapshot_, displayPoint(p));
        QScreen* windowScreen = hit ? screenOfCentre(hit->frame) : nullptr;
        QScreen* pointerScreen = QGuiApplication::screenAt(p.toPoint());
        for (auto& overlay : overlays_) {
            if (!overlay) continue;
            QScreen* screen = overlay->overlayScreen();
            const QRectF S = screen->geometry();
            if (hit && windowScreen == screen)
                overlay->setBorder(logicalRect(hit->frame, screen).translated(-S.topLeft()));
            else
                overlay->setBorder(std::nullopt);
            if (hit && pointerScreen == screen) {
                const QString title = QString::fromStdString(rc::WindowChipText::text(*hit));
                const QImage icon = appIcon(*hit);
                const QFontMetricsF metrics(chipFont());
                const QSizeF size = pickerChipSize(QSizeF(metrics.horizontalAdvance(title), metrics.height()));
                const rc::DisplayPoint c{p.x() - S.x(), p.y() - S.y()};
                const auto o = rc::ChipPositioner::origin(c, {size.width(), size.height()}, {0, 0, S.width(), S.height()});
                overlay->setChip(QRectF(o.x, o.y, size.width(), size.height()), title, icon);
            } else {
                overlay->setChip(std::nullopt, {}, {});
            }
        }
        const std::uint32_t hovered = hit ? hit->id : 0;
        if (hovered != loggedHover_) {
            loggedHover_ = hovered;
            std::string line = "Window picker outlines window=" + std::to_string(hovered);
            for (auto& overlay : overlays_) {
                if (!overlay) continue;
                auto rectText = [](const std::optional<QRectF>& r) {
                    if (!r) return std::string("none");
                    const QRect a = r->toAlignedRect();
                    return std::to_string(a.x()) + "," + std::to_string(a.y()) + "," + std::to_string(a.width()) + "," +
                           std::to_string(a.height());
                };
                line += " border=" + rectText(overlay->border()) + " chip=" + rectText(overlay->chip());
            }
            if (hit) line += " title=" + platform::Logger::redact({rc::WindowChipText::text(*hit)});
            pickerLog().info(line);
        }
    }

    void handleClick(QPointF p) {
        if (overlays_.empty()) return;
        refreshWindowSnapshot();
        const auto hit = rc::WindowHitTester::topmostWindow(snapshot_, displayPoint(p));
        if (!hit) return; // the bare desktop: the pick goes on
        QScreen* screen = screenOfCentre(hit->frame);
        std::optional<PickedWindow> result;
        if (screen) result = PickedWindow{hit->id, QRectF(hit->frame.x, hit->frame.y, hit->frame.width, hit->frame.height), screen};
        PickerOverlay* shown = nullptr;
        for (auto& overlay : overlays_)
            if (overlay && overlay->overlayScreen() == screen) shown = overlay;
        if (!shown) {
            answer(result);
            return;
        }
        const QRectF S = screen->geometry();
        shown->flash(logicalRect(hit->frame, screen).translated(-S.topLeft()));
        pickerLog().info("Window picker flashes window=" + std::to_string(hit->id));
        // The answer comes once the flash has run; Esc or the owner meanwhile answer nothing, and
        // this later answer then finds no one waiting.
        QTimer::singleShot(answerDelayMs, &guard_, [this, result] { answer(result); });
    }

    // Esc is taken from whatever window has the focus: it ends the pick and goes no further. Where
    // another client holds the key, it is only watched, so the pick can always be left.
    void watchEscape() {
        escape_ = SessionKeyTap::install({keyCodeEscape}, [this](int) { finish(); });
        if (escape_->installed()) return;
        escape_.reset();
        constexpr unsigned keysymEscape = 0xff1b;
        escapeWatch_ = std::make_unique<platform::input::KeyWatch>(std::vector<unsigned>{keysymEscape}, [this](unsigned, bool pressed) {
            if (!pressed) return;
            QMetaObject::invokeMethod(
                &guard_, [this] { finish(); }, Qt::QueuedConnection);
        });
        if (!escapeWatch_->start()) escapeWatch_.reset();
    }

    void answer(std::optional<PickedWindow> result) {
        if (escapeWatch_) escapeWatch_->stop();
        escapeWatch_.reset();
        escape_.reset();
        for (auto& overlay : overlays_)
            if (overlay) overlay->fadeOutAndDelete();
        overlays_.clear();
        snapshot_.clear();
        iconCache_.clear();
        pickable_.clear();
        loggedHover_ = 0;
        connection_.reset();
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(result);
    }

    QObject guard_; // timers die with the picker
    std::vector<QPointer<PickerOverlay>> overlays_;
    std::unique_ptr<platform::x11::X11Connection> connection_;
    std::vector<rc::WindowDescriptor> snapshot_;
    std::set<std::uint32_t> pickable_;
    std::map<std::string, QImage> iconCache_;
    std::uint32_t loggedHover_ = 0;
    std::function<void(std::optional<PickedWindow>)> done_;
    std::shared_ptr<SessionKeyTap> escape_;
    std::unique_ptr<platform::input::KeyWatch> escapeWatch_;
};

} // namespace

std::unique_ptr<SessionWindowPicker> makeWindowPicker() { return std::make_unique<DesktopWindowPicker>(); }

} // namespace quillora::recording::session
