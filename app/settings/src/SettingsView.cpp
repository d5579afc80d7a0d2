#include "quillora/settings/SettingsView.h"

#include "quillora/settings/LoginItem.h"
#include "quillora/settings/SettingsRowKit.h"

#include "ipad/services/IPadServices.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/ShortcutRecorder.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>
#include <limits>

namespace quillora::settings {

namespace {

const platform::Logger& appLog() {
    static const platform::Logger logger("com.quillora", "settings");
    return logger;
}

struct TabPresentation {
    SettingsTab tab;
    const char* title;
    const char* symbol;
    double size;
};
constexpr TabPresentation kTabs[] = {{SettingsTab::general, "General", "gearshape", 15},
                                     {SettingsTab::iPad, "iPad", "ipad", 16},
                                     {SettingsTab::ai, "AI", "sparkles", 15},
                                     {SettingsTab::privacy, "Privacy", "hand.raised", 15}};

int order(SettingsTab t) { return static_cast<int>(t); }

struct ShortcutRowSpec {
    const char* symbol;
    const char* title;
    const char* name;
};
constexpr ShortcutRowSpec kShortcutRows[] = {{"display", "Full screen", "fullScreen"},
                                             {"rectangle.dashed", "Area", "regionCapture"},
                                             {"scrolling", "Scrolling", "scrollingCapture"},
                                             {"doc.on.clipboard", "Copy latest", "copyLatest"},
                                             {"square.and.pencil", "Open latest", "annotateLatest"},
                                             {"applepencil", "Whiteboard", "newWhiteboard"}};


QVBoxLayout* column(QWidget* w, int spacing, QMargins margins = {}) {
    auto* c = new QVBoxLayout(w);
    c->setContentsMargins(margins);
    c->setSpacing(spacing);
    return c;
}

QPushButton* smallButton(const QString& title, QWidget* parent, bool prominent = false) {
    PlainButton::Look look;
    if (prominent) {
        look.fill = QColor(38, 102, 224);
        look.hoverFill = QColor(31, 89, 209);
        look.disabledText = Qt::white;
    } else {
        look.fill = QColor(255, 255, 255, 28);
        look.hoverFill = QColor(255, 255, 255, 45);
    }
    auto* b = new PlainButton(title, look, parent);
    b->setFont(style::font(12));
    b->setAccessibleName(title);
    b->setCursor(Qt::ArrowCursor);
    return b;
}

// A text-only button in the accent colour.
QPushButton* linkButton(const QString& title, double pointSize, QWidget* parent, QColor hoverFill = Qt::transparent,
                        int paddingX = 0, int paddingY = 0) {
    PlainButton::Look look;
    look.text = style::accent();
    look.disabledText = style::accent();
    look.hoverFill = hoverFill;
    look.radius = 6;
    look.paddingX = paddingX;
    look.paddingY = paddingY;
    auto* b = new PlainButton(title, look, parent);
    b->setFont(style::font(pointSize));
    b->setCursor(Qt::ArrowCursor);
    return b;
}

// A whole-row button with a symbol, a title and a trailing chevron.
SettingsRowButton* chevronRow(const QString& symbolName, const QString& title, QWidget* parent, QWidget* trailing = nullptr) {
    auto* b = new SettingsRowButton(parent);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    if (!symbolName.isEmpty()) row->addWidget(style::symbol(symbolName, 14, style::secondary(), 20, 17, b));
    row->addWidget(style::text(title, 13, style::primary(), b));
    row->addStretch(1);
    if (trailing) {
        trailing->setParent(b);
        trailing->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(trailing);
    }
    row->addWidget(style::symbol(QStringLiteral("chevron.right"), 11, style::tertiary(), 12, 17, b));
    b->content()->addLayout(row);
    b->setAccessibleName(title);
    return b;
}

// Tells its owner when it changes size (the tab pages are placed by hand for their slide).
class ResizeWatcher final : public QWidget {
public:
    ResizeWatcher(std::function<void()> onResize, QWidget* parent) : QWidget(parent), onResize_(std::move(onResize)) {}

protected:
    void resizeEvent(QResizeEvent*) override { onResize_(); }

private:
    std::function<void()> onResize_;
};

// The General tab's tall content never needs a horizontal bar; the page follows the width.
class TabScroll final : public QScrollArea {
public:
    explicit TabScroll(QWidget* parent) : QScrollArea(parent) {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The sheet goes on the bar alone: on the area it would style every row of the page.
        verticalScrollBar()->setStyleSheet(
            QStringLiteral("QScrollBar:vertical{background:transparent;width:8px;}"
                           "QScrollBar::handle:vertical{background:rgba(255,255,255,60);border-radius:4px;min-height:24px;}"
                           "QScrollBar::add-line,QScrollBar::sub-line{height:0;}"));
        viewport()->setAutoFillBackground(false);
    }
    // The page lies on the panel's glass: no fill of its own. It draws nothing itself and its rows
    // are added at its bottom, so growing it repaints only what comes into view.
    void setPage(QWidget* page) {
        setWidget(page);
        page->setAutoFillBackground(false);
        page->setAttribute(Qt::WA_StaticContents);
    }
};

class TabButton final : public QPushButton {
public:
    TabButton(const TabPresentation& p, QWidget* parent) : QPushButton(parent), p_(p) {
        setFixedSize(SettingsView::tabWidth, 48);
        setAccessibleName(QString::fromLatin1(p.title));
        setCheckable(true);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(0, 2, 0, -2);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(style::primary(0.07));
            p.drawRoundedRect(shape, 7, 7);
        } else if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(style::primary(0.04));
            p.drawRoundedRect(shape, 7, 7);
        }
        const QColor c = isChecked() ? style::accent() : style::secondary();
        // The symbol, then the title, 3 px apart.
        p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF centre(width() / 2.0, 2 + 2 + 8.5);
        drawGlyph(p, centre, p_.size);
        p.setPen(c);
        p.setFont(style::font(11, 500));
        p.drawText(QRectF(0, 2 + 2 + 17 + 3, width(), 16), Qt::AlignHCenter | Qt::AlignTop, QString::fromLatin1(p_.title));
    }

private:
    void drawGlyph(QPainter& p, QPointF c, double size) {
        const double r = size / 2;
        switch (p_.tab) {
        case SettingsTab::general: {
            p.drawEllipse(c, r * 0.45, r * 0.45);
            for (int i = 0; i < 8; ++i) {
                const double a = i * M_PI / 4;
                p.drawLine(QPointF(c.x() + std::cos(a) * r * 0.7, c.y() + std::sin(a) * r * 0.7),
                           QPointF(c.x() + std::cos(a) * r, c.y() + std::sin(a) * r));
            }
            p.drawEllipse(c, r * 0.72, r * 0.72);
            break;
        }
        case SettingsTab::iPad:
            p.drawRoundedRect(QRectF(c.x() - r * 0.7, c.y() - r, r * 1.4, r * 2), 2, 2);
            break;
        case SettingsTab::ai: {
            QPainterPath star;
            star.moveTo(c.x(), c.y() - r);
            star.quadTo(c, QPointF(c.x() + r, c.y()));
            star.quadTo(c, QPointF(c.x(), c.y() + r));
            star.quadTo(c, QPointF(c.x() - r, c.y()));
            star.quadTo(c, QPointF(c.x(), c.y() - r));
            p.drawPath(star);
            break;
        }
        case SettingsTab::privacy: {
            QPainterPath hand;
            hand.moveTo(c.x() - r * 0.6, c.y() + r * 0.2);
            hand.lineTo(c.x() - r * 0.6, c.y() - r * 0.6);
            hand.moveTo(c.x() - r * 0.2, c.y() - r * 0.1);
            hand.lineTo(c.x() - r * 0.2, c.y() - r);
            hand.moveTo(c.x() + r * 0.2, c.y() - r * 0.1);
            hand.lineTo(c.x() + r * 0.2, c.y() - r * 0.9);
            hand.moveTo(c.x() + r * 0.6, c.y() - r * 0.1);
            hand.lineTo(c.x() + r * 0.6, c.y() - r * 0.6);
            hand.addRoundedRect(QRectF(c.x() - r * 0.75, c.y() - r * 0.15, r * 1.5, r * 1.15), r * 0.4, r * 0.4);
            p.drawPath(hand);
            break;
        }
        }
    }
    TabPresentation p_;
};

} // namespace

// ---------------------------------------------------------------- values and rules

const char* rawValue(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return "general";
    case SettingsTab::iPad: return "iPad";
    case SettingsTab::ai: return "ai";
    case SettingsTab::privacy: return "privacy";
    }
    return "general";
}

std::optional<SettingsSection> settingsSectionFromRaw(const QString& raw) {
    if (raw == u"top") return SettingsSection::top;
    if (raw == u"iPad") return SettingsSection::iPad;
    if (raw == u"ai") return SettingsSection::ai;
    if (raw == u"privacy") return SettingsSection::privacy;
    return std::nullopt;
}

SettingsTab tabOf(SettingsSection section) {
    switch (section) {
    case SettingsSection::top: return SettingsTab::general;
    case SettingsSection::iPad: return SettingsTab::iPad;
    case SettingsSection::ai: return SettingsTab::ai;
    case SettingsSection::privacy: return SettingsTab::privacy;
    }
    return SettingsTab::general;
}

LaserTrigger laserTriggerFromRaw(const QString& raw) {
    if (raw == u"off") return LaserTrigger::off;
    if (raw == u"leftControl") return LaserTrigger::leftControl;
    return LaserTrigger::fn;
}

const char* rawValue(LaserTrigger trigger) {
    switch (trigger) {
    case LaserTrigger::fn: return "fn";
    case LaserTrigger::leftControl: return "leftControl";
    case LaserTrigger::off: return "off";
    }
    return "fn";
}

QString laserOptionTitle(LaserTrigger trigger) {
    switch (trigger) {
    case LaserTrigger::fn: return QStringLiteral("Right Ctrl (Recommended)");
    case LaserTrigger::leftControl: return QStringLiteral("Left Ctrl");
    case LaserTrigger::off: return QStringLiteral("Off");
    }
    return {};
}

QString laserExplanation(LaserTrigger trigger) {
    switch (trigger) {
    case LaserTrigger::fn:
        return QStringLiteral("Hold Right Ctrl and move the mouse to reveal a fading red laser. Pauses while recording.");
    case LaserTrigger::leftControl:
        return QStringLiteral("Hold Left Ctrl and move the mouse to reveal a fading red laser. Pauses while recording.");
    case LaserTrigger::off:
        return QStringLiteral("Pick a trigger key to point with a fading red laser while presenting or recording.");
    }
    return {};
}

bool silentCheckDue(std::optional<std::chrono::system_clock::time_point> last, std::chrono::system_clock::time_point now) {
    if (!last) return true;
    return now - *last > std::chrono::seconds(7200);
}

QStringList resourceFolders() {
    QStringList folders;
    if (QCoreApplication::instance())
        folders << QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../share/quillora"));
    folders << QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("quillora"),
                                         QStandardPaths::LocateDirectory);
    return folders;
}

UpdateRowKind chooseUpdateRow(const std::optional<UpdateRows>& state) {
    if (!state) return UpdateRowKind::checkForUpdates;
    if (state->readyVersion) return UpdateRowKind::ready;
    if (state->pendingVersion) return UpdateRowKind::pending;
    return UpdateRowKind::checkForUpdates;
}

// ---------------------------------------------------------------- panel

SettingsView::SettingsView(SettingsHost host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), activeTab_(tabOf(host_.initialSection)) {
    setObjectName(QStringLiteral("SettingsView"));
    autoInstall_ = host_.installsUpdatesAutomatically ? host_.installsUpdatesAutomatically() : true;
    // Looked up once, through the same lookup as the gallery's AI pill: the helper's files do not
    // come and go while the panel is open.
    aiTabVisible_ = host_.isAIHelperPresent && host_.isAIHelperPresent();

    settingsPage_ = new QWidget(this);
    auto* page = column(settingsPage_, 0);

    // Header: the back button, and the title centred over the whole header.
    header_ = new ai::SettingsNavigationHeader(QStringLiteral("Gallery"), [this] { navigationBack(); }, settingsPage_);
    back_ = header_->backButton();
    // The panel is dark: the title in the primary colour, the back button in the secondary one.
    QPalette headerColours = header_->palette();
    headerColours.setColor(QPalette::WindowText, style::primary());
    headerColours.setColor(QPalette::ButtonText, style::secondary());
    header_->setPalette(headerColours);
    back_->setPalette(headerColours);
    page->addWidget(header_);

    // Tab bar with a hairline along its bottom edge.
    tabBar_ = new QWidget(settingsPage_);
    auto* bar = new QHBoxLayout(tabBar_);
    bar->setContentsMargins(0, 0, 0, 10);
    bar->setSpacing(2);
    bar->addStretch(1);
    for (const auto& p : kTabs) {
        auto* b = new TabButton(p, tabBar_);
        const SettingsTab t = p.tab;
        // Toggled, not clicked: a screen reader's action on a checkable button only toggles it.
        // The shown tab's button, clicked or toggled off, is chosen again and stays checked.
        connect(b, &QPushButton::toggled, this, [this, t](bool on) {
            if (on == (t == activeTab_)) return;
            selectTab(t);
            if (!on) refreshTabBar();
        });
        tabButtons_.emplace_back(t, b);
        bar->addWidget(b);
    }
    bar->addStretch(1);
    page->addWidget(tabBar_);
    auto* hairline = rowDivider(settingsPage_, 0, 0);
    page->addWidget(hairline);

    content_ = new ResizeWatcher([this] { resizeEvent(nullptr); }, settingsPage_);
    content_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    page->addWidget(content_, 1);

    logTimer_ = new QTimer(this);
    logTimer_->setSingleShot(true);
    logTimer_->setInterval(50);
    connect(logTimer_, &QTimer::timeout, this, [this] {
        // Positions are final only once the slide has settled.
        if (tabAnimation_->state() == QAbstractAnimation::Running || detailAnimation_->state() == QAbstractAnimation::Running) {
            logTimer_->start();
            return;
        }
        settlePageLayout();
        logControls();
    });
    tabAnimation_ = new QVariantAnimation(this);
    connect(tabAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { resizeEvent(nullptr); });
    connect(tabAnimation_, &QVariantAnimation::finished, this, [this] {
        if (leaving_) leaving_->deleteLater();
        leaving_ = nullptr;
        resizeEvent(nullptr);
        logTimer_->start();
    });
    detailAnimation_ = new QVariantAnimation(this);
    connect(detailAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { layoutQR(); });
    connect(detailAnimation_, &QVariantAnimation::finished, this, [this] {
        if (detailScreen_ == DetailScreen::settings && qr_) {
            qr_->deleteLater();
            qr_ = nullptr;
        }
        layoutQR();
        // Back at rest the page paints plainly again, not through a picture of itself.
        if (detailScreen_ == DetailScreen::settings) settingsPage_->setGraphicsEffect(nullptr);
        logTimer_->start();
    });

    if (host_.observeUpdateState) {
        QPointer<SettingsView> self(this);
        stopObservingUpdates_ = host_.observeUpdateState([self] {
            if (!self || !self->updateRowHolder_) return;
            QWidget* holder = self->updateRowHolder_;
            auto* layout = holder->layout();
            while (auto* item = layout->takeAt(0)) {
                if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
                delete item;
            }
            layout->addWidget(self->buildUpdateRow());
        });
    }
    if (host_.connectionState) {
        QPointer<SettingsView> self(this);
        auto connection = std::make_shared<services::ChangeSignal::Connection>(host_.connectionState->changed.connect([self] {
            if (self && self->activeTab_ == SettingsTab::iPad) self->rebuildPage();
        }));
        stopObservingConnection_ = [connection] { connection->disconnect(); };
    }
    // A permission changed in the desktop's settings shows when the user comes back.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshPermissions();
    });
    if (host_.imageStore)
        connect(host_.imageStore, &library::ImageStore::imagesChanged, this, [this] {
            if (activeTab_ == SettingsTab::general) rebuildPage();
        });

    refreshHeader();
    refreshTabBar();
    showTabPage(false);
}

SettingsView::~SettingsView() {
    if (stopObservingUpdates_) stopObservingUpdates_();
    if (stopObservingConnection_) stopObservingConnection_();
}

bool SettingsView::reduceMotion() const { return host_.reduceMotion && host_.reduceMotion(); }

std::vector<SettingsTab> SettingsView::visibleTabs() const {
    std::vector<SettingsTab> tabs;
    for (const auto& p : kTabs)
        if (p.tab != SettingsTab::ai || aiTabVisible_) tabs.push_back(p.tab);
    return tabs;
}

SettingsSwitchRow* SettingsView::launchAtLoginRow() const { return launchAtLogin_; }

QPushButton* SettingsView::tabButton(SettingsTab tab) const {
    for (const auto& [t, b] : tabButtons_)
        if (t == tab) return b;
    return nullptr;
}

void SettingsView::refreshTabBar() {
    const auto visible = visibleTabs();
    for (const auto& [t, b] : tabButtons_) {
        b->setVisible(std::find(visible.begin(), visible.end(), t) != visible.end());
        b->setChecked(t == activeTab_);
        b->setAccessibleDescription(t == activeTab_ ? QStringLiteral("selected") : QString());
    }
}

QString SettingsView::backDestination() const {
    return activeTab_ == SettingsTab::ai && selectedAIClient_ ? QStringLiteral("AI apps") : QStringLiteral("Gallery");
}

void SettingsView::refreshHeader() { header_->setDestination(backDestination()); }

void SettingsView::navigationBack() {
    if (activeTab_ == SettingsTab::ai && selectedAIClient_) {
        selectedAIClient_.reset();
        if (aiPage_) aiPage_->setSelected(std::nullopt);
        refreshHeader();
        return;
    }
    if (host_.onBack) host_.onBack();
}

void SettingsView::selectTab(SettingsTab tab) {
    tabSlideForward_ = order(tab) > order(activeTab_);
    if (tab == activeTab_) return;
    activeTab_ = tab;
    refreshTabBar();
    refreshHeader();
    showTabPage(!reduceMotion());
    appLog().info(std::string("settings_tab tab=") + rawValue(tab));
}

void SettingsView::rebuildPage() {
    if (!scroll_) return;
    const int offset = scroll_->verticalScrollBar()->value();
    QWidget* old = scroll_->takeWidget();
    if (old) old->deleteLater();
    page_ = buildPage(activeTab_, true);
    static_cast<TabScroll*>(scroll_.data())->setPage(page_);
    scroll_->verticalScrollBar()->setValue(offset);
    // The rows were replaced: where they now sit is logged again.
    if (isVisible()) logTimer_->start();
}

void SettingsView::showTabPage(bool animate) {
    pendingParts_.clear();
    pendingPage_ = nullptr;
    if (leaving_) leaving_->deleteLater();
    leaving_ = animate ? scroll_ : nullptr;
    if (!animate && scroll_) scroll_->deleteLater();
    auto* scroll = new TabScroll(content_);
    // Before the first show the panel's height is not known yet: the page waits for it.
    page_ = isVisible() ? buildPage(activeTab_, false) : nullptr;
    if (page_) scroll->setPage(page_);
    scroll_ = scroll;
    // The desktop test clicks what it sees: where the controls are after a scroll is logged again.
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { logTimer_->start(); });
    scroll->show();
    tabAnimation_->stop();
    if (animate) {
        // A spring of 0.42 s and damping 0.86 settles much like this curve.
        tabAnimation_->setStartValue(0.0);
        tabAnimation_->setEndValue(1.0);
        tabAnimation_->setDuration(420);
        tabAnimation_->setEasingCurve(QEasingCurve::OutCubic);
        tabAnimation_->start();
    } else {
        tabAnimation_->setStartValue(1.0);
        tabAnimation_->setEndValue(1.0);
    }
    resizeEvent(nullptr);
    if (isVisible()) logTimer_->start();
}

void SettingsView::moveEvent(QMoveEvent*) {
    // The gallery slides the panel in: positions count once it has stopped.
    if (logTimer_ && isVisible()) logTimer_->start();
}

void SettingsView::resizeEvent(QResizeEvent*) {
    if (logTimer_ && isVisible()) logTimer_->start();
    settingsPage_->setGeometry(rect());
    const double t = tabAnimation_->state() == QAbstractAnimation::Running ? tabAnimation_->currentValue().toDouble() : 1.0;
    const int w = content_->width();
    const double sign = tabSlideForward_ ? 1 : -1;
    if (scroll_) scroll_->setGeometry(int(std::lround(sign * (1 - t) * w)), 0, w, content_->height());
    if (leaving_) leaving_->setGeometry(int(std::lround(-sign * t * w)), 0, w, content_->height());
    layoutQR();
}

// ---------------------------------------------------------------- pages

QWidget* SettingsView::buildPage(SettingsTab tab, bool whole) {
    // Rows queued for an earlier page never reach this one.
    pendingParts_.clear();
    pendingPage_ = nullptr;
    switch (tab) {
    case SettingsTab::general: return buildGeneral(whole);
    case SettingsTab::iPad: return buildDevices();
    case SettingsTab::ai: return buildAI();
    case SettingsTab::privacy: return buildPrivacy();
    }
    return new QWidget;
}

QWidget* SettingsView::buildGeneral(bool whole) {
    auto* page = new QWidget;
    auto* c = column(page, 20, {16, 14, 16, 16});
    if (!host_.externalIntegrationsAllowed)
        c->addWidget(style::paragraph(QStringLiteral("Tessary uses separate storage and preferences. Capture, pairing, updates "
                                                     "and AI connections stay off."),
                                      12, style::secondary(), page));
    c->addStretch(1);
    QPointer<QVBoxLayout> into(c);
    // Each part adds itself above the closing stretch and returns what it added.
    auto section = [this, into](QWidget* (SettingsView::*build)()) {
        return std::function<QWidget*()>([this, into, build]() -> QWidget* {
            if (!into) return nullptr;
            QWidget* w = (this->*build)();
            if (w) into->insertWidget(into->count() - 1, w);
            return w;
        });
    };
    std::vector<std::function<QWidget*()>> parts = {section(&SettingsView::buildUpdatesCard), section(&SettingsView::generalSection),
                                                    section(&SettingsView::recordingSection), section(&SettingsView::laserSection),
                                                    section(&SettingsView::shortcutsSection)};
    // The recorders are the costly rows: each is a part of its own, so the first screen builds
    // only those it shows.
    for (std::size_t i = 0; i < std::size(kShortcutRows); ++i) parts.push_back([this, i] { return addShortcutRow(i); });
    parts.push_back(section(&SettingsView::permissionsSection));
    parts.push_back(section(&SettingsView::captureHistoryCard));
    // The gallery's contents are read only once the row is due.
    parts.push_back(section(&SettingsView::clearGalleryCardIfAny));
    parts.push_back(section(&SettingsView::aboutRows));

    // What the first paint shows is built now; the rows below the visible height wait for it,
    // so the panel appears without paying for the recorders and cards nobody sees yet.
    const int budget = whole ? std::numeric_limits<int>::max() : visibleContentHeight();
    const int width = std::max(1, content_->width() - 32);
    // The top of the next part: the top margin and what is already above (the note, if any).
    int used = c->minimumSize().height() - c->contentsMargins().bottom();
    std::size_t next = 0;
    for (; next < parts.size() && used < budget; ++next)
        if (QWidget* part = parts[next]())
            used += c->spacing() + (part->hasHeightForWidth() ? part->heightForWidth(width) : part->sizeHint().height());
    if (next < parts.size()) {
        pendingParts_.assign(std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(next)),
                             std::make_move_iterator(parts.end()));
        pendingPage_ = page;
    }
    return page;
}

QWidget* SettingsView::clearGalleryCardIfAny() {
    return host_.imageStore && !host_.imageStore->images().isEmpty() ? clearGalleryCard() : nullptr;
}

int SettingsView::visibleContentHeight() const {
    // The content area is laid out by the time a page is built for the screen (see showEvent).
    return content_->height() > 0 ? content_->height() : height();
}

void SettingsView::schedulePendingParts() {
    if (pendingParts_.empty() || pendingScheduled_) return;
    pendingScheduled_ = true;
    QPointer<SettingsView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->pendingScheduled_ = false;
        self->buildNextPendingPart();
    });
}

void SettingsView::buildNextPendingPart() {
    if (!pendingPage_) pendingParts_.clear();
    // A few milliseconds of rows at a time, so input and the slide keep their frames between them
    // and the page is laid out and painted once per batch rather than once per row.
    QElapsedTimer slice;
    slice.start();
    while (!pendingParts_.empty() && slice.elapsed() < 8) {
        const auto part = std::move(pendingParts_.front());
        pendingParts_.erase(pendingParts_.begin());
        if (QWidget* w = part()) w->show();
    }
    if (!pendingParts_.empty()) schedulePendingParts();
    else pendingPage_ = nullptr;
    if (isVisible()) logTimer_->start();
}

void SettingsView::paintEvent(QPaintEvent*) {
    // The first frame of the page is on screen: the rows below it follow.
    schedulePendingParts();
}

QWidget* SettingsView::buildUpdatesCard() {
    auto* card = new SectionCard;
    auto* holder = new QWidget(card);
    auto* holderLayout = column(holder, 0);
    holderLayout->addWidget(buildUpdateRow());
    updateRowHolder_ = holder;
    holder->setEnabled(host_.externalIntegrationsAllowed);
    card->rows()->addWidget(holder);
    card->rows()->addWidget(rowDivider(card, 14, 0));
    auto* row = new AutoInstallRow(autoInstall_, card);
    row->setEnabled(host_.externalIntegrationsAllowed);
    row->onToggled = [this](bool on) {
        autoInstall_ = on;
        if (host_.setInstallsUpdatesAutomatically) host_.setInstallsUpdatesAutomatically(on);
        // The ready row's subtitle follows at once.
        if (updateRowHolder_) {
            auto* layout = updateRowHolder_->layout();
            while (auto* item = layout->takeAt(0)) {
                if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
                delete item;
            }
            layout->addWidget(buildUpdateRow());
        }
    };
    card->rows()->addWidget(row);
    return card;
}

QWidget* SettingsView::buildUpdateRow() {
    std::optional<UpdateRows> state;
    if (host_.updateState) state = host_.updateState();
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("updateRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(14, 10, 14, 10);
    auto run = [](const std::function<void()>& f) {
        return [f] {
            if (f) f();
        };
    };
    switch (chooseUpdateRow(state)) {
    case UpdateRowKind::ready: {
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(style::text(*state->readyVersion + QStringLiteral(" is ready"), 13, style::primary(), row));
        texts->addWidget(style::text(autoInstall_ ? QStringLiteral("Installs by itself next time you step away.")
                                                  : QStringLiteral("Installs when you quit Quillora."),
                                     11, style::secondary(), row));
        h->addLayout(texts);
        h->addStretch(1);
        auto* b = smallButton(QStringLiteral("Restart now"), row);
        connect(b, &QPushButton::clicked, this, run(host_.onInstallReadyUpdate));
        h->addWidget(b);
        break;
    }
    case UpdateRowKind::pending: {
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(style::text(QStringLiteral("Update to ") + *state->pendingVersion, 13, style::primary(), row));
        texts->addWidget(style::text(QStringLiteral("Includes the latest fixes and improvements."), 11, style::secondary(), row));
        h->addLayout(texts);
        h->addStretch(1);
        auto* b = smallButton(QStringLiteral("Install update"), row, true);
        b->setDefault(true);
        b->setAutoDefault(true);
        connect(b, &QPushButton::clicked, this, run(host_.onCheckForUpdates));
        h->addWidget(b);
        break;
    }
    case UpdateRowKind::checkForUpdates: {
        const QString version = host_.appVersion.isEmpty() ? QStringLiteral("?") : host_.appVersion;
        h->addWidget(style::text(QStringLiteral("Quillora ") + version, 13, style::primary(), row));
        if (host_.onShowWhatsNew) {
            auto* link = linkButton(QStringLiteral("What’s new"), 12, row);
            link->setAccessibleName(QStringLiteral("What’s new"));
            connect(link, &QPushButton::clicked, this, run(host_.onShowWhatsNew));
            h->addWidget(link);
        }
        h->addStretch(1);
        auto* b = smallButton(QStringLiteral("Check now"), row);
        connect(b, &QPushButton::clicked, this, run(host_.onCheckForUpdates));
        h->addWidget(b);
        break;
    }
    }
    return row;
}

QWidget* SettingsView::generalSection() {
    auto s = makeSection(QStringLiteral("General"));
    launchAtLoginState_ = host_.loginItem && host_.loginItem->isEnabled();
    launchAtLogin_ = switchRow(QStringLiteral("power"), QStringLiteral("Launch at login"), launchAtLoginState_, s.card);
    launchAtLogin_->setEnabled(host_.externalIntegrationsAllowed && host_.loginItem);
    launchAtLogin_->onToggled = [this](bool on) { setLaunchAtLogin(on, 0); };
    s.card->rows()->addWidget(launchAtLogin_);
    s.card->rows()->addWidget(rowDivider(s.card));
    platform::Settings* settings = host_.settings;
    auto* hints = switchRow(QStringLiteral("lightbulb"), QStringLiteral("Show shortcut hints"),
                            settings ? settings->boolValue(QStringLiteral("showShortcutHints"), true) : true, s.card);
    hints->onToggled = [settings](bool on) {
        if (settings) settings->setValue(QStringLiteral("showShortcutHints"), on);
    };
    s.card->rows()->addWidget(hints);
    return s.widget;
}

void SettingsView::setLaunchAtLogin(bool on, int depth) {
    if (!host_.externalIntegrationsAllowed || !host_.loginItem) return;
    launchAtLoginState_ = on;
    if (host_.loginItem->setEnabled(on)) {
        appLog().info(std::string("login_item enabled=") + (on ? "1" : "0"));
        return;
    }
    // Failure: no message; the switch shows what the system now says. The correction is itself
    // a change, tried once more; a second failure stops there.
    const bool actual = host_.loginItem->isEnabled();
    appLog().info(std::string("login_item_failed enabled=") + (actual ? "1" : "0"));
    if (launchAtLogin_) launchAtLogin_->setOn(actual);
    if (actual != on && depth == 0) setLaunchAtLogin(actual, 1);
    launchAtLoginState_ = actual;
}

QWidget* SettingsView::recordingSection() {
    auto* w = new QWidget;
    auto* c = column(w, 8);
    c->addWidget(sectionHeader(QStringLiteral("Recording"), w));
    // The single row carries the card itself: no divider, no inner stack.
    auto* card = new SectionCard(w);
    platform::Settings* settings = host_.settings;
    auto* row = switchRow(QStringLiteral("film"), QStringLiteral("Record at 60 fps"),
                          settings ? settings->boolValue(QStringLiteral("recordAt60fps"), false) : false, card);
    row->onToggled = [settings](bool on) {
        if (settings) settings->setValue(QStringLiteral("recordAt60fps"), on);
    };
    card->rows()->addWidget(row);
    c->addWidget(card);
    auto* note = footnote(QStringLiteral("Smoother zooms and scrolling, larger files."), w);
    note->setContentsMargins(4, 0, 0, 0);
    c->addWidget(note);
    return w;
}

QWidget* SettingsView::laserSection() {
    auto s = makeSection(QStringLiteral("Laser Pointer"));
    auto* body = new QWidget(s.card);
    auto* c = column(body, 8, {14, 10, 14, 10});
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(rowLabel(QStringLiteral("cursorarrow.rays"), QStringLiteral("Trigger"), body), 1);
    row->addSpacing(8);
    auto* picker = new SettingsPicker(body);
    picker->setAccessibleName(QStringLiteral("Trigger"));
    for (LaserTrigger t : {LaserTrigger::fn, LaserTrigger::leftControl, LaserTrigger::off})
        picker->addItem(laserOptionTitle(t), QString::fromLatin1(rawValue(t)));
    platform::Settings* settings = host_.settings;
    const LaserTrigger current = laserTriggerFromRaw(settings ? settings->stringValue(QStringLiteral("laserTrigger")) : QString());
    picker->setCurrentIndex(static_cast<int>(current));
    // The options never change: the default policy sizes the picker to them when it first shows,
    // without building its popup list before the first paint as AdjustToContents would.
    row->addWidget(picker);
    c->addLayout(row);
    auto* explanation = style::paragraph(laserExplanation(current), 11, style::secondary(), body);
    explanation->setObjectName(QStringLiteral("laserExplanation"));
    explanation->setContentsMargins(30, 0, 0, 0);
    c->addWidget(explanation);
    connect(picker, &QComboBox::activated, this, [settings, explanation](int index) {
        const auto trigger = static_cast<LaserTrigger>(index);
        if (settings) settings->setValue(QStringLiteral("laserTrigger"), QString::fromLatin1(rawValue(trigger)));
        explanation->setText(laserExplanation(trigger));
    });
    s.card->rows()->addWidget(body);
    return s.widget;
}

namespace {
// The reset button keeps its place while hidden, so the recorder never moves.
class ResetButton final : public QPushButton {
public:
    ResetButton(QString title, QWidget* parent) : QPushButton(parent), title_(std::move(title)) {
        setFixedSize(44, 44);
        setFlat(true);
        setToolTip(QStringLiteral("Reset to default"));
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
        // Faded by its own painting: an opacity effect would render every row's button off screen.
        fade_ = new QVariantAnimation(this);
        fade_->setDuration(150);
        fade_->setEasingCurve(QEasingCurve::OutCubic);
        connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            opacity_ = v.toDouble();
            update();
        });
    }
    void setShown(bool shown, bool animate) {
        shown_ = shown;
        setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
        setAccessibleName(shown ? QStringLiteral("Reset ") + title_ : QString());
        fade_->stop();
        if (animate) {
            fade_->setStartValue(opacity_);
            fade_->setEndValue(shown ? 1.0 : 0.0);
            fade_->start();
        } else {
            opacity_ = shown ? 1 : 0;
            update();
        }
    }
    bool shown() const { return shown_; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (opacity_ <= 0) return;
        QPainter p(this);
        p.setOpacity(opacity_);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        p.setPen(Qt::NoPen);
        p.setBrush(style::primary(0.45));
        p.drawEllipse(c, 8, 8);
        p.setPen(QPen(QColor(40, 40, 44), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPainterPath arrow;
        arrow.moveTo(c.x() - 3.5, c.y() - 2);
        arrow.lineTo(c.x() + 1, c.y() - 2);
        arrow.arcTo(QRectF(c.x() - 2, c.y() - 2, 6, 6), 90, -180);
        arrow.lineTo(c.x() - 2.5, c.y() + 4);
        p.drawPath(arrow);
        p.drawPolyline(QPolygonF({{c.x() - 1.5, c.y() - 4.5}, {c.x() - 4, c.y() - 2}, {c.x() - 1.5, c.y() + 0.5}}));
    }

private:
    QString title_;
    bool shown_ = false;
    double opacity_ = 0;
    QVariantAnimation* fade_;
};

// Draws the shortcut recorders: a rounded field with a faint border, blue while recording. One
// shared filter instead of a style sheet per recorder keeps the rows quick to show.
class RecorderLook final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* b = qobject_cast<QAbstractButton*>(watched);
        if (!b) return false;
        QPainter p(b);
        p.setRenderHint(QPainter::Antialiasing);
        const bool active = b->isDown() || b->isChecked();
        // The field is drawn at its own height in the middle of the recorder's 44 px frame, all of
        // which takes clicks.
        const int fieldHeight = std::min(b->height(), 30);
        const QRect field(0, (b->height() - fieldHeight) / 2, b->width(), fieldHeight);
        p.setPen(QPen(active ? style::accent() : QColor(255, 255, 255, 30), 1));
        p.setBrush(QColor(255, 255, 255, 22));
        p.drawRoundedRect(QRectF(field).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setPen(b->isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 90));
        p.setFont(b->font());
        p.drawText(field.adjusted(6, 0, -6, 0), Qt::AlignCenter | Qt::TextSingleLine,
                   b->fontMetrics().elidedText(b->text(), Qt::ElideRight, b->width() - 12));
        return true;
    }
};

bool countsAsDefault(const platform::GlobalHotkeys& hotkeys, const QString& name) {
    const auto current = hotkeys.shortcut(name);
    const auto standard = hotkeys.defaultShortcut(name);
    if (!current) return !standard;
    return standard && standard->keysym == current->keysym && standard->modifiers == current->modifiers;
}
} // namespace

QWidget* SettingsView::shortcutsSection() {
    auto s = makeSection(QStringLiteral("Keyboard Shortcuts"));
    shortcutsCard_ = s.card;
    // Under the card: how to free the keys the desktop itself takes for screenshots.
    auto* note = new QWidget(s.widget);
    note->setObjectName(QStringLiteral("systemShortcutsNote"));
    auto* line = new QHBoxLayout(note);
    line->setContentsMargins(4, 0, 4, 0);
    line->setSpacing(4);
    line->addWidget(style::symbol(QStringLiteral("info.circle"), 10, style::secondary(), 12, 12, note), 0, Qt::AlignVCenter);
    line->addWidget(style::text(QStringLiteral("To use Print or Shift+Print, disable them in"), 11, style::secondary(), note), 0,
                    Qt::AlignVCenter);
    PlainButton::Look look;
    look.text = style::accent();
    look.disabledText = style::tertiary();
    look.paddingX = 0;
    look.paddingY = 0;
    auto* link = new PlainButton(QStringLiteral("Keyboard Settings"), look, note);
    link->setObjectName(QStringLiteral("keyboardSettingsLink"));
    link->setFont(style::font(11));
    link->setCursor(Qt::PointingHandCursor);
    // Nothing to open without the desktop's settings application: shown, but inactive.
    link->setEnabled(host_.externalIntegrationsAllowed && bool(host_.openKeyboardSettings));
    link->setToolTip(host_.openKeyboardSettings ? QString() : QStringLiteral("This desktop has no settings application to open"));
    connect(link, &QAbstractButton::clicked, this, [this] {
        if (host_.openKeyboardSettings) host_.openKeyboardSettings();
    });
    line->addWidget(link, 0, Qt::AlignVCenter);
    line->addStretch(1);
    static_cast<QVBoxLayout*>(s.widget->layout())->addWidget(note);
    return s.widget;
}

QObject* SettingsView::recorderLook() {
    if (!recorderLook_) recorderLook_ = new RecorderLook(this);
    return recorderLook_;
}

QWidget* SettingsView::addShortcutRow(std::size_t i) {
    if (!shortcutsCard_ || i >= std::size(kShortcutRows)) return nullptr;
    SectionCard* card = shortcutsCard_;
    platform::GlobalHotkeys* hotkeys = host_.hotkeys;
    if (i > 0) {
        QWidget* divider = rowDivider(card);
        card->rows()->addWidget(divider);
        if (card->isVisible()) divider->show();
    }
    const auto& spec = kShortcutRows[i];
    const QString name = QString::fromLatin1(spec.name);
    auto* row = new QWidget(card);
    row->setObjectName(QStringLiteral("shortcut.") + name);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(14, 10, 14, 10);
    h->setSpacing(10);
    h->addWidget(rowLabel(QString::fromLatin1(spec.symbol), QString::fromLatin1(spec.title), row), 1);
    h->addSpacing(8);
    if (hotkeys) {
        auto* recorder = new platform::ShortcutRecorder(*hotkeys, name, row);
        recorder->setFixedSize(110, 44);
        recorder->setFont(style::font(11));
        recorder->setAccessibleName(QString::fromLatin1(spec.title) + QStringLiteral(" shortcut"));
        recorder->installEventFilter(recorderLook());
        recorder->setEnabled(host_.externalIntegrationsAllowed);
        recorder->onChange = [this] {
            ++shortcutRefreshTick_;
            refreshShortcuts();
        };
        h->addWidget(recorder);
    } else {
        h->addWidget(style::text(QStringLiteral("—"), 12, style::secondary(), row));
    }
    auto* reset = new ResetButton(QString::fromLatin1(spec.title), row);
    reset->setObjectName(QStringLiteral("reset.") + name);
    reset->setEnabled(host_.externalIntegrationsAllowed);
    reset->setShown(hotkeys && !countsAsDefault(*hotkeys, name), false);
    connect(reset, &QPushButton::clicked, this, [this, hotkeys, name] {
        if (!hotkeys) return;
        hotkeys->reset({name});
        appLog().info("shortcut_reset name=" + name.toStdString());
        ++shortcutRefreshTick_;
        refreshShortcuts();
    });
    h->addSpacing(6 - 10);
    h->addWidget(reset);
    card->rows()->addWidget(row);
    return row;
}

void SettingsView::refreshShortcuts() {
    if (!host_.hotkeys || !page_) return;
    for (const auto& spec : kShortcutRows) {
        const QString name = QString::fromLatin1(spec.name);
        if (auto* reset = page_->findChild<ResetButton*>(QStringLiteral("reset.") + name)) {
            const bool show = !countsAsDefault(*host_.hotkeys, name);
            if (show != reset->shown()) reset->setShown(show, true);
        }
    }
    for (auto* recorder : page_->findChildren<platform::ShortcutRecorder*>())
        if (!recorder->isRecording()) recorder->setText(recorder->shortcutText());
    if (isVisible()) logTimer_->start();
}

QWidget* SettingsView::permissionsSection() {
    auto* w = new QWidget;
    auto* c = column(w, 8);
    c->addWidget(sectionHeader(QStringLiteral("Permissions"), w));
    auto* holder = new QWidget(w);
    column(holder, 0)->addWidget(permissionCard());
    permissionCard_ = holder;
    c->addWidget(holder);
    return w;
}

QWidget* SettingsView::permissionCard() {
    auto* card = new SectionCard;
    card->setObjectName(QStringLiteral("permissions.%1").arg(permissionRefreshTick_));
    struct Row {
        const char* symbol;
        const char* title;
        const PermissionRow* source;
    };
    const Row rows[] = {{"record.circle", "Screen Recording", &host_.screenRecording},
                        {"mic", "Microphone", &host_.microphone},
                        {"accessibility", "Accessibility", &host_.accessibility},
                        {"network", "Local Network", &host_.localNetwork}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Read afresh on every build: nothing is cached between builds.
        const std::optional<bool> granted = rows[i].source->granted ? rows[i].source->granted() : std::nullopt;
        const bool grantedNow = granted.has_value() && *granted;
        QWidget* badge = nullptr;
        if (granted) {
            badge = new QWidget;
            auto* b = new QHBoxLayout(badge);
            b->setContentsMargins(0, 0, 0, 0);
            b->setSpacing(4);
            if (*granted) {
                b->addWidget(style::symbol(QStringLiteral("checkmark"), 10, style::secondary(), 12, 12, badge));
                b->addWidget(style::text(QStringLiteral("Granted"), 11, style::secondary(), badge, 500));
            } else {
                auto* dot = new QLabel(badge);
                dot->setFixedSize(6, 6);
                dot->setStyleSheet(QStringLiteral("background:rgb(255,95,87);border-radius:3px;"));
                b->addWidget(dot);
                b->addWidget(style::text(QStringLiteral("Not granted"), 11, style::red(), badge, 500));
            }
            badge->setObjectName(*granted ? QStringLiteral("granted") : QStringLiteral("notGranted"));
        }
        const PermissionRow& source = *rows[i].source;
        const QString title = QString::fromLatin1(rows[i].title);
        QWidget* row = nullptr;
        if (source.open) {
            auto* button = chevronRow(QString::fromLatin1(rows[i].symbol), title, card, badge);
            button->setToolTip(source.openTitle);
            button->setEnabled(host_.externalIntegrationsAllowed && !(source.opensOnlyToGrant && grantedNow));
            const auto open = source.open;
            connect(button, &QAbstractButton::clicked, this, [this, open] {
                open([self = QPointer<SettingsView>(this)] {
                    if (self) self->refreshPermissions();
                });
                // What the click changed (accessibility turns on at once) shows straight away;
                // the card is rebuilt after this click has finished with its button.
                QTimer::singleShot(0, this, [this] { refreshPermissions(); });
            });
            row = button;
        } else {
            // Nothing on this desktop opens it: no chevron, and a line saying what to do instead.
            row = new QWidget(card);
            row->setAccessibleName(title);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(14, 10, 14, 10);
            h->setSpacing(10);
            h->addWidget(style::symbol(QString::fromLatin1(rows[i].symbol), 14, style::secondary(), 20, 17, row), 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(style::text(title, 13, style::primary(), row));
            if (!source.instead.isEmpty()) {
                auto* note = style::paragraph(source.instead, 11, style::secondary(), row);
                note->setObjectName(QStringLiteral("permissionInstead"));
                texts->addWidget(note);
            }
            h->addLayout(texts, 1);
            if (badge) {
                badge->setParent(row);
                h->addWidget(badge, 0, Qt::AlignTop);
            }
            row->setMinimumHeight(44);
        }
        card->rows()->addWidget(row);
        if (i + 1 < std::size(rows)) card->rows()->addWidget(rowDivider(card));
    }
    return card;
}

void SettingsView::refreshPermissions() {
    ++permissionRefreshTick_;
    if (!permissionCard_) return;
    auto* layout = permissionCard_->layout();
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    QWidget* card = permissionCard();
    layout->addWidget(card);
    card->show();
}


QWidget* SettingsView::captureHistoryCard() {
    auto* card = new SectionCard;
    auto* body = new QWidget(card);
    auto* c = column(body, 4, {14, 14, 14, 14});
    c->addWidget(style::text(QStringLiteral("Capture history"), 13, style::primary(), body, 500));
    c->addWidget(style::paragraph(QStringLiteral("Captures stay until you move them to Trash. Pin important captures to keep them "
                                                 "when clearing the gallery."),
                                  12, style::secondary(), body));
    c->addWidget(style::paragraph(QStringLiteral("Editable captures keep the original on this computer. Copies and exports contain "
                                                 "only the finished image."),
                                  12, style::secondary(), body));
    card->rows()->addWidget(body);
    return card;
}

QWidget* SettingsView::clearGalleryCard() {
    auto* card = new SectionCard;
    const int unpinned = host_.imageStore ? static_cast<int>(host_.imageStore->unpinnedEntries().size()) : 0;
    auto* b = new SettingsRowButton(card);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(style::symbol(QStringLiteral("trash"), 14, style::red(), 20, 17, b));
    row->addWidget(style::text(QStringLiteral("Clear Gallery"), 13, style::red(), b));
    row->addStretch(1);
    auto* count = style::text(QString::number(unpinned) + QStringLiteral(" unpinned"), 12, style::secondary(), b);
    count->setObjectName(QStringLiteral("unpinnedCount"));
    row->addWidget(count);
    b->content()->addLayout(row);
    b->setAccessibleName(QStringLiteral("Clear Gallery"));
    b->setEnabled(unpinned > 0);
    connect(b, &QAbstractButton::clicked, this, [this] {
        if (host_.onClearGallery) host_.onClearGallery();
    });
    card->rows()->addWidget(b);
    return card;
}

QWidget* SettingsView::aboutRows() {
    auto* card = new SectionCard;
    auto linkRow = [&](const QString& title, const std::function<void()>& action) {
        auto* b = chevronRow(QString(), title, card);
        b->setEnabled(bool(action));
        connect(b, &QAbstractButton::clicked, this, [action] {
            if (action) action();
        });
        return b;
    };
    card->rows()->addWidget(linkRow(QStringLiteral("Show welcome screen"), host_.onShowWelcome));
    card->rows()->addWidget(rowDivider(card, 14, 14));
    card->rows()->addWidget(linkRow(QStringLiteral("Acknowledgements"), host_.onShowAcknowledgements));
    card->rows()->addWidget(rowDivider(card, 14, 14));
    auto* quit = new SettingsRowButton(card);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(14, 10, 14, 10);
    row->addWidget(style::text(QStringLiteral("Quit Quillora"), 13, style::secondary(), quit));
    row->addStretch(1);
    quit->content()->addLayout(row);
    quit->setAccessibleName(QStringLiteral("Quit Quillora"));
    connect(quit, &QAbstractButton::clicked, this, [this] {
        if (host_.onQuit) host_.onQuit();
    });
    card->rows()->addWidget(quit);
    return card;
}

// ---------------------------------------------------------------- iPad tab

QWidget* SettingsView::buildDevices() {
    auto* page = new QWidget;
    auto* c = column(page, 20, {16, 14, 16, 16});
    ipad::ConnectionState* state = host_.connectionState;
    if (!state) {
        auto* note = style::text(QStringLiteral("iPad pairing isn't available right now."), 13, style::secondary(), page);
        note->setAlignment(Qt::AlignCenter);
        note->setContentsMargins(0, 40, 0, 40);
        c->addWidget(note);
        c->addStretch(1);
        return page;
    }
    const auto& devices = state->pairedIPads();
    auto s = makeSection(devices.empty() ? QStringLiteral("Get Started") : QStringLiteral("Devices"), page);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        auto* row = new QWidget(s.card);
        row->setObjectName(QStringLiteral("device"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(14, 10, 14, 10);
        h->setSpacing(10);
        h->addWidget(style::symbol(QStringLiteral("ipad.landscape"), 14, style::secondary(), 20, 17, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(style::text(device.name, 13, style::primary(), row));
        const auto connectedName = state->connectedIPadName();
        const bool connected = state->isIPadConnected() && connectedName && *connectedName == device.name;
        auto* status = new QHBoxLayout;
        status->setSpacing(5);
        auto* dot = new QLabel(row);
        dot->setFixedSize(6, 6);
        dot->setStyleSheet(connected ? QStringLiteral("background:rgb(52,199,89);border-radius:3px;")
                                     : QStringLiteral("background:rgba(255,255,255,64);border-radius:3px;"));
        status->addWidget(dot);
        auto* statusText =
            style::text(connected ? QStringLiteral("Connected") : QStringLiteral("Not connected"), 11, style::secondary(), row);
        statusText->setObjectName(QStringLiteral("status"));
        status->addWidget(statusText);
        status->addStretch(1);
        texts->addLayout(status);
        h->addLayout(texts);
        h->addStretch(1);
        auto* forget = smallButton(QStringLiteral("Forget"), row);
        // Which tablet it forgets, for assistive technology (every row's button reads "Forget").
        forget->setAccessibleName(QStringLiteral("Forget ") + device.name);
        const QString id = device.deviceId;
        connect(forget, &QPushButton::clicked, this, [this, id] {
            if (host_.onForgetIPad) host_.onForgetIPad(id);
        });
        h->addWidget(forget);
        s.card->rows()->addWidget(row);
        if (i + 1 < devices.size()) s.card->rows()->addWidget(rowDivider(s.card));
    }
    const std::optional<QString> linkProblem = state->linkProblem();
    if (devices.size() <= 4) {
        if (!devices.empty()) s.card->rows()->addWidget(rowDivider(s.card));
        auto* pair = chevronRow(QStringLiteral("qrcode"), QStringLiteral("Pair iPad"), s.card);
        pair->setEnabled(host_.externalIntegrationsAllowed && !linkProblem);
        connect(pair, &QAbstractButton::clicked, this, [this] { pairIPad(); });
        s.card->rows()->addWidget(pair);
    }
    auto* sectionColumn = static_cast<QVBoxLayout*>(s.widget->layout());
    if (linkProblem) {
        // The link could not start: without this, every iPad feature would silently do nothing.
        auto* problem = footnote(*linkProblem, s.widget);
        problem->setObjectName(QStringLiteral("linkProblem"));
        problem->setWordWrap(true);
        problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
        sectionColumn->addWidget(problem);
    }
    if (devices.size() >= 5)
        sectionColumn->addWidget(footnote(QStringLiteral("Maximum devices reached. Forget one to pair another."), s.widget));
    if (devices.empty())
        sectionColumn->addWidget(footnote(QStringLiteral("Requires Quillora on your iPad, on the same Wi-Fi."), s.widget));
    c->addWidget(s.widget);

    if (!devices.empty()) {
        auto flow = makeSection(QStringLiteral("Flow"), page);
        platform::Settings* settings = host_.settings;
        auto* row = switchRow(QStringLiteral("arrow.up.right.square"), QStringLiteral("Auto-send captures to iPad"),
                              settings ? settings->boolValue(QStringLiteral("autoSendToIPad"), true) : true, flow.card);
        row->onToggled = [settings](bool on) {
            if (settings) settings->setValue(QStringLiteral("autoSendToIPad"), on);
        };
        flow.card->rows()->addWidget(row);
        c->addWidget(flow.widget);
    }
    c->addStretch(1);
    return page;
}

void SettingsView::pairIPad() {
    if (!host_.connectionState || !host_.generatePairingToken) return;
    const auto token = host_.generatePairingToken();
    if (!token) return;
    token_ = token;
    showDetail(DetailScreen::qr);
}

void SettingsView::showDetail(DetailScreen screen) {
    detailForward_ = screen == DetailScreen::qr;
    detailScreen_ = screen;
    if (screen == DetailScreen::qr) {
        if (qr_) qr_->deleteLater();
        qr_ = nullptr;
        if (host_.connectionState && host_.makeQRScreen) {
            QPointer<SettingsView> self(this);
            qr_ = host_.makeQRScreen(token_.value_or(QString()), [self] {
                if (self) self->closeQRDetail();
            });
            if (qr_) {
                qr_->setParent(this);
                qr_->setGraphicsEffect(new QGraphicsOpacityEffect(qr_));
                qr_->show();
                qr_->raise();
            }
        }
    }
    settingsPage_->setAttribute(Qt::WA_TransparentForMouseEvents, screen == DetailScreen::qr);
    if (!settingsPage_->graphicsEffect()) settingsPage_->setGraphicsEffect(new QGraphicsOpacityEffect(settingsPage_));
    detailAnimation_->stop();
    detailAnimation_->setStartValue(0.0);
    detailAnimation_->setEndValue(1.0);
    detailAnimation_->setDuration(reduceMotion() ? 160 : 380);
    detailAnimation_->setEasingCurve(reduceMotion() ? QEasingCurve::InOutQuad : QEasingCurve::OutCubic);
    detailAnimation_->start();
    layoutQR();
}

void SettingsView::closeQRDetail() {
    showDetail(DetailScreen::settings);
    token_.reset();
}

void SettingsView::layoutQR() {
    const double t = detailAnimation_->state() == QAbstractAnimation::Running ? detailAnimation_->currentValue().toDouble() : 1.0;
    const bool showingQR = detailScreen_ == DetailScreen::qr;
    const double qrIn = showingQR ? t : 1 - t; // 1 when the QR screen is fully in
    const bool reduce = reduceMotion();
    const int w = width();
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(settingsPage_->graphicsEffect())) effect->setOpacity(1 - qrIn);
    settingsPage_->setGeometry(int(std::lround(reduce ? 0 : -15 * qrIn)), 0, w, height());
    if (qr_) {
        const double sign = detailForward_ ? 1 : -1;
        const double x = reduce ? 0 : (showingQR ? sign * (1 - t) * w : -sign * t * w);
        qr_->setGeometry(int(std::lround(x)), 0, w, height());
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(qr_->graphicsEffect())) effect->setOpacity(reduce ? qrIn : 1);
    }
}

// ---------------------------------------------------------------- AI and privacy

QWidget* SettingsView::buildAI() {
    auto* page = new QWidget;
    auto* c = column(page, 0, {16, 14, 16, 16});
    if (!host_.externalIntegrationsAllowed) {
        auto* note = style::paragraph(QStringLiteral("AI connections stay off in Tessary. Your installed app’s connections are unchanged."),
                                      13, style::secondary(), page);
        note->setContentsMargins(16, 16, 16, 16);
        c->addWidget(note);
    } else if (QWidget* aiPage = host_.makeAIPage ? host_.makeAIPage() : nullptr) {
        aiPage->setParent(page);
        // The AI page draws with the palette's roles: on the panel's dark glass they must be the
        // panel's light text, whatever the desktop's own palette is.
        aiPage->setPalette(style::panelPalette(aiPage->palette()));
        c->addWidget(aiPage);
        // The page's chosen app and the panel's are one: kept across tab changes, named by the header.
        if (auto* view = qobject_cast<ai::AISettingsView*>(aiPage)) {
            aiPage_ = view;
            view->setReduceMotion([this] { return reduceMotion(); });
            view->setSelected(selectedAIClient_);
            connect(view, &ai::AISettingsView::selectedChanged, this, [this, view] {
                if (view != aiPage_) return;
                selectedAIClient_ = view->selected();
                refreshHeader();
            });
        }
    } else {
        auto* note = style::paragraph(QStringLiteral("Connecting AI apps is not available in this build yet."), 13,
                                      style::secondary(), page);
        note->setObjectName(QStringLiteral("aiPlaceholder"));
        note->setContentsMargins(16, 16, 16, 16);
        c->addWidget(note);
    }
    c->addStretch(1);
    return page;
}

QWidget* SettingsView::buildPrivacy() {
    auto* page = new QWidget;
    auto* c = column(page, 0, {16, 14, 16, 16});
    if (host_.checkInEnabledStore) {
        const QString version = host_.appVersion.isEmpty() ? QStringLiteral("unknown") : host_.appVersion;
        auto changed = [this] {
            if (host_.onCheckInChanged) host_.onCheckInChanged();
        };
        auto* privacy = new PrivacyPanelView(*host_.checkInEnabledStore, changed, version, host_.openPrivacyPolicy,
                                             PrivacyPanelView::standardPromises(), page);
        privacy->details()->setReduceMotion([this] { return reduceMotion(); });
        c->addWidget(privacy);
    }
    c->addStretch(1);
    return page;
}

// ---------------------------------------------------------------- appearing

void SettingsView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!page_ && scroll_) {
        // The first showing: now the height tells how many rows the first frame needs.
        settingsPage_->setGeometry(rect());
        if (settingsPage_->layout()) settingsPage_->layout()->activate();
        page_ = buildPage(activeTab_, false);
        static_cast<TabScroll*>(scroll_.data())->setPage(page_);
        resizeEvent(nullptr);
    }
    if (appeared_) {
        // Shown again: a capture hides the panel while it grabs the screen, and the library it
        // saved into may have rebuilt the page meanwhile. Where the controls are is logged anew.
        logTimer_->start();
        return;
    }
    appeared_ = true;
    const auto now = host_.now ? host_.now() : std::chrono::system_clock::now();
    const auto last = host_.lastUpdateCheckDate ? host_.lastUpdateCheckDate() : std::nullopt;
    if (silentCheckDue(last, now) && host_.onSilentUpdateCheck) host_.onSilentUpdateCheck();
    QPointer<SettingsView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Nothing in the panel starts with keyboard focus.
        if (QWidget* focused = QApplication::focusWidget(); focused && self->isAncestorOf(focused)) focused->clearFocus();
        self->logTimer_->start();
    });
    appLog().info(std::string("settings_shown tab=") + rawValue(activeTab_));
}

QWidget* SettingsView::control(const QString& accessibleName) const {
    for (QWidget* w : findChildren<QWidget*>())
        if (w->accessibleName() == accessibleName && w->isVisibleTo(const_cast<SettingsView*>(this))) return w;
    return nullptr;
}

void SettingsView::settlePageLayout() {
    // The scroll area sizes its page through posted layout requests, several in a row for a page
    // built while the panel was hidden; on a busy machine the log timer can come between them and
    // find the rows piled on one another. The page is sized and laid out now instead.
    if (!scroll_ || !scroll_->widget()) return;
    if (QLayout* layout = scroll_->widget()->layout()) layout->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll_, &request);
}

void SettingsView::logControls() const {
    QWidget* top = window();
    if (!top || !top->isVisible()) return;
    std::string line = "settings_controls tab=" + std::string(rawValue(activeTab_));
    std::vector<QWidget*> controls;
    for (QAbstractButton* b : findChildren<QAbstractButton*>()) controls.push_back(b);
    for (QComboBox* c : findChildren<QComboBox*>()) controls.push_back(c);
    for (QWidget* b : controls) {
        if (b->accessibleName().isEmpty() || !b->isVisible()) continue;
        const QPoint centre = b->mapTo(top, b->rect().center());
        // Only what lies inside the visible part of the panel can be clicked.
        const QPoint inPanel = b->mapTo(const_cast<SettingsView*>(this), b->rect().center());
        if (!rect().contains(inPanel)) continue;
        if (scroll_ && scroll_->isAncestorOf(b) &&
            !scroll_->viewport()->rect().contains(b->mapTo(scroll_->viewport(), b->rect().center())))
            continue;
        QString name = b->accessibleName();
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        line += " [" + name.toStdString() + " x=" + std::to_string(centre.x()) + " y=" + std::to_string(centre.y()) +
                " enabled=" + (b->isEnabled() ? "1" : "0") + "]";
    }
    appLog().info(line);
}

} // namespace quillora::settings
