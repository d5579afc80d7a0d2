#include "quillora/onboarding/WelcomeWindow.h"

#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/platform/Logger.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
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

// A row's detail line that wraps like text: its pieces (key caps, words) go left to right, each
// after its own gap, and a piece that does not fit starts the next line. Key names here are words
// ("Shift Super 2"), so a line that is one short row of glyphs elsewhere needs room to wrap.
class FlowLine final : public QLayout {
public:
    explicit FlowLine(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~FlowLine() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }
    void addPiece(QWidget* piece, int gapBefore) {
        gaps_.push_back(gapBefore);
        addWidget(piece);
    }
    void addItem(QLayoutItem* item) override {
        items_.push_back(item);
        if (gaps_.size() < items_.size()) gaps_.push_back(0);
    }
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[static_cast<std::size_t>(index)];
        items_.erase(items_.begin() + index);
        gaps_.erase(gaps_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override {
        // One line when nothing limits the width.
        int w = 0, h = 0;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const QSize size = items_[i]->sizeHint();
            w += (i ? gaps_[i] : 0) + size.width();
            h = std::max(h, size.height());
        }
        return {w, h};
    }
    QSize minimumSize() const override {
        QSize size;
        for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
        return size;
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        place(rect, true);
    }

private:
    static constexpr int lineGap = 5;
    // Places the pieces line by line (each line's pieces centred on it); returns the height used.
    int place(const QRect& rect, bool apply) const {
        int y = rect.y();
        std::size_t i = 0;
        while (i < items_.size()) {
            // The pieces of this line: at least one, however wide.
            std::size_t end = i;
            int x = 0, height = 0;
            while (end < items_.size()) {
                const QSize size = items_[end]->sizeHint();
                const int gap = end == i ? 0 : gaps_[end];
                if (end > i && x + gap + size.width() > rect.width()) break;
                x += gap + size.width();
                height = std::max(height, size.height());
                ++end;
            }
            if (apply) {
                int left = rect.x();
                for (std::size_t k = i; k < end; ++k) {
                    const QSize size = items_[k]->sizeHint();
                    left += k == i ? 0 : gaps_[k];
                    items_[k]->setGeometry(QRect(left, y + (height - size.height()) / 2, std::min(size.width(), rect.width()), size.height()));
                    left += size.width();
                }
            }
            y += height + (end < items_.size() ? lineGap : 0);
            i = end;
        }
        return y - rect.y();
    }
    std::vector<QLayoutItem*> items_;
    std::vector<int> gaps_;
};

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
        library::CaptureGlyph::draw(p, kind_, QRectF(0, centreY_ - box / 2, box, box), BrandColor::ink(), 0, 1.5);
    }

private:
    library::CaptureGlyph::Kind kind_;
    double centreY_;
};

// One item of the top-bar picture: a symbol of the app's symbol table, the app's mark, or the empty
// slot where the icon could go; 17 px square unless the symbol is smaller.
class TopBarItem final : public QWidget {
public:
    enum class Kind { symbol, appIcon, emptySlot };
    TopBarItem(Kind kind, const QString& symbol, double pointSize, QColor colour, QWidget* parent)
        : QWidget(parent), kind_(kind), symbol_(symbol), pointSize_(pointSize), colour_(colour) {
        const int side = kind == Kind::symbol ? int(std::ceil(pointSize * 1.3)) : 17;
        setFixedSize(side, kind == Kind::symbol ? 18 : 17);
        setObjectName(kind == Kind::symbol ? symbol : kind == Kind::appIcon ? QStringLiteral("appIcon") : QStringLiteral("emptySlot"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        switch (kind_) {
        case Kind::symbol: editorcontrols::paintSymbol(p, symbol_, QRectF(rect()), pointSize_, colour_); break;
        case Kind::appIcon: paintBrandMark(p, QRectF(rect())); break;
        case Kind::emptySlot: {
            // Stroked inside its border: 1.2 wide, dashes of 3 with gaps of 2.5, at 70 %.
            QPen pen(BrandColor::withAlpha(colour_, 0.7), 1.2);
            pen.setDashPattern({3 / 1.2, 2.5 / 1.2});
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 4, 4);
            break;
        }
        }
    }

private:
    Kind kind_;
    QString symbol_;
    double pointSize_;
    QColor colour_;
};

// The still picture of the top bar with the application's icon where the arrow points: the arrow,
// the app's icon, the desktop's status symbols (do not disturb, network, sound), the empty slot,
// the battery and the clock, 14 px apart and 14 px in from the right.
// Left out of the picture: the desktop maker's logo at the left end (a logo of another system), and
// the repositioning tip (a tray icon here cannot be dragged to another place).
class MenuBarPicture final : public QWidget {
public:
    explicit MenuBarPicture(QWidget* parent) : QWidget(parent) {
        setFixedHeight(30);
        setObjectName(QStringLiteral("topBarPicture"));
        setAccessibleName(QStringLiteral("Top bar"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 6, 14, 6);
        row->setSpacing(14);
        row->addStretch(1);
        const QColor secondary = BrandColor::inkSecondary();
        auto symbol = [&](const char* name, double size) {
            row->addWidget(new TopBarItem(TopBarItem::Kind::symbol, QString::fromLatin1(name), size, secondary, this), 0,
                           Qt::AlignVCenter);
        };
        // The arrow the paragraph refers to, pointing at the app's icon.
        symbol("arrow.right", 12);
        auto* icon = new TopBarItem(TopBarItem::Kind::appIcon, {}, 17, secondary, this);
        icon->setAccessibleName(QStringLiteral("Quillora tray icon"));
        row->addWidget(icon, 0, Qt::AlignVCenter);
        symbol("moon.fill", 11.5);
        symbol("wifi", 11.5);
        symbol("speaker.wave.2.fill", 11.5);
        auto* slot = new TopBarItem(TopBarItem::Kind::emptySlot, {}, 17, secondary, this);
        slot->setAccessibleName(QStringLiteral("Possible new position"));
        row->addWidget(slot, 0, Qt::AlignVCenter);
        symbol("battery.75", 11.5);
        auto* clock = new QLabel(QStringLiteral("9:41"), this);
        QFont f = font();
        f.setPointSizeF(11.5);
        f.setWeight(QFont::Medium);
        // The clock's digits: the desktop's faces draw digits of one width by default.
        clock->setFont(f);
        QPalette palette = clock->palette();
        palette.setColor(QPalette::WindowText, secondary);
        clock->setPalette(palette);
        clock->setObjectName(QStringLiteral("topBarClock"));
        row->addWidget(clock, 0, Qt::AlignVCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(236, 235, 230));
        p.setPen(BrandColor::inkHairline());
        p.drawLine(rect().bottomLeft(), rect().bottomRight());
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
        QStringLiteral("Quillora lives in your tray, where the arrow points. Everything starts from a shortcut."), this));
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

void WelcomeCard::setLaserKey(const std::optional<QString>& key) {
    laserKey_ = key;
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
        // The detail line: 7 apart between key caps and text, a space apart between words.
        auto* detailBox = new QWidget(w);
        auto* detail = new FlowLine(detailBox);
        const QFont f = brandFont(13.5, 400, 100);
        const int space = QFontMetrics(f).horizontalAdvance(QLatin1Char(' '));
        bool afterWord = false;
        auto addWords = [&](const QString& words) {
            for (const QString& word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                detail->addPiece(makeText(word, f, BrandColor::inkSecondary(), detailBox), detail->count() == 0 ? 0 : afterWord ? space : 7);
                afterWord = true;
            }
        };
        auto addKeys = [&](const QString& keys) {
            detail->addPiece(keyCombo(keys, detailBox), detail->count() == 0 ? 0 : 7);
            afterWord = false;
        };
        if (!keys) {
            detail->addPiece(makeText(QStringLiteral("Set a shortcut in Settings."), f, BrandColor::inkSecondary(), detailBox), 0);
        } else {
            addKeys(*keys);
            for (const Part& part : line) {
                if (part.key)
                    addKeys(part.text);
                else
                    addWords(part.text);
            }
        }
        v->addWidget(detailBox);
        layout->addWidget(w);
    };
    row(Kind::fullScreen, QStringLiteral("Full screen"), fullScreen_, {{false, QStringLiteral("Captures everything on your screen.")}});
    row(Kind::area, QStringLiteral("Area"), hotkeyDisplay_,
        {{false, QStringLiteral("Drag an area. Hold")}, {true, QStringLiteral("Space")}, {false, QStringLiteral("for a window or pane.")}});
    row(Kind::scrolling, QStringLiteral("Scrolling"), scrolling_, {{false, QStringLiteral("Captures a whole page, chat or list.")}});
    // The laser key is the one the laser setting names; with the laser off the row leaves it out.
    std::vector<Part> record = {{false, QStringLiteral("Records screen and voice.")}};
    if (laserKey_)
        record = {{false, QStringLiteral("Records screen and voice. Hold")}, {true, *laserKey_}, {false, QStringLiteral("for a laser.")}};
    row(Kind::record, QStringLiteral("Record"), record_.value_or(QStringLiteral("Shift+Super+0")), record);
    // 560 by 680 unless the rows need more: key names here are words, and a row whose keys and
    // description no longer fit one line takes two.
    QWidget::layout()->invalidate();
    setFixedSize(560, std::max(680, QWidget::layout()->totalHeightForWidth(560)));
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
    // The card has no frame and so no close button: Escape asks it to close, which ends the
    // welcome the way closing the window does.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        close();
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
