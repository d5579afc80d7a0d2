#include "quillora/recording/session/SessionPanels.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/x11/CaptureStream.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cmath>
#include <memory>

namespace quillora::recording::session {

namespace {

const platform::Logger& chooserLog() {
    static const platform::Logger log("com.quillora.recording", "modeChooser");
    return log;
}
const platform::Logger& widgetLog() {
    static const platform::Logger log("com.quillora.recording", "widget");
    return log;
}

QScreen* screenUnder(std::optional<QPointF> point) {
    if (point)
        for (QScreen* s : QGuiApplication::screens())
            if (s->geometry().contains(point->toPoint())) return s;
    return QGuiApplication::primaryScreen();
}

// Runs `apply` with a progress from 0 to 1 over `ms`, shaped by `shape`, on the GUI thread. A new
// run under the same `key` on the same owner replaces the running one, which stops where it stood
// (so the new run starts from the value on screen) and never calls its `done`.
void animate(QObject* owner, const QString& key, int ms, std::function<double(double)> shape, std::function<void(double)> apply,
             std::function<void()> done = {}) {
    const QString name = "quillora.animation." + key;
    if (auto* running = owner->findChild<QVariantAnimation*>(name, Qt::FindDirectChildrenOnly)) {
        running->setObjectName(QString());
        running->stop();
    }
    auto* animation = new QVariantAnimation(owner);
    animation->setObjectName(name);
    animation->setDuration(std::max(1, ms));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                     [shape, apply](const QVariant& v) { apply(shape(v.toDouble())); });
    QObject::connect(animation, &QVariantAnimation::finished, owner, [apply, done] {
        apply(1.0);
        if (done) done();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

std::function<double(double)> spring(double response) {
    const int ms = int(std::lround(2 * response * 1000));
    return [response, ms](double p) { return springProgress(p * ms / 1000.0, response); };
}
int springMs(double response) { return int(std::lround(2 * response * 1000)); }

double linear(double p) { return p; }
double easeOut(double p) { return 1 - (1 - p) * (1 - p); }
double easeIn(double p) { return p * p; }
double easeInOut(double p) { return p < 0.5 ? 2 * p * p : 1 - 2 * (1 - p) * (1 - p); }

QColor mix(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t), float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t),
                            float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

} // namespace

double springProgress(double t, double response) {
    if (!(t > 0)) return 0;
    if (!(response > 0) || t >= 2 * response) return 1;
    const double omega = 2 * M_PI / response;
    return 1 - (1 + omega * t) * std::exp(-omega * t);
}

double cubicTiming(double progress, double x1, double y1, double x2, double y2) {
    if (!(progress > 0)) return 0;
    if (progress >= 1) return 1;
    auto bezier = [](double s, double a, double b) {
        const double u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    // x rises with s for control points inside [0, 1]: find the s where x meets the progress.
    double lo = 0, hi = 1;
    for (int i = 0; i < 48; ++i) {
        const double mid = (lo + hi) / 2;
        (bezier(mid, x1, x2) < progress ? lo : hi) = mid;
    }
    return bezier((lo + hi) / 2, y1, y2);
}

bool compositingAvailable() {
    static platform::desktop::CompositorDetector detector;
    return detector.isCompositing();
}

namespace {

// Keeps a panel's native window marked as left out of captures. Qt sends the show event before it
// maps the window, and the mark goes over Qt's own connection, so the server has the mark before
// the map: no capture ever sees the panel unmarked. Marked at every show, so a native window Qt
// made anew for the panel is marked too; forgotten when the panel goes.
class CaptureMark final : public QObject {
public:
    explicit CaptureMark(QWidget* panel) : QObject(panel) { panel->installEventFilter(this); }
    ~CaptureMark() override {
        if (marked_) platform::x11::forgetLeftOutWindow(marked_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched == parent()) mark(static_cast<QWidget*>(watched));
        return false;
    }

private:
    void mark(QWidget* panel) {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return; // no X window to mark
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        // The window Qt maps: the widget's own id can be left behind when Qt makes the native
        // window again (a translucent panel needs another visual).
        QWindow* window = panel->windowHandle();
        if (!x11 || !x11->connection() || !window || !window->handle()) return;
        const auto id = static_cast<unsigned>(window->winId());
        if (marked_ && marked_ != id) platform::x11::forgetLeftOutWindow(marked_);
        platform::x11::markLeftOutOfCaptures(x11->connection(), id, true);
        marked_ = id;
    }
    unsigned marked_ = 0;
};

} // namespace

void preparePanel(QWidget* panel, PanelLevel level, bool leftOutOfCaptures) {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                            Qt::X11BypassWindowManagerHint;
    panel->setWindowFlags(flags);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setFocusPolicy(Qt::NoFocus);
    if (compositingAvailable()) panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setProperty("quillora.panelLevel", int(level));
    if (leftOutOfCaptures && !panel->findChild<CaptureMark*>(QString(), Qt::FindDirectChildrenOnly)) new CaptureMark(panel);
}

void shapeToContent(QWidget* panel, const QRegion& visible, bool evenWhenCompositing) {
    if (compositingAvailable() && !evenWhenCompositing) return;
    // An empty mask would mean "no shape": one pixel in the corner stands for nothing to show.
    panel->setMask(visible.isEmpty() ? QRegion(0, 0, 1, 1) : visible);
}

bool PointerHold::tryHold() {
    if (held_ || compositingAvailable() || !panel_->isVisible()) return held_;
    QWindow* window = panel_->windowHandle();
    held_ = window && window->setMouseGrabEnabled(true);
    return held_;
}

void PointerHold::release() {
    if (!held_) return;
    held_ = false;
    if (QWindow* window = panel_->windowHandle()) window->setMouseGrabEnabled(false);
}

// ------------------------------------------------------------------------------ mode chooser

namespace {

constexpr double chooserTitleHeight = 34; // the 28-point title's line
constexpr double chooserSpacing = 32;
constexpr double keyCapHeight = 28;
const QSizeF chooserCard(280, 240);

QFont keyCapFont(const QFont& base, const QString& label) {
    QFont f = base;
    f.setPixelSize(label.size() < 2 ? 13 : 11);
    f.setWeight(QFont::DemiBold);
    return f;
}

double keyCapWidth(const QFont& base, const QString& label) {
    const QString shown = label.toUpper();
    if (shown.size() < 2) return keyCapHeight;
    return QFontMetricsF(keyCapFont(base, shown)).horizontalAdvance(shown) + 20;
}

// A key as printed on a key cap: dark grey, lit from above, a little shadow below.
void paintKeyCap(QPainter& p, const QFont& base, const QPointF& topLeft, const QString& label) {
    const QString shown = label.toUpper();
    const QRectF cap(topLeft, QSizeF(keyCapWidth(base, label), keyCapHeight));
    p.save();
    QPainterPath shape;
    shape.addRoundedRect(cap, 5, 5);
    for (int i = 2; i >= 1; --i) { // the 1.8-point shadow, 1.5 down
        QPainterPath shadow;
        shadow.addRoundedRect(cap.translated(0, 1.5).adjusted(-0.9 * i, -0.9 * i, 0.9 * i, 0.9 * i), 5 + 0.9 * i, 5 + 0.9 * i);
        p.fillPath(shadow, QColor(0, 0, 0, int(0.45 * 255 / 2)));
    }
    QLinearGradient fill(cap.topLeft(), cap.bottomLeft());
    fill.setColorAt(0, QColor::fromRgbF(0.32f, 0.32f, 0.32f));
    fill.setColorAt(1, QColor::fromRgbF(0.20f, 0.20f, 0.20f));
    p.fillPath(shape, fill);
    QLinearGradient edge(cap.topLeft(), cap.bottomLeft());
    edge.setColorAt(0, QColor(255, 255, 255, int(0.30 * 255)));
    edge.setColorAt(1, QColor(255, 255, 255, int(0.08 * 255)));
    p.setPen(QPen(QBrush(edge), 0.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    p.setFont(keyCapFont(base, shown));
    p.setPen(QColor(255, 255, 255, int(0.94 * 255)));
    p.drawText(cap, Qt::AlignCenter, shown);
    p.restore();
}

// "Press", a key cap, and what the key does, on one line: its width, then its drawing from
// `left`, centred on `midY`.
double keyHintWidth(const QFont& text, const QFont& base, const QString& key, const QString& after) {
    const QFontMetricsF m(text);
    return m.horizontalAdvance(QStringLiteral("Press")) + 8 + keyCapWidth(base, key) + 8 + m.horizontalAdvance(after);
}

void paintKeyHint(QPainter& p, const QFont& text, const QFont& base, double left, double midY, const QString& key,
                  const QString& after, const QColor& colour) {
    const QFontMetricsF m(text);
    const QString before = QStringLiteral("Press");
    const double press = m.horizontalAdvance(before), cap = keyCapWidth(base, key), rest = m.horizontalAdvance(after);
    p.save();
    p.setFont(text);
    p.setPen(colour);
    p.drawText(QRectF(left, midY - keyCapHeight / 2, press + 1, keyCapHeight), Qt::AlignLeft | Qt::AlignVCenter, before);
    paintKeyCap(p, base, QPointF(left + press + 8, midY - keyCapHeight / 2), key);
    p.setFont(text);
    p.setPen(colour);
    p.drawText(QRectF(left + press + 8 + cap + 8, midY - keyCapHeight / 2, rest + 1, keyCapHeight), Qt::AlignLeft | Qt::AlignVCenter, after);
    p.restore();
}

// The cards' symbols, drawn as paths in a 52 x 40 box (no font on this desktop is sure to hold
// them): a screen with its inside filled, and a window in front of another.
void paintModeSymbol(QPainter& p, int mode, const QPointF& topLeft) {
    const QRectF box(topLeft, QSizeF(52, 40));
    QLinearGradient shade(box.topLeft(), box.bottomLeft());
    shade.setColorAt(0, Qt::white);
    shade.setColorAt(1, QColor(255, 255, 255, int(0.78 * 255)));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double line = 2.2; // a light weight at 44 points
    QPainterPath outline, filled;
    filled.setFillRule(Qt::WindingFill);
    if (mode == 0) {
        const QRectF screen = box.adjusted(line / 2, line / 2, -line / 2, -line / 2);
        outline.addRoundedRect(screen, 6, 6);
        filled.addRoundedRect(screen.adjusted(6, 6, -6, -6), 2.5, 2.5);
    } else {
        const QRectF back(box.left() + 14, box.top() + line / 2, 52 - 14 - line / 2, 28);
        const QRectF front(box.left() + line / 2, box.top() + 11, 38, 40 - 11 - line / 2);
        QPainterPath backShape;
        backShape.addRoundedRect(back, 5, 5);
        QPainterPath frontShape;
        frontShape.addRoundedRect(front, 5, 5);
        // The window behind stops short of the front one's edge, as if seen behind it.
        QPainterPath clearance;
        clearance.addRoundedRect(front.adjusted(-line * 1.5, -line * 1.5, line * 1.5, line * 1.5), 6, 6);
        QPainterPathStroker stroker;
        stroker.setWidth(line);
        filled.addPath(stroker.createStroke(backShape).subtracted(clearance));
        outline.addPath(frontShape);
        // The front window's title bar.
        QPainterPath bar;
        bar.addRoundedRect(QRectF(front.left(), front.top(), front.width(), 9), 5, 5);
        bar.addRect(QRectF(front.left(), front.top() + 5, front.width(), 4));
        filled.addPath(bar.simplified());
    }
    p.setPen(QPen(QBrush(shade), line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    p.setPen(Qt::NoPen);
    p.fillPath(filled, shade);
    p.restore();
}

// The title, the cards and the footer stand in one column centred on the screen.
double chooserContentTop(double screenHeight) {
    const double total = chooserTitleHeight + chooserSpacing + chooserCard.height() + chooserSpacing + keyCapHeight;
    return (screenHeight - total) / 2;
}

} // namespace

QRectF chooserCardRect(const QSizeF& screen, int index) {
    const double total = chooserCard.width() * 2 + 20;
    const double x0 = (screen.width() - total) / 2;
    const double y = chooserContentTop(screen.height()) + chooserTitleHeight + chooserSpacing;
    return QRectF(QPointF(x0 + index * (chooserCard.width() + 20), y), chooserCard);
}

class ChooserPanel final : public QWidget {
public:
    std::function<void(std::optional<RecordingChoice>)> onAnswer;

    explicit ChooserPanel(QScreen* screen) {
        preparePanel(this, PanelLevel::chooser, true);
        setObjectName("quillora.recording.chooser");
        setGeometry(screen->geometry());
        setAccessibleName("What do you want to record?");
        setMouseTracking(true);
    }

    // The backdrop darkens while the content fades in and grows from 98.5 % to full size.
    void appear() {
        animate(this, "appear", springMs(0.32), spring(0.32), [this](double v) {
            appeared_ = v;
            update();
        });
    }

    double contentTop() const { return chooserContentTop(height()); }
    QRectF cardRect(int index) const { return chooserCardRect(size(), index); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(0, 0, 0, int(std::lround(0.62 * 255 * appeared_))));
        p.setOpacity(appeared_);
        const QPointF centre = rect().center();
        const double grown = 0.985 + 0.015 * appeared_;
        p.translate(centre);
        p.scale(grown, grown);
        p.translate(-centre);
        p.setPen(Qt::white);
        QFont title = font();
        title.setPixelSize(28);
        title.setWeight(QFont::DemiBold);
        p.setFont(title);
        p.drawText(QRectF(0, contentTop(), width(), chooserTitleHeight), Qt::AlignCenter, "What do you want to record?");
        const char* titles[] = {"Full Screen", "Window or App"};
        const char* subtitles[] = {"Record everything on this display", "Pick a single window from any app"};
        const char* keys[] = {"F", "W"};
        QFont hint = font();
        hint.setPixelSize(12);
        for (int i = 0; i < 2; ++i) {
            const QRectF r = cardRect(i);
            // Hovered cards lift (1.012), pressed ones sink (0.985); both follow their springs.
            const double lifted = 1 + 0.012 * hover_[i];
            const double scale = lifted + (0.985 - lifted) * press_[i];
            p.save();
            p.translate(r.center());
            p.scale(scale, scale);
            p.translate(-r.center());
            QPainterPath path;
            path.addRoundedRect(r, 20, 20);
            for (int k = 1; k <= 4; ++k) { // the shadow, deeper while hovered
                const double spread = (12 + 12 * hover_[i]) * k / 4.0;
                QPainterPath shade;
                shade.addRoundedRect(r.translated(0, 6 + 8 * hover_[i]).adjusted(-spread / 3, -spread / 3, spread / 3, spread / 3), 20, 20);
                p.fillPath(shade, QColor(0, 0, 0, int((0.15 + 0.20 * hover_[i]) * 255 / 4)));
            }
            p.fillPath(path, QColor(60, 60, 66, int((0.78 + 0.17 * hover_[i]) * 255)));
            p.fillPath(path, QColor(255, 255, 255, int((0.10 + 0.06 * hover_[i]) * 255)));
            p.setPen(QPen(QColor(255, 255, 255, int((0.10 + 0.12 * hover_[i]) * 255)), 0.5));
            p.drawPath(path);
            // From the top: the symbol, 22 below it the title, 6 below that the subtitle (two
            // lines at most), 28 below that the key hint; 24 points in from the card's edges.
            const double left = r.left() + 24, inner = r.width() - 48;
            double y = r.top() + 24;
            paintModeSymbol(p, i, QPointF(left, y + 2));
            y += 44 + 22;
            QFont t = font();
            t.setPixelSize(19);
            t.setWeight(QFont::DemiBold);
            p.setFont(t);
            p.setPen(Qt::white);
            const double titleLine = QFontMetricsF(t).height();
            p.drawText(QRectF(left, y, inner, titleLine), Qt::AlignLeft | Qt::AlignVCenter, titles[i]);
            y += titleLine + 6;
            QFont s = font();
            s.setPixelSize(13);
            p.setFont(s);
            p.setPen(QColor(255, 255, 255, int(0.62 * 255)));
            const QFontMetricsF sm(s);
            const QRectF wrapped = sm.boundingRect(QRectF(left, y, inner, sm.lineSpacing() * 2), Qt::AlignLeft | Qt::TextWordWrap, subtitles[i]);
            const double subtitleHeight = std::min(wrapped.height(), sm.lineSpacing() * 2);
            p.drawText(QRectF(left, y, inner, subtitleHeight), Qt::AlignLeft | Qt::TextWordWrap, subtitles[i]);
            y += subtitleHeight + 28;
            paintKeyHint(p, hint, font(), left, y + keyCapHeight / 2, keys[i], QStringLiteral("to choose"), QColor(255, 255, 255, int(0.55 * 255)));
            p.restore();
        }
        QFont footer = font();
        footer.setPixelSize(13);
        const double footerY = cardRect(0).bottom() + chooserSpacing;
        const QColor half(255, 255, 255, int(0.5 * 255));
        const double footerWidth = keyHintWidth(footer, font(), QStringLiteral("esc"), QStringLiteral("to cancel"));
        paintKeyHint(p, footer, font(), (width() - footerWidth) / 2, footerY + keyCapHeight / 2, QStringLiteral("esc"), QStringLiteral("to cancel"), half);
    }

    int cardAt(QPointF at) const {
        for (int i = 0; i < 2; ++i)
            if (cardRect(i).contains(at)) return i;
        return -1;
    }
    // Moves card `i`'s hover or press value towards `target` along a spring, from where it stands.
    void springTo(double* value, const QString& key, double response, double target) {
        const double from = *value;
        if (from == target) return;
        animate(this, key, springMs(response), spring(response), [this, value, from, target](double v) {
            *value = from + (target - from) * v;
            update();
        });
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        const int over = cardAt(event->position());
        if (over == hovered_) return;
        hovered_ = over;
        for (int i = 0; i < 2; ++i) springTo(&hover_[i], QString("hover%1").arg(i), 0.22, i == over ? 1.0 : 0.0);
    }
    void leaveEvent(QEvent*) override {
        hovered_ = -1;
        for (int i = 0; i < 2; ++i) springTo(&hover_[i], QString("hover%1").arg(i), 0.22, 0.0);
    }
    void mousePressEvent(QMouseEvent* event) override {
        const int on = cardAt(event->position());
        if (on >= 0) springTo(&press_[on], QString("press%1").arg(on), 0.1, 1.0);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        for (int i = 0; i < 2; ++i) springTo(&press_[i], QString("press%1").arg(i), 0.1, 0.0);
        const QPointF at = event->position();
        std::optional<RecordingChoice> choice;
        if (cardRect(0).contains(at)) choice = RecordingChoice::fullScreen;
        else if (cardRect(1).contains(at)) choice = RecordingChoice::windowOrApp;
        if (onAnswer) onAnswer(choice);
    }

private:
    double appeared_ = 0;
    double hover_[2] = {0, 0};
    double press_[2] = {0, 0};
    int hovered_ = -1;
};

ModeChooser::ModeChooser() = default;

ModeChooser::~ModeChooser() {
    keyTap_.reset();
    if (panel_) delete panel_.data();
}

QWidget* ModeChooser::panel() const { return panel_.data(); }

void ModeChooser::choose(std::optional<QPointF> anchor, std::function<void(std::optional<RecordingChoice>)> done) {
    continuation_ = std::move(done);
    keyTap_.reset();
    if (panel_) panel_->deleteLater();
    QScreen* screen = screenUnder(anchor);
    if (!screen) {
        finish(std::nullopt);
        return;
    }
    auto* panel = new ChooserPanel(screen);
    panel->onAnswer = [this, panel](std::optional<RecordingChoice> choice) {
        // Answered after the click's event handling: the panel goes away outside its own handler.
        QTimer::singleShot(0, panel, [this, choice] { finish(choice); });
    };
    panel->show();
    panel->raise();
    panel->appear();
    panel_ = panel;
    keyTap_ = SessionKeyTap::install({keyCodeF, keyCodeW, keyCodeEscape}, [this](int code) {
        if (code == keyCodeF) finish(RecordingChoice::fullScreen);
        else if (code == keyCodeW) finish(RecordingChoice::windowOrApp);
        else finish(std::nullopt);
    });
    chooserLog().info("Mode chooser presented");
}

void ModeChooser::finish(std::optional<RecordingChoice> choice) {
    auto continuation = std::move(continuation_);
    continuation_ = nullptr;
    keyTap_.reset();
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
        panel_ = nullptr;
    }
    if (continuation) continuation(choice);
}

// -------------------------------------------------------------------------- target indicator

class IndicatorPanel final : public QWidget {
public:
    QRectF target;
    double radius = 0;
    bool recording = false;
    bool paused = false;
    bool softHidden = false;
    QColor shown;        // the stroke colour on screen now
    double opacity = 0;  // the border's opacity on screen now

    static QColor recordingRed() { return QColor(255, 59, 48); }
    static QColor pausedTint() { return QColor::fromRgbF(0.62f, 0.60f, 0.55f, 0.75f); }

    explicit IndicatorPanel(QScreen* screen) {
        preparePanel(this, PanelLevel::indicator, false);
        setObjectName("quillora.recording.indicator");
        setGeometry(screen->geometry());
        platform::desktop::makeClickThrough(this);
        shown = palette().color(QPalette::Highlight);
    }

    void animateColour(const QColor& to, const QString& key, int ms, std::function<double(double)> shape) {
        const QColor from = shown;
        animate(this, key, ms, std::move(shape), [this, from, to](double v) {
            shown = mix(from, to, v);
            update();
        });
    }
    void animateOpacity(double to, const QString& key, int ms, std::function<double(double)> shape,
                        std::function<void()> done = {}) {
        const double from = opacity;
        animate(
            this, key, ms, std::move(shape),
            [this, from, to](double v) {
                opacity = from + (to - from) * v;
                update();
            },
            std::move(done));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (opacity <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor colour = shown;
        colour.setAlphaF(colour.alphaF() * float(opacity));
        const QRectF local = target.translated(-geometry().topLeft()).adjusted(1.5, 1.5, -1.5, -1.5);
        const double r = TargetIndicator::pathRadius(target.size(), radius);
        p.setPen(QPen(colour, 3, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(local, r, r);
    }
};

TargetIndicator::TargetIndicator() = default;

TargetIndicator::~TargetIndicator() {
    if (panel_) delete panel_.data();
}

QWidget* TargetIndicator::panel() const { return panel_.data(); }

double TargetIndicator::pathRadius(QSizeF size, double cornerRadius) {
    const double w = std::max(0.0, size.width() - 3), h = std::max(0.0, size.height() - 3);
    const double half = std::max(0.0, std::min(w, h) / 2);
    const double wanted = cornerRadius > 0 ? std::max(0.0, cornerRadius - 1.5) : 0;
    return std::min(half, wanted);
}

namespace {
// The border's pixels: a 3-pixel ring, with the corners' squares where a rounded border bends in.
QRegion ringOf(const QWidget* panel, const QRectF& target, double cornerRadius) {
    const QRect outer = target.translated(-panel->geometry().topLeft()).toAlignedRect();
    QRegion ring = QRegion(outer).subtracted(QRegion(outer.adjusted(3, 3, -3, -3)));
    const int corner = int(std::ceil(std::max(0.0, cornerRadius))) + 3;
    if (corner > 3) {
        ring += QRect(outer.topLeft(), QSize(corner, corner));
        ring += QRect(QPoint(outer.right() - corner + 1, outer.top()), QSize(corner, corner));
        ring += QRect(QPoint(outer.left(), outer.bottom() - corner + 1), QSize(corner, corner));
        ring += QRect(QPoint(outer.right() - corner + 1, outer.bottom() - corner + 1), QSize(corner, corner));
    }
    return ring;
}
} // namespace

void TargetIndicator::show(QScreen* screen, const QRectF& rect, double cornerRadius) {
    if (panel_) {
        update(rect, cornerRadius);
        return;
    }
    if (!screen) return;
    auto* panel = new IndicatorPanel(screen);
    panel->target = rect;
    panel->radius = cornerRadius;
    // Shaped to its border even with a compositor: the indicator is left out of recordings, and
    // only where it shows does the recorder redraw what is beneath it.
    shapeToContent(panel, ringOf(panel, rect, cornerRadius), true);
    panel->show();
    panel->raise();
    panel_ = panel;
    // Fades in over 0.35 s in the accent colour.
    panel->opacity = 0;
    panel->animateOpacity(1.0, "reveal-fade", 350, easeOut);
}

void TargetIndicator::update(const QRectF& rect, double cornerRadius) {
    if (!panel_) return;
    panel_->target = rect;
    panel_->radius = cornerRadius;
    shapeToContent(panel_, ringOf(panel_, rect, cornerRadius), true);
    panel_->update();
}

void TargetIndicator::setSoftHidden(bool hidden) {
    if (!panel_ || panel_->softHidden == hidden) return;
    panel_->softHidden = hidden;
    // The reveal and a soft hide share the opacity: the later one takes over from where it stands.
    panel_->animateOpacity(hidden ? 0.0 : 1.0, "reveal-fade", 150,
                           [](double p) { return cubicTiming(p, 0.42, 0, 0.58, 1); });
}

void TargetIndicator::hide() {
    if (!panel_) return;
    QPointer<IndicatorPanel> panel = panel_;
    panel_ = nullptr;
    // Fades out over 0.2 s, then leaves the screen.
    panel->animateOpacity(0.0, "reveal-fade", 200, easeIn, [panel] {
        if (!panel) return;
        panel->hide();
        panel->deleteLater();
    });
}

void TargetIndicator::enterRecording() {
    if (!panel_ || panel_->recording) return;
    panel_->recording = true;
    if (panel_->paused) return; // the paused tint stays; resuming turns it red
    // Accent to red as a 0.7 s cross-fade.
    panel_->animateColour(IndicatorPanel::recordingRed(), "stroke-colour", 700,
                          [](double p) { return cubicTiming(p, 0.45, 0, 0.2, 1); });
}

void TargetIndicator::setPaused(bool paused) {
    if (!panel_ || panel_->paused == paused) return;
    panel_->paused = paused;
    const QColor base = panel_->recording ? IndicatorPanel::recordingRed() : panel_->palette().color(QPalette::Highlight);
    panel_->animateColour(paused ? IndicatorPanel::pausedTint() : base, "stroke-colour", 200,
                          [](double p) { return cubicTiming(p, 0.42, 0, 0.58, 1); });
}

unsigned TargetIndicator::windowNumber() const { return panel_ ? unsigned(panel_->winId()) : 0; }

// ---------------------------------------------------------------------------------- widget

namespace {

enum class Glyph { micOn, micOff, pause, play, stop, cancel };

class IconButton final : public QAbstractButton {
public:
    Glyph glyph;
    double restingOpacity;
    std::optional<QColor> tint;
    double circleOpacity = 1.0; // the stop button's breathing
    // How far the button has come into view (its opacity transition); also readable as the
    // property "shownOpacity".
    double shownOpacity = 1.0;

    void setShownOpacity(double value) {
        if (value == shownOpacity) return;
        shownOpacity = value;
        setProperty("shownOpacity", value);
        update();
    }

    // The cancel and stop buttons come and go with an opacity transition (0.35 s, easing in and
    // out); with `instantly` (reduce motion, or the pill itself just appearing) they are simply
    // there or gone. A button on its way out takes no more clicks.
    void setShown(bool shown, bool instantly) {
        if (shownWanted_ && *shownWanted_ == shown) return;
        shownWanted_ = shown;
        setEnabled(shown);
        if (instantly) {
            if (auto* running = findChild<QVariantAnimation*>("quillora.animation.shown", Qt::FindDirectChildrenOnly)) {
                running->setObjectName(QString());
                running->stop();
            }
            setShownOpacity(1.0);
            setVisible(shown);
            return;
        }
        if (shown && !isVisible()) {
            setShownOpacity(0.0);
            setVisible(true);
        }
        const double from = shownOpacity, to = shown ? 1.0 : 0.0;
        QPointer<IconButton> self(this);
        animate(
            this, "shown", 350, easeInOut, [this, from, to](double v) { setShownOpacity(from + (to - from) * v); },
            [self, shown] {
                if (self && !shown) self->setVisible(false);
            });
    }

    // While recording the stop button breathes between 1.0 and 0.78, 1.1 s each way, easing in and
    // out, for as long as the recording runs; otherwise it settles at 1.0.
    void setPulsing(bool on) {
        if (on == pulsing_) return;
        pulsing_ = on;
        if (auto* running = findChild<QVariantAnimation*>("quillora.pulse", Qt::FindDirectChildrenOnly)) {
            running->setObjectName(QString());
            running->stop();
        }
        if (!on) {
            const double from = circleOpacity;
            animate(this, "pulse-settle", 250, easeInOut, [this, from](double v) {
                circleOpacity = from + (1.0 - from) * v;
                update();
            });
            return;
        }
        auto* breathing = new QVariantAnimation(this);
        breathing->setObjectName("quillora.pulse");
        breathing->setDuration(2200);
        breathing->setStartValue(0.0);
        breathing->setEndValue(1.0);
        breathing->setLoopCount(-1);
        QObject::connect(breathing, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const double t = v.toDouble();
            // In steps of 0.02: about ten repaints a second are enough for a slow breath, and the
            // widget (a translucent window the compositor redraws) stays cheap while recording.
            const double next = std::round((1.0 - 0.22 * easeInOut(t < 0.5 ? t * 2 : (1 - t) * 2)) * 50) / 50;
            if (next == circleOpacity) return;
            circleOpacity = next;
            update();
        });
        breathing->start(QAbstractAnimation::DeleteWhenStopped);
    }

private:
    bool pulsing_ = false;
    std::optional<bool> shownWanted_;

public:

    IconButton(Glyph g, double resting, QWidget* parent) : QAbstractButton(parent), glyph(g), restingOpacity(resting) {
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(g == Glyph::stop || g == Glyph::cancel ? QSize(28, 28) : QSize(22, 22));
        setAttribute(Qt::WA_Hover);
    }
    void setHelp(const QString& help) {
        setToolTip(help);
        setAccessibleName(help);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (shownOpacity <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(shownOpacity);
        QColor c = tint.value_or(QColor(255, 255, 255, int((underMouse() ? 1.0 : restingOpacity) * 255)));
        const QRectF r = rect();
        const QPointF m = r.center();
        switch (glyph) {
        case Glyph::micOn:
        case Glyph::micOff: {
            p.setPen(QPen(c, 1.6));
            p.setBrush(c);
            p.drawRoundedRect(QRectF(m.x() - 3, m.y() - 8, 6, 11), 3, 3);
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(m.x() - 6, m.y() - 5, 12, 11), 180 * 16, 180 * 16);
            p.drawLine(QPointF(m.x(), m.y() + 6), QPointF(m.x(), m.y() + 9));
            if (glyph == Glyph::micOff) p.drawLine(QPointF(m.x() - 7, m.y() - 8), QPointF(m.x() + 7, m.y() + 8));
            break;
        }
        case Glyph::pause:
            p.fillRect(QRectF(m.x() - 5, m.y() - 6, 3.5, 12), c);
            p.fillRect(QRectF(m.x() + 1.5, m.y() - 6, 3.5, 12), c);
            break;
        case Glyph::play: {
            QPainterPath path;
            path.moveTo(m.x() - 4, m.y() - 6);
            path.lineTo(m.x() + 6, m.y());
            path.lineTo(m.x() - 4, m.y() + 6);
            path.closeSubpath();
            p.fillPath(path, c);
            break;
        }
        case Glyph::stop: {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 59, 48, int(std::lround(255 * circleOpacity))));
            p.drawEllipse(r);
            QPainterPath square;
            square.addRoundedRect(QRectF(m.x() - 5, m.y() - 5, 10, 10), 3, 3);
            p.fillPath(square, Qt::white);
            break;
        }
        case Glyph::cancel:
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, int(0.18 * 255)));
            p.drawEllipse(r);
            p.setPen(QPen(QColor(255, 255, 255, int(0.85 * 255)), 2));
            p.drawLine(QPointF(m.x() - 4, m.y() - 4), QPointF(m.x() + 4, m.y() + 4));
            p.drawLine(QPointF(m.x() + 4, m.y() - 4), QPointF(m.x() - 4, m.y() + 4));
            break;
        }
    }
};

class LevelBars final : public QWidget {
public:
    const recordingcore::AudioLevelMeter* meter = nullptr;
    double opacity = 1.0;
    explicit LevelBars(QWidget* parent) : QWidget(parent) { setFixedSize(70, 22); }

    // New levels are reached in 0.08 s, easing out, from the bars on screen, in three steps (the
    // meter pushes a bar every 0.05 s, so a smoother tween would repaint the widget all the time).
    void levelsChanged() {
        if (!meter) return;
        const std::vector<float> from = shown_.size() == meter->bars().size() ? shown_ : meter->bars();
        const std::vector<float> to = meter->bars();
        auto step = std::make_shared<int>(-1);
        animate(this, "levels", 80, linear, [this, from, to, step](double v) {
            const int now = v >= 1.0 ? 3 : int(v * 3);
            if (now == *step) return;
            *step = now;
            const double reached = now == 3 ? 1.0 : easeOut(now / 3.0);
            shown_.resize(to.size());
            for (size_t i = 0; i < to.size(); ++i) shown_[i] = float(from[i] + (to[i] - from[i]) * reached);
            update();
        });
    }
    // The microphone turned on or off: the bars fade in or out over 0.15 s, easing in and out.
    void fade(bool in) {
        if (in) setVisible(true);
        const double from = opacity;
        QPointer<LevelBars> self(this);
        animate(
            this, "mic-fade", 150, easeInOut,
            [this, from, in](double v) {
                opacity = from + ((in ? 1.0 : 0.0) - from) * v;
                update();
            },
            [self, in] {
                if (self && !in) self->setVisible(false);
            });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!meter || opacity <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(opacity);
        const auto& bars = shown_.empty() ? meter->bars() : shown_;
        const auto rects = SessionWidget::barRects(bars, width(), height());
        for (size_t i = 0; i < rects.size(); ++i) {
            QPainterPath path;
            path.addRoundedRect(rects[i], rects[i].width() / 2, rects[i].width() / 2);
            p.fillPath(path, QColor(255, 255, 255, int((0.35 + 0.55 * double(i) / double(rects.size())) * 255)));
        }
    }

private:
    std::vector<float> shown_;
};

} // namespace

class WidgetPanel final : public QWidget {
public:
    SessionCoordinator& coordinator;
    IconButton* mic;
    IconButton* pause;
    LevelBars* bars;
    QLabel* soundNotice;
    QLabel* time;
    IconButton* stop;
    IconButton* cancel;
    QWidget* endSlot = nullptr; // where cancel or stop stands
    std::vector<services::ChangeSignal::Connection> connections;
    QPoint dragFrom;
    std::optional<bool> barsShown_;
    std::function<bool()> reduceMotion;
    bool reshapePending_ = false;

    explicit WidgetPanel(SessionCoordinator& c) : coordinator(c) {
        preparePanel(this, PanelLevel::widget, true);
        setObjectName("quillora.recording.widget");
        setFixedSize(280, 52);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 10, 14, 10);
        row->setSpacing(10);
        row->addStretch(1);
        mic = new IconButton(Glyph::micOn, 0.85, this);
        pause = new IconButton(Glyph::pause, 0.85, this);
        bars = new LevelBars(this);
        bars->meter = &coordinator.audioLevelMeter();
        // Where the level bars stand: the sound server went away, so the rest is silent.
        soundNotice = new QLabel("Sound lost", this);
        soundNotice->setObjectName("quillora.recording.widget.soundLost");
        soundNotice->setFixedSize(70, 22);
        soundNotice->setAlignment(Qt::AlignCenter);
        soundNotice->setToolTip("Sound stopped: the sound server went away. The video goes on recording.");
        soundNotice->setAccessibleDescription(soundNotice->toolTip());
        {
            QFont f = font();
            f.setPixelSize(12);
            f.setWeight(QFont::DemiBold);
            soundNotice->setFont(f);
        }
        soundNotice->setStyleSheet("color: rgb(242, 77, 77)");
        soundNotice->setVisible(false);
        time = new QLabel(this);
        time->setFixedWidth(52);
        time->setAlignment(Qt::AlignCenter);
        stop = new IconButton(Glyph::stop, 1.0, this);
        stop->setHelp("Stop recording");
        cancel = new IconButton(Glyph::cancel, 1.0, this);
        cancel->setHelp("Cancel");
        // Cancel and stop share one place at the end of the row: one fades out where the other
        // fades in, and the row keeps its layout throughout.
        endSlot = new QWidget(this);
        endSlot->setFixedSize(28, 28);
        for (IconButton* b : {stop, cancel}) {
            b->setParent(endSlot);
            b->move(0, 0);
            b->installEventFilter(this);
        }
        for (QWidget* w : std::initializer_list<QWidget*>{mic, pause, bars, soundNotice, time, endSlot}) {
            row->addWidget(w);
            w->installEventFilter(this);
        }
        QObject::connect(mic, &QAbstractButton::clicked, this, [this] { coordinator.toggleMicrophone(); });
        QObject::connect(pause, &QAbstractButton::clicked, this, [this] { coordinator.togglePause(); });
        QObject::connect(stop, &QAbstractButton::clicked, this, [this] { coordinator.stopRecording(); });
        QObject::connect(cancel, &QAbstractButton::clicked, this, [this] { coordinator.stopRecording(); });
        connections.push_back(coordinator.elapsedChanged.connect([this] { refresh(); }));
        connections.push_back(coordinator.countdownValueChanged.connect([this] { refresh(); }));
        connections.push_back(coordinator.microphoneChanged.connect([this] { refresh(); }));
        connections.push_back(coordinator.soundLostChanged.connect([this] { refresh(); }));
        coordinator.audioLevelMeter().barsChanged = [this] { bars->levelsChanged(); };
        refresh();
    }
    ~WidgetPanel() override { coordinator.audioLevelMeter().barsChanged = nullptr; }

    void refresh() {
        using S = RecordingCoordinator::CoordinatorState;
        const S state = coordinator.state();
        const bool counting = state == S::countingDown;
        mic->setVisible(!counting);
        pause->setVisible(!counting);
        const bool soundLost = !counting && coordinator.soundLost();
        soundNotice->setVisible(soundLost);
        const bool barsWanted = !counting && coordinator.microphoneEnabled() && !soundLost;
        if (counting) {
            bars->setVisible(false);
            barsShown_.reset();
        } else if (!barsShown_) {
            // Coming into view with the controls: no fade, the bars are simply there (or not).
            bars->opacity = 1.0;
            bars->setVisible(barsWanted);
            barsShown_ = barsWanted;
        } else if (barsWanted != *barsShown_) {
            bars->fade(barsWanted);
            barsShown_ = barsWanted;
        }
        // On the pill's first showing the buttons are simply there; later changes fade.
        const bool instantly = !isVisible() || (reduceMotion && reduceMotion());
        stop->setShown(!counting, instantly);
        stop->setPulsing(state == S::recording);
        cancel->setShown(counting, instantly);
        if (coordinator.microphonePermissionDenied()) {
            mic->glyph = Glyph::micOff;
            mic->tint = QColor::fromRgbF(0.95f, 0.3f, 0.3f);
            mic->setHelp("Microphone access denied");
        } else if (soundLost) {
            mic->glyph = Glyph::micOff;
            mic->tint = QColor::fromRgbF(0.95f, 0.3f, 0.3f);
            mic->setHelp("Sound stopped: the sound server went away");
        } else if (coordinator.microphoneEnabled()) {
            mic->glyph = Glyph::micOn;
            mic->tint.reset();
            mic->restingOpacity = 0.85;
            mic->setHelp("Microphone on (click to mute)");
        } else {
            mic->glyph = Glyph::micOff;
            mic->tint.reset();
            mic->restingOpacity = 0.55;
            mic->setHelp("Microphone off (click to enable)");
        }
        const bool paused = state == S::paused;
        pause->glyph = paused ? Glyph::play : Glyph::pause;
        pause->setHelp(paused ? "Resume" : "Pause");
        // Monospaced digits: the time does not shift as they change.
        QFont f(QStringLiteral("monospace"));
        f.setStyleHint(QFont::Monospace);
        if (auto n = coordinator.countdownValue()) {
            f.setPixelSize(26);
            f.setBold(true);
            time->setFont(f);
            time->setText(QString::number(*n));
            time->setAccessibleName(QString("Recording in %1 seconds").arg(*n));
            time->setStyleSheet("color: white");
        } else {
            f.setPixelSize(14);
            f.setWeight(QFont::Medium);
            time->setFont(f);
            time->setText(QString::fromStdString(SessionWidget::elapsedText(coordinator.elapsed())));
            time->setAccessibleName(paused ? "Paused" : "Recording");
            time->setStyleSheet(paused ? "color: rgba(255,255,255,140)" : "color: white");
        }
        mic->update();
        pause->update();
    }

    // The pill hugs the right edge around the visible controls.
    QPainterPath pill() const {
        int left = width();
        for (QWidget* w : std::initializer_list<QWidget*>{mic, pause, bars, soundNotice, time, endSlot})
            if (w->isVisible()) left = std::min(left, w->geometry().left());
        QPainterPath path;
        path.addRoundedRect(QRectF(left - 14, 0.5, width() - (left - 14) - 0.5, height() - 1), 14, 14);
        return path;
    }

protected:
    // A control shown, hidden or moved by the layout (the countdown's row becoming the
    // recording's) changes the pill: it is drawn again whole, not only where the control was, and
    // without a compositing manager the window takes the pill's shape.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            if (!reshapePending_) {
                reshapePending_ = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        reshapePending_ = false;
                        shapeToContent(this, QRegion(pill().toFillPolygon().toPolygon()));
                        update();
                    },
                    Qt::QueuedConnection);
            }
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPainterPath path = pill();
        p.fillPath(path, QColor(0, 0, 0, int((compositingAvailable() ? 0.75 : 1.0) * 255)));
        p.setPen(QPen(QColor(255, 255, 255, int(0.08 * 255)), 0.5));
        p.drawPath(path);
    }
    void mousePressEvent(QMouseEvent* e) override { dragFrom = e->globalPosition().toPoint() - pos(); }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint() - dragFrom);
    }
};

SessionWidget::SessionWidget(SessionCoordinator& coordinator)
    : reduceMotion([] { return platform::desktop::MotionPreference::shared().reducesMotion(); }), coordinator_(coordinator) {}

SessionWidget::~SessionWidget() {
    stateConnection_.disconnect();
    if (panel_) delete panel_.data();
}

QWidget* SessionWidget::panel() const { return panel_.data(); }

void SessionWidget::observeCoordinator() {
    stateConnection_ = coordinator_.stateChanged.connect([this] { applyState(); });
    applyState();
}

void SessionWidget::applyState() {
    using S = RecordingCoordinator::CoordinatorState;
    switch (coordinator_.state()) {
    case S::countingDown:
    case S::starting:
    case S::recording:
    case S::paused: {
        if (!panel_) {
            auto* panel = new WidgetPanel(coordinator_);
            panel->reduceMotion = reduceMotion;
            QScreen* screen = coordinator_.recordingScreen() ? coordinator_.recordingScreen() : QGuiApplication::primaryScreen();
            if (screen) {
                const QRect visible = screen->availableGeometry();
                panel->move(visible.right() + 1 - panel->width() - 16, visible.top() + 16);
            }
            panel_ = panel;
        }
        panel_->refresh();
        panel_->show();
        panel_->raise();
        if (coordinator_.state() == S::recording) {
            // Where the controls are now, after the layout took the buttons shown for recording.
            panel_->layout()->activate();
            const QPoint pause = panel_->pause->mapToGlobal(panel_->pause->rect().center());
            const QPoint stop = panel_->stop->mapToGlobal(panel_->stop->rect().center());
            widgetLog().info("recording_widget pause=" + std::to_string(pause.x()) + "," + std::to_string(pause.y()) +
                             " stop=" + std::to_string(stop.x()) + "," + std::to_string(stop.y()));
        }
        break;
    }
    case S::idle:
        if (panel_) {
            panel_->hide();
            panel_->deleteLater();
            panel_ = nullptr;
        }
        break;
    case S::picking:
    case S::stopping:
        if (panel_) panel_->refresh();
        break;
    }
}

std::string SessionWidget::elapsedText(double elapsed) {
    long s = std::isfinite(elapsed) && elapsed > 0 ? long(elapsed) : 0;
    char text[32];
    if (s < 600) std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
}

std::vector<QRectF> SessionWidget::barRects(const std::vector<float>& bars, double width, double height) {
    std::vector<QRectF> out;
    const size_t n = bars.size();
    if (n == 0) return out;
    const double slot = width / double(n);
    const double w = std::min(slot - 1, 2.0);
    const double inset = (slot - w) / 2;
    const double usable = height - 2;
    for (size_t i = 0; i < n; ++i) {
        const double h = std::max(usable * double(bars[i]), 1.0);
        out.emplace_back(inset + slot * double(i), height / 2 - h / 2, w, h);
    }
    return out;
}

} // namespace quillora::recording::session
