#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/common/PopupPlacement.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include "quillora/library/NotificationCentre.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/platform/Logger.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>

namespace quillora::onboarding::desktop {

namespace {

using policies::OnboardingStep;

const platform::Logger& appLog() {
    static const platform::Logger logger("com.quillora", "app");
    return logger;
}

constexpr char introKey[] = "com.quillora.privacy.hasSeenUsageIntro.v2";
constexpr char optInKey[] = "com.quillora.privacy.checkInEnabled";
constexpr char preferenceChanged[] = "QuilloraUsagePreferenceChanged";

// Where a button sits inside its window, so a desktop test can press it like a person would.
void logButton(QWidget* window, QPushButton* button, const char* name) {
    if (!window || !button || !window->isAncestorOf(button) || !window->isVisible()) return;
    if (window->layout()) window->layout()->activate();
    const QPoint centre = button->mapTo(window, button->rect().center());
    appLog().info(std::string("onboarding_button name=") + name + " x=" + std::to_string(centre.x()) +
                  " y=" + std::to_string(centre.y()) + " enabled=" + (button->isEnabled() ? "1" : "0"));
}

// The window: paper background, fixed 560 × 680, no close button, close requests ignored.
class OnboardingWindow final : public QWidget {
public:
    OnboardingWindow() : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
        setFixedSize(560, 680);
        setWindowTitle(QStringLiteral("Quillora Setup"));
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, BrandColor::paper());
        setPalette(pal);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    bool allowClose = false;

protected:
    void closeEvent(QCloseEvent* e) override {
        if (allowClose)
            e->accept();
        else
            e->ignore();
    }
};

// The default action of a page: Return presses it while it is enabled.
class DefaultAction final : public QObject {
public:
    DefaultAction(QWidget* page, QPushButton* button) : QObject(page), button_(button) { page->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if ((key == Qt::Key_Return || key == Qt::Key_Enter) && button_ && button_->isEnabled()) {
                button_->click();
                return true;
            }
        }
        return false;
    }

private:
    QPointer<QPushButton> button_;
};

QLabel* footNote(const QString& text, QWidget* parent) {
    QLabel* l = makeText(text, brandFont(12.5, 400, 100), BrandColor::inkMuted(), parent);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

// A word with a hand-drawn mark over or behind it.
class MarkedWord final : public QWidget {
public:
    MarkedWord(const QString& word, const QFont& font, Mark mark, QMarginsF markPadding, bool behind, QWidget* parent)
        : QWidget(parent), word_(word), font_(font), mark_(mark), padding_(markPadding), behind_(behind) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        QFontMetricsF m(font_);
        return QSize(static_cast<int>(std::ceil(m.horizontalAdvance(word_))) + 4, static_cast<int>(std::ceil(m.height())));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).marginsRemoved(padding_);
        if (behind_) paintMark(p, mark_, box);
        p.setFont(font_);
        p.setPen(BrandColor::ink());
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, word_);
        if (!behind_) paintMark(p, mark_, box);
    }

private:
    QString word_;
    QFont font_;
    Mark mark_;
    QMarginsF padding_;
    bool behind_;
};

QWidget* headlineRow(std::initializer_list<QWidget*> words, int spacing, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (QWidget* w : words) {
        w->setParent(row);
        l->addWidget(w, 0, Qt::AlignVCenter);
    }
    l->addStretch(1);
    return row;
}

QFont headlineFont(double size) {
    QFont f = brandFont(size, 800, 94);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.045 * size);
    return f;
}

// ------------------------------------------------------------------ welcome

QWidget* makeWelcomeScreen(policies::OnboardingStateMachine& machine, QWidget* window) {
    auto* page = new OnboardingPage;
    const QFont f = headlineFont(60);
    auto* headline = new QWidget(page);
    auto* hl = new QVBoxLayout(headline);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(-7);
    hl->addWidget(headlineRow({makeText(QStringLiteral("Stop"), f, BrandColor::ink(), nullptr),
                               new MarkedWord(QStringLiteral("typing."), f, Mark::penStrike, QMarginsF(0, 0, 10.8, 0), false, nullptr)},
                              13, headline));
    hl->addWidget(headlineRow({makeText(QStringLiteral("Start"), f, BrandColor::ink(), nullptr),
                               new MarkedWord(QStringLiteral("showing."), f, Mark::highlighter, QMarginsF(0, 0, 7.2, 0), true, nullptr)},
                              13, headline));
    headline->setAccessibleName(QStringLiteral("Stop typing. Start showing."));
    page->content()->addWidget(headline);
    page->content()->addSpacing(26);
    page->content()->addWidget(makeBrandParagraph(
        QStringLiteral("Capture any screen, mark what matters, and hand it straight to your AI. It sees exactly what you see."), page));
    auto* button = new BrandButton(QStringLiteral("Continue"), page);
    QObject::connect(button, &QPushButton::clicked, page, [&machine] { machine.continueFromWelcome(); });
    page->footer()->addWidget(button);
    page->footer()->addWidget(footNote(QStringLiteral("Captures are saved on this computer and go only where you send them."), page));
    new DefaultAction(window, button);
    button->setObjectName(QStringLiteral("Continue"));
    return page;
}

// ------------------------------------------------------------------ hub

class CheckMark final : public QWidget {
public:
    explicit CheckMark(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("checkmark"));
        setFixedSize(12, 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The check at 11 px, in the mark's green.
        editorcontrols::paintSymbol(p, QStringLiteral("checkmark"), QRectF(rect()), 11, BrandColor::green());
    }
};

class HubRow final : public QFrame {
public:
    HubRow(const QString& icon, const QString& title, const QString& subtitle, std::function<void()> action, QWidget* parent)
        : QFrame(parent), icon_(icon) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(14, 11, 14, 11);
        l->setSpacing(14);
        auto* glyph = new QWidget(this);
        glyph->setFixedSize(28, 28);
        l->addWidget(glyph);
        glyph_ = glyph;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeText(title, brandFont(15, 650, 100), BrandColor::ink(), this));
        texts->addWidget(makeText(subtitle, brandFont(12.5, 400, 100), BrandColor::inkMuted(), this));
        l->addLayout(texts);
        l->addStretch(1);
        // The "On" mark: a drawn check (11, bold) and "On", 5 apart and centred, both in green.
        on_ = new QWidget(this);
        on_->setObjectName(QStringLiteral("onMark"));
        on_->setFixedSize(92, 30);
        auto* mark = new QHBoxLayout(on_);
        mark->setContentsMargins(0, 0, 0, 0);
        mark->setSpacing(5);
        mark->addStretch(1);
        mark->addWidget(new CheckMark(on_));
        mark->addWidget(makeText(QStringLiteral("On"), brandFont(13, 650, 100), BrandColor::green(), on_));
        mark->addStretch(1);
        l->addWidget(on_);
        turnOn_ = new QPushButton(QStringLiteral("Turn on"), this);
        turnOn_->setFixedSize(92, 30);
        turnOn_->setFont(brandFont(13, 600, 100));
        turnOn_->setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        turnOn_->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 15px; }")
                                   .arg(BrandColor::ink().name()));
        QObject::connect(turnOn_, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
        l->addWidget(turnOn_);
        setGranted(false);
    }
    void setGranted(bool granted) {
        on_->setVisible(granted);
        turnOn_->setVisible(!granted);
    }
    QPushButton* turnOnButton() const { return turnOn_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(BrandColor::inkHairline(), 1));
        p.setBrush(BrandColor::white());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        // A small line drawing of what the permission is for.
        const QRectF g = QRectF(glyph_->geometry()).adjusted(5, 5, -5, -5);
        p.setPen(QPen(BrandColor::ink(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        if (icon_ == QLatin1String("screen")) {
            p.drawRoundedRect(g.adjusted(0, 2, 0, -2), 2, 2);
            p.fillRect(g.adjusted(4, 6, -4, -6), BrandColor::ink());
        } else if (icon_ == QLatin1String("accessibility")) {
            p.drawEllipse(g);
            p.drawEllipse(QPointF(g.center().x(), g.top() + g.height() * 0.28), 1.5, 1.5);
            p.drawLine(QPointF(g.left() + 4, g.top() + g.height() * 0.42), QPointF(g.right() - 4, g.top() + g.height() * 0.42));
            p.drawLine(QPointF(g.center().x(), g.top() + g.height() * 0.42), QPointF(g.center().x(), g.top() + g.height() * 0.62));
        } else {
            p.drawRoundedRect(QRectF(g.center().x() - 3.5, g.top(), 7, g.height() * 0.6), 3.5, 3.5);
            p.drawArc(QRectF(g.left() + 3, g.top() + 3, g.width() - 6, g.height() * 0.6), 200 * 16, 140 * 16);
            p.drawLine(QPointF(g.center().x(), g.bottom() - 3), QPointF(g.center().x(), g.bottom()));
        }
    }

private:
    QString icon_;
    QWidget* glyph_;
    QWidget* on_;
    QPushButton* turnOn_;
};

class HubScreen final : public OnboardingPage {
public:
    HubScreen(policies::OnboardingStateMachine& machine, policies::ScreenRecordingAuthorizing& authorizer,
              policies::AccessibilityAuthorizing& accessibility, MicrophoneAuthorizing& microphone,
              std::function<void()> quit, QWidget* window)
        : machine_(machine), authorizer_(authorizer), accessibility_(accessibility), microphone_(microphone), window_(window) {
        content()->addWidget(makeBrandHeadline({QStringLiteral("Set up"), QStringLiteral("in a minute.")}, 46, this));
        content()->addSpacing(16);
        content()->addWidget(makeBrandParagraph(QStringLiteral("Turn these on here. Each row says what it is for."), this));
        content()->addSpacing(24);
        auto* rows = new QVBoxLayout;
        rows->setSpacing(10);
        screen_ = new HubRow(QStringLiteral("screen"), QStringLiteral("Screen Recording"),
                             QStringLiteral("To capture and record your screen."), [this] { turnOnScreenRecording(); }, this);
        access_ = new HubRow(QStringLiteral("accessibility"), QStringLiteral("Accessibility"),
                             QStringLiteral("For scrolling capture, Esc, and recording."), [this] { turnOnAccessibility(); }, this);
        mic_ = new HubRow(QStringLiteral("mic"), QStringLiteral("Microphone"), QStringLiteral("To talk a recording through."),
                          [this] { turnOnMicrophone(); }, this);
        rows->addWidget(screen_);
        rows->addWidget(access_);
        rows->addWidget(mic_);
        content()->addLayout(rows);
        content()->addSpacing(14);
        content()->addWidget(makeText(QStringLiteral("Local Network is asked for when you pair an iPad."),
                                      brandFont(12.5, 400, 100), BrandColor::inkMuted(), this));
        footer()->setSpacing(12);
        continue_ = new BrandButton(QStringLiteral("Continue"), this);
        QObject::connect(continue_, &QPushButton::clicked, this, [this] {
            stopPolling();
            machine_.showPrivacy();
        });
        footer()->addWidget(continue_);
        auto* quitButton = new LinkButton(QStringLiteral("Quit Quillora"), brandFont(12.5, 400, 100), BrandColor::inkMuted(), this);
        QFont qf = quitButton->font();
        qf.setUnderline(false);
        quitButton->setFont(qf);
        QObject::connect(quitButton, &QPushButton::clicked, this, [quit = std::move(quit)] {
            if (quit) quit();
        });
        footer()->addWidget(quitButton, 0, Qt::AlignHCenter);
        new DefaultAction(window, continue_);
        // The rows follow changes made elsewhere each time the application becomes active.
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) refresh();
        });
        // A reading of accessibility that answers later shows when it comes.
        accessibility_.whenChanged([self = QPointer<HubScreen>(this)] {
            if (self) self->refresh();
        });
        poll_.setInterval(250);
        QObject::connect(&poll_, &QTimer::timeout, this, [this] {
            refresh();
            if (++passes_ >= 120 || screenGranted_) poll_.stop();
        });
        refresh();
    }
    ~HubScreen() override { stopPolling(); }

    void refresh() {
        screenGranted_ = authorizer_.isGranted();
        accessibilityGranted_ = accessibility_.isTrusted();
        microphoneGranted_ = microphone_.status() == MicrophoneStatus::granted;
        screen_->setGranted(screenGranted_);
        access_->setGranted(accessibilityGranted_);
        mic_->setGranted(microphoneGranted_);
        const bool all = screenGranted_ && accessibilityGranted_ && microphoneGranted_;
        const bool changed = !logged_ || all != continue_->isEnabled();
        continue_->setBrandEnabled(all);
        if (changed) logButtons();
    }
    void logButtons() {
        logged_ = true;
        logButton(window_, access_->turnOnButton(), "turnOnAccessibility");
        logButton(window_, continue_, "continue");
    }

private:
    void turnOnScreenRecording() {
        const bool asked = authorizer_.hasAsked();
        authorizer_.markAsked();
        if (asked) {
            authorizer_.openSettings();
            refresh();
            return;
        }
        authorizer_.requestAccess();
        passes_ = 0;
        poll_.start();
        refresh();
    }
    void turnOnAccessibility() {
        accessibility_.turnOn([self = QPointer<HubScreen>(this)] {
            if (self) self->refresh();
        });
    }
    void turnOnMicrophone() {
        switch (microphone_.status()) {
        case MicrophoneStatus::notDetermined: {
            QPointer<HubScreen> self(this);
            microphone_.request([self] {
                QTimer::singleShot(0, qApp, [self] {
                    if (self) self->refresh();
                });
            });
            break;
        }
        case MicrophoneStatus::denied: microphone_.openSettings(); break;
        default: break;
        }
    }
    void stopPolling() { poll_.stop(); }

    policies::OnboardingStateMachine& machine_;
    policies::ScreenRecordingAuthorizing& authorizer_;
    policies::AccessibilityAuthorizing& accessibility_;
    MicrophoneAuthorizing& microphone_;
    QWidget* window_;
    HubRow* screen_;
    HubRow* access_;
    HubRow* mic_;
    BrandButton* continue_;
    QTimer poll_;
    int passes_ = 0;
    bool screenGranted_ = false, accessibilityGranted_ = false, microphoneGranted_ = false;
    bool logged_ = false;
};

// ------------------------------------------------------------------ privacy

class UsageOptions final : public QFrame {
public:
    UsageOptions(bool enabled, std::function<void(bool)> onToggle, QWidget* parent)
        : QFrame(parent, Qt::Popup) {
        setFixedWidth(340);
        setFrameShape(QFrame::StyledPanel);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(20, 20, 20, 20);
        l->setSpacing(12);
        toggle_ = new QCheckBox(QStringLiteral("Share basic usage statistics"), this);
        QFont bold = toggle_->font();
        bold.setPointSizeF(13);
        bold.setWeight(QFont::DemiBold);
        toggle_->setFont(bold);
        toggle_->setChecked(enabled);
        QObject::connect(toggle_, &QCheckBox::toggled, this, [onToggle = std::move(onToggle)](bool on) { onToggle(on); });
        l->addWidget(toggle_);
        for (const QString& text :
             {QStringLiteral("Daily capture and feature counts, app version and a random installation ID help us improve Quillora."),
              QStringLiteral("Images, recordings and text are excluded. You can change this anytime in Settings → Privacy.")}) {
            auto* label = new QLabel(text, this);
            QFont f = label->font();
            f.setPointSizeF(12);
            label->setFont(f);
            label->setWordWrap(true);
            label->setForegroundRole(QPalette::PlaceholderText);
            l->addWidget(label);
        }
    }

private:
    QCheckBox* toggle_;
};

// The promises: they fade in and rise 8 points into place once, 0.1 s after the page first shows,
// easing out over 0.42 s; with reduce motion on they stand in place from the start. The rise moves
// the content inside a block of constant height, so the page around it keeps still.
class AppearingBlock final : public QWidget {
public:
    static constexpr int delayMilliseconds = 100;
    static constexpr int durationMilliseconds = 420;
    static constexpr double rise = 8;

    AppearingBlock(std::function<bool()> reduceMotion, QWidget* parent)
        : QWidget(parent), reduceMotion_(std::move(reduceMotion)) {
        setObjectName(QStringLiteral("promises"));
        layout_ = new QVBoxLayout(this);
        layout_->setSpacing(18);
        opacity_ = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(opacity_);
        fade_ = new QVariantAnimation(this);
        fade_->setStartValue(0.0);
        fade_->setEndValue(1.0);
        fade_->setDuration(durationMilliseconds);
        fade_->setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { place(v.toDouble()); });
        QObject::connect(fade_, &QVariantAnimation::finished, this, [] { appLog().info("onboarding_promises_shown animated=1"); });
        // Until the page appears: transparent and low, unless motion is reduced.
        place(reduced() ? 1.0 : 0.0);
    }
    QVBoxLayout* blocks() const { return layout_; }

protected:
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        if (appeared_) return;
        appeared_ = true;
        if (reduced()) {
            place(1.0);
            appLog().info("onboarding_promises_shown animated=0");
            return;
        }
        QPointer<AppearingBlock> self(this);
        QTimer::singleShot(delayMilliseconds, this, [self] {
            if (self) self->fade_->start();
        });
    }

private:
    bool reduced() const { return reduceMotion_ && reduceMotion_(); }
    void place(double progress) {
        opacity_->setOpacity(progress);
        const int low = static_cast<int>(std::lround(rise * (1.0 - progress)));
        layout_->setContentsMargins(0, low, 0, static_cast<int>(rise) - low);
        setProperty("appearProgress", progress);
    }

    std::function<bool()> reduceMotion_;
    QVBoxLayout* layout_;
    QGraphicsOpacityEffect* opacity_;
    QVariantAnimation* fade_;
    bool appeared_ = false;
};

class PrivacyScreen final : public OnboardingPage {
public:
    PrivacyScreen(policies::OnboardingStateMachine& machine, SettingsKeyValueStore& store,
                  std::function<void()> onUsageEnabledChanged, std::function<bool()> reduceMotion, QWidget* window)
        : machine_(machine), store_(store), onUsageEnabledChanged_(std::move(onUsageEnabledChanged)) {
        // The opt-in reads on when nothing (or no Boolean) is stored.
        shareUsage_ = store_.boolValue(optInKey).value_or(true);
        const QFont f = headlineFont(50);
        auto* headline = new QWidget(this);
        auto* hl = new QVBoxLayout(headline);
        hl->setContentsMargins(0, 0, 0, 0);
        hl->setSpacing(-7);
        hl->addWidget(makeText(QStringLiteral("Your screen"), f, BrandColor::ink(), headline));
        hl->addWidget(headlineRow({makeText(QStringLiteral("stays"), f, BrandColor::ink(), nullptr),
                                   new MarkedWord(QStringLiteral("yours."), f, Mark::penCircle, QMarginsF(-8, -1, -8, -1), false, nullptr)},
                                  11, headline));
        headline->setAccessibleName(QStringLiteral("Your screen stays yours."));
        content()->addWidget(headline);
        content()->addSpacing(28);
        auto* appearing = new AppearingBlock(std::move(reduceMotion), this);
        QVBoxLayout* promises = appearing->blocks();
        auto block = [&](const QString& title, QWidget* detail) {
            auto* b = new QVBoxLayout;
            b->setSpacing(6);
            auto* rule = new QFrame(this);
            rule->setFixedHeight(2);
            rule->setAutoFillBackground(true);
            QPalette pal = rule->palette();
            pal.setColor(QPalette::Window, BrandColor::withAlpha(BrandColor::ink(), 0.22));
            rule->setPalette(pal);
            b->addWidget(rule);
            b->addWidget(makeText(title, brandFont(15, 700, 100), BrandColor::ink(), this));
            b->addWidget(detail);
            promises->addLayout(b);
        };
        auto detail = [&](const QString& text) {
            QLabel* l = makeText(text, brandFont(13.5, 400, 100), BrandColor::inkSecondary(), this);
            l->setWordWrap(true);
            return l;
        };
        block(QStringLiteral("Stored on your devices"),
              detail(QStringLiteral("Your capture library lives on your computer and iPad, not on Quillora servers.")));
        block(QStringLiteral("Seen when you say so"),
              detail(QStringLiteral("AI apps can read your captures only once you connect them, and their provider receives "
                                    "what they read. Disconnect any time.")));
        auto* usage = new QWidget(this);
        auto* ul = new QHBoxLayout(usage);
        ul->setContentsMargins(0, 0, 0, 0);
        ul->setSpacing(6);
        status_ = detail(QString());
        ul->addWidget(status_, 1);
        manage_ = new LinkButton(QStringLiteral("Manage"), brandFont(13.5, 600, 100), BrandColor::ink(), usage);
        manage_->setAccessibleName(QStringLiteral("Manage usage statistics"));
        QObject::connect(manage_, &QPushButton::clicked, this, [this] { showOptions(); });
        ul->addWidget(manage_, 0, Qt::AlignTop);
        block(QStringLiteral("Counts, never content"), usage);
        content()->addWidget(appearing);
        updateStatus();
        auto* button = new BrandButton(QStringLiteral("Continue"), this);
        QObject::connect(button, &QPushButton::clicked, this, [this] { continueToReady(); });
        footer()->addWidget(button);
        new DefaultAction(window, button);
    }

private:
    void updateStatus() {
        status_->setText(shareUsage_ ? QStringLiteral("Basic usage statistics count captures, never what is in them.")
                                     : QStringLiteral("Usage statistics are off."));
    }
    void showOptions() {
        QPointer<PrivacyScreen> self(this);
        auto* popup = new UsageOptions(shareUsage_, [self](bool on) {
            if (self) self->setShareUsage(on);
        }, this);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->ensurePolished();
        // The width is fixed, so the wrapped lines decide the height (a plain size hint guesses a
        // wider text and cuts the lines off).
        popup->resize(popup->width(), std::max(popup->sizeHint().height(), popup->heightForWidth(popup->width())));
        popup->move(common::popupPosition(QRect(manage_->mapToGlobal(QPoint(0, 0)), manage_->size()), popup->size(),
                                          manage_->screen() ? manage_->screen()->availableGeometry() : QRect(),
                                          common::PopupSide::below, 4));
        popup->show();
    }
    void setShareUsage(bool on) {
        if (on == shareUsage_) return;
        shareUsage_ = on;
        updateStatus();
        store_.setBool(optInKey, on);
        if (onUsageEnabledChanged_) onUsageEnabledChanged_();
        library::NotificationCentre::defaultCentre().post(QString::fromLatin1(preferenceChanged));
    }
    void continueToReady() {
        store_.setBool(introKey, true);
        store_.settings().sync();
        library::NotificationCentre::defaultCentre().post(QString::fromLatin1(preferenceChanged));
        machine_.finish();
    }

    policies::OnboardingStateMachine& machine_;
    SettingsKeyValueStore& store_;
    std::function<void()> onUsageEnabledChanged_;
    bool shareUsage_ = true;
    QLabel* status_ = nullptr;
    QPushButton* manage_ = nullptr;
};

// ------------------------------------------------------------------ step pages

struct StepsPageText {
    QStringList headline;
    QString paragraph;
    QStringList steps;
    QString button;
    QString footNote;
};

QWidget* makeStepsPage(const StepsPageText& t, std::function<void()> action, QWidget* secondary, QWidget* window) {
    auto* page = new OnboardingPage;
    page->content()->addWidget(makeBrandHeadline(t.headline, 46, page));
    page->content()->addSpacing(18);
    page->content()->addWidget(makeBrandParagraph(t.paragraph, page));
    page->content()->addSpacing(26);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(12);
    int number = 1;
    for (const QString& step : t.steps) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        QLabel* n = makeText(QString::number(number++), brandFont(12, 700, 100), Qt::white, page);
        n->setFixedSize(22, 22);
        n->setAlignment(Qt::AlignCenter);
        n->setStyleSheet(QStringLiteral("background: %1; border-radius: 11px; color: white;").arg(BrandColor::ink().name()));
        row->addWidget(n, 0, Qt::AlignTop);
        QLabel* text = makeText(step, brandFont(15, 400, 100), BrandColor::ink(), page);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        steps->addLayout(row);
    }
    page->content()->addLayout(steps);
    auto* button = new BrandButton(t.button, page);
    QObject::connect(button, &QPushButton::clicked, page, [action = std::move(action)] { action(); });
    page->footer()->addWidget(button);
    if (secondary) {
        secondary->setParent(page);
        page->footer()->addWidget(secondary, 0, Qt::AlignHCenter);
    }
    page->footer()->addWidget(footNote(t.footNote, page));
    new DefaultAction(window, button);
    return page;
}

} // namespace

// ------------------------------------------------------------------ the onboarding

PermissionsOnboarding::PermissionsOnboarding(platform::Settings& settings, policies::ScreenRecordingAuthorizing& authorizer,
                                             policies::AccessibilityAuthorizing& accessibilityAuthorizer,
                                             policies::LocalNetworkAuthorizing& localNetworkAuthorizer,
                                             MicrophoneAuthorizing& microphone)
    : settings_(settings), store_(settings), authorizer_(authorizer), accessibilityAuthorizer_(accessibilityAuthorizer),
      localNetworkAuthorizer_(localNetworkAuthorizer), microphone_(microphone) {}

PermissionsOnboarding::~PermissionsOnboarding() {
    machine_.reset();
    if (window_) {
        static_cast<OnboardingWindow*>(window_.data())->allowClose = true;
        delete window_.data();
    }
}

QWindow* PermissionsOnboarding::window() const { return window_ ? window_->windowHandle() : nullptr; }

void PermissionsOnboarding::showIfNeeded(std::function<void()> onboardingFinished) { present(std::move(onboardingFinished)); }
void PermissionsOnboarding::showFromActivation(std::function<void()> finishSetUp) { present(std::move(finishSetUp)); }
void PermissionsOnboarding::showFromStatusItem(std::function<void()> finishSetUp) { present(std::move(finishSetUp)); }

void PermissionsOnboarding::bringToFront() {
    if (!window_ || !window_->isVisible()) return;
    regular_ = true;
    window_->raise();
    window_->activateWindow();
    appLog().info("onboarding_brought_forward");
}

void PermissionsOnboarding::present(std::function<void()> completion) {
    if (window_ && window_->isVisible()) {
        bringToFront();
        return;
    }
    const bool seenIntro = store_.boolValue(introKey).value_or(false);
    const auto resolution = policies::InitialStepResolver::resolve(authorizer_, accessibilityAuthorizer_, seenIntro);
    if (!resolution.shouldShow) {
        if (completion) completion();
        return;
    }
    machine_ = std::make_unique<policies::OnboardingStateMachine>(resolution.step, authorizer_, &accessibilityAuthorizer_,
                                                                  scheduler_, 0.25, 3.0);
    // The bundled faces are registered when the pages are first shown: they are a few megabytes
    // (the font data, and Qt's copy of it) that an app which only shows its tray icon never needs.
    loadBrandFonts();
    auto* window = new OnboardingWindow;
    window_ = window;
    QPointer<PermissionsOnboarding> self(this);
    auto holder = std::make_shared<QPointer<QWidget>>();
    auto showStep = [self, window, holder, completion]() {
        if (!self || !self->machine_) return;
        policies::OnboardingStateMachine& machine = *self->machine_;
        if (*holder) (*holder)->deleteLater();
        *holder = nullptr;
        // Return presses the new page's button only.
        for (QObject* child : window->children())
            if (auto* action = dynamic_cast<DefaultAction*>(child)) action->deleteLater();
        const OnboardingStep step = machine.step();
        appLog().info(std::string("onboarding_screen step=") + policies::toString(step));
        QWidget* screen = nullptr;
        switch (step) {
        case OnboardingStep::welcome: screen = makeWelcomeScreen(machine, window); break;
        case OnboardingStep::hub:
            screen = new HubScreen(machine, self->authorizer_, self->accessibilityAuthorizer_, self->microphone_,
                                   self->quit ? self->quit : std::function<void()>([] { QCoreApplication::quit(); }), window);
            break;
        case OnboardingStep::privacy:
            screen = new PrivacyScreen(machine, self->store_, self->onUsageEnabledChanged, self->reduceMotion, window);
            break;
        case OnboardingStep::permission:
            screen = makeStepsPage({{QStringLiteral("Let it see"), QStringLiteral("your screen.")},
                                    QStringLiteral("Quillora reads your screen through X11. A Wayland session keeps other windows out of its sight."),
                                    {QStringLiteral("Log out."), QStringLiteral("Choose an Xorg session when you sign in."),
                                     QStringLiteral("Open Quillora again.")},
                                    QStringLiteral("Check again"), QStringLiteral("Your captures are saved on this computer.")},
                                   [&machine] { machine.requestScreenRecording(); }, nullptr, window);
            break;
        case OnboardingStep::accessibility:
            screen = makeStepsPage({{QStringLiteral("One more"), QStringLiteral("switch.")},
                                    QStringLiteral("Accessibility lets pages scroll on their own in a scrolling capture, Esc cancel a "
                                                   "countdown, and sensitive fields blur by themselves in recordings."),
                                    {QStringLiteral("Click Turn on below."), QStringLiteral("Quillora switches on your desktop's accessibility support."),
                                     QStringLiteral("Carry on in Quillora.")},
                                    QStringLiteral("Turn on"), QStringLiteral("Used only for these features. No keystroke logging.")},
                                   [&machine] { machine.openAccessibilitySettings(); }, nullptr, window);
            break;
        case OnboardingStep::denied: {
            auto* relaunch = new LinkButton(QStringLiteral("Already turned on? Relaunch Quillora"), brandFont(13, 400, 100),
                                            BrandColor::ink(), nullptr);
            relaunch->setAccessibleDescription(QStringLiteral("Quits and reopens Quillora to apply a new Screen Recording grant."));
            QObject::connect(relaunch, &QPushButton::clicked, relaunch, [&machine] { machine.relaunch(); });
            screen = makeStepsPage({{QStringLiteral("Screen Recording"), QStringLiteral("is off.")},
                                    QStringLiteral("To capture your screen, Quillora needs an X11 session."),
                                    {QStringLiteral("Log out."), QStringLiteral("Choose an Xorg session when you sign in."),
                                     QStringLiteral("Relaunch Quillora.")},
                                    QStringLiteral("Check again"), QStringLiteral("Quillora will carry on when you come back.")},
                                   [&machine] { machine.openScreenRecordingSettings(); }, relaunch, window);
            break;
        }
        case OnboardingStep::ready:
            // Finishing tears the window down, so it runs after this change has been handled.
            QTimer::singleShot(0, qApp, [self, completion] {
                if (self) self->complete(completion);
            });
            return;
        }
        *holder = screen;
        window->layout()->addWidget(screen);
        // Where the buttons are, once the page is laid out in the shown window.
        QPointer<QWidget> shown(screen);
        QTimer::singleShot(0, screen, [shown, window] {
            if (!shown) return;
            if (auto* hub = dynamic_cast<HubScreen*>(shown.data())) {
                hub->logButtons();
                return;
            }
            for (QPushButton* b : shown->findChildren<QPushButton*>())
                if (b->text() == QLatin1String("Continue") || b->text() == QLatin1String("Check again") ||
                    b->text() == QLatin1String("Turn on"))
                    logButton(window, b, "continue");
        });
    };
    machine_->onChange = showStep;
    showStep();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    regular_ = true;
    window->show();
    window->raise();
    window->activateWindow();
    appLog().info("onboarding_shown");
}

void PermissionsOnboarding::tearDown() {
    regular_ = false;
    if (window_) {
        auto* window = static_cast<OnboardingWindow*>(window_.data());
        window->allowClose = true;
        window->close();
        window->deleteLater();
    }
    window_ = nullptr;
    machine_.reset();
    appLog().info("onboarding_closed");
}

void PermissionsOnboarding::complete(const std::function<void()>& completion) {
    tearDown();
    if (completion) completion();
}

} // namespace quillora::onboarding::desktop
