#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/common/PopupPlacement.h"

#include "quillora/editorcontrols/ColorWell.h"
#include "quillora/editorcontrols/DisplayTouchReader.h"
#include "quillora/editorcontrols/SelectionMenuButton.h"
#include "quillora/editorcontrols/WidthControl.h"
#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QScreen>
#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>
#include <map>

namespace quillora::editorcontrols {

using editor::ToolType;

namespace {

constexpr int toolSide = 48;       // a tool button's frame, pointer or touch
constexpr int dividerWidth = 17;   // 1 pt line with 8 pt on each side
constexpr int rowSpacing = 4;
constexpr int verticalPadding = 8;
const char* const detailLimitedMessage =
    "Preview detail is limited for this large image. Exports use the original pixels.";

int removeCropWidth() {
    return int(std::ceil(QFontMetricsF(controlFont(12, QFont::Medium)).horizontalAdvance(QStringLiteral("Remove Crop")))) +
           16;
}

// A 1 × 24 pt line of white at 12 % with 8 pt on each side.
class ToolbarDivider final : public QWidget {
public:
    explicit ToolbarDivider(QWidget* parent) : QWidget(parent) { setFixedSize(dividerWidth, 24); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(8, 0, 1, 24), withAlpha(Qt::white, 0.12));
    }
};

} // namespace

struct AnnotationToolbar::Cells {
    QWidget* content = nullptr;
    std::map<ToolType, StyledButton*> toolButtons;
    QList<QAbstractButton*> toolOrder;
    SelectionMenuButton* actions = nullptr;
    QList<ColorWellView*> wells;
    WidthCell* width = nullptr;
    StyledButton* removeCrop = nullptr;
    QWidget* placeholder = nullptr;
    StyledButton* badge = nullptr;
    QPointer<QFrame> popover;
};

const std::vector<ToolEntry>& AnnotationToolbar::baseTools() {
    static const std::vector<ToolEntry> tools{
        {ToolType::select, "asset:SelectCursorWhite", "Select (V)"},
        {ToolType::pen, "scribble.variable", "Pen (P)"},
        {ToolType::highlight, "text.line.first.and.arrowtriangle.forward", "Highlight (H)"},
        {ToolType::rect, "rectangle", "Rectangle (R)"},
        {ToolType::ellipse, "circle", "Ellipse (C)"},
        {ToolType::arrow, "arrow.up.right", "Arrow (A)"},
        {ToolType::text, "character.textbox", "Text (T)"},
        {ToolType::counter, "1.circle.fill", "Counter (N)"},
    };
    return tools;
}

const std::vector<ToolEntry>& AnnotationToolbar::captureOnlyTools() {
    static const std::vector<ToolEntry> tools{
        {ToolType::blur, "square.on.square.squareshape.controlhandles", "Blur (B)"},
        {ToolType::spotlight, "square.dashed", "Spotlight (S)"},
        {ToolType::crop, "crop", "Crop (X)"},
    };
    return tools;
}

std::vector<ToolEntry> AnnotationToolbar::tools() const {
    std::vector<ToolEntry> list = baseTools();
    if (!state_->isWhiteboard()) list.insert(list.end(), captureOnlyTools().begin(), captureOnlyTools().end());
    return list;
}

AnnotationToolbar::AnnotationToolbar(std::shared_ptr<editor::AnnotationState> state, std::optional<bool> touchSized,
                                     QWidget* parent)
    : QWidget(parent), state_(std::move(state)), touchSized_(touchSized), cells_(std::make_unique<Cells>()) {
    // The portal's answer, when it comes, restyles the bar; the bar never waits for it.
    auto& contrast = platform::desktop::ContrastPreference::shared();
    increasedContrast_ = contrast.prefersIncreasedContrast();
    connect(&contrast, &platform::desktop::ContrastPreference::changed, this, &AnnotationToolbar::setIncreasedContrast);
    contrast.ask();
    setAttribute(Qt::WA_Hover);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    subscription_ = state_->objectWillChange.subscribe([this] { stateChanged(); });
    rebuild(layoutForWidth(width()));
    if (!touchSized_) {
        touchReader_ = new DisplayTouchReader(this);
        touchReader_->onChange = [this](bool takesTouch) { setDisplayTakesTouch(takesTouch); };
    }
}

AnnotationToolbar::~AnnotationToolbar() {
    // A toolbar destroyed under the pointer must not leave its arrow cursor on the stack.
    if (cursorPushed_) QGuiApplication::restoreOverrideCursor();
    if (cells_->popover) delete cells_->popover.data();
}

bool AnnotationToolbar::isTouchSized() const { return touchSized_ ? *touchSized_ : displayTakesTouch_; }

bool AnnotationToolbar::colorApplies() const {
    if (state_->hasSelection()) return state_->selectionSupportsColor();
    switch (state_->currentToolType()) {
    case ToolType::pen:
    case ToolType::rect:
    case ToolType::ellipse:
    case ToolType::arrow:
    case ToolType::text:
    case ToolType::counter:
    case ToolType::highlight: return true;
    default: return false;
    }
}

bool AnnotationToolbar::showsImageDetail() const {
    return state_->imageDetailError().has_value() || state_->previewDetailLimited();
}

QString AnnotationToolbar::imageDetailMessage() const {
    if (const auto& error = state_->imageDetailError()) return QString::fromStdString(*error);
    return QString::fromUtf8(detailLimitedMessage);
}

void AnnotationToolbar::setDisplayTakesTouch(bool takesTouch) {
    if (displayTakesTouch_ == takesTouch) return;
    displayTakesTouch_ = takesTouch;
    stateChanged();
}

void AnnotationToolbar::setIncreasedContrast(bool on) {
    if (increasedContrast_ == on) return;
    increasedContrast_ = on;
    refresh();
}

std::vector<AnnotationToolbar::Layout> AnnotationToolbar::candidates() const {
    if (state_->canRemoveCrop())
        return {Layout::oneRowBalanced, Layout::oneRowEnd, Layout::twoRowsBalanced,
                Layout::twoRowsEnd,     Layout::threeRows, Layout::fourRows};
    // Without a crop the one- and two-row layouts carry no Remove Crop at all.
    return {Layout::oneRowEnd, Layout::twoRowsEnd, Layout::threeRows, Layout::fourRows};
}

int AnnotationToolbar::idealWidth(Layout layout) const {
    const int side = int(controlSide());
    const int n = int(tools().size());
    const bool crop = state_->canRemoveCrop();
    const int rc = crop ? removeCropWidth() : 0;
    const int strip = n * toolSide + toolSide;
    const int colorAll = 8 * side + 27 + 8;
    const int colorSlots = 6 * side + 8;
    const int colorCustom = 2 * side + 6 + 8;
    const int widthCell = isTouchSized() ? 176 : 144;
    const int firstHalf = (n + 1) / 2;
    int rows = 0;
    switch (layout) {
    case Layout::oneRowBalanced: rows = 2 * rc + strip + dividerWidth + colorAll + dividerWidth + widthCell; break;
    case Layout::oneRowEnd: rows = rc + strip + dividerWidth + colorAll + dividerWidth + widthCell; break;
    case Layout::twoRowsBalanced: rows = std::max(strip, 2 * rc + colorAll + dividerWidth + widthCell); break;
    case Layout::twoRowsEnd: rows = std::max(strip, rc + colorAll + dividerWidth + widthCell); break;
    case Layout::threeRows:
        rows = std::max({firstHalf * toolSide, (n - firstHalf) * toolSide + toolSide,
                         colorAll + dividerWidth + widthCell + rc});
        break;
    case Layout::fourRows:
        rows = std::max({firstHalf * toolSide, (n - firstHalf) * toolSide + toolSide, colorSlots + rc,
                         colorCustom + dividerWidth + widthCell});
        break;
    }
    const int padding = showsImageDetail() ? 56 : 12;
    return rows + 2 * padding;
}

int AnnotationToolbar::idealHeight(Layout layout) const {
    const int side = int(controlSide());
    int rows = 0;
    switch (layout) {
    case Layout::oneRowBalanced:
    case Layout::oneRowEnd: rows = toolSide; break;
    case Layout::twoRowsBalanced:
    case Layout::twoRowsEnd: rows = toolSide + rowSpacing + side; break;
    case Layout::threeRows: rows = 2 * toolSide + 2 * rowSpacing + side; break;
    case Layout::fourRows: rows = 2 * toolSide + 3 * rowSpacing + 2 * side; break;
    }
    return rows + 2 * verticalPadding;
}

AnnotationToolbar::Layout AnnotationToolbar::layoutForWidth(int width) const {
    const auto list = candidates();
    for (Layout l : list)
        if (idealWidth(l) <= width) return l;
    return list.back();
}

int AnnotationToolbar::fittingHeight(int width) const { return idealHeight(layoutForWidth(width)); }

QSize AnnotationToolbar::sizeHint() const {
    const Layout preferred = candidates().front();
    return {idealWidth(preferred), idealHeight(preferred)};
}

QSize AnnotationToolbar::minimumSizeHint() const { return {0, idealHeight(candidates().front())}; }

QString AnnotationToolbar::layoutSignature() const {
    return QStringLiteral("%1/%2/%3/%4")
        .arg(state_->isWhiteboard())
        .arg(state_->canRemoveCrop())
        .arg(isTouchSized())
        .arg(showsImageDetail());
}

void AnnotationToolbar::stateChanged() {
    const Layout wanted = layoutForWidth(width());
    if (layoutSignature() != builtSignature_ || wanted != layout_) {
        rebuild(wanted);
        updateGeometry();
    } else {
        refresh();
    }
}

void AnnotationToolbar::rebuild(Layout layout) {
    QPointer<QFrame> popover = cells_->popover;
    if (cells_->content) {
        // Deleted later: this may run inside a click handler of one of the old buttons.
        cells_->content->hide();
        cells_->content->deleteLater();
    }
    cells_ = std::make_unique<Cells>();
    layout_ = layout;
    builtOnce_ = true;
    builtSignature_ = layoutSignature();

    const bool touch = isTouchSized();
    const int side = int(controlSide());
    const FooterMetrics metrics{double(side)};
    const bool crop = state_->canRemoveCrop();
    const bool balanced = layout == Layout::oneRowBalanced || layout == Layout::twoRowsBalanced;
    const bool oneRow = layout == Layout::oneRowBalanced || layout == Layout::oneRowEnd;
    const int removeCropHeight = oneRow ? 48 : side;

    auto* content = new QWidget(this);
    cells_->content = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rowSpacing);
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto newRow = [&] {
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        row->setContentsMargins(0, 0, 0, 0);
        column->addLayout(row);
        column->setAlignment(row, Qt::AlignHCenter);
        return row;
    };
    auto add = [](QHBoxLayout* row, QWidget* w) { row->addWidget(w, 0, Qt::AlignVCenter); };

    const auto entries = tools();
    auto toolButton = [&](const ToolEntry& entry) {
        auto* b = new StyledButton(
            StyledButton::Style::annotation, QSize(toolSide, toolSide),
            [this, icon = entry.icon](QPainter& p, const QRectF& frame, const StyledButton& button) {
                const bool selected = button.isChecked();
                paintSelectionBackground(p, frame, selected, increasedContrast_);
                const QColor color = selected || increasedContrast_ ? QColor(Qt::white) : withAlpha(Qt::white, 0.6);
                paintSymbol(p, icon, frame, 20, color);
            },
            content);
        b->setCheckable(true);
        b->setToolTip(entry.label);
        b->setAccessibleName(entry.label);
        b->setObjectName(QStringLiteral("toolbar.tool.") + QString::fromUtf8(editor::toString(entry.tool).data()));
        const ToolType tool = entry.tool;
        connect(b, &QAbstractButton::clicked, this, [this, tool] {
            if (state_->currentToolType() != tool) state_->selectTool(tool);
            refresh();
        });
        cells_->toolButtons[tool] = b;
        cells_->toolOrder.push_back(b);
        return b;
    };
    auto actions = [&] {
        auto* b = new SelectionMenuButton(content);
        b->update(state_);
        cells_->actions = b;
        return b;
    };
    auto divider = [&] { return new ToolbarDivider(content); };
    auto well = [&](ColorWellView::Part part) {
        auto* cell = new QWidget(content);
        auto* pad = new QHBoxLayout(cell);
        pad->setContentsMargins(4, 0, 4, 0);
        auto* w = new ColorWellView(state_, part, cell);
        w->setMetrics(metrics);
        pad->addWidget(w);
        cells_->wells.push_back(w);
        return cell;
    };
    auto width = [&] {
        auto* w = new WidthCell(state_, content);
        w->setTouchSized(touch);
        w->setIncreasedContrast(increasedContrast_);
        cells_->width = w;
        return w;
    };
    auto removeCrop = [&] {
        auto* b = new StyledButton(
            StyledButton::Style::annotation, QSize(removeCropWidth(), removeCropHeight),
            [](QPainter& p, const QRectF& frame, const StyledButton&) {
                p.setFont(controlFont(12, QFont::Medium));
                p.setPen(withAlpha(Qt::white, 0.6));
                p.drawText(frame, Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("Remove Crop"));
            },
            content);
        b->setToolTip(QStringLiteral("Back to the whole image"));
        b->setAccessibleName(QStringLiteral("Remove Crop"));
        b->setObjectName(QStringLiteral("toolbar.removeCrop"));
        connect(b, &QAbstractButton::clicked, this, [this] {
            if (auto run = state_->onRemoveCrop) run();
        });
        cells_->removeCrop = b;
        return b;
    };
    auto placeholder = [&] {
        // Laid out like the button so the row stays centred; never drawn, clicked or announced.
        auto* w = new QWidget(content);
        w->setFixedSize(removeCropWidth(), removeCropHeight);
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        w->setFocusPolicy(Qt::NoFocus);
        cells_->placeholder = w;
        return w;
    };

    switch (layout) {
    case Layout::oneRowBalanced:
    case Layout::oneRowEnd: {
        auto* row = newRow();
        if (crop && balanced) add(row, placeholder());
        for (const auto& e : entries) add(row, toolButton(e));
        add(row, actions());
        add(row, divider());
        add(row, well(ColorWellView::Part::all));
        add(row, divider());
        add(row, width());
        if (crop) add(row, removeCrop());
        break;
    }
    case Layout::twoRowsBalanced:
    case Layout::twoRowsEnd: {
        auto* first = newRow();
        for (const auto& e : entries) add(first, toolButton(e));
        add(first, actions());
        auto* second = newRow();
        if (crop && balanced) add(second, placeholder());
        add(second, well(ColorWellView::Part::all));
        add(second, divider());
        add(second, width());
        if (crop) add(second, removeCrop());
        break;
    }
    case Layout::threeRows:
    case Layout::fourRows: {
        const size_t firstHalf = (entries.size() + 1) / 2;
        auto* first = newRow();
        auto* second = newRow();
        for (size_t i = 0; i < entries.size(); ++i) add(i < firstHalf ? first : second, toolButton(entries[i]));
        add(second, actions());
        auto* third = newRow();
        if (layout == Layout::threeRows) {
            add(third, well(ColorWellView::Part::all));
            add(third, divider());
            add(third, width());
            if (crop) add(third, removeCrop());
        } else {
            add(third, well(ColorWellView::Part::pinnedSlots));
            if (crop) add(third, removeCrop());
            auto* fourth = newRow();
            add(fourth, well(ColorWellView::Part::custom));
            add(fourth, divider());
            add(fourth, width());
        }
        break;
    }
    }

    if (showsImageDetail()) {
        auto* badge = new StyledButton(
            StyledButton::Style::annotation, QSize(44, 44),
            [this](QPainter& p, const QRectF& frame, const StyledButton&) {
                const bool error = state_->imageDetailError().has_value();
                paintSymbol(p, error ? QStringLiteral("exclamationmark.triangle") : QStringLiteral("info.circle"),
                            frame, 17, error ? QColor(255, 159, 10) : withAlpha(Qt::white, 0.55));
            },
            this);
        badge->setAccessibleName(QStringLiteral("Image detail"));
        badge->setObjectName(QStringLiteral("toolbar.imageDetail"));
        connect(badge, &QAbstractButton::clicked, this, &AnnotationToolbar::toggleDetailStatus);
        badge->show();
        cells_->badge = badge;
        cells_->popover = popover;
    } else {
        if (popover) popover->close();
        showsDetailStatus_ = false;
    }

    content->show();
    refresh();
}

void AnnotationToolbar::refresh() {
    const ToolType current = state_->currentToolType();
    for (auto& [tool, button] : cells_->toolButtons) {
        button->setChecked(tool == current);
        button->setIncreasedContrast(increasedContrast_);
        button->update();
    }
    if (cells_->actions) cells_->actions->update(state_);
    const bool applies = colorApplies();
    for (auto* well : cells_->wells) {
        QWidget* cell = well->parentWidget();
        cell->setEnabled(applies);
        cell->setAttribute(Qt::WA_TransparentForMouseEvents, !applies);
        if (applies) {
            cell->setGraphicsEffect(nullptr);
        } else if (!cell->graphicsEffect()) {
            auto* dim = new QGraphicsOpacityEffect(cell);
            dim->setOpacity(0.3);
            cell->setGraphicsEffect(dim);
        }
        well->refresh();
    }
    if (cells_->width) {
        cells_->width->setIncreasedContrast(increasedContrast_);
        cells_->width->refresh();
    }
    if (cells_->badge) {
        const QString message = imageDetailMessage();
        cells_->badge->setToolTip(message);
        cells_->badge->setAccessibleDescription(message);
        cells_->badge->update();
        if (cells_->popover)
            if (auto* label = cells_->popover->findChild<QLabel*>()) label->setText(message);
    }
    placeContent();
    update();
}

void AnnotationToolbar::placeContent() {
    QWidget* content = cells_->content;
    if (!content) return;
    content->adjustSize();
    const int padding = showsImageDetail() ? 56 : 12;
    const QSize s = content->size();
    const int x = padding + (width() - 2 * padding - s.width()) / 2;
    const int y = verticalPadding + (height() - 2 * verticalPadding - s.height()) / 2;
    content->move(x, y);
    if (cells_->badge) cells_->badge->move(width() - 12 - 44, (height() - 44) / 2);
    if (cells_->width) cells_->width->setTitleHost(this);
}

void AnnotationToolbar::toggleDetailStatus() {
    showsDetailStatus_ = !showsDetailStatus_;
    if (!showsDetailStatus_) {
        if (cells_->popover) cells_->popover->close();
        return;
    }
    if (!cells_->popover) {
        auto* popover = new QFrame(this, Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* box = new QVBoxLayout(popover);
        box->setContentsMargins(16, 16, 16, 16);
        auto* label = new QLabel(popover);
        label->setWordWrap(true);
        label->setFixedWidth(260);
        label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        label->setFont(controlFont(13));
        box->addWidget(label);
        // Dismissing the popover (a click outside, Escape) ends the detail status.
        struct HideWatcher final : QObject {
            AnnotationToolbar* toolbar;
            HideWatcher(QObject* parent, AnnotationToolbar* t) : QObject(parent), toolbar(t) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Hide) toolbar->showsDetailStatus_ = false;
                return false;
            }
        };
        popover->installEventFilter(new HideWatcher(popover, this));
        cells_->popover = popover;
    }
    if (auto* label = cells_->popover->findChild<QLabel*>()) label->setText(imageDetailMessage());
    cells_->popover->adjustSize();
    if (cells_->badge) {
        QWidget* badge = cells_->badge;
        cells_->popover->move(common::popupPosition(QRect(badge->mapToGlobal(QPoint(0, 0)), badge->size()), cells_->popover->size(),
                                                    badge->screen() ? badge->screen()->availableGeometry() : QRect(),
                                                    common::PopupSide::below, 0));
    }
    cells_->popover->show();
}

QFrame* AnnotationToolbar::detailPopover() const {
    return cells_->popover && cells_->popover->isVisible() ? cells_->popover.data() : nullptr;
}

QAbstractButton* AnnotationToolbar::toolButton(ToolType tool) const {
    auto it = cells_->toolButtons.find(tool);
    return it == cells_->toolButtons.end() ? nullptr : it->second;
}
QList<QAbstractButton*> AnnotationToolbar::toolButtons() const { return cells_->toolOrder; }
QAbstractButton* AnnotationToolbar::removeCropButton() const { return cells_->removeCrop; }
QWidget* AnnotationToolbar::removeCropPlaceholder() const { return cells_->placeholder; }
QAbstractButton* AnnotationToolbar::imageDetailBadge() const { return cells_->badge; }
ColorWellView* AnnotationToolbar::colorWell() const { return cells_->wells.isEmpty() ? nullptr : cells_->wells.front(); }
WidthCell* AnnotationToolbar::widthCell() const { return cells_->width; }
SelectionMenuButton* AnnotationToolbar::selectionActions() const { return cells_->actions; }

void AnnotationToolbar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), toolbarBackgroundColor());
    p.fillRect(QRectF(0, 0, width(), 0.5), withAlpha(Qt::white, 0.08));
}

void AnnotationToolbar::resizeEvent(QResizeEvent*) {
    const Layout wanted = layoutForWidth(width());
    if (wanted != layout_ || !builtOnce_) rebuild(wanted);
    else placeContent();
}

void AnnotationToolbar::enterEvent(QEnterEvent* e) {
    // The canvas tool's cursor never shows over the toolbar.
    if (!cursorPushed_) {
        QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
        cursorPushed_ = true;
    }
    QWidget::enterEvent(e);
}

void AnnotationToolbar::leaveEvent(QEvent* e) {
    if (cursorPushed_) {
        QGuiApplication::restoreOverrideCursor();
        cursorPushed_ = false;
    }
    QWidget::leaveEvent(e);
}

void AnnotationToolbar::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // Disabled while hovered: give the arrow cursor back rather than wait for a leave event.
    if ((e->type() == QEvent::EnabledChange && !isEnabled()) && cursorPushed_) {
        QGuiApplication::restoreOverrideCursor();
        cursorPushed_ = false;
    }
}

// --- ToolbarCopyConfirmation -------------------------------------------------------------------

namespace {

constexpr const char* recordName = "quillora.ToolbarCopyConfirmation";

// The items a toolbar offers, in order: its actions, then the actions of every group (an action
// with a menu, or a tool button with one), group after group; named buttons last.
QList<QObject*> candidateItems(QWidget* toolbar) {
    QList<QObject*> items;
    for (QAction* a : toolbar->actions()) items.push_back(a);
    for (QAction* a : toolbar->actions())
        if (a->menu())
            for (QAction* sub : a->menu()->actions()) items.push_back(sub);
    for (auto* button : toolbar->findChildren<QAbstractButton*>())
        if (!button->objectName().isEmpty()) items.push_back(button);
    return items;
}

QIcon iconOf(QObject* item) {
    if (auto* a = qobject_cast<QAction*>(item)) return a->icon();
    if (auto* b = qobject_cast<QAbstractButton*>(item)) return b->icon();
    return {};
}

void setIconOf(QObject* item, const QIcon& icon) {
    if (auto* a = qobject_cast<QAction*>(item)) a->setIcon(icon);
    else if (auto* b = qobject_cast<QAbstractButton*>(item)) b->setIcon(icon);
}

// Both absent counts as the same picture.
bool samePicture(const QIcon& a, const QIcon& b) {
    if (a.isNull() && b.isNull()) return true;
    return a.cacheKey() == b.cacheKey();
}

} // namespace

QIcon ToolbarCopyConfirmation::tickIcon() {
    QIcon icon;
    for (int side : {16, 24, 32, 48}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paintSymbol(p, QStringLiteral("checkmark"), QRectF(0, 0, side, side), side * 0.8, QColor(52, 199, 89));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

ToolbarCopyConfirmation* ToolbarCopyConfirmation::attached(QObject* item) {
    return item ? item->findChild<ToolbarCopyConfirmation*>(QString::fromLatin1(recordName), Qt::FindDirectChildrenOnly)
                : nullptr;
}

void ToolbarCopyConfirmation::show(const QString& identifier, QWidget* toolbar, const Scheduler& scheduler) {
    if (!toolbar) return;
    QObject* item = nullptr;
    for (QObject* candidate : candidateItems(toolbar))
        if (candidate->objectName() == identifier) {
            item = candidate;
            break;
        }
    if (!item) return;

    ToolbarCopyConfirmation* previous = attached(item);
    const QIcon keep = previous && samePicture(iconOf(item), previous->tick) ? previous->original : iconOf(item);
    setIconOf(item, tickIcon());
    if (auto* button = qobject_cast<QAbstractButton*>(item)) button->setAccessibleDescription(QStringLiteral("Copied"));

    delete previous; // the item holds one record at a time
    auto* record = new ToolbarCopyConfirmation();
    record->setObjectName(QString::fromLatin1(recordName));
    record->original = keep;
    record->tick = iconOf(item);
    record->setParent(item);

    QWidget* window = toolbar->window();
    if (!window) window = QApplication::activeWindow();
    if (window && QAccessible::isActive()) {
        QAccessibleEvent alert(window, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }

    QPointer<QObject> weakItem(item);
    QPointer<ToolbarCopyConfirmation> weakRecord(record);
    auto later = [weakItem, weakRecord] {
        if (weakItem && weakRecord) restore(weakItem.data(), weakRecord.data());
    };
    if (scheduler) scheduler(1.5, later);
    else QTimer::singleShot(1500, qApp, later);
}

void ToolbarCopyConfirmation::restore(QObject* item, ToolbarCopyConfirmation* record) {
    if (attached(item) != record) return; // a later copy replaced it
    if (samePicture(iconOf(item), record->tick)) setIconOf(item, record->original);
    if (auto* button = qobject_cast<QAbstractButton*>(item)) button->setAccessibleDescription(QString());
    delete record;
}

} // namespace quillora::editorcontrols
