#include "quillora/onboarding/PermissionsWindow.h"

#include "quillora/platform/Logger.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

namespace quillora::onboarding::desktop {

namespace {

class StatusSymbol final : public QWidget {
public:
    explicit StatusSymbol(QWidget* parent) : QWidget(parent) { setFixedSize(20, 20); }
    void setStatus(PermissionStatus s) {
        status_ = s;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor colour;
        switch (status_) {
        case PermissionStatus::granted: colour = QColor(52, 199, 89); break;
        case PermissionStatus::denied: colour = QColor(255, 59, 48); break;
        case PermissionStatus::notDetermined: colour = QColor(255, 149, 0); break;
        case PermissionStatus::unknown: colour = palette().color(QPalette::PlaceholderText); break;
        }
        const QRectF disc = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(disc);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF c = disc.center();
        switch (status_) {
        case PermissionStatus::granted:
            p.drawPolyline(QPolygonF({c + QPointF(-4, 0), c + QPointF(-1, 3), c + QPointF(4, -3)}));
            break;
        case PermissionStatus::denied:
            p.drawLine(c + QPointF(-3.5, -3.5), c + QPointF(3.5, 3.5));
            p.drawLine(c + QPointF(-3.5, 3.5), c + QPointF(3.5, -3.5));
            break;
        case PermissionStatus::notDetermined: p.drawText(disc, Qt::AlignCenter, QStringLiteral("?")); break;
        case PermissionStatus::unknown: p.drawLine(c + QPointF(-4, 0), c + QPointF(4, 0)); break;
        }
    }

private:
    PermissionStatus status_ = PermissionStatus::unknown;
};

struct Row {
    StatusSymbol* symbol;
};

class PermissionsView final : public QWidget {
public:
    PermissionsView(policies::ScreenRecordingAuthorizing& screen, policies::AccessibilityAuthorizing& accessibility,
                    MicrophoneAuthorizing& microphone, std::function<void(DesktopSettingsPage)> openDesktopSettings,
                    const QString& desktopSettingsName)
        : screen_(screen), accessibility_(accessibility), microphone_(microphone) {
        // Without a settings application there is nothing for these two to open: shown, disabled.
        auto opener = [&](DesktopSettingsPage page) -> RowAction {
            if (!openDesktopSettings) return {{}, QStringLiteral("This desktop has no settings application to open")};
            return {[openDesktopSettings, page] { openDesktopSettings(page); }, QStringLiteral("Open in ") + desktopSettingsName};
        };
        setWindowTitle(QStringLiteral("Permissions"));
        setFixedSize(460, 360);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(20, 20, 20, 20);
        l->setSpacing(0);
        auto* title = new QLabel(QStringLiteral("Permissions"), this);
        QFont tf = title->font();
        tf.setPointSizeF(22);
        tf.setWeight(QFont::DemiBold);
        title->setFont(tf);
        l->addWidget(title);
        l->addSpacing(4);
        auto* intro = new QLabel(QStringLiteral("Quillora needs these to capture, record, and respond to global hotkeys."), this);
        QFont sf = intro->font();
        sf.setPointSizeF(12);
        intro->setFont(sf);
        intro->setWordWrap(true);
        intro->setForegroundRole(QPalette::PlaceholderText);
        l->addWidget(intro);
        l->addSpacing(18);
        auto* rows = new QVBoxLayout;
        rows->setSpacing(10);
        screenSymbol_ = addRow(rows, QStringLiteral("Screen Recording"), QStringLiteral("Required to capture your screen."),
                               opener(DesktopSettingsPage::screenRecording));
        micSymbol_ = addRow(rows, QStringLiteral("Microphone"), QStringLiteral("Used when narration is on during a recording."),
                            opener(DesktopSettingsPage::microphone));
        axSymbol_ = addRow(rows, QStringLiteral("Accessibility"),
                           QStringLiteral("Powers scrolling capture, keys like Esc, and recording polish."),
                           {[this] {
                                accessibility_.turnOn([self = QPointer<PermissionsView>(this)] {
                                    if (self) self->refresh();
                                });
                            },
                            QStringLiteral("Turn on accessibility")});
        l->addLayout(rows);
        l->addStretch(1);
        auto* footer = new QHBoxLayout;
        footer->addStretch(1);
        auto* done = new QPushButton(QStringLiteral("Done"), this);
        done->setDefault(true);
        done->setAutoDefault(true);
        QObject::connect(done, &QPushButton::clicked, this, [this] { close(); });
        footer->addWidget(done);
        l->addLayout(footer);
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) refresh();
        });
        // A reading of accessibility that answers later shows when it comes.
        accessibility_.whenChanged([self = QPointer<PermissionsView>(this)] {
            if (self) self->refresh();
        });
        refresh();
        // 460 by 360 unless the wrapped lines need more height at the desktop's font.
        setFixedSize(460, std::max(360, l->totalHeightForWidth(460)));
    }

    void refresh() {
        screenSymbol_->setStatus(screen_.isGranted() ? PermissionStatus::granted : PermissionStatus::denied);
        switch (microphone_.status()) {
        case MicrophoneStatus::granted: micSymbol_->setStatus(PermissionStatus::granted); break;
        case MicrophoneStatus::denied: micSymbol_->setStatus(PermissionStatus::denied); break;
        case MicrophoneStatus::notDetermined: micSymbol_->setStatus(PermissionStatus::notDetermined); break;
        default: micSymbol_->setStatus(PermissionStatus::unknown); break;
        }
        axSymbol_->setStatus(accessibility_.isTrusted() ? PermissionStatus::granted : PermissionStatus::denied);
    }

protected:
    // Escape closes the window as "Done" does, as a small window of this desktop closes.
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QWidget::keyPressEvent(e);
    }

private:
    // What a row's "Open Settings" does, and its tooltip; a row without an action shows its button
    // disabled.
    struct RowAction {
        std::function<void()> run;
        QString tooltip;
    };
    StatusSymbol* addRow(QVBoxLayout* rows, const QString& title, const QString& subtitle, RowAction action) {
        auto* frame = new QFrame(this);
        frame->setAutoFillBackground(true);
        frame->setBackgroundRole(QPalette::Base);
        auto* l = new QHBoxLayout(frame);
        l->setContentsMargins(10, 10, 10, 10);
        l->setSpacing(12);
        auto* symbol = new StatusSymbol(frame);
        l->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* t = new QLabel(title, frame);
        QFont tf = t->font();
        tf.setPointSizeF(13);
        tf.setWeight(QFont::DemiBold);
        t->setFont(tf);
        texts->addWidget(t);
        auto* s = new QLabel(subtitle, frame);
        QFont sf = s->font();
        sf.setPointSizeF(11);
        s->setFont(sf);
        s->setWordWrap(true);
        s->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(s);
        l->addLayout(texts, 1);
        // Shown for every status, granted included.
        auto* open = new QPushButton(QStringLiteral("Open Settings"), frame);
        open->setAutoDefault(false);
        open->setAccessibleName(QStringLiteral("Open Settings: ") + title);
        open->setToolTip(action.tooltip);
        QFont small = open->font();
        small.setPointSizeF(std::max(8.0, small.pointSizeF() - 1));
        open->setFont(small);
        if (action.run) QObject::connect(open, &QPushButton::clicked, frame, [run = std::move(action.run)] { run(); });
        else open->setEnabled(false);
        l->addWidget(open, 0, Qt::AlignTop);
        rows->addWidget(frame);
        return symbol;
    }

    policies::ScreenRecordingAuthorizing& screen_;
    policies::AccessibilityAuthorizing& accessibility_;
    MicrophoneAuthorizing& microphone_;
    StatusSymbol* screenSymbol_;
    StatusSymbol* micSymbol_;
    StatusSymbol* axSymbol_;
};

} // namespace

PermissionsWindowController::~PermissionsWindowController() { delete window_.data(); }

void PermissionsWindowController::show() {
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    auto* view = new PermissionsView(screen_, accessibility_, microphone_, openDesktopSettings, desktopSettingsName);
    // A closed window is not reused: the next opening reads every status afresh.
    view->setAttribute(Qt::WA_DeleteOnClose);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), view->size());
        frame.moveCenter(s->availableGeometry().center());
        view->move(frame.topLeft());
    }
    window_ = view;
    view->show();
    view->raise();
    view->activateWindow();
}

} // namespace quillora::onboarding::desktop
