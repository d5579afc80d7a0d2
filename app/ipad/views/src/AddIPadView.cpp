#include "quillora/ipad/views/AddIPadView.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "RoleSheets.h"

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

AddIPadView::AddIPadView(ipad::ConnectionState* connectionState, ipad::QRPairingState& qrPairingState, Hooks hooks, QWidget* parent)
    : QWidget(parent), connectionState_(connectionState), qrPairingState_(qrPairingState), hooks_(std::move(hooks)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    sellLayer_ = new QWidget;
    stack->addWidget(sellLayer_);
    auto* column = new QVBoxLayout(sellLayer_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 0, 16, 0);
    auto* back = new QPushButton(QStringLiteral("‹ ") + tr("Back"));
    back->setFlat(true);
    back->setObjectName(QStringLiteral("addIPadBackButton"));
    setRoleSheet(back, QStringLiteral("color: palette(mid); font-size: 13px; padding: 6px 8px;"));
    connect(back, &QPushButton::clicked, this, [this] {
        if (hooks_.onBack) hooks_.onBack();
    });
    header->addWidget(back);
    header->addStretch();
    auto* headerRow = new QWidget;
    headerRow->setFixedHeight(56);
    headerRow->setLayout(header);
    column->addWidget(headerRow);

    column->addSpacing(4);
    auto* symbol = label(QStringLiteral("▭"), 96, QStringLiteral("palette(text)"));
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setFixedHeight(110);
    column->addWidget(symbol);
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
    for (const auto& [glyph, text] : {std::pair{QStringLiteral("✎"), tr("Pressure-sensitive Apple Pencil")},
                                      std::pair{QStringLiteral("⟳"), tr("Sketches sync to this computer in real time")},
                                      std::pair{QStringLiteral("▭"), tr("Works with any iPad on iPadOS 18+")}}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        auto* icon = label(glyph, 20, QStringLiteral("palette(highlight)"), true);
        icon->setFixedWidth(28);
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
    auto* early = new QPushButton(tr("iPad app coming soon.") + QStringLiteral(" ") + tr("Request early access"));
    early->setFlat(true);
    setRoleSheet(early, QStringLiteral("font-size: 12px; color: palette(mid);"));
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

void AddIPadView::navigate(DetailScreen target) {
    detailScreen_ = target;
    if (target == DetailScreen::qr) {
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
        if (sheet_) {
            sheet_->setParent(this);
            layout()->addWidget(sheet_);
            sellLayer_->hide();
            sheet_->show();
        }
    } else {
        if (sheet_) {
            sheet_->disappear();
            sheet_->hide();
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
        sellLayer_->show();
    }
}

} // namespace quillora::ipad::views
