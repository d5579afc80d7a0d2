#pragma once
// The capture-phase overlay: a frameless full-screen panel over the screen under the pointer
// showing a frozen screenshot dimmed, on which the user drags the region to annotate.
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>

namespace quillora::editor {

class CapturePhaseView;

// The panel is left out of the app's own captures and of every recording: it shows a frozen
// screen, which must never end up inside a capture of the screen.
class CapturePhasePanel final : public QWidget {
public:
    CapturePhasePanel();
    ~CapturePhasePanel() override;
    void setView(CapturePhaseView* view);
    // Whether its window carries the mark that recordings leave out (X11 only).
    bool isMarkedLeftOut() const { return markedWindow_ != 0; }

private:
    unsigned markedWindow_ = 0;
};

class CapturePhaseView final : public QWidget {
public:
    CapturePhaseView(const QImage& screenshot, QWidget* parent);

    // A rectangle in view coordinates; the whole view for a click, a small drag or Return.
    std::function<void(const QRect&)> onRegionSelected;
    std::function<void()> onCancel;

    const std::optional<QRect>& selectionRect() const { return selectionRect_; }
    bool isSelecting() const { return isSelecting_; }
    // "W × H" in pixels for a selection: the screen's pixels per point times the size.
    static QString sizeLabel(const QSize& points, double scale);
    // The size label's font, and the width a label takes in it with every digit as wide as the
    // widest digit (monospaced digits: the label does not jitter while the numbers change).
    static QFont sizeLabelFont();
    static double sizeLabelAdvance(const QString& label);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QImage screenshot_;
    std::optional<QPoint> selectionStart_;
    std::optional<QRect> selectionRect_;
    bool isSelecting_ = false;
    std::optional<QPoint> mouseLocation_;
};

} // namespace quillora::editor
