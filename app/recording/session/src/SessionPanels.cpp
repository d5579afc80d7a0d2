#include "quillora/recording/session/SessionPanels.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/X11Connection.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <cmath>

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

} // namespace

bool compositingAvailable() {
    static platform::desktop::CompositorDetector detector;
    return detector.isCompositing();
}

void preparePanel(QWidget* panel, PanelLevel level, bool) {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                            Qt::X11BypassWindowManagerHint;
    panel->setWindowFlags(flags);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setFocusPolicy(Qt::NoFocus);
    if (compositingAvailable()) panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setProperty("quillora.panelLevel", int(level));
}

void shapeToContent(QWidget* panel, const QRegion& visible) {
    if (compositingAvailable()) return;
    // An empty mask would mean "no shape": one pixel in the corner stands for nothing to show.
    panel->setMask(visible.isEmpty() ? QRegion(0, 0, 1, 1) : visible);
}

void markPanel(QWidget* panel, bool leftOutOfCaptures) {
    if (!leftOutOfCaptures || !panel->winId()) return;
    try {
        platform::x11::X11Connection connection;
        platform::x11::markLeftOutOfCaptures(connection, unsigned(panel->winId()), true);
    } catch (const std::exception&) {
        // Without a display there is nothing to capture either.
    }
}

// ------------------------------------------------------------------------------ mode chooser

class ChooserPanel final : public QWidget {
public:
    std::function<void(std::optional<RecordingChoice>)> onAnswer;

    explicit ChooserPanel(QScreen* screen) {
        preparePanel(this, PanelLevel::chooser, true);
        setObjectName("quillora.recording.chooser");
        setGeometry(screen->geometry());
        setAccessibleName("What do you want to record?");
    }

    QRectF cardRect(int index) const {
        const QSizeF card(280, 240);
        const double total = card.width() * 2 + 20;
        const double x0 = (width() - total) / 2;
        const double y = height() / 2 - card.height() / 2 + 20;
        return QRectF(QPointF(x0 + index * (card.width() + 20), y), card);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(0, 0, 0, int(0.62 * 255)));
        p.setPen(Qt::white);
        QFont title = font();
        title.setPixelSize(28);
        title.setWeight(QFont::DemiBold);
        p.setFont(title);
        const QRectF first = cardRect(0);
        p.drawText(QRectF(0, first.top() - 72, width(), 40), Qt::AlignCenter, "What do you want to record?");
        const char* titles[] = {"Full Screen", "Window or App"};
        const char* subtitles[] = {"Record everything on this display", "Pick a single window from any app"};
        const char* keys[] = {"F", "W"};
        for (int i = 0; i < 2; ++i) {
            const QRectF r = cardRect(i);
            QPainterPath path;
            path.addRoundedRect(r, 20, 20);
            p.fillPath(path, QColor(60, 60, 66, 235));
            p.fillPath(path, QColor(255, 255, 255, int(0.10 * 255)));
            p.setPen(QPen(QColor(255, 255, 255, int(0.10 * 255)), 0.5));
            p.drawPath(path);
            QFont t = font();
            t.setPixelSize(19);
            t.setWeight(QFont::DemiBold);
            p.setFont(t);
            p.setPen(Qt::white);
            p.drawText(QRectF(r.left() + 24, r.top() + 100, r.width() - 48, 26), Qt::AlignLeft | Qt::AlignVCenter, titles[i]);
            QFont s = font();
            s.setPixelSize(13);
            p.setFont(s);
            p.setPen(QColor(255, 255, 255, int(0.62 * 255)));
            p.drawText(QRectF(r.left() + 24, r.top() + 132, r.width() - 48, 40), Qt::AlignLeft | Qt::TextWordWrap, subtitles[i]);
            p.drawText(QRectF(r.left() + 24, r.bottom() - 52, r.width() - 48, 28), Qt::AlignLeft | Qt::AlignVCenter,
                       QString("Press  %1  to choose").arg(keys[i]));
        }
        p.setPen(QColor(255, 255, 255, int(0.5 * 255)));
        p.drawText(QRectF(0, first.bottom() + 32, width(), 28), Qt::AlignCenter, "Press  ESC  to cancel");
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        const QPointF at = event->position();
        std::optional<RecordingChoice> choice;
        if (cardRect(0).contains(at)) choice = RecordingChoice::fullScreen;
        else if (cardRect(1).contains(at)) choice = RecordingChoice::windowOrApp;
        if (onAnswer) onAnswer(choice);
    }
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
    markPanel(panel, true);
    panel->raise();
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

    explicit IndicatorPanel(QScreen* screen) {
        preparePanel(this, PanelLevel::indicator, false);
        setObjectName("quillora.recording.indicator");
        setGeometry(screen->geometry());
        platform::desktop::makeClickThrough(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (softHidden) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor colour = palette().color(QPalette::Highlight);
        if (paused) colour = QColor::fromRgbF(0.62f, 0.60f, 0.55f, 0.75f);
        else if (recording) colour = QColor(255, 59, 48);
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
QRegion ringOf(const QWidget* panel, const QRectF& target) {
    const QRect outer = target.translated(-panel->geometry().topLeft()).toAlignedRect();
    return QRegion(outer).subtracted(QRegion(outer.adjusted(3, 3, -3, -3)));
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
    shapeToContent(panel, ringOf(panel, rect));
    panel->show();
    panel->raise();
    panel_ = panel;
}

void TargetIndicator::update(const QRectF& rect, double cornerRadius) {
    if (!panel_) return;
    panel_->target = rect;
    panel_->radius = cornerRadius;
    shapeToContent(panel_, ringOf(panel_, rect));
    panel_->update();
}

void TargetIndicator::setSoftHidden(bool hidden) {
    if (!panel_ || panel_->softHidden == hidden) return;
    panel_->softHidden = hidden;
    panel_->update();
}

void TargetIndicator::hide() {
    if (!panel_) return;
    QPointer<IndicatorPanel> panel = panel_;
    panel_ = nullptr;
    panel->hide();
    panel->deleteLater();
}

void TargetIndicator::enterRecording() {
    if (!panel_ || panel_->recording) return;
    panel_->recording = true;
    panel_->update();
}

void TargetIndicator::setPaused(bool paused) {
    if (!panel_ || panel_->paused == paused) return;
    panel_->paused = paused;
    panel_->update();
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
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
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
            p.setBrush(QColor(255, 59, 48));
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
    explicit LevelBars(QWidget* parent) : QWidget(parent) { setFixedSize(70, 22); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!meter) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto& bars = meter->bars();
        const auto rects = SessionWidget::barRects(bars, width(), height());
        for (size_t i = 0; i < rects.size(); ++i) {
            QPainterPath path;
            path.addRoundedRect(rects[i], rects[i].width() / 2, rects[i].width() / 2);
            p.fillPath(path, QColor(255, 255, 255, int((0.35 + 0.55 * double(i) / double(rects.size())) * 255)));
        }
    }
};

} // namespace

class WidgetPanel final : public QWidget {
public:
    SessionCoordinator& coordinator;
    IconButton* mic;
    IconButton* pause;
    LevelBars* bars;
    QLabel* time;
    IconButton* stop;
    IconButton* cancel;
    std::vector<services::ChangeSignal::Connection> connections;
    QPoint dragFrom;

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
        time = new QLabel(this);
        time->setFixedWidth(52);
        time->setAlignment(Qt::AlignCenter);
        stop = new IconButton(Glyph::stop, 1.0, this);
        stop->setHelp("Stop recording");
        cancel = new IconButton(Glyph::cancel, 1.0, this);
        cancel->setHelp("Cancel");
        for (QWidget* w : std::initializer_list<QWidget*>{mic, pause, bars, time, stop, cancel}) row->addWidget(w);
        QObject::connect(mic, &QAbstractButton::clicked, this, [this] { coordinator.toggleMicrophone(); });
        QObject::connect(pause, &QAbstractButton::clicked, this, [this] { coordinator.togglePause(); });
        QObject::connect(stop, &QAbstractButton::clicked, this, [this] { coordinator.stopRecording(); });
        QObject::connect(cancel, &QAbstractButton::clicked, this, [this] { coordinator.stopRecording(); });
        connections.push_back(coordinator.elapsedChanged.connect([this] { refresh(); }));
        connections.push_back(coordinator.countdownValueChanged.connect([this] { refresh(); }));
        connections.push_back(coordinator.microphoneChanged.connect([this] { refresh(); }));
        coordinator.audioLevelMeter().barsChanged = [this] { bars->update(); };
        refresh();
    }
    ~WidgetPanel() override { coordinator.audioLevelMeter().barsChanged = nullptr; }

    void refresh() {
        using S = RecordingCoordinator::CoordinatorState;
        const S state = coordinator.state();
        const bool counting = state == S::countingDown;
        mic->setVisible(!counting);
        pause->setVisible(!counting);
        bars->setVisible(!counting && coordinator.microphoneEnabled());
        stop->setVisible(!counting);
        cancel->setVisible(counting);
        if (coordinator.microphonePermissionDenied()) {
            mic->glyph = Glyph::micOff;
            mic->tint = QColor::fromRgbF(0.95f, 0.3f, 0.3f);
            mic->setHelp("Microphone access denied");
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
        QFont f = font();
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

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The pill hugs the right edge around the visible controls.
        int left = width();
        for (QWidget* w : std::initializer_list<QWidget*>{mic, pause, bars, time, stop, cancel})
            if (w->isVisible()) left = std::min(left, w->geometry().left());
        const QRectF pill(left - 14, 0.5, width() - (left - 14) - 0.5, height() - 1);
        QPainterPath path;
        path.addRoundedRect(pill, 14, 14);
        p.fillPath(path, QColor(0, 0, 0, int((compositingAvailable() ? 0.75 : 1.0) * 255)));
        p.setPen(QPen(QColor(255, 255, 255, int(0.08 * 255)), 0.5));
        p.drawPath(path);
    }
    void mousePressEvent(QMouseEvent* e) override { dragFrom = e->globalPosition().toPoint() - pos(); }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint() - dragFrom);
    }
};

SessionWidget::SessionWidget(SessionCoordinator& coordinator) : coordinator_(coordinator) {}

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
            QScreen* screen = coordinator_.recordingScreen() ? coordinator_.recordingScreen() : QGuiApplication::primaryScreen();
            if (screen) {
                const QRect visible = screen->availableGeometry();
                panel->move(visible.right() + 1 - panel->width() - 16, visible.top() + 16);
            }
            panel_ = panel;
        }
        panel_->refresh();
        panel_->show();
        markPanel(panel_, true);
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
