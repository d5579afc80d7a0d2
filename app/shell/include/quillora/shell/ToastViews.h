#pragma once
// The toast's card views: the root view picks the card by mode (capture, confirmation, brand),
// keeps the 48-point transparent margin for the shadow, pops the card in, reports its size and
// lets the user swipe it away to the right. The cards are painted in code with the brand kit's
// font, key cap and mark.
#include "quillora/shell/ToastState.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

class QPainter;
class QPainterPath;
class QVariantAnimation;

namespace quillora::shell {

// The rightward swipe: a press that moves 10 points or more is a drag; releasing it more than 50
// points to the right dismisses, anything else springs back. A shorter press is a tap.
struct SwipeGesture {
    enum class Outcome { tap, dismiss, springBack };
    bool pressed = false;
    bool dragging = false;
    QPointF pressAt;
    double dragOffset = 0;

    void press(QPointF at);
    void move(QPointF at);
    Outcome release(QPointF at);
    double shift() const { return dragOffset > 0 ? dragOffset : 0; }
};

// Sizes of the capture card's picture (points).
struct CapturePicture {
    // Drawn size: 244 wide at most, never enlarged past the file's own width in points.
    static QSizeF displaySize(std::optional<QSizeF> picture, std::optional<QSizeF> natural);
    // Height of the picture area: the drawn height held between 88 and 170.
    static double areaHeight(const QSizeF& display);
    // Long side asked of the decoder for the sharper picture: 585.6 for wide pictures, scaled by
    // the ratio for tall ones, at most 12000.
    static double sharpMaxPixelSize(std::optional<QSizeF> natural);
};

// The faces the cards write in: the brand font at the sizes, weights and widths the cards ask
// for, and for the update card's version title a face whose digits all share one width.
struct ToastFonts {
    static QFont footerTitle();
    static QFont footerDetail();
    static QFont hoverHint();
    static QFont brandTitle();
    static QFont brandDetail();
    static QFont versionTitle();
};

QString captureCardAccessibilityLabel(const ToastState& state);
QString confirmationCardAccessibilityLabel(const ToastState& state);

class ToastRootView : public QWidget {
    Q_OBJECT
public:
    static constexpr int margin = 48;
    static constexpr int cardWidth = 260;

    ToastRootView(ToastState& state, std::function<bool()> reduceMotion, bool translucent, QWidget* parent = nullptr);
    // Waits for its file readers: none may outlive the view (or the process's statics).
    ~ToastRootView() override;

    std::function<void(int width, int height)> onSize;
    std::function<void()> onSwipeDismiss;

    // The card's own size and where it sits inside the view (without drag, scale or offset).
    QSize cardSize() const;
    QRect cardRect() const;
    QSize sizeHint() const override;
    // The whole view as a picture, margin included (transparent outside the card).
    QImage render(const QColor& background = Qt::transparent);

    // View state, readable by tests.
    bool arrived() const { return arrived_; }
    bool hovered() const { return hovered_; }
    double flash() const { return flash_; }
    const SwipeGesture& swipe() const { return swipe_; }
    const std::optional<QImage>& sharper() const { return sharper_; }
    const std::optional<QSizeF>& natural() const { return natural_; }
    // Loader steps, run by the view itself when the image URL changes.
    void loadImages();
    // Pointer over the card changed (enter/leave); also driven by tests.
    void setPointerInside(bool inside);
    // Delivers a press/move/release in view coordinates (mouse events use the same path).
    void pointerPressed(QPointF at);
    void pointerMoved(QPointF at);
    void pointerReleased(QPointF at);
    // Ends the pop-in at once (the appear animation's end state).
    void finishPopIn();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void paintAll(QPainter& painter);
    void paintChrome(QPainter& painter, const QRectF& card) const;
    void paintCaptureCard(QPainter& painter, const QRectF& card) const;
    void paintConfirmationCard(QPainter& painter, const QRectF& card) const;
    void paintBrandCard(QPainter& painter, const QRectF& card) const;
    double footerHeight(double width) const;
    void paintFooter(QPainter& painter, const QRectF& rect) const;
    double brandCardHeight() const;
    // The card's outline where it is drawn now (with the swipe's shift): what the pointer hits.
    QPainterPath cardShape() const;
    std::optional<QImage> picture() const;
    void stateChanged();
    void startFlash();
    void reportSize();
    void updateAccessibility();

    ToastState& state_;
    std::function<bool()> reduceMotion_;
    bool translucent_;
    bool arrived_ = false;
    bool hovered_ = false;
    bool pointerInside_ = false;
    double flash_ = 0;
    double popProgress_ = 0;
    double spinner_ = 0;
    double springShift_ = 0;
    SwipeGesture swipe_;
    std::optional<QImage> sharper_;
    std::optional<QSizeF> natural_;
    std::optional<std::filesystem::path> loadedURL_;
    ToastState::Mode lastMode_;
    QSize reported_;
    int loadGeneration_ = 0;
    std::vector<std::thread> loaders_;
    QPointer<QVariantAnimation> flashAnimation_;
    QPointer<QVariantAnimation> popAnimation_;
    QPointer<QVariantAnimation> springAnimation_;
    QPointer<QVariantAnimation> spinAnimation_;
};

} // namespace quillora::shell
