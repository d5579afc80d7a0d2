#pragma once
// The small views of the gallery that are not about one capture: the capture bar with its hint
// bubble, the keycap that draws one key of a shortcut, and the empty state.
#include <QAbstractButton>
#include <QFont>
#include <QRectF>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QPainter;

namespace quillora::library {

class AnimatedValue;

// One key of a shortcut drawn as a key: at least 17 x 16, 3 more on each side for texts of two or
// more characters ("Shift", "Ctrl"), dark key face with a hard shadow and a thin border.
struct Keycap {
    static QSizeF size(const QString& key);
    static void draw(QPainter& painter, const QPointF& topLeft, const QString& key);
    // Width of a row of keycaps `spacing` apart.
    static double rowWidth(const QStringList& keys, double spacing);
    static void drawRow(QPainter& painter, QPointF topLeft, const QStringList& keys, double spacing);
};

class CaptureBarHint;

// The row of capture kinds at the bottom of the panel. While the pointer is over a button, a hint
// bubble above the bar shows the button's shortcut as keycaps and what the button does.
class CaptureBar : public QWidget {
    Q_OBJECT
public:
    struct Button {
        int glyph; // CaptureGlyph::Kind
        QString label;
        std::optional<QStringList> keys;
        QString hint;
        std::function<void()> action;
    };
    explicit CaptureBar(QList<Button> buttons, QWidget* parent = nullptr);
    const QList<Button>& buttons() const { return buttons_; }
    void setKeys(int index, std::optional<QStringList> keys);
    void setShowsKeys(bool showsKeys);
    bool showsKeys() const { return showsKeys_; }
    static constexpr int barHeight = 64;

    std::optional<int> hovered() const { return hovered_; }
    std::optional<int> shown() const { return shown_; }
    // The bubble's state: whether it exists and how opaque it is now.
    bool hasHintBubble() const;
    CaptureBarHint* hintBubble() const { return hint_; }
    // Where the item's 22 x 22 glyph is drawn, in the bar's coordinates.
    QRectF glyphRect(int index) const;
    // Pointer reports of one item (what entering and leaving a button do).
    void itemHovered(int index, bool hovered);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void moveEvent(QMoveEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QRectF buttonRect(int index) const;
    std::optional<int> indexAt(const QPointF& point) const;
    void placeHint();
    void refreshHint();

    QList<Button> buttons_;
    std::optional<int> hovered_;
    std::optional<int> shown_;
    std::optional<int> pressed_;
    bool showsKeys_ = true;
    QList<AnimatedValue*> lift_; // per item: 0 at rest, 1 hovered
    CaptureBarHint* hint_ = nullptr;
};

// The bubble over the bar: keycaps, then the hint text. Never takes clicks.
class CaptureBarHint : public QWidget {
    Q_OBJECT
public:
    explicit CaptureBarHint(QWidget* parent);
    void setButton(const std::optional<QStringList>& keys, const QString& hint);
    QSize sizeHint() const override;
    double opacity() const;
    AnimatedValue* fade() const { return fade_; }
    const QString& hint() const { return hint_; }
    const std::optional<QStringList>& keys() const { return keys_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QStringList> keys_;
    QString hint_;
    AnimatedValue* fade_ = nullptr;
};

// The shortcut a preview action shows in the hint bubble over the preview's row of actions.
struct FooterShortcut {
    QStringList keys;
    QString hint; // short and lower-case: "open latest"
    bool operator==(const FooterShortcut&) const = default;
};

// A capsule button of the row under the large preview: its icon beside its label, the capsule
// brighter while the pointer is over it. A button with a shortcut reports it while hovered (the
// gallery shows it in a bubble over the row); one without never reports anything.
// A button (for the keyboard and assistive tools too: it presses like any push button) drawn as
// the preview row draws its actions.
class PreviewActionButton : public QAbstractButton {
    Q_OBJECT
public:
    PreviewActionButton(int icon, const QString& label, QWidget* parent = nullptr); // icon: a GalleryIcon::Kind
    void setShortcut(std::optional<FooterShortcut> shortcut) { shortcut_ = std::move(shortcut); }
    const std::optional<FooterShortcut>& shortcut() const { return shortcut_; }
    const QString& label() const { return label_; }
    bool isHovered() const { return hovered_; }
    // 0 at rest, 1 hovered (animated over 0.12 s).
    double hoverAmount() const;
    std::function<void()> action;
    std::function<void(const std::optional<FooterShortcut>&)> onHoveredShortcut;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void setHovered(bool hovered);
    int icon_;
    QString label_;
    std::optional<FooterShortcut> shortcut_;
    bool hovered_ = false;
    AnimatedValue* hover_ = nullptr;
};

// Fills the panel while the library holds no capture: how to take the first screenshot, how to
// draw with the laser pointer, and a link to pair an iPad.
class GalleryEmptyState : public QWidget {
    Q_OBJECT
public:
    // How the brand kit draws its mark, its key caps and its type. The app hands the gallery the
    // kit's own once at start (the kit lives above the gallery); until then the empty state draws
    // with the gallery's plain mark, keycaps and the interface font.
    struct BrandLook {
        std::function<void(QPainter&, const QRectF& box)> paintMark;
        std::function<QSizeF(const QString& key)> keycapSize;
        std::function<void(QPainter&, const QRectF& cap, const QString& key, bool dark)> paintKeycap;
        std::function<QFont(double size, double weight, double width)> font;
    };
    static void setBrandLook(BrandLook look);
    static const BrandLook& brandLook();

    explicit GalleryEmptyState(QWidget* parent = nullptr);
    void setContent(std::optional<QStringList> captureKeys, std::optional<QString> laserGlyph, bool offersPairing);
    std::function<void()> onSetShortcut;
    std::function<void()> onPair;

    const std::optional<QStringList>& captureKeys() const { return captureKeys_; }
    const std::optional<QString>& laserGlyph() const { return laserGlyph_; }
    bool offersPairing() const { return offersPairing_; }
    double opacity() const;
    // Where the two links are (empty when not shown); for clicks and tests.
    QRectF setShortcutLinkRect() const;
    QRectF pairLinkRect() const;

    static QString setShortcutText() { return QStringLiteral("Set a capture shortcut in Settings"); }
    static QString pairText() { return QStringLiteral("Pair an iPad for Apple Pencil sketches"); }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    double blockHeight() const;
    double blockTop() const;
    // The height of a row of words and key caps (the brand caps are taller than the gallery's).
    double keyRowHeight() const;

    std::optional<QStringList> captureKeys_;
    std::optional<QString> laserGlyph_;
    bool offersPairing_ = true;
    AnimatedValue* fade_ = nullptr;
};

} // namespace quillora::library
