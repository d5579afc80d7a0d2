#pragma once
// The shared look of the editor controls: the two button styles (segmented inspector toggles and
// plain toolbar buttons), the selected-control background, the floating bar chrome, the footer
// metrics, the bundled font, and the table of symbol names to the icons drawn in code.
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QStringList>
#include <QRectF>
#include <QString>

#include <functional>

class QPainter;

namespace quillora::editorcontrols {

// The toolbar's background, sRGB (30, 30, 32).
inline QColor toolbarBackgroundColor() { return QColor(30, 30, 32); }
// The accent colour of the controls (selected toggles, lock badge, hover rows).
inline QColor accentColor() { return QColor(10, 132, 255); }
// The primary text colour of the dark controls.
inline QColor primaryTextColor() { return QColor(255, 255, 255); }
QColor withAlpha(QColor color, double alpha);

// The one bundled font at a point size and weight.
QFont controlFont(double pointSize, QFont::Weight weight = QFont::Normal, bool monospacedDigits = false);

// Side of one square toolbar control: 36 for a pointer, 44 when touch-sized.
struct FooterMetrics {
    double option = 36;
    bool operator==(const FooterMetrics&) const = default;
};

enum class HorizontalEdge { leading = 1, trailing = 2 };
using HorizontalEdges = int; // bit set of HorizontalEdge

// The highlight behind a segmented inspector toggle: its rectangle inside the label frame and its
// fill (transparent when nothing shows).
struct Highlight {
    QRectF rect;
    QColor fill;
    double cornerRadius = 0;
};
Highlight inspectorButtonHighlight(const QRectF& labelFrame, bool isSelected, HorizontalEdges edges, bool pressed,
                                   bool hovering);
Highlight annotationButtonHighlight(const QRectF& labelFrame, bool pressed, bool hovering);

// Paints the selected-control background (15 % white, with a 2 pt border under increased contrast).
void paintSelectionBackground(QPainter& painter, const QRectF& frame, bool isSelected, bool increasedContrast);
// Whether the desktop asks for increased contrast, as far as the appearance portal has answered
// so far (false before its first answer); tests set it directly on the controls instead.
bool systemPrefersIncreasedContrast();

// Floating bar chrome: rounded 8 pt material with a 0.5 pt border and a soft shadow. The margin
// is the room around the bar's content that the shadow needs.
inline constexpr double floatingBarShadowMargin = 8;
void paintFloatingBarChrome(QPainter& painter, const QRectF& barRect);

// Draws the symbol `name` (the names the controls use, e.g. "crop", "checkmark", "eyedropper")
// centred in `rect` at the given point size. Unknown names draw nothing and return false.
bool paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, double pointSize, const QColor& color);
bool hasSymbol(const QString& name);
// The names of every symbol paintSymbol draws.
QStringList symbolNames();
// The symbol `name` as an icon `side` pixels square: drawn in `normal`, and in `disabled` where its
// control is disabled. Qt's own disabled look lightens the picture, which on a dark toolbar makes a
// disabled control look brighter than an enabled one.
QIcon symbolIcon(const QString& name, double pointSize, const QColor& normal, const QColor& disabled, int side);

// A button whose label is painted by a closure and whose highlight follows one of the two styles.
class StyledButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { annotation, inspector };
    using LabelPainter = std::function<void(QPainter&, const QRectF& frame, const StyledButton& button)>;

    StyledButton(Style style, QSize fixedSize, LabelPainter label, QWidget* parent = nullptr);
    void setSelectedLook(bool selected); // inspector style: the accent fill
    bool selectedLook() const { return selected_; }
    void setEdges(HorizontalEdges edges);
    HorizontalEdges edges() const { return edges_; }
    bool isHovering() const { return hovering_; }
    void setIncreasedContrast(bool on);
    bool increasedContrast() const { return increasedContrast_; }
    // For offscreen tests and pictures: force the hover look.
    void setHoveringForTesting(bool hovering);
    QSize sizeHint() const override { return fixed_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    Style style_;
    QSize fixed_;
    LabelPainter label_;
    bool selected_ = false;
    HorizontalEdges edges_ = 0;
    bool hovering_ = false;
    bool increasedContrast_ = false;
};

} // namespace quillora::editorcontrols
