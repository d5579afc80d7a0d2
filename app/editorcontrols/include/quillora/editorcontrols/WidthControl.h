#pragma once
// The width cell of the tool row: four stroke-width dots (3, 6, 12, 20) with a title for arrows
// and mixed selections, or the text sizes S, M, L while the text tool is chosen and nothing is
// selected.
#include "quillora/editor/AnnotationState.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

namespace quillora::editorcontrols {

inline constexpr std::array<double, 4> widthPresets{3, 6, 12, 20};
QString widthPresetName(double width);
double widthDotDiameter(double width, double contentScale);

class WidthCell final : public QWidget {
    Q_OBJECT
public:
    WidthCell(std::shared_ptr<editor::AnnotationState> state, QWidget* parent = nullptr);
    ~WidthCell() override;
    void setTouchSized(bool touch);
    void setIncreasedContrast(bool on);
    void refresh();
    bool showsTextSizes() const;
    bool widthApplies() const;
    // The title shown above the dots, empty when none.
    QString shownTitle() const;
    QList<StyledButton*> widthButtons() const { return widthButtons_; }
    QList<StyledButton*> textSizeButtons() const { return sizeButtons_; }
    // The title floats 11 pt above the dots, outside the cell: it lives in the cell's parent.
    QLabel* titleLabel() const { return title_; }
    // The widget the title is drawn in (default: the cell's parent); the toolbar gives itself, so
    // the title may rise above the row into the toolbar's padding. Also re-places the title.
    void setTitleHost(QWidget* host);
    // The row of dots: one accessibility element labelled with the title.
    QWidget* widthRow() const { return widthRow_; }
    QSize sizeHint() const override;

protected:
    bool event(QEvent*) override;

private:
    void layoutButtons();
    void placeTitle();
    std::shared_ptr<editor::AnnotationState> state_;
    bool touch_ = false;
    bool increasedContrast_ = false;
    QList<StyledButton*> widthButtons_;
    QList<StyledButton*> sizeButtons_;
    QWidget* widthRow_ = nullptr;
    QWidget* sizeRow_ = nullptr;
    QPointer<QLabel> title_;
    QPointer<QWidget> titleHost_;
    editor::Signal<>::Subscription subscription_;
};

} // namespace quillora::editorcontrols
