#pragma once
// The tool row under the canvas: drawing tools, the selection actions button, the colour well, the
// stroke width or text size cell and, while a crop is applied, "Remove Crop"; an image-detail badge
// at its right edge when the preview of a large image is reduced. It writes only the editor state
// (and calls its onRemoveCrop); the canvas applies what changes. It fits the offered width by
// choosing one of up to six layouts of one to four rows.
#include "quillora/editor/AnnotationState.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QIcon>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFrame;

namespace quillora::editorcontrols {

class ColorWellView;
class DisplayTouchReader;
class SelectionMenuButton;
class WidthCell;

struct ToolEntry {
    editor::ToolType tool;
    QString icon;  // symbol name
    QString label; // help text and accessible name
};

class AnnotationToolbar final : public QWidget {
    Q_OBJECT
public:
    // `touchSized` forces touch or pointer sized controls; none follows the screen the toolbar's
    // window is on (touch-sized where that screen takes touch input).
    explicit AnnotationToolbar(std::shared_ptr<editor::AnnotationState> state,
                               std::optional<bool> touchSized = std::nullopt, QWidget* parent = nullptr);
    ~AnnotationToolbar() override;

    static const std::vector<ToolEntry>& baseTools();
    static const std::vector<ToolEntry>& captureOnlyTools();
    std::vector<ToolEntry> tools() const;

    // The candidate layouts, in the order they are tried.
    enum class Layout { oneRowBalanced, oneRowEnd, twoRowsBalanced, twoRowsEnd, threeRows, fourRows };
    Layout currentLayout() const { return layout_; }
    // The layout chosen for a width (the first whose ideal width fits, else the last).
    Layout layoutForWidth(int width) const;
    // The height the toolbar needs at a width; hosts size the row with it.
    int fittingHeight(int width) const;
    bool isTouchSized() const;
    double controlSide() const { return isTouchSized() ? 44 : 36; }
    bool colorApplies() const;
    bool showsImageDetail() const;
    void setDisplayTakesTouch(bool takesTouch);
    // What follows the window's screen; null when the size is forced.
    DisplayTouchReader* displayTouchReader() const { return touchReader_; }
    void setIncreasedContrast(bool on);
    bool showsDetailStatus() const { return showsDetailStatus_; }
    // The badge's message and whether it is the error form (orange triangle).
    QString imageDetailMessage() const;
    // The open image-detail popover, null while closed.
    QFrame* detailPopover() const;
    // Every tool button in the order shown.
    QList<QAbstractButton*> toolButtons() const;

    // Parts for hosts and tests.
    QAbstractButton* toolButton(editor::ToolType tool) const;
    QAbstractButton* removeCropButton() const; // the visible one, null when absent
    QWidget* removeCropPlaceholder() const;    // the hidden balancing copy, null when absent
    QAbstractButton* imageDetailBadge() const;
    ColorWellView* colorWell() const;          // the first colour cell shown
    WidthCell* widthCell() const;
    SelectionMenuButton* selectionActions() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return fittingHeight(width); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void changeEvent(QEvent*) override;

private:
    struct Cells;
    void stateChanged();
    void placeContent();
    void toggleDetailStatus();
    QString layoutSignature() const;
    void rebuild(Layout layout);
    void refresh();
    int idealWidth(Layout layout) const;
    int idealHeight(Layout layout) const;
    std::vector<Layout> candidates() const;

    std::shared_ptr<editor::AnnotationState> state_;
    std::optional<bool> touchSized_;
    bool displayTakesTouch_ = false;
    DisplayTouchReader* touchReader_ = nullptr;
    bool increasedContrast_ = false;
    bool showsDetailStatus_ = false;
    bool cursorPushed_ = false;
    Layout layout_ = Layout::fourRows;
    bool builtOnce_ = false;
    // A signature of what the layout depends on (tools, crop, touch, detail), to rebuild only on change.
    QString builtSignature_;
    std::unique_ptr<Cells> cells_;
    editor::Signal<>::Subscription subscription_;
};

// The check mark a window's toolbar shows on its "copy" item for 1.5 s after a copy.
class ToolbarCopyConfirmation final : public QObject {
    Q_OBJECT
public:
    // Runs `action` once after `seconds`; tests pass their own to run it when they choose.
    using Scheduler = std::function<void(double seconds, std::function<void()> action)>;
    // Finds the action or tool button named `identifier` in `toolbar` (QAction objectName) and shows
    // the tick; a second copy while it shows keeps the first original picture.
    static void show(const QString& identifier, QWidget* toolbar, const Scheduler& scheduler = {});
    static QIcon tickIcon();
    // The record attached to an item (a QAction or a button) while it confirms, or null.
    static ToolbarCopyConfirmation* attached(QObject* item);

    // The item's picture before the first confirmation of a run, and the tick this one put there.
    QIcon original;
    QIcon tick;

private:
    static void restore(QObject* item, ToolbarCopyConfirmation* record);
};

} // namespace quillora::editorcontrols
