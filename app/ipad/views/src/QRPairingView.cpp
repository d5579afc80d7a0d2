#include "quillora/ipad/views/QRPairingView.h"

#include <qrencode.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "PairingGlyphs.h"
#include "PairingBackButton.h"
#include "RoleSheets.h"
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QWindow>

#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "quillora/pairing/PairSession.h"
#include "quillora/pairing/PairingTokenCodec.h"

namespace quillora::ipad::views {

using platform::Logger;

namespace {

const Logger& logger() {
    static const Logger instance("com.quillora.mac", "V6QR");
    return instance;
}

QLabel* text(const QString& content, int pixelSize, const QString& colour, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(content);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    setRoleSheet(label, QStringLiteral("color: %1; background: transparent;").arg(colour));
    return label;
}

QPushButton* flatButton(const QString& label, const QString& style) {
    auto* button = new QPushButton(label);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    setRoleSheet(button, style);
    return button;
}

// The desktop's orange, for the local-network warning.
const QColor kOrange(255, 149, 0);

// A circle of the text colour (or a given colour) at a given opacity, of a fixed size, behind
// whatever it holds.
class CircleBadge final : public QWidget {
public:
    CircleBadge(int size, double opacity, QWidget* parent = nullptr, std::optional<QColor> colour = std::nullopt)
        : QWidget(parent), opacity_(opacity), colour_(colour) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = colour_ ? *colour_ : palette().color(QPalette::Text);
        fill.setAlphaF(float(opacity_));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(QRectF(rect()));
    }

private:
    double opacity_;
    std::optional<QColor> colour_;
};

// A symbol of the app's symbol table at a point size, in a given colour or in the palette's "mid"
// (the secondary text colour, read as it paints so a palette the host sets applies). Decorative:
// the text beside it says the same.
class SymbolView final : public QWidget {
public:
    SymbolView(const QString& name, double pointSize, std::optional<QColor> colour = std::nullopt, QWidget* parent = nullptr)
        : QWidget(parent), name_(name), pointSize_(pointSize), colour_(colour) {
        const int side = int(std::ceil(pointSize * 1.2));
        setFixedSize(side, side);
        setObjectName(name);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const QString& symbolName() const { return name_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        editorcontrols::paintSymbol(p, name_, QRectF(rect()), pointSize_, colour_ ? *colour_ : palette().color(QPalette::Mid));
    }

private:
    QString name_;
    double pointSize_;
    std::optional<QColor> colour_;
};

// A white card of 220 x 220, radius 14, whose panel draws its shadow: black at 8 %, blurred over
// 12 px, 4 px down.
QWidget* whiteCard(const char* name) {
    auto* card = new QWidget;
    card->setObjectName(QString::fromLatin1(name));
    card->setFixedSize(220, 220);
    card->setStyleSheet(QStringLiteral("background: white; border-radius: 14px;"));
    return card;
}

// The blurred shape of a rounded rectangle: its alpha spread by three box blurs, which come close
// to a Gaussian. `radius` is the reach of the blur on each side.
QImage roundedShadow(QSizeF size, double corner, int radius) {
    const int pad = radius;
    QImage image(int(size.width()) + 2 * pad, int(size.height()) + 2 * pad, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(pad, pad, size.width(), size.height()), corner, corner);
    }
    const int w = image.width(), h = image.height();
    std::vector<int> alpha(std::size_t(w) * h), scratch(alpha.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) alpha[std::size_t(y) * w + x] = qAlpha(image.pixel(x, y));
    const int r = std::max(1, radius / 3);
    auto pass = [&](bool horizontal) {
        const int lines = horizontal ? h : w, length = horizontal ? w : h;
        for (int line = 0; line < lines; ++line) {
            auto at = [&](int i) -> int& {
                return horizontal ? alpha[std::size_t(line) * w + i] : alpha[std::size_t(i) * w + line];
            };
            long sum = 0;
            for (int i = -r; i <= r; ++i) sum += at(std::clamp(i, 0, length - 1));
            for (int i = 0; i < length; ++i) {
                scratch[std::size_t(i)] = int(sum / (2 * r + 1));
                sum += at(std::min(i + r + 1, length - 1)) - at(std::max(i - r, 0));
            }
            for (int i = 0; i < length; ++i) at(i) = scratch[std::size_t(i)];
        }
    };
    scratch.resize(std::size_t(std::max(w, h)));
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgba(0, 0, 0, alpha[std::size_t(y) * w + x]));
    return image;
}

// A panel that draws the shadow of its white card behind it.
class ShadowPanel final : public QWidget {
public:
    void setCard(QWidget* card) { card_ = card; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!card_ || !card_->isVisible()) return;
        static const QImage shadow = roundedShadow(QSizeF(220, 220), 14, 12);
        QPainter p(this);
        p.setOpacity(0.08);
        const QRect card = card_->geometry();
        p.drawImage(QPointF(card.x() - 12, card.y() - 12 + 4), shadow);
    }

private:
    QPointer<QWidget> card_;
};

// A picture of the panel that goes, fading out over the one that comes.
class LeavingPanel final : public QWidget {
public:
    LeavingPanel(QPixmap picture, QWidget* parent) : QWidget(parent), picture_(std::move(picture)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("leavingPanel"));
    }
    void setOpacity(double opacity) {
        opacity_ = opacity;
        update();
    }
    double opacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setOpacity(opacity_);
        p.drawPixmap(QPointF(0, 0), picture_);
    }

private:
    QPixmap picture_;
    double opacity_ = 1;
};

// Ease-out as the desktop's toolkits draw it: quick at first, settling into its end.
QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}
// Its mirror: slow to leave its start, quickening into its end.
QEasingCurve easeIn() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(1, 1), QPointF(1, 1));
    return curve;
}

} // namespace

QImage makeQRCodeImage(const QByteArray& content, int maxPoints, qreal devicePixelRatio) {
    QRcode* code = QRcode_encodeString8bit(content.constData(), 0, QR_ECLEVEL_M);
    if (!code) return {};
    const int modules = code->width;
    const int maxPixels = int(maxPoints * devicePixelRatio);
    const int module = std::max(2, maxPixels / modules);
    QImage image(modules * module, modules * module, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->data[y * modules + x] & 1)
                for (int dy = 0; dy < module; ++dy) {
                    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y * module + dy));
                    std::fill(row + x * module, row + (x + 1) * module, qRgb(0, 0, 0));
                }
    QRcode_free(code);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QRPairingView::QRPairingView(QRPairingDependencies dependencies, std::optional<QString> localIP,
                             std::optional<QString> initialPairingToken, std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)), localIP_(std::move(localIP)), onBack_(std::move(onBack)) {
    // A sheet built while a window is open keeps it, so its code does not change under the user.
    if (!deps_.coordinator->currentQR()) deps_.coordinator->startPairing();
    pairingToken_ = initialPairingToken ? initialPairingToken : deps_.pairingManager->generatePairingToken();
    // The computer's identity is made on a worker (its key may be in the keyring). The code needs
    // nothing of it - its address, keys and token are the pairing window's - so a slow keyring holds
    // back only the name line under it.
    deps_.pairingManager->prepareIdentity();
    qrPayloadReady_ = deps_.coordinator->currentQR().has_value();
    gate_ = std::make_unique<LocalNetworkGate>(*deps_.settings, deps_.probeBackends, deps_.timings.gate);
    connect(gate_.get(), &LocalNetworkGate::stateChanged, this, [this] { updatePanel(); });
    QPointer<QRPairingView> self(this);
    auto registration = [self](bool registered) {
        if (self) self->gate_->handleListenerRegistration(registered);
    };
    coordinatorRegistration_ = deps_.coordinator->registrationDidChange.connect(
        [self, registration] { if (self) registration(self->deps_.coordinator->isRegistered()); });
    reconnectRegistration_ = deps_.reconnect->registrationDidChange.connect(
        [self, registration] { if (self) registration(self->deps_.reconnect->isRegistered()); });
    stateConnection_ = deps_.state->changed.connect([self] {
        if (self) self->updateCelebration();
    });
    identityConnection_ = deps_.pairingManager->identityChanged.connect([self] {
        if (self) self->updatePanel();
    });
    tokenTimer_.setSingleShot(true);
    connect(&tokenTimer_, &QTimer::timeout, this, [this] { refreshPairingToken(); });
    renewalTimer_.setInterval(250);
    connect(&renewalTimer_, &QTimer::timeout, this, [this] { renewWindowIfDue(); });
    readinessTimer_.setInterval(100);
    connect(&readinessTimer_, &QTimer::timeout, this, [this] {
        if (deps_.coordinator->currentQR()) {
            qrPayloadReady_ = true;
            readinessTimer_.stop();
            updatePanel();
        } else if (std::chrono::steady_clock::now() >= readinessDeadline_) {
            readinessTimer_.stop();
        }
    });
    // Back in the app (perhaps from the desktop's network settings): the gate probes again, at
    // most once within its spacing.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && sessionOpen_ && appeared_) gate_->recheck(false);
    });
    buildLayout();
    updatePanel();
}

QRPairingView::~QRPairingView() {
    disappear();
    coordinatorRegistration_.disconnect();
    reconnectRegistration_.disconnect();
    stateConnection_.disconnect();
    identityConnection_.disconnect();
}

QString QRPairingView::macName() const {
    const auto identity = deps_.pairingManager->identity();
    return identity ? QString::fromStdString(identity->displayName()) : QString();
}

void QRPairingView::buildLayout() {
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 12, 10, 12);
    auto* back = new PairingBackButton(QStringLiteral("iPad"));
    back->setObjectName(QStringLiteral("qrBackButton"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (onBack_) onBack_();
    });
    header->addWidget(back);
    header->addStretch();
    header->addWidget(text(tr("Pair iPad"), 13, QStringLiteral("palette(text)"), QFont::DemiBold));
    header->addStretch();
    header->addSpacing(80);
    column->addLayout(header);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(24, 4, 24, 0);
    content->setSpacing(20);
    panels_ = new QStackedWidget;

    checkingPanel_ = new QWidget;
    {
        auto* l = new QVBoxLayout(checkingPanel_);
        l->setSpacing(0);
        l->addSpacing(28);
        // A 76 px circle of the text colour at 6 % with the progress indicator in its middle.
        auto* circle = new CircleBadge(76, 0.06);
        circle->setObjectName(QStringLiteral("checkingCircle"));
        auto* inCircle = new QVBoxLayout(circle);
        inCircle->setContentsMargins(0, 0, 0, 0);
        inCircle->addWidget(new ProgressSpinner(), 0, Qt::AlignCenter);
        l->addWidget(circle, 0, Qt::AlignHCenter);
        l->addSpacing(22);
        l->addWidget(text(tr("Checking Local Network…"), 13, QStringLiteral("palette(mid)")));
        l->addStretch();
    }
    permissionPanel_ = new QWidget;
    {
        auto* l = new QVBoxLayout(permissionPanel_);
        l->addSpacing(28);
        // The warning: the wireless sign with an exclamation mark in orange, on a 76 px circle of
        // orange at 12 %.
        auto* circle = new CircleBadge(76, 0.12, nullptr, kOrange);
        circle->setObjectName(QStringLiteral("permissionCircle"));
        auto* inCircle = new QVBoxLayout(circle);
        inCircle->setContentsMargins(0, 0, 0, 0);
        inCircle->addWidget(new SymbolView(QStringLiteral("wifi.exclamationmark"), 30, kOrange), 0, Qt::AlignCenter);
        l->addWidget(circle, 0, Qt::AlignHCenter);
        l->addSpacing(22);
        l->addWidget(text(tr("Local Network required"), 16, QStringLiteral("palette(text)"), QFont::DemiBold));
        l->addSpacing(14);
        auto* step = new QHBoxLayout;
        step->setSpacing(10);
        step->addStretch();
        // The step's number on an 18 px circle of the text colour at 8 %.
        auto* number = new CircleBadge(18, 0.08);
        number->setObjectName(QStringLiteral("stepNumber"));
        auto* inNumber = new QVBoxLayout(number);
        inNumber->setContentsMargins(0, 0, 0, 0);
        QLabel* digit = text(QStringLiteral("1"), 11, QStringLiteral("palette(text)"), QFont::DemiBold);
        // The number in the text colour at 65 %, quieter than the title, in light and dark alike.
        auto* quieter = new QGraphicsOpacityEffect(digit);
        quieter->setOpacity(0.65);
        digit->setGraphicsEffect(quieter);
        inNumber->addWidget(digit, 0, Qt::AlignCenter);
        step->addWidget(number, 0, Qt::AlignVCenter);
        auto* instruction = text(tr("Start the Avahi service (avahi-daemon)"), 12, QStringLiteral("palette(mid)"));
        // One line: between the row's stretches a wrapping label is given the width of its longest
        // word and the instruction broke into a column three words wide.
        instruction->setWordWrap(false);
        step->addWidget(instruction);
        step->addStretch();
        l->addLayout(step);
        l->addSpacing(22);
        // 240 x 32 on a radius-9 fill with a faint edge, in grey that reads on light and dark alike.
        auto* recheck = flatButton(tr("Re-check"), QStringLiteral("font-size: 12px; font-weight: 500; color: palette(mid);"
                                                                   "border-radius: 9px; background: rgba(127,127,127,0.12);"
                                                                   "border: 1px solid rgba(127,127,127,0.2);"));
        recheck->setObjectName(QStringLiteral("recheckButton"));
        recheck->setFixedSize(240, 32);
        connect(recheck, &QPushButton::clicked, this, [this] { gate_->recheck(true); });
        l->addWidget(recheck, 0, Qt::AlignHCenter);
        l->addStretch();
    }
    auto* qrPanel = new ShadowPanel;
    qrPanel_ = qrPanel;
    {
        auto* l = new QVBoxLayout(qrPanel_);
        l->setSpacing(16);
        auto* card = whiteCard("qrCard");
        qrPanel->setCard(card);
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        qrImage_ = new QLabel;
        qrImage_->setObjectName(QStringLiteral("qrCard"));
        qrImage_->setAlignment(Qt::AlignCenter);
        qrImage_->setWordWrap(true);
        // The card is white in light and dark alike: its words are dark.
        qrImage_->setStyleSheet(QStringLiteral("background: white; color: rgba(0,0,0,0.7); font-size: 12px;"));
        cardLayout->addWidget(qrImage_);
        l->addWidget(card, 0, Qt::AlignHCenter);
        auto* captions = new QVBoxLayout;
        captions->setSpacing(4);
        captions->addWidget(text(tr("Scan with Quillora on your iPad"), 12, QStringLiteral("palette(mid)")));
        refreshed_ = text(tr("Refreshed"), 11, QStringLiteral("rgba(40,160,60,0.8)"), QFont::Medium);
        // Faded in and out rather than switched: its place in the column is kept meanwhile.
        refreshedOpacity_ = new QGraphicsOpacityEffect(refreshed_);
        refreshedOpacity_->setOpacity(0);
        refreshed_->setGraphicsEffect(refreshedOpacity_);
        refreshedFade_ = new QPropertyAnimation(refreshedOpacity_, "opacity", this);
        refreshedHold_.setSingleShot(true);
        connect(&refreshedHold_, &QTimer::timeout, this, [this] {
            refreshedFade_->stop();
            refreshedFade_->setDuration(500);
            refreshedFade_->setEasingCurve(easeOut());
            refreshedFade_->setStartValue(refreshedOpacity_->opacity());
            refreshedFade_->setEndValue(0.0);
            refreshedFade_->start();
        });
        captions->addWidget(refreshed_);
        l->addLayout(captions);
    }
    auto* placeholderPanel = new ShadowPanel;
    placeholderPanel_ = placeholderPanel;
    {
        auto* l = new QVBoxLayout(placeholderPanel_);
        l->setContentsMargins(0, 10, 0, 10);
        auto* card = whiteCard("placeholderCard");
        placeholderPanel->setCard(card);
        auto* inCard = new QVBoxLayout(card);
        inCard->addWidget(new ProgressSpinner(QColor(60, 60, 67, 153)), 0, Qt::AlignCenter);
        l->addWidget(card, 0, Qt::AlignHCenter);
        placeholderPanel_->setFixedHeight(240);
    }
    noNetworkPanel_ = new QWidget;
    {
        auto* l = new QVBoxLayout(noNetworkPanel_);
        l->setSpacing(8);
        l->addStretch();
        l->addWidget(new SymbolView(QStringLiteral("wifi.slash"), 32), 0, Qt::AlignHCenter);
        l->addWidget(text(tr("No network connection"), 13, QStringLiteral("palette(mid)")));
        l->addWidget(text(tr("Connect to Wi-Fi to generate a QR code"), 12, QStringLiteral("palette(placeholder-text)")));
        l->addStretch();
        noNetworkPanel_->setFixedHeight(240);
    }
    for (QWidget* panel : {checkingPanel_, permissionPanel_, qrPanel_, placeholderPanel_, noNetworkPanel_}) panels_->addWidget(panel);
    content->addWidget(panels_);
    macName_ = text(macName(), 12, QStringLiteral("palette(placeholder-text)"));
    content->addWidget(macName_);
    content->addStretch();
    column->addLayout(content, 1);
}

bool QRPairingView::isShowingQRCode() const {
    return panels_->currentWidget() == qrPanel_ && codeDrawn_ && !qrImage_->pixmap().isNull();
}
QImage QRPairingView::qrImage() const { return qrImage_->pixmap().toImage(); }

bool QRPairingView::isShowingRefreshed() const { return refreshedOpacity_->opacity() > 0; }
double QRPairingView::refreshedOpacity() const { return refreshedOpacity_->opacity(); }

void QRPairingView::updatePanel() {
    QWidget* panel = nullptr;
    switch (gate_->state()) {
    case LocalNetworkGateState::checking: panel = checkingPanel_; break;
    case LocalNetworkGateState::denied: panel = permissionPanel_; break;
    case LocalNetworkGateState::granted:
        if (!localIP_) panel = noNetworkPanel_;
        else if (pairingToken_ && qrPayloadReady_) panel = qrPanel_;
        else panel = placeholderPanel_;
        break;
    }
    QWidget* leaving = panels_->currentWidget();
    const bool nameWasShown = leaving == qrPanel_;
    const bool nameShown = panel == qrPanel_;
    const bool crossing = panel != leaving && leaving && isVisible() && !appearing_;
    if (crossing) crossOverFrom(leaving, panel, nameShown && !nameWasShown, nameWasShown && !nameShown);
    panels_->setCurrentWidget(panel);
    // Whoever looked at the identity first (this sheet, another reader, the news), the name is the
    // identity's as the panel is chosen.
    macName_->setText(macName());
    // A name line on its way out stays until the crossing ends; otherwise it follows the panel.
    if (!(crossing && panelTransition_ && nameWasShown && !nameShown)) macName_->setVisible(nameShown);
    if (panel == qrPanel_) redrawQRCode();
}

double QRPairingView::leavingPanelOpacity() const {
    auto* picture = static_cast<LeavingPanel*>(leavingPanel_);
    return picture ? picture->opacity() : 0;
}

double QRPairingView::enteringPanelOpacity() const {
    if (!enteringPanel_) return panels_->currentWidget() ? 1 : 0;
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(enteringPanel_->graphicsEffect());
    return fade ? fade->opacity() : 1;
}

double QRPairingView::nameLineOpacity() const {
    if (!macName_->isVisibleTo(this)) return 0;
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(macName_->graphicsEffect());
    return fade ? fade->opacity() : 1;
}

void QRPairingView::crossOverFrom(QWidget* leaving, QWidget* entering, bool nameLineCame, bool nameLineWent) {
    finishCrossOver();
    if (library::GalleryMotion::reduceMotion()) return;
    auto* picture = new LeavingPanel(leaving->grab(), panels_);
    picture->setGeometry(leaving->geometry());
    picture->show();
    picture->raise();
    leavingPanel_ = picture;
    // The coming panel and a changing name line fade through opacity effects that are taken off
    // again at the end, so at rest they paint plainly.
    auto* enteringFade = new QGraphicsOpacityEffect(entering);
    enteringFade->setOpacity(0);
    entering->setGraphicsEffect(enteringFade);
    enteringPanel_ = entering;
    QGraphicsOpacityEffect* nameFade = nullptr;
    if (nameLineCame || nameLineWent) {
        nameFade = new QGraphicsOpacityEffect(macName_);
        nameFade->setOpacity(nameLineCame ? 0 : 1);
        macName_->setGraphicsEffect(nameFade);
    }
    panelTransition_ = new QVariantAnimation(this);
    panelTransition_->setStartValue(1.0);
    panelTransition_->setEndValue(0.0);
    panelTransition_->setDuration(200);
    panelTransition_->setEasingCurve(easeOut());
    connect(panelTransition_, &QVariantAnimation::valueChanged, picture,
            [picture, enteringFade, nameFade, nameLineCame](const QVariant& value) {
                const double going = value.toDouble();
                picture->setOpacity(going);
                enteringFade->setOpacity(1 - going);
                if (nameFade) nameFade->setOpacity(nameLineCame ? 1 - going : going);
            });
    connect(panelTransition_, &QVariantAnimation::finished, this, [this] { finishCrossOver(); });
    panelTransition_->start();
}

// At rest: no picture over the panel, no fade left on the panel or the name line, no animation
// left behind, and the name line shown exactly with the code's panel.
void QRPairingView::finishCrossOver() {
    if (panelTransition_) {
        panelTransition_->disconnect(this);
        panelTransition_->stop();
        panelTransition_->deleteLater();
        panelTransition_ = nullptr;
    }
    if (leavingPanel_) {
        leavingPanel_->deleteLater();
        leavingPanel_ = nullptr;
    }
    if (enteringPanel_) {
        enteringPanel_->setGraphicsEffect(nullptr);
        enteringPanel_ = nullptr;
    }
    if (macName_->graphicsEffect()) macName_->setGraphicsEffect(nullptr);
    macName_->setVisible(panels_->currentWidget() == qrPanel_);
}

std::optional<QString> QRPairingView::currentURL() const {
    const auto payload = deps_.coordinator->currentQR();
    if (!payload) return std::nullopt;
    try {
        return QString::fromStdString(pairing::QRCodec::encode(*payload));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {
void drawCentreBadge(QImage& card, qreal ratio) {
    QPainter p(&card);
    const qreal side = card.width() / ratio;
    const QRectF badge(side / 2 - 18, side / 2 - 18, 36, 36);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(badge, 5, 5);
    library::GalleryIcon::draw(p, library::GalleryIcon::Kind::statusBar, QRectF(badge.center() - QPointF(11, 11), QSizeF(22, 22)),
                               Qt::black);
}
} // namespace

// Without a code the card still shows, white, with the app's mark in its centre.
void QRPairingView::showBadgeOnly() {
    const qreal ratio = window() && window()->windowHandle() ? window()->windowHandle()->devicePixelRatio() : devicePixelRatioF();
    QImage card(QSize(192, 192) * ratio, QImage::Format_ARGB32_Premultiplied);
    card.setDevicePixelRatio(ratio);
    card.fill(Qt::white);
    drawCentreBadge(card, ratio);
    qrImage_->setPixmap(QPixmap::fromImage(card));
    drawnSession_.reset();
    codeDrawn_ = false;
}

void QRPairingView::redrawQRCode() {
    const auto payload = deps_.coordinator->currentQR();
    const auto url = currentURL();
    // Without the computer's identity (its key store failed; the reason is logged) the card shows
    // without a code.
    if (deps_.pairingManager->identityState() == link::PairingManager::IdentityState::failed) {
        qrImage_->clear();
        // Said on the card where the code would be, so the user knows what to do; closing and
        // opening the sheet tries again.
        qrImage_->setContentsMargins(18, 18, 18, 18);
        qrImage_->setText(tr("This computer's pairing key can't be read. Unlock your keyring, then open this again."));
        drawnSession_.reset();
        codeDrawn_ = false;
        return;
    }
    qrImage_->setContentsMargins(0, 0, 0, 0);
    if (!payload || !url) {
        logger().error("v6 QR unavailable");
        showBadgeOnly();
        return;
    }
    if (drawnSession_ == payload->pairSessionId && !qrImage_->pixmap().isNull()) return;
    logger().info("rendering v6 QR (" + std::to_string(url->size()) + " chars)");
    const qreal ratio = window() && window()->windowHandle() ? window()->windowHandle()->devicePixelRatio() : devicePixelRatioF();
    QImage code = makeQRCodeImage(url->toUtf8(), 192, ratio);
    if (code.isNull()) {
        showBadgeOnly();
        return;
    }
    // The app's tray mark in the centre, in black on a small white square; level M carries the
    // code past it.
    drawCentreBadge(code, ratio);
    qrImage_->setPixmap(QPixmap::fromImage(code));
    drawnSession_ = payload->pairSessionId;
    codeDrawn_ = true;
}

void QRPairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    if (!sessionOpen_) {
        // Shown again after it was hidden: a new window and a new token.
        sessionOpen_ = true;
        if (!deps_.coordinator->currentQR()) deps_.coordinator->startPairing();
        drawnSession_.reset();
        qrPayloadReady_ = deps_.coordinator->currentQR().has_value();
    }
    startTokenTimer();
    deps_.reconnect->start();
    gate_->appear();
    startQRReadinessWatch();
    renewalTimer_.start();
    appearing_ = true;
    updatePanel();
    appearing_ = false;
    updateCelebration();
}

// Hidden with its gallery (or its page): the window, its listener and its advertisement end, as
// when the sheet goes.
void QRPairingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    disappear();
}

void QRPairingView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyleRoles(this);
    QWidget::changeEvent(event);
}

void QRPairingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (celebration_) celebration_->setGeometry(rect());
}

void QRPairingView::startTokenTimer() {
    tokenTimer_.stop();
    if (!pairingToken_) pairingToken_ = deps_.pairingManager->generatePairingToken();
    if (!pairingToken_) return;
    tokenTimer_.start(deps_.timings.tokenDuration);
}

void QRPairingView::refreshPairingToken() {
    tokenTimer_.stop();
    const bool held = pairingToken_.has_value();
    pairingToken_ = deps_.pairingManager->generatePairingToken();
    if (pairingToken_) tokenTimer_.start(deps_.timings.tokenDuration);
    if (held) showRefreshed();
    updatePanel();
}

void QRPairingView::showRefreshed() {
    // Fades in over 0.3 s (ease-in), stays, and fades out over 0.5 s (ease-out) 2 s after it came.
    refreshedFade_->stop();
    refreshedFade_->setDuration(300);
    refreshedFade_->setEasingCurve(easeIn());
    refreshedFade_->setStartValue(refreshedOpacity_->opacity());
    refreshedFade_->setEndValue(1.0);
    refreshedFade_->start();
    refreshedHold_.start(deps_.timings.refreshedNotice);
}

void QRPairingView::renewWindowIfDue() {
    if (!isVisible()) return;
    const auto payload = deps_.coordinator->currentQR();
    if (!payload) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(pairing::Clock::now().time_since_epoch()).count();
    if (payload->expiresAtMs - now > deps_.timings.renewalLead.count()) return;
    // A tablet in the middle of pairing keeps its window until it is done.
    if (deps_.coordinator->isHandshakeInProgress()) return;
    deps_.coordinator->startPairing();
    drawnSession_.reset();
    updatePanel();
    showRefreshed();
}

void QRPairingView::startQRReadinessWatch() {
    if (deps_.coordinator->currentQR()) {
        qrPayloadReady_ = true;
        return;
    }
    readinessDeadline_ = std::chrono::steady_clock::now() + deps_.timings.readinessLimit;
    readinessTimer_.start();
}

void QRPairingView::updateCelebration() {
    const auto name = deps_.state->pairedIPadName();
    if (name && !celebration_) {
        logger().info("pairing celebration shown");
        QPointer<QRPairingView> self(this);
        celebration_ = new PairingCelebrationView(*name, macName(),
                                                  [self] {
                                                      if (self) self->dismissCelebration();
                                                  },
                                                  this);
        celebration_->setGeometry(rect());
        celebration_->show();
        celebration_->raise();
    } else if (!name && celebration_) {
        celebration_->deleteLater();
        celebration_ = nullptr;
    }
}

void QRPairingView::dismissCelebration() {
    logger().info("pairing celebration dismissed");
    auto* state = deps_.state;
    if (onBack_) onBack_();
    QTimer::singleShot(deps_.timings.celebrationClear, qApp, [state] { state->setPairedIPadName(std::nullopt); });
}

void QRPairingView::disappear() {
    if (!sessionOpen_) return;
    sessionOpen_ = false;
    appeared_ = false;
    logger().info("pairing sheet closed");
    tokenTimer_.stop();
    renewalTimer_.stop();
    readinessTimer_.stop();
    finishCrossOver();
    if (pairingToken_ && deps_.pairingManager->pendingPairingToken()) {
        const auto& pending = *deps_.pairingManager->pendingPairingToken();
        if (pairing::PairingTokenCodec::validate(pairingToken_->toStdString(), deps_.pairingManager->sessionKey(), pending.nonce))
            deps_.pairingManager->invalidatePairingToken();
    }
    pairingToken_.reset();
    deps_.coordinator->stopPairing();
    gate_->stopProbe();
}

} // namespace quillora::ipad::views
