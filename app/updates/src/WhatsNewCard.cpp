#include "quillora/updates/WhatsNewCard.h"

#include "onboarding/services/OnboardingServices.h"
#include "quillora/onboarding/BrandKit.h"

#include <quillora/platform/Logger.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quillora::updates::desktop {

using onboarding::BrandColor;

namespace {

QString cssColor(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The fade at the bottom of the notes: paper from transparent to opaque, 28 high, clicks pass.
class PaperFade final : public QWidget {
public:
    explicit PaperFade(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedHeight(28);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        QColor clear = BrandColor::paper();
        clear.setAlphaF(0);
        g.setColorAt(0, clear);
        g.setColorAt(1, BrandColor::paper());
        p.fillRect(rect(), g);
    }
};

QLabel* noteRow(const QString& label, const QString& text, QWidget* parent) {
    QString html;
    const QString secondary = cssColor(BrandColor::inkSecondary());
    if (!label.isEmpty())
        html = QStringLiteral("<span style=\"font-weight:650;color:%1\">%2</span> <span style=\"color:%3\">%4</span>")
                   .arg(cssColor(BrandColor::ink()), label.toHtmlEscaped(), secondary, text.toHtmlEscaped());
    else
        html = QStringLiteral("<span style=\"color:%1\">%2</span>").arg(secondary, text.toHtmlEscaped());
    auto* row = new QLabel(parent);
    row->setTextFormat(Qt::RichText);
    row->setText(QStringLiteral("<div style=\"line-height:130%\">") + html + QStringLiteral("</div>"));
    row->setFont(onboarding::brandFont(16, 400, 100));
    row->setWordWrap(true);
    row->setTextInteractionFlags(Qt::NoTextInteraction);
    row->setAccessibleName(label.isEmpty() ? text : label + QLatin1Char(' ') + text);
    return row;
}

} // namespace

WhatsNewCard::WhatsNewCard() {
    onboarding::loadBrandFonts();
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("What’s new"));
    setFixedSize(560, 620);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(48, 36, 48, 30);
    column->setSpacing(0);
    column->addWidget(onboarding::makeBrandLockup(16, 1.16, this), 0, Qt::AlignLeft);
    column->addSpacing(26);
    header_ = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header_);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(10);
    headerColumn->addWidget(onboarding::makeBrandHeadline({QStringLiteral("What’s new")}, 40, header_));
    column->addWidget(header_);
    column->addSpacing(22);

    auto* scrollBox = new QWidget(this);
    auto* scrollStack = new QVBoxLayout(scrollBox);
    scrollStack->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(scrollBox);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;} QScrollArea > QWidget > QWidget{background:transparent;}"));
    notes_ = new QWidget;
    auto* notesColumn = new QVBoxLayout(notes_);
    notesColumn->setContentsMargins(0, 0, 0, 24); // room for the last note to clear the fade
    notesColumn->setSpacing(26);
    scroll->setWidget(notes_);
    scrollStack->addWidget(scroll);
    column->addWidget(scrollBox, 1);
    auto* fade = new PaperFade(scrollBox);
    fade->raise();
    // The fade follows the bottom edge of the scroll view.
    struct FadeFollower : QObject {
        QWidget* box;
        QWidget* fade;
        FadeFollower(QWidget* b, QWidget* f) : QObject(b), box(b), fade(f) { box->installEventFilter(this); }
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Resize) fade->setGeometry(0, box->height() - fade->height(), box->width(), fade->height());
            return false;
        }
    };
    new FadeFollower(scrollBox, fade);

    column->addSpacing(16);
    auto* done = new onboarding::BrandButton(QStringLiteral("Done"), this);
    done->setDefault(true);
    done->setAutoDefault(true);
    done->setAccessibleName(QStringLiteral("Done"));
    connect(done, &QPushButton::clicked, this, [this] {
        if (onDismiss) onDismiss();
    });
    column->addWidget(done);
}

QWindow* WhatsNewCard::window() const { return windowHandle(); }

void WhatsNewCard::setNotes(const std::vector<ReleaseNotesEntry>& notes) {
    auto* headerColumn = static_cast<QVBoxLayout*>(header_->layout());
    while (headerColumn->count() > 1) delete headerColumn->takeAt(1)->widget();
    if (notes.size() == 1) {
        QFont font = QApplication::font();
        font.setPixelSize(15);
        auto* line = onboarding::makeText(QStringLiteral("In version %1.").arg(notes.front().version), font, BrandColor::inkSecondary(), header_);
        headerColumn->addWidget(line);
    }
    auto* column = static_cast<QVBoxLayout*>(notes_->layout());
    while (QLayoutItem* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& version : notes) {
        auto* block = new QWidget(notes_);
        auto* blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 0, 0, 0);
        blockColumn->setSpacing(13);
        if (notes.size() >= 2) {
            QFont font = QApplication::font();
            font.setPixelSize(13);
            font.setWeight(QFont::DemiBold);
            blockColumn->addWidget(onboarding::makeText(QStringLiteral("Version ") + version.version, font, BrandColor::inkMuted(), block));
        }
        for (int i = 0; i < version.notes.size(); ++i)
            blockColumn->addWidget(noteRow(i < version.labels.size() ? version.labels[i] : QString(), version.notes[i], block));
        column->addWidget(block);
    }
    column->addStretch(1);
}

QStringList WhatsNewCard::texts() const {
    QStringList out;
    for (QLabel* label : findChildren<QLabel*>()) {
        if (!label->isVisibleTo(this) && label->parentWidget() && !label->parentWidget()->isVisibleTo(this)) continue;
        const QString text = label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
        if (!text.isEmpty()) out << text;
    }
    return out;
}

void WhatsNewCard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (onCancel) onCancel();
        return; // swallowed either way
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (onDismiss) onDismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void WhatsNewCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 16, 16);
    p.fillPath(card, BrandColor::paper());
}

// ------------------------------------------------------------------ controller

WhatsNewWindowController::WhatsNewWindowController() : card_(new WhatsNewCard) {}

WhatsNewWindowController::~WhatsNewWindowController() {
    if (card_) card_->deleteLater();
}

void WhatsNewWindowController::show() {
    if (!card_) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        card_->move(area.center() - QPoint(card_->width() / 2, card_->height() / 2));
    }
    card_->setWindowOpacity(0);
    card_->show();
    static const platform::Logger log("com.quillora", "update");
    log.info("whats_new_shown " + card_->texts().join(QStringLiteral(" | ")).toStdString());
    card_->raise();
    card_->activateWindow();
}

void WhatsNewWindowController::dismiss() {
    if (isDismissing_) return;
    isDismissing_ = true;
    if (!card_) return;
    QPointer<WhatsNewCard> card = card_;
    onboarding::fadeOutAndClose(card_, [card] {
        if (card) card->hide();
    });
}

// ------------------------------------------------------------------ feed notes

FeedNotesView::FeedNotesView(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

QVariant FeedNotesView::loadResource(int, const QUrl&) {
    ++refused_;
    return {};
}

QWidget* showInstallOffer(const QString& version, const QString& descriptionHtml, std::function<void()> install) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("updateInstallOffer"));
    window->setWindowTitle(QStringLiteral("Quillora %1 is ready to install").arg(version));
    auto* column = new QVBoxLayout(window);
    auto* title = new QLabel(QStringLiteral("Quillora %1 is ready to install").arg(version.toHtmlEscaped()), window);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    column->addWidget(new QLabel(QStringLiteral("It has been downloaded. Install it now and Quillora restarts, or later and it "
                                                "installs when you quit Quillora."),
                                 window));
    auto* notes = new FeedNotesView(window);
    notes->setHtml(descriptionHtml);
    column->addWidget(notes, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* later = new QPushButton(QStringLiteral("Later"), window);
    auto* now = new QPushButton(QStringLiteral("Install and Restart"), window);
    now->setDefault(true);
    now->setAutoDefault(true);
    buttons->addWidget(later);
    buttons->addWidget(now);
    column->addLayout(buttons);
    QObject::connect(later, &QPushButton::clicked, window, &QWidget::close);
    QObject::connect(now, &QPushButton::clicked, window, [window, install = std::move(install)] {
        window->close();
        if (install) install();
    });
    window->resize(460, 360);
    window->show();
    window->raise();
    window->activateWindow();
    now->setFocus();
    return window;
}

} // namespace quillora::updates::desktop
