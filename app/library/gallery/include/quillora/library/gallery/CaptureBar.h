#pragma once
// The small views of the gallery that are not about one capture: the capture bar with its hint
// bubble, the keycap that draws one key of a shortcut, and the empty state.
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

// Fills the panel while the library holds no capture: how to take the first screenshot, how to
// draw with the laser pointer, and a link to pair an iPad.
class GalleryEmptyState : public QWidget {
    Q_OBJECT
public:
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

    std::optional<QStringList> captureKeys_;
    std::optional<QString> laserGlyph_;
    bool offersPairing_ = true;
    AnimatedValue* fade_ = nullptr;
};

} // namespace quillora::library
