#pragma once
// The zoom control: the observable binding between a window's scroll view and its zoom controls,
// the percentage pill for the title-bar toolbar with its popover, and the key map of zoom keys.
#include "editorcontrols/services/EditorControlsServices.h"
#include "quillora/editor/ZoomRules.h"

#include <QAbstractButton>
#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

class QLineEdit;

namespace quillora::editorcontrols {

// The shell's ZoomControlBinding, observable. It never zooms by itself: every request goes to
// `dispatch`; the window zooms its scroll view and writes the result back.
class ZoomBinding final : public QObject, public ZoomControlBinding {
    Q_OBJECT
public:
    using Dispatch = std::function<void(const editor::ZoomAction&)>;
    explicit ZoomBinding(Dispatch dispatch, QObject* parent = nullptr);

    double magnification() const { return magnification_; }
    double minMagnification() const { return minMagnification_; }
    double maxMagnification() const { return maxMagnification_; }
    // Writing an equal value notifies nobody.
    void setMagnification(double value);
    void setMinMagnification(double value);
    void setMaxMagnification(double value);
    void setDispatch(Dispatch dispatch) { dispatch_ = std::move(dispatch); }
    void dispatch(const editor::ZoomAction& action) const;

    void zoomIn() override;
    void zoomOut() override;
    void zoomToPercent(double percent) override;
    void action(Action action) override; // fit
    bool canZoomIn() const override { return magnification_ < maxMagnification_; }
    bool canZoomOut() const override { return magnification_ > minMagnification_; }
    bool atActualSize() const override { return magnification_ == 1.0; }
    bool canFit() const override { return !fitWouldMove_ || fitWouldMove_(); }
    // Asked afresh each time (the fit follows the window's size): whether a fit would move the view.
    void setFitWouldMove(std::function<bool()> wouldMove) { fitWouldMove_ = std::move(wouldMove); }
    // Whole percent, halves away from zero, with "%" after it.
    QString percentText() const;

Q_SIGNALS:
    void changed();

private:
    double clampToLimits(double value) const;
    Dispatch dispatch_;
    std::function<bool()> fitWouldMove_;
    double magnification_ = 1.0;
    double minMagnification_ = 0.25;
    double maxMagnification_ = 5.0;
};

int displayedPercent(double magnification);

// Zoom keys: Ctrl+0 / Shift+0 actual size, Ctrl+1 / Shift+1 fit, Ctrl+= or Ctrl++ zoom in, Ctrl+-
// zoom out; bare 1...6 are the pinned colour slots. Digits are recognised by key position (main
// row or keypad), so Shift+1 counts as 1 whatever character the layout makes of it.
enum class ZoomKeyCommand { fit, actualSize, zoomIn, zoomOut };
struct ZoomShortcut {
    std::variant<ZoomKeyCommand, int> value; // int: a slot digit 1...6
    bool operator==(const ZoomShortcut&) const = default;
    static ZoomShortcut command(ZoomKeyCommand c) { return {c}; }
    static ZoomShortcut slotDigit(int d) { return {d}; }
};
struct ZoomKeyPress {
    int qtKey = 0;
    Qt::KeyboardModifiers modifiers;
    quint32 nativeScanCode = 0; // X11 key code, 0 when unknown
    std::optional<QString> characters; // ignoring modifiers
};
std::optional<ZoomShortcut> zoomShortcutAction(const ZoomKeyPress& press);
// Carries out a zoom command on a binding; a slot digit does nothing here.
void performZoomShortcut(const ZoomShortcut& shortcut, ZoomBinding* binding);

class ZoomControlPopover;

// The pill "125% ⌄" that opens the popover.
class ZoomControlPill final : public QWidget {
    Q_OBJECT
public:
    explicit ZoomControlPill(ZoomBinding* binding, QWidget* parent = nullptr);
    // A pill ready for a toolbar: object name `identifier`, tool tip "Zoom level", 70...120 wide, 28 high.
    static ZoomControlPill* makeToolbarItem(const QString& identifier, ZoomBinding* binding);
    bool showingPopover() const;
    void setShowingPopover(bool show);
    ZoomControlPopover* popover() const { return popover_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QPointer<ZoomBinding> binding_;
    ZoomControlPopover* popover_ = nullptr;
};

// The popover: a percentage field and six zoom commands.
class ZoomControlPopover final : public QFrame {
    Q_OBJECT
public:
    ZoomControlPopover(ZoomBinding* binding, std::function<void()> dismiss, QWidget* parent = nullptr);
    // Refills the field with the current percentage and focuses it, and enables the rows that
    // would change the zoom now (run on every opening).
    void prepareToOpen();
    // Submits the field's text: zooms and dismisses on a good value, else resets the field.
    void submit();
    QLineEdit* field() const { return field_; }
    // The rows in order; each runs its command and dismisses.
    QList<QAbstractButton*> rows() const;

private:
    QPointer<ZoomBinding> binding_;
    std::function<void()> dismiss_;
    QLineEdit* field_ = nullptr;
    QList<QAbstractButton*> rows_;
};

} // namespace quillora::editorcontrols
