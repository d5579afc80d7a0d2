#include "quillora/ipad/views/AddIPadView.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "PairingGlyphs.h"
#include "PairingBackButton.h"
#include "RoleSheets.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

#include "quillora/ipad/views/QRPairingView.h"

namespace quillora::ipad::views {

namespace {

QLabel* label(const QString& text, int pixelSize, const QString& colour, bool bold = false) {
    auto* l = new QLabel(text);
    QFont font = l->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    l->setFont(font);
    setRoleSheet(l, QStringLiteral("color: %1; background: transparent;").arg(colour));
    return l;
}

} // namespace

// A picture of a screen drawn at an opacity and a horizontal offset while the page switches
// screens; it takes no clicks.
class TransitionSnapshot final : public QWidget {
public:
    TransitionSnapshot(QPixmap picture, QWidget* parent) : QWidget(parent), picture_(std::move(picture)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("transitionSnapshot"));
    }
    void set(double opacity, double offset) {
        opacity_ = opacity;
        offset_ = offset;
        update();
    }
    double opacity() const { return opacity_; }
    double offset() const { return offset_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setOpacity(opacity_);
        p.drawPixmap(QPointF(offset_, 0), picture_);
    }

private:
    QPixmap picture_;
    double opacity_ = 1;
    double offset_ = 0;
};

AddIPadView::AddIPadView(ipad::ConnectionState* connectionState, ipad::QRPairingState& qrPairingState, Hooks hooks, QWidget* parent)
    : QWidget(parent), connectionState_(connectionState), qrPairingState_(qrPairingState), hooks_(std::move(hooks)) {
    // The two screens lie on top of each other, each as large as the page; the page clips them.
    sellLayer_ = new QWidget(this);
    auto* column = new QVBoxLayout(sellLayer_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 0, 16, 0);
    auto* back = new PairingBackButton(tr("Back"));
    back->setObjectName(QStringLiteral("addIPadBackButton"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (hooks_.onBack) hooks_.onBack();
    });
    header->addWidget(back);
    header->addStretch();
    auto* headerRow = new QWidget;
    headerRow->setFixedHeight(56);
    headerRow->setLayout(header);
    column->addWidget(headerRow);

    column->addSpacing(4);
    auto* symbol = new PairingGlyphView(PairingGlyph::iPadLandscape, QSize(110, 110), QPalette::Text, 2.0);
    symbol->setObjectName(QStringLiteral("iPadSymbol"));
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addSpacing(44);
    auto* title = new QVBoxLayout;
    title->setContentsMargins(28, 0, 28, 0);
    title->setSpacing(2);
    title->addWidget(label(tr("Connect your"), 22, QStringLiteral("palette(highlight)")));
    title->addWidget(label(tr("iPad"), 28, QStringLiteral("palette(text)"), true));
    column->addLayout(title);
    column->addSpacing(28);
    auto* features = new QVBoxLayout;
    features->setContentsMargins(28, 0, 28, 0);
    features->setSpacing(14);
    for (const auto& [glyph, text] : {std::pair{PairingGlyph::pencilAndScribble, tr("Pressure-sensitive Apple Pencil")},
                                      std::pair{PairingGlyph::syncArrows, tr("Sketches sync to this computer in real time")},
                                      std::pair{PairingGlyph::iPad, tr("Works with any iPad on iPadOS 18+")}}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        auto* icon = new PairingGlyphView(glyph, QSize(28, 22), QPalette::Highlight, 1.8);
        row->addWidget(icon);
        row->addWidget(label(text, 13, QStringLiteral("palette(text)")));
        row->addStretch();
        features->addLayout(row);
    }
    column->addLayout(features);
    column->addStretch();
    column->addSpacing(22);
    pairButton_ = new QPushButton(tr("Pair iPad"));
    pairButton_->setObjectName(QStringLiteral("pairIPadButton"));
    pairButton_->setDefault(true);
    pairButton_->setMinimumHeight(44);
    setRoleSheet(pairButton_, QStringLiteral("QPushButton { color: white; font-size: 15px; font-weight: 600; border-radius: 22px;"
                                              "background: palette(highlight); margin: 0 28px; }"
                                              "QPushButton:disabled { background: rgba(127,127,127,0.4); }"));
    connect(pairButton_, &QPushButton::clicked, this, [this] { beginPairing(); });
    column->addWidget(pairButton_);
    limitNote_ = new QWidget;
    {
        auto* l = new QVBoxLayout(limitNote_);
        l->setContentsMargins(28, 10, 28, 0);
        auto* note = label(tr("Maximum devices reached — forget one to pair another."), 11, QStringLiteral("palette(mid)"));
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        l->addWidget(note);
    }
    column->addWidget(limitNote_);
    column->addSpacing(12);
    // One link in two colours: the note in the secondary colour, the request in the accent.
    auto* early = new QPushButton;
    early->setObjectName(QStringLiteral("earlyAccessLink"));
    early->setFlat(true);
    early->setCursor(Qt::PointingHandCursor);
    early->setAccessibleName(tr("iPad app coming soon.") + QStringLiteral(" ") + tr("Request early access"));
    setRoleSheet(early, QStringLiteral("QPushButton { border: none; background: transparent; }"));
    {
        auto* parts = new QHBoxLayout(early);
        parts->setContentsMargins(0, 0, 0, 0);
        parts->setSpacing(4);
        auto* note = label(tr("iPad app coming soon."), 12, QStringLiteral("palette(mid)"));
        note->setObjectName(QStringLiteral("earlyAccessNote"));
        auto* request = label(tr("Request early access"), 12, QStringLiteral("palette(highlight)"));
        request->setObjectName(QStringLiteral("earlyAccessRequest"));
        for (QLabel* part : {note, request}) {
            part->setAttribute(Qt::WA_TransparentForMouseEvents);
            parts->addWidget(part);
        }
        early->setMinimumSize(parts->sizeHint());
    }
    connect(early, &QPushButton::clicked, this, [this] {
        if (hooks_.openEarlyAccessMail) return hooks_.openEarlyAccessMail();
        QUrl url;
        url.setScheme(QStringLiteral("mailto"));
        url.setPath(QStringLiteral("hello@quillora.app"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("subject"), QStringLiteral("Quillora iPad early access"));
        url.setQuery(query);
        if (url.isValid()) QDesktopServices::openUrl(url);
    });
    column->addWidget(early, 0, Qt::AlignHCenter);
    column->addSpacing(28);

    if (connectionState_) {
        QPointer<AddIPadView> self(this);
        connectionChanged_ = connectionState_->changed.connect([self] {
            if (self) self->refresh();
        });
    }
    refresh();
}

void AddIPadView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyleRoles(this);
    QWidget::changeEvent(event);
}

bool AddIPadView::isShowingDeviceLimitNote() const { return !limitNote_->isHidden(); }

void AddIPadView::refresh() {
    const bool full = connectionState_ && connectionState_->pairedIPads().size() > 4;
    pairButton_->setEnabled(!full);
    limitNote_->setVisible(full);
}

void AddIPadView::beginPairing() {
    if (!connectionState_ || !connectionState_->pairingManager()) return;
    if (!pairButton_->isEnabled()) return;
    const auto token = hooks_.generatePairingToken ? hooks_.generatePairingToken() : std::nullopt;
    if (!token) return;
    initialQRPairingToken_ = token;
    navigate(DetailScreen::qr);
}

void AddIPadView::returnFromQR() {
    initialQRPairingToken_.reset();
    if (qrPairingState_.pairedIPadName()) {
        if (hooks_.onBack) hooks_.onBack();
        return;
    }
    navigate(DetailScreen::sell);
}

QWidget* AddIPadView::sellSnapshot() const { return snapshot_; }
double AddIPadView::sellSnapshotOpacity() const { return snapshot_ ? snapshot_->opacity() : 0; }
double AddIPadView::sellSnapshotOffset() const { return snapshot_ ? snapshot_->offset() : 0; }

void AddIPadView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sellLayer_->setGeometry(rect());
    if (sheet_ && !transition_) sheet_->setGeometry(rect());
}

void AddIPadView::navigate(DetailScreen target) {
    const bool forward = target == DetailScreen::qr;
    finishTransition();
    detailScreen_ = target;
    if (forward) {
        if (sheet_) {
            sheet_->disappear();
            sheet_->deleteLater();
        }
        QPointer<AddIPadView> self(this);
        sheet_ = hooks_.makeQRSheet ? hooks_.makeQRSheet(initialQRPairingToken_.value_or(QString()), [self] {
            // Leaving the sheet happens after its own button handler has returned.
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self) self->returnFromQR();
            }, Qt::QueuedConnection);
        })
                        : nullptr;
        if (!sheet_) return;
        sheet_->setParent(this);
        sheet_->setGeometry(rect());
    } else {
        leaving_ = sheet_;
        sheet_ = nullptr;
        if (leaving_) leaving_->disappear();
    }
    QWidget* moving = forward ? static_cast<QWidget*>(sheet_) : static_cast<QWidget*>(leaving_);
    if (!isVisible() || !moving) {
        // Nothing on screen to animate: the new screen shows at once.
        sellLayer_->setVisible(!forward);
        if (moving) moving->setVisible(forward);
        finishTransition();
        return;
    }
    const bool reduce = hooks_.reduceMotion && hooks_.reduceMotion();
    // The sell screen is drawn from a picture while it leaves or comes back; the sheet moves live.
    sellLayer_->setGeometry(rect());
    sellLayer_->show();
    snapshot_ = new TransitionSnapshot(sellLayer_->grab(), this);
    snapshot_->setGeometry(rect());
    sellLayer_->hide();
    moving->show();
    moving->raise();
    snapshot_->show();
    // Pushed on the sheet's side (above the picture); with reduced motion the picture fades over
    // the sheet instead.
    if (reduce) snapshot_->raise();
    transition_ = new QVariantAnimation(this);
    transition_->setStartValue(0.0);
    transition_->setEndValue(1.0);
    if (reduce) {
        transition_->setDuration(160);
        transition_->setEasingCurve(QEasingCurve::InOutQuad);
    } else {
        // A critically damped spring of response 0.38 s: no overshoot, a soft landing.
        transition_->setDuration(380);
        transition_->setEasingCurve(QEasingCurve::OutCubic);
    }
    QPointer<QWidget> movingGuard(moving);
    connect(transition_, &QVariantAnimation::valueChanged, this, [this, forward, reduce, movingGuard](const QVariant& value) {
        const double v = value.toDouble();
        // How far the sell screen has gone: 0 shown, 1 gone.
        const double away = forward ? v : 1 - v;
        if (snapshot_) snapshot_->set(1 - away, reduce ? 0 : -15 * away);
        if (movingGuard && !reduce) movingGuard->move(int(std::lround(width() * (1 - away))), 0);
    });
    connect(transition_, &QVariantAnimation::finished, this, [this] { finishTransition(); });
    transition_->start();
}

void AddIPadView::finishTransition() {
    if (transition_) {
        transition_->disconnect(this);
        transition_->stop();
        transition_->deleteLater();
        transition_ = nullptr;
    }
    if (snapshot_) {
        snapshot_->deleteLater();
        snapshot_ = nullptr;
    }
    if (leaving_) {
        leaving_->hide();
        leaving_->deleteLater();
        leaving_ = nullptr;
    }
    const bool onSheet = detailScreen_ == DetailScreen::qr && sheet_;
    // The hidden screen takes no clicks.
    sellLayer_->setVisible(!onSheet);
    sellLayer_->setGeometry(rect());
    if (sheet_) {
        sheet_->setGeometry(rect());
        sheet_->setVisible(onSheet);
    }
}

} // namespace quillora::ipad::views
