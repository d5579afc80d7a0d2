#include "quillora/onboarding/WelcomeWindow.h"

#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/platform/Logger.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace quillora::onboarding::desktop {

namespace {

const platform::Logger& appLog() {
    static const platform::Logger logger("com.quillora", "app");
    return logger;
}

bool isModifierSymbol(QChar c) {
    return c == QChar(0x2303) || c == QChar(0x2325) || c == QChar(0x21E7) || c == QChar(0x2318);
}

QWidget* keyCombo(const QString& combo, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(3);
    for (const QString& cap : splitKeyCombo(combo)) l->addWidget(new BrandKeycap(cap, w));
    w->setAccessibleName(combo);
    return w;
}

// A capture kind's picture at rest, level with the row's name: its centre sits 5 points above the
// name's baseline.
class RowGlyph final : public QWidget {
public:
    static constexpr double box = 22;
    RowGlyph(library::CaptureGlyph::Kind kind, double centreY, QWidget* parent)
        : QWidget(parent), kind_(kind), centreY_(centreY) {
        setFixedSize(static_cast<int>(box), static_cast<int>(std::ceil(centreY_ + box / 2)));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("welcomeGlyph"));
        setProperty("kind", static_cast<int>(kind));
    }
    double centreY() const { return centreY_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        library::CaptureGlyph::draw(p, kind_, QRectF(0, centreY_ - box / 2, box, box), BrandColor::ink());
    }

private:
    library::CaptureGlyph::Kind kind_;
    double centreY_;
};

// The still picture of the top bar with the application's icon where the arrow points.
class MenuBarPicture final : public QWidget {
public:
    explicit MenuBarPicture(QWidget* parent) : QWidget(parent) { setFixedHeight(30); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(236, 235, 230));
        p.setPen(BrandColor::inkHairline());
        p.drawLine(rect().bottomLeft(), rect().bottomRight());
        QFont f = font();
        f.setPointSizeF(11.5);
        f.setWeight(QFont::Medium);
        p.setFont(f);
        const QColor secondary = BrandColor::inkSecondary();
        int x = width() - 14;
        p.setPen(secondary);
        const QString clock = QStringLiteral("9:41");
        x -= p.fontMetrics().horizontalAdvance(clock);
        p.drawText(QRect(x, 0, 60, height()), Qt::AlignVCenter | Qt::AlignLeft, clock);
        x -= 14 + 17;
        // The empty slot where the icon could go.
        p.setPen(QPen(BrandColor::withAlpha(secondary, 0.7), 1.2, Qt::DashLine));
        p.drawRoundedRect(QRectF(x, 6.5, 17, 17), 4, 4);
        x -= 14 + 17;
        // The application's own icon.
        paintBrandMark(p, QRectF(x, 6.5, 17, 17));
        x -= 14 + 12;
        p.setPen(QPen(BrandColor::ink(), 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x, 15), QPointF(x + 10, 15));
        p.drawLine(QPointF(x + 6, 11), QPointF(x + 10, 15));
        p.drawLine(QPointF(x + 6, 19), QPointF(x + 10, 15));
        // The repositioning tip of other desktops is left out: a tray icon here cannot be dragged.
    }
};

} // namespace

QStringList splitKeyCombo(const QString& combo) {
    QStringList out;
    if (combo.contains(QLatin1Char('+')) && combo.size() > 1) {
        for (const QString& part : combo.split(QLatin1Char('+'), Qt::SkipEmptyParts)) out << part;
        return out;
    }
    QString pending;
    for (QChar c : combo) {
        if (isModifierSymbol(c))
            out << QString(c);
        else
            pending += c;
    }
    if (!pending.isEmpty()) out << pending;
    return out;
}

WelcomeCard::WelcomeCard(QWidget* parent) : QWidget(parent) {
    loadBrandFonts();
    setFixedSize(560, 680);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Welcome to Quillora"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new MenuBarPicture(this));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(48, 28, 48, 30);
    body->setSpacing(0);
    body->addWidget(makeBrandHeadline({QStringLiteral("Always one"), QStringLiteral("shortcut away.")}, 40, this));
    body->addSpacing(14);
    body->addWidget(makeBrandParagraph(
        QStringLiteral("Quillora lives in your menu bar, where the arrow points. Everything starts from a shortcut."), this));
    body->addSpacing(24);
    rows_ = new QWidget(this);
    new QVBoxLayout(rows_);
    rows_->layout()->setContentsMargins(0, 0, 0, 0);
    rows_->layout()->setSpacing(24);
    body->addWidget(rows_);
    body->addSpacing(20);
    body->addStretch(1);
    getStarted_ = new BrandButton(QStringLiteral("Get started"), this);
    QObject::connect(getStarted_, &QPushButton::clicked, this, [this] {
        if (onGetStarted) onGetStarted();
    });
    body->addWidget(getStarted_);
    outer->addLayout(body, 1);
    rebuildRows();
}

void WelcomeCard::setHotkeyDisplay(const QString& text) {
    hotkeyDisplay_ = text;
    rebuildRows();
}

void WelcomeCard::setShortcutKeys(const std::optional<QString>& fullScreen, const std::optional<QString>& scrolling,
                                  const std::optional<QString>& record) {
    fullScreen_ = fullScreen;
    scrolling_ = scrolling;
    record_ = record;
    rebuildRows();
}

void WelcomeCard::rebuildRows() {
    QLayout* layout = rows_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    struct Part {
        bool key;
        QString text;
    };
    using Kind = library::CaptureGlyph::Kind;
    auto row = [&](Kind kind, const QString& name, const std::optional<QString>& keys, std::vector<Part> line) {
        auto* w = new QWidget(rows_);
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(14);
        QLabel* title = makeText(name, brandFont(15, 700, 100), BrandColor::ink(), w);
        // The name's baseline inside its label: the label's top margin plus the font's ascent.
        const double baseline = title->contentsMargins().top() + QFontMetricsF(title->font()).ascent();
        // A name too small to hold the glyph's top half above its baseline moves down instead.
        const int lower = static_cast<int>(std::ceil(std::max(0.0, RowGlyph::box / 2 - (baseline - 5))));
        auto* glyph = new RowGlyph(kind, baseline - 5 + lower, w);
        glyph->setAccessibleName(QString());
        h->addWidget(glyph, 0, Qt::AlignTop);
        auto* v = new QVBoxLayout;
        v->setContentsMargins(0, lower, 0, 0);
        v->setSpacing(6);
        h->addLayout(v, 1);
        v->addWidget(title);
        auto* detail = new QHBoxLayout;
        detail->setSpacing(7);
        const QFont f = brandFont(13.5, 400, 100);
        if (!keys) {
            detail->addWidget(makeText(QStringLiteral("Set a shortcut in Settings."), f, BrandColor::inkSecondary(), w));
        } else {
            detail->addWidget(keyCombo(*keys, w));
            for (const Part& part : line) {
                if (part.key)
                    detail->addWidget(keyCombo(part.text, w));
                else
                    detail->addWidget(makeText(part.text, f, BrandColor::inkSecondary(), w));
            }
        }
        detail->addStretch(1);
        v->addLayout(detail);
        layout->addWidget(w);
    };
    row(Kind::fullScreen, QStringLiteral("Full screen"), fullScreen_, {{false, QStringLiteral("Captures everything on your screen.")}});
    row(Kind::area, QStringLiteral("Area"), hotkeyDisplay_,
        {{false, QStringLiteral("Drag an area. Hold")}, {true, QStringLiteral("Space")}, {false, QStringLiteral("for a window or pane.")}});
    row(Kind::scrolling, QStringLiteral("Scrolling"), scrolling_, {{false, QStringLiteral("Captures a whole page, chat or list.")}});
    row(Kind::record, QStringLiteral("Record"), record_.value_or(QStringLiteral("Shift+Super+0")),
        {{false, QStringLiteral("Records screen and voice. Hold")}, {true, QStringLiteral("fn")}, {false, QStringLiteral("for a laser.")}});
}

void WelcomeCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 16, 16);
    p.fillPath(card, BrandColor::paper());
}

void WelcomeCard::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        getStarted_->click();
        return;
    }
    QWidget::keyPressEvent(e);
}

WelcomeWindowController::WelcomeWindowController(WelcomeCard& card) : card_(&card) {
    card.setParent(nullptr);
    card.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    card.setAttribute(Qt::WA_TranslucentBackground);
    card.installEventFilter(this);
    card.winId(); // the native window exists from now on, for the shell to place and show
    QPointer<WelcomeCard> weak(&card);
    // Once shown, say where "Get started" is, so a desktop test can press it.
    QObject::connect(card.windowHandle(), &QWindow::visibleChanged, &card, [weak](bool visible) {
        if (!visible || !weak) return;
        QTimer::singleShot(0, weak, [weak] {
            if (!weak) return;
            weak->layout()->activate();
            const QPoint c = weak->getStartedButton()->mapTo(weak, weak->getStartedButton()->rect().center());
            appLog().info("welcome_shown getStarted_x=" + std::to_string(c.x()) + " getStarted_y=" + std::to_string(c.y()));
        });
    });
}

WelcomeWindowController::~WelcomeWindowController() {
    if (card_) {
        card_->removeEventFilter(this);
        card_->hide();
    }
}

QWindow* WelcomeWindowController::window() const { return card_ ? card_->windowHandle() : nullptr; }

bool WelcomeWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == card_ && event->type() == QEvent::Close) {
        event->ignore();
        if (onPassiveDismiss) onPassiveDismiss();
        return true;
    }
    return false;
}

} // namespace quillora::onboarding::desktop
