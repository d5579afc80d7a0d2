#pragma once
// The bar beside a pending crop: shape menu, the crop's size in image pixels, Reset (while a crop
// is applied), Cancel and Crop; the shape list; the lock badge shown while a fixed shape is in
// force; and the container through which the canvas places them in its chrome overlay. The bar
// holds no crop logic: every action goes to a callback of its creator.
#include "quillora/editor/DrawingConstraints.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>

namespace quillora::editorcontrols {

class CropBarState final : public QObject {
    Q_OBJECT
public:
    editor::CropAspect aspect() const { return aspect_; }
    bool showingAspectPicker() const { return showingAspectPicker_; }
    QSizeF pixelSize() const { return pixelSize_; }
    bool canReset() const { return canReset_; }
    void setAspect(editor::CropAspect v);
    void setShowingAspectPicker(bool v);
    void setPixelSize(QSizeF v);
    void setCanReset(bool v);

Q_SIGNALS:
    void changed();

private:
    editor::CropAspect aspect_ = editor::CropAspect::free;
    bool showingAspectPicker_ = false;
    QSizeF pixelSize_{0, 0};
    bool canReset_ = false;
};

// "1920 × 1080" and "1920 by 1080 pixels".
QString cropPixelSizeText(QSizeF pixelSize);
QString cropPixelSizeAccessibleText(QSizeF pixelSize);

class CropAspectPicker;

struct CropBarCallbacks {
    std::function<void()> onShapeMenu;
    std::function<void(editor::CropAspect)> onSelectAspect;
    std::function<void()> onCancel, onApply, onReset;
};

class CropBarView final : public QWidget {
    Q_OBJECT
public:
    CropBarView(CropBarState* state, CropBarCallbacks callbacks, QWidget* parent = nullptr);
    // The control with the accessibility identifier ("crop.aspect", "crop.reset", "crop.cancel", "crop.apply").
    StyledButton* button(const QString& identifier) const;
    QString pixelSizeText() const;
    CropAspectPicker* picker() const { return picker_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void rebuild();
    void syncPicker();
    CropBarState* state_;
    CropBarCallbacks callbacks_;
    QList<StyledButton*> buttons_;
    QRectF sizeTextRect_;
    QRectF separatorRect_;
    QRectF barRect_;
    CropAspectPicker* picker_ = nullptr;
};

class CropAspectRow final : public QAbstractButton {
    Q_OBJECT
public:
    CropAspectRow(editor::CropAspect aspect, bool selected, QWidget* parent = nullptr);
    editor::CropAspect aspect() const { return aspect_; }
    bool isRowSelected() const { return selected_; }
    bool hovering() const { return hovering_; }
    void setHovering(bool h);
    // Where the label's text starts (the same for every row).
    double labelX() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    editor::CropAspect aspect_;
    bool selected_;
    bool hovering_ = false;
};

// The shape list popover.
class CropAspectPicker final : public QFrame {
    Q_OBJECT
public:
    CropAspectPicker(editor::CropAspect selected, std::function<void(editor::CropAspect)> onSelect,
                     QWidget* parent = nullptr);
    QList<CropAspectRow*> rows() const { return rows_; }
    // Called when the popover closes by a click outside.
    std::function<void()> onDismiss;

protected:
    void hideEvent(QHideEvent*) override;

private:
    QList<CropAspectRow*> rows_;
};

class CropLockBadge final : public QAbstractButton {
    Q_OBJECT
public:
    explicit CropLockBadge(std::function<void()> onUnlock, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 44}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override; // the inscribed circle only
};

// Hosts one bar or badge; keeps it exactly on its bounds and shows the arrow cursor over it.
class CropBarContainer final : public QWidget {
    Q_OBJECT
public:
    explicit CropBarContainer(QWidget* rootView, QWidget* parent = nullptr);
    QWidget* hostingView() const { return hosting_; }
    // The size the owner gives the container: the content's ideal size.
    QSize fittingSize() const;
    // Places the container (also while hidden) and keeps the hosted view on its bounds.
    void setFrame(const QRect& frame);

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void syncHostingView();
    QWidget* hosting_;
};

} // namespace quillora::editorcontrols
