#pragma once
// The brand look shared by the onboarding pages, the welcome card and the cards of other areas:
// the palette, the brand font, the primary button, the hand-drawn marks, the mark and lockup, the
// key cap, the page frame with headline and paragraph, and the card windows' pop-in and fade-out.
#include "onboarding/services/OnboardingServices.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

class QBoxLayout;

namespace quillora::onboarding {

struct BrandColor {
    static QColor paper() { return QColor(246, 245, 240); }
    static QColor ink() { return QColor(13, 13, 15); }
    static QColor inkSecondary() { return withAlpha(ink(), 0.68); }
    static QColor inkMuted() { return withAlpha(ink(), 0.5); }
    static QColor inkHairline() { return withAlpha(ink(), 0.12); }
    static QColor white() { return QColor(255, 255, 255); }
    static QColor cyan() { return QColor(0, 229, 255); }
    static QColor pink() { return QColor(255, 96, 226); }
    static QColor purple() { return QColor(153, 0, 179); }
    static QColor red() { return QColor(255, 59, 48); }
    static QColor green() { return QColor::fromRgbF(0.11f, 0.62f, 0.31f); }
    static QColor withAlpha(QColor c, double alpha) {
        c.setAlphaF(static_cast<float>(alpha));
        return c;
    }
};

// `brandFont` (size, weight axis, width axis) lives with the services the shell shares.
// Loads the bundled faces once; later calls do nothing.
void loadBrandFonts();

// The primary button: an ink capsule 50 points tall with white text; the cyan and pink layers
// slide out 3 points on hover with a spring (response 0.3 s, damping 0.7), and a press shrinks it
// to 97 % about its centre with an ease-out of 0.12 s; disabled it is ink at 0.08 with muted text
// and never shows the hover state.
class BrandButton : public QPushButton {
    Q_OBJECT
public:
    explicit BrandButton(const QString& title, QWidget* parent = nullptr);
    void setBrandEnabled(bool enabled);
    bool hovering() const { return hovering_; }
    // Where the animations stand: how far the accent layers are out (0 at rest, 3 hovered) and the
    // capsule's scale (1 at rest, 0.97 pressed).
    double accentOffset() const { return 3.0 * hover_.currentValue().toDouble(); }
    double pressScale() const { return 1.0 - 0.03 * press_.currentValue().toDouble(); }
    bool isAnimating() const;

    // The spring of the hover change, as an easing curve over `springMilliseconds`.
    static QEasingCurve hoverSpring();
    static constexpr int springMilliseconds = 480;
    static constexpr int pressMilliseconds = 120;
    // Room around the capsule (left, right and below) for the accent layers when hovered.
    static constexpr int accentRoom = 3;
    // The ink capsule at rest: the full width less the accents' room, 50 points tall.
    QRectF capsuleRect() const;

protected:
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void changeEvent(QEvent*) override;

private:
    void setHovering(bool hovering);
    void setPressed(bool pressed);

    bool hovering_ = false;
    bool pressed_ = false;
    QVariantAnimation hover_;
    QVariantAnimation press_;
};

// A plain link-style button with underlined text.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    LinkButton(const QString& title, const QFont& font, const QColor& color, QWidget* parent = nullptr);
};

enum class Mark { penStrike, highlighter, penCircle };
// Paints one hand-drawn mark into `box`.
void paintMark(QPainter& painter, Mark mark, const QRectF& box);
// Paints the brand mark, keeping its 131 : 151 proportion, centred in `box`.
void paintBrandMark(QPainter& painter, const QRectF& box);

class BrandMarkView : public QWidget {
public:
    explicit BrandMarkView(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override;
};

// The mark and the product name in a row. Assistive technology meets it as one element named
// "Quillora", without the mark and the name inside it.
class BrandLockup : public QWidget {
public:
    BrandLockup(double size, double markRatio, QWidget* parent = nullptr);
};
QWidget* makeBrandLockup(double size = 23, double markRatio = 1.5, QWidget* parent = nullptr);

// The headline: its lines in brandFont(size, 800, 94), pulled together; assistive technology meets
// it as one heading whose name is all its lines.
class BrandHeadline : public QLabel {
public:
    BrandHeadline(const QStringList& lines, double size, QWidget* parent = nullptr);
};
QLabel* makeBrandHeadline(const QStringList& lines, double size, QWidget* parent = nullptr);

// A paragraph of body text: brandFont(16, 400, 100) in the secondary ink, wrapped within 420
// points with 3 points between its lines, and always as tall as all its lines.
class BrandParagraph : public QLabel {
public:
    static constexpr double lineSpacing = 3;
    explicit BrandParagraph(const QString& text, QWidget* parent = nullptr);
    int heightForWidth(int width) const override;
    // The least it takes is QLabel's: its widest word across, one line high; layouts then ask
    // heightForWidth for the height at the width they give it.
    QSize sizeHint() const override;
    // Where each line stands (its top, from the label's top) when laid out `width` wide.
    QList<double> lineTops(int width) const;

protected:
    void paintEvent(QPaintEvent*) override;
};
QLabel* makeBrandParagraph(const QString& text, QWidget* parent = nullptr);
QLabel* makeText(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

// The key cap's text: the system's fixed-width face at 12 points, medium.
QFont keycapFont();
// The cap for `key`: at least 24 x 24, with 5 points of room each side of a key longer than one
// character. Its hard shadow hangs 2 points below.
QSizeF keycapSize(const QString& key);
// Paints one key cap into `cap`: white with ink text, or dark grey with white text in the dark look.
void paintKeycap(QPainter& painter, const QRectF& cap, const QString& key, bool dark);

// One key cap ("Shift", "2", "Space"): white with ink text, or dark grey with white text where
// its palette is dark.
class BrandKeycap : public QWidget {
public:
    explicit BrandKeycap(const QString& key, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isDark() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString key_;
};

// The onboarding page frame: lockup, content, footer; padded 48 left and right, 30 top, 34 bottom.
// Content and footer are filled by the caller.
class OnboardingPage : public QWidget {
public:
    explicit OnboardingPage(QWidget* parent = nullptr);
    QBoxLayout* content() const { return content_; }
    QBoxLayout* footer() const { return footer_; }

private:
    QBoxLayout* content_;
    QBoxLayout* footer_;
};

// Grows a just-shown window from 97 % to its full size while it fades in from the opacity its
// caller gave it to full (0.32 s, easing out). The widget form pops in its window.
void animateWindowPopIn(QWindow* window);
void animateWindowPopIn(QWidget* window);
// Fades the window out over 0.22 s, closes it, then runs `completion`.
void fadeOutAndClose(QWidget* window, std::function<void()> completion);

} // namespace quillora::onboarding
