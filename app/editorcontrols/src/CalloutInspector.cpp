/*
 * Keeps the settings of a callout toolbar in a state object and shows them as a bar of size, mode
 * and alignment buttons. Control runs in a loop: a press calls one of the callbacks handed to the
 * view, whoever owns the state updates it, its changed signal fires, and the view throws its
 * buttons away and builds new ones. The view itself never writes the state, so a callback that
 * leaves the state alone also leaves the bar looking as before. The bar's size comes from the
 * state too, so its fixed numbers and the button widths have to agree. A container widget starts
 * hidden and stretches the view over its own area.
 */
#include "quillora/editorcontrols/CalloutInspector.h"

#include <QPainter>
#include <QPointer>
#include <QResizeEvent>

#include <cmath>

namespace quillora::editorcontrols {

using editor::CalloutFontTier;
using editor::CalloutShape;
using editor::NoteAlignment;

// The result also ends the object name of a mode button, as in "inspector.mode.note", so changing
// a word here changes what button() has to be asked for. A value outside the enum gives a null
// string.
QString toString(CalloutMode mode) {
    switch (mode) {
    case CalloutMode::bubble: return QStringLiteral("bubble");
    case CalloutMode::note: return QStringLiteral("note");
    case CalloutMode::text: return QStringLiteral("text");
    }
    return {};
}

// Not an exact inverse of syncFromCallout: a rounded callout without tail targets is read back
// there as note, not bubble.
editor::CalloutShape calloutShapeFor(CalloutMode mode) {
    switch (mode) {
    case CalloutMode::bubble: return CalloutShape::rounded;
    case CalloutMode::note: return CalloutShape::note;
    case CalloutMode::text: return CalloutShape::plainLabel;
    }
    return CalloutShape::note;
}

namespace {

// The length is passed along because a string_view need not end in a null byte.
QString rawName(std::string_view name) { return QString::fromUtf8(name.data(), qsizetype(name.size())); }

// These sizes set the borders syncFromCallout uses: halfway between neighbours lie 16 and 21, so
// 15 reads as small, 17 as medium and 22 as large.
double tierPointSize(CalloutFontTier tier) {
    switch (tier) {
    case CalloutFontTier::small: return 14;
    case CalloutFontTier::medium: return 18;
    case CalloutFontTier::large: return 24;
    }
    return 18;
}

// The order matters: buttons appear in it, the first entry gets the leading edge, and the
// ascending sizes make syncFromCallout settle ties on the smaller tier.
constexpr CalloutFontTier tiers[] = {CalloutFontTier::small, CalloutFontTier::medium, CalloutFontTier::large};
constexpr NoteAlignment alignments[] = {NoteAlignment::left, NoteAlignment::center, NoteAlignment::right};
const QColor separatorColor = withAlpha(primaryTextColor(), 0.10);

} // namespace

// --- CalloutInspectorState ---------------------------------------------------------------------

void CalloutInspectorState::setFontTier(CalloutFontTier v) {
    // An unchanged value must not emit, because each changed signal makes the view recreate its
    // whole set of buttons. The other setters keep the same rule.
    if (fontTier_ == v) return;
    fontTier_ = v;
    Q_EMIT changed();
}

void CalloutInspectorState::setMode(CalloutMode v) {
    if (mode_ == v) return;
    mode_ = v;
    Q_EMIT changed();
}

void CalloutInspectorState::setAlignment(NoteAlignment v) {
    if (alignment_ == v) return;
    alignment_ = v;
    Q_EMIT changed();
}

void CalloutInspectorState::setShowsLegacyCallout(bool v) {
    // The flag affects the preferred width, the button set and the threshold in updateRows, but
    // the row choice is not recomputed here. At 380 available, one row fits without the legacy
    // button (354) and not with it (412), so updateRows has to run again after a change.
    if (showsLegacyCallout_ == v) return;
    showsLegacyCallout_ = v;
    Q_EMIT changed();
}

// The numbers are sums of what rebuild lays out. One row is 132 for sizes, 1, 146 for modes, 1,
// and 132 for alignments, which makes 412; without the 58 wide legacy button it is 354. Two rows
// take the width of sizes plus modes, 279 or 221, and a height of 44 + 1 + 44 = 89.
QSizeF CalloutInspectorState::preferredSize() const {
    if (usesTwoRows_) return showsLegacyCallout_ ? QSizeF(279, 89) : QSizeF(221, 89);
    return showsLegacyCallout_ ? QSizeF(412, 44) : QSizeF(354, 44);
}

void CalloutInspectorState::syncFromCallout(const editor::CalloutAnnotation& note) {
    // Nearest tier; a tie goes to the smaller one. A size that is not a number keeps the first.
    CalloutFontTier tier = tiers[0];
    // With size 16 the distance is 2 to both 14 and 18; the strict comparison below keeps small.
    // For NaN every comparison is false, so the starting tier stays.
    double best = std::abs(note.fontSize - tierPointSize(tier));
    for (CalloutFontTier t : tiers) {
        const double distance = std::abs(note.fontSize - tierPointSize(t));
        if (distance < best) {
            best = distance;
            tier = t;
        }
    }
    // Having tail targets is what makes a callout legacy here. A rounded one with targets becomes
    // bubble, a plain label becomes text whether or not it has targets, and everything else
    // becomes note.
    const bool legacy = !note.tailTargets.empty();
    CalloutMode mode = CalloutMode::note;
    if (note.shape == CalloutShape::plainLabel) mode = CalloutMode::text;
    else if (note.shape == CalloutShape::rounded && legacy) mode = CalloutMode::bubble;

    // The comparison has to come before the assignments, and the signal after all of them.
    // Listeners then see one consistent set of values and rebuild at most once per sync.
    const bool differs = tier != fontTier_ || note.textAlignment != alignment_ || legacy != showsLegacyCallout_ ||
                         mode != mode_;
    fontTier_ = tier;
    alignment_ = note.textAlignment;
    showsLegacyCallout_ = legacy;
    mode_ = mode;
    if (differs) Q_EMIT changed();
}

void CalloutInspectorState::updateRows(double availableWidth) {
    // Must match the one-row widths in preferredSize. The test is strict, so a width of exactly
    // 412 still keeps a legacy bar on one row, while 411 splits it.
    const double threshold = showsLegacyCallout_ ? 412 : 354;
    const bool twoRows = availableWidth < threshold;
    if (twoRows == usesTwoRows_) return;
    usesTwoRows_ = twoRows;
    Q_EMIT changed();
}

// --- CalloutInspectorView ----------------------------------------------------------------------

CalloutInspectorView::CalloutInspectorView(CalloutInspectorState* state,
                                           std::function<void(CalloutFontTier)> onTierChange,
                                           std::function<void(CalloutMode)> onModeChange,
                                           std::function<void(NoteAlignment)> onAlignmentChange, QWidget* parent)
    : QWidget(parent), state_(state), onTierChange_(std::move(onTierChange)), onModeChange_(std::move(onModeChange)),
      onAlignmentChange_(std::move(onAlignmentChange)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The view has no partial refresh: a change of any field goes through rebuild. The direct call
    // below makes the first set of buttons, since no signal has fired yet.
    connect(state_, &CalloutInspectorState::changed, this, &CalloutInspectorView::rebuild);
    rebuild();
}

// Searches only the current set, so buttons already hidden and waiting for deletion are not found
// even though they share names with their successors. A returned pointer should not be kept across
// a state change; an unknown name gives null.
StyledButton* CalloutInspectorView::button(const QString& identifier) const {
    for (auto* b : buttons_)
        if (b->objectName() == identifier) return b;
    return nullptr;
}

QSize CalloutInspectorView::sizeHint() const {
    const QSizeF s = state_->preferredSize();
    return {qRound(s.width()), qRound(s.height())};
}

void CalloutInspectorView::rebuild() {
    for (auto* b : buttons_) {
        // Deleted later: this runs inside the click handler of one of them.
        b->hide();
        b->deleteLater();
    }
    // Cleared at once so that lookup and layout no longer see the old buttons, which remain
    // children of this widget until the event loop deletes them.
    buttons_.clear();
    separators_.clear();

    const bool twoRows = state_->usesTwoRows();
    const bool legacy = state_->showsLegacyCallout();
    const QSizeF bar = state_->preferredSize();
    // Becomes null if the state object is destroyed, which lets the size and mode presses below
    // turn into no-ops instead of reading a dead object.
    const QPointer<CalloutInspectorState> state(state_);

    // Captures by reference, which works because the helper is used only during this call. The
    // paint and click lambdas inside it outlive the call and therefore copy what they need.
    auto toggle = [&](const QString& id, const QString& text, double width, bool selected, HorizontalEdges edges,
                      const QString& help, std::function<void()> press) {
        auto* b = new StyledButton(
            StyledButton::Style::inspector, QSize(qRound(width), 44),
            [text](QPainter& p, const QRectF& frame, const StyledButton& button) {
                p.setFont(controlFont(11, QFont::Medium));
                p.setPen(button.selectedLook() ? QColor(Qt::white) : withAlpha(primaryTextColor(), 0.85));
                p.drawText(frame, Qt::AlignCenter, text);
            },
            this);
        b->setObjectName(id);
        b->setSelectedLook(selected);
        b->setCheckable(true);
        b->setChecked(selected);
        b->setEdges(edges);
        b->setToolTip(help);
        b->setAccessibleName(help);
        // A checkable button has already flipped itself when clicked arrives, so the old value is
        // put back first. It must precede press(), which may change the state and replace this
        // button with a new one.
        connect(b, &QAbstractButton::clicked, this, [b, selected, press] {
            b->setChecked(selected); // the look follows the state, not the click
            press();
        });
        buttons_.push_back(b);
        return b;
    };
    // Follows the same wiring as toggle, but with a fixed 44 by 44 size and a painted symbol in
    // place of text.
    auto symbolButton = [&](const QString& id, const QString& symbol, bool selected, HorizontalEdges edges,
                            const QString& help, std::function<void()> press) {
        auto* b = new StyledButton(
            StyledButton::Style::inspector, QSize(44, 44),
            [symbol](QPainter& p, const QRectF& frame, const StyledButton& button) {
                paintSymbol(p, symbol, frame, 12,
                            button.selectedLook() ? QColor(Qt::white) : withAlpha(primaryTextColor(), 0.85));
            },
            this);
        b->setObjectName(id);
        b->setSelectedLook(selected);
        b->setCheckable(true);
        b->setChecked(selected);
        b->setEdges(edges);
        b->setToolTip(help);
        b->setAccessibleName(help);
        connect(b, &QAbstractButton::clicked, this, [b, selected, press] {
            b->setChecked(selected);
            press();
        });
        buttons_.push_back(b);
        return b;
    };

    QList<StyledButton*> sizeGroup, modeGroup, alignGroup;
    for (CalloutFontTier tier : tiers) {
        const QString name = rawName(editor::toString(tier));
        const QString letter = tier == CalloutFontTier::small ? "S" : tier == CalloutFontTier::medium ? "M" : "L";
        sizeGroup.push_back(toggle(
            QStringLiteral("inspector.size.") + name, letter, 44, state_->fontTier() == tier,
            tier == tiers[0] ? int(HorizontalEdge::leading) : 0, QStringLiteral("Text size: %1").arg(name),
            [this, state, tier] {
                // Compared with the state at the moment of the press.
                if (state && state->fontTier() != tier && onTierChange_) onTierChange_(tier);
            }));
    }
    struct ModeEntry {
        CalloutMode mode;
        QString label;
        double width;
    };
    std::vector<ModeEntry> modes;
    // The wider bubble entry exists only for legacy callouts; its extra 58 is the difference
    // between the two widths in preferredSize and updateRows.
    if (legacy) modes.push_back({CalloutMode::bubble, QStringLiteral("Callout"), 58});
    modes.push_back({CalloutMode::note, QStringLiteral("Note"), 44});
    modes.push_back({CalloutMode::text, QStringLiteral("Text"), 44});
    for (const auto& m : modes) {
        const CalloutMode mode = m.mode;
        modeGroup.push_back(toggle(QStringLiteral("inspector.mode.") + toString(mode), m.label, m.width,
                                   state_->mode() == mode, 0, m.label, [this, state, mode] {
                                       if (state && state->mode() != mode && onModeChange_) onModeChange_(mode);
                                   }));
    }
    for (NoteAlignment alignment : alignments) {
        const QString name = rawName(editor::toString(alignment));
        const QString symbol = alignment == NoteAlignment::left     ? QStringLiteral("text.alignleft")
                               : alignment == NoteAlignment::center ? QStringLiteral("text.aligncenter")
                                                                    : QStringLiteral("text.alignright");
        const QString help = alignment == NoteAlignment::left     ? QStringLiteral("Align left")
                             : alignment == NoteAlignment::center ? QStringLiteral("Align centre")
                                                                  : QStringLiteral("Align right");
        // Unlike size and mode, a press is forwarded even when this alignment is already selected,
        // so the callback must accept a repeated value.
        alignGroup.push_back(symbolButton(QStringLiteral("inspector.align.") + name, symbol,
                                          state_->alignment() == alignment,
                                          alignment == NoteAlignment::right ? int(HorizontalEdge::trailing) : 0, help,
                                          [this, alignment] {
                                              if (onAlignmentChange_) onAlignmentChange_(alignment);
                                          }));
    }

    auto groupWidth = [](const QList<StyledButton*>& group) {
        int w = 0;
        for (auto* b : group) w += b->width();
        return w;
    };
    // Returns the x just past the last button, where the caller puts the separator; the next group
    // then starts one unit further right.
    auto placeGroup = [](const QList<StyledButton*>& group, double x, double y) {
        for (auto* b : group) {
            b->move(qRound(x), qRound(y));
            x += b->width();
        }
        return x;
    };
    if (!twoRows) {
        // When the widths agree with preferredSize the total equals the bar width and x starts at
        // 0. A mismatch would shift the row off centre instead of leaving a gap on one side.
        const double total = groupWidth(sizeGroup) + 1 + groupWidth(modeGroup) + 1 + groupWidth(alignGroup);
        double x = (bar.width() - total) / 2;
        x = placeGroup(sizeGroup, x, 0);
        // An 18 high line centred in a 44 high row, so it runs from y 13 to 31.
        separators_.push_back(QRectF(x, (44 - 18) / 2.0, 1, 18));
        x = placeGroup(modeGroup, x + 1, 0);
        separators_.push_back(QRectF(x, (44 - 18) / 2.0, 1, 18));
        placeGroup(alignGroup, x + 1, 0);
    } else {
        const double first = groupWidth(sizeGroup) + 1 + groupWidth(modeGroup);
        double x = (bar.width() - first) / 2;
        x = placeGroup(sizeGroup, x, 0);
        separators_.push_back(QRectF(x, (44 - 18) / 2.0, 1, 18));
        placeGroup(modeGroup, x + 1, 0);
        separators_.push_back(QRectF(0, 44, bar.width(), 1));
        // The second row starts at 45, below the 1 high line at y 44. In a 279 wide bar, x is (279
        // - 132) / 2 = 73.5, and the buttons land at 74, 118 and 162.
        placeGroup(alignGroup, (bar.width() - groupWidth(alignGroup)) / 2, 45);
    }
    // Qt does not show a child added to an already visible parent by itself, so without this a
    // rebuilt bar would appear empty.
    for (auto* b : buttons_) b->show();
    if (!parentWidget()) resize(sizeHint()); // in a container the container sets the frame
    // Tells a surrounding layout that sizeHint may have changed; update() then repaints the
    // separators, which this widget draws itself.
    updateGeometry();
    update();
}

void CalloutInspectorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Drawn at the preferred size rather than the widget's own, so the background stays aligned
    // with the buttons when a container makes the view larger.
    paintFloatingBarChrome(p, QRectF(QPointF(0, 0), state_->preferredSize()));
    p.setPen(Qt::NoPen);
    for (const QRectF& r : separators_) p.fillRect(r, separatorColor);
}

// --- CalloutInspectorContainer -----------------------------------------------------------------

CalloutInspectorContainer::CalloutInspectorContainer(CalloutInspectorState* state,
                                                     std::function<void(CalloutFontTier)> onTierChange,
                                                     std::function<void(CalloutMode)> onModeChange,
                                                     std::function<void(NoteAlignment)> onAlignmentChange,
                                                     QWidget* parent)
    : QWidget(parent), state_(state) {
    setAttribute(Qt::WA_TranslucentBackground);
    view_ = new CalloutInspectorView(state, std::move(onTierChange), std::move(onModeChange),
                                     std::move(onAlignmentChange), this);
    view_->setGeometry(rect());
    // An explicit hide keeps the container hidden when its parent is shown; it has to be shown on
    // its own.
    hide();
}

void CalloutInspectorContainer::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The container passes its size on to the view but never takes one from the state, so whoever
    // places it must resize it when preferredSize changes.
    if (view_->geometry() != rect()) view_->setGeometry(rect());
}

} // namespace quillora::editorcontrols
