#pragma once
// The gallery header's hover-aware controls: a square icon button and a pill whose width follows
// its label. Both show a faint rounded background while the pointer is over them and take clicks
// in a 6 px band around what they draw, so small targets stay easy to hit.
#include "quillora/library/gallery/GalleryMotion.h"

#include <QPushButton>
#include <functional>
#include <optional>

namespace quillora::library {

// The shared button look: the label at 0.4 opacity while disabled and a light tint of the primary
// colour over the whole control (click band included) while pressed.
struct HoverDownStyle {
    static constexpr double disabledOpacity = 0.4;
    static constexpr double pressedTint = 0.06;
    static constexpr double hoverTint = 0.08;
    static constexpr double cornerRadius = 8;
    static constexpr int pressMilliseconds = 80;
    static constexpr int hoverMilliseconds = 120;
    static constexpr int band = 6;

    // Paints `label` into `whole` at the enabled or disabled opacity, then the press tint scaled
    // by `pressed` (0 to 1).
    static void paint(QPainter& p, const QRectF& whole, const QColor& primary, bool enabled, double pressed,
                      const std::function<void(QPainter&)>& label);
};

class SubtleHeaderControl : public QPushButton {
    Q_OBJECT
public:
    using Content = std::function<void(QPainter&, const QRectF& area)>;

    // Draws the label inside the visible area; evaluated at every paint.
    void setContent(Content content);
    // The colour of the hover background and the press tint (default: the palette's text colour).
    void setPrimaryColor(const QColor& color);
    QColor primaryColor() const;

    bool isHovering() const { return hovering_; }
    double hoverProgress() const { return hover_.value(); }
    double pressProgress() const { return press_.value(); }
    // The rounded area the hover background fills (the click band lies outside it).
    virtual QRectF visibleRect() const = 0;

protected:
    explicit SubtleHeaderControl(QWidget* parent);
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    Content content_;

private:
    void setHovering(bool hovering);
    bool hovering_ = false;
    std::optional<QColor> primary_;
    AnimatedValue hover_;
    AnimatedValue press_;
};

// 32 x 32 visible, 44 x 44 to click and hover.
class SubtleHeaderButton : public SubtleHeaderControl {
    Q_OBJECT
public:
    explicit SubtleHeaderButton(QWidget* parent = nullptr);
    QRectF visibleRect() const override;
    QSize sizeHint() const override { return {44, 44}; }
};

// 32 high visible and 44 to click; its width is the label's plus 10 on each side. Without a
// content of its own it draws its text, after an optional coloured dot.
class SubtleHeaderPill : public SubtleHeaderControl {
    Q_OBJECT
public:
    explicit SubtleHeaderPill(const QString& text = {}, QWidget* parent = nullptr);
    QRectF visibleRect() const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void setLabelText(const QString& text);
    void setDot(std::optional<QColor> dot);
    void setLabelColor(const QColor& color);
    // The label's own width, which the pill pads by 20.
    int labelWidth() const;

private:
    void paintText(QPainter& p, const QRectF& area) const;
    std::optional<QColor> dot_;
    std::optional<QColor> labelColor_;
};

} // namespace quillora::library
