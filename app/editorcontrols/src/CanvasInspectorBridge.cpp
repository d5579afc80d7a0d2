/*
 * Translates between the canvas and the inspector's own types, in both directions. Reading turns
 * the current selection, or the tool settings when nothing is selected, into an InspectorContext.
 * Writing takes a change and applies it to the tool state or to the selected annotations, then
 * saves the defaults or asks for a repaint. The bracket keys use both sides: a size step is routed
 * with the freshly read context and with this bridge passed along.
 */
#include "quillora/editorcontrols/CanvasInspectorBridge.h"

#include "quillora/editor/AnnotationListOperations.h"

namespace quillora::editorcontrols {

using namespace inspector;
using editor::CalloutAnnotation;
using editor::RectAnnotation;

// dynamic_cast also matches derived classes, so a type that derives from another one listed here
// must be tested before its base. Unlisted types fall through to pen, and both highlight classes
// share one kind.
ShapeKind inspectorShapeKind(const editor::ShapeAnnotation& a) {
    if (dynamic_cast<const editor::PenAnnotation*>(&a)) return ShapeKind::pen;
    if (dynamic_cast<const RectAnnotation*>(&a)) return ShapeKind::rect;
    if (dynamic_cast<const editor::EllipseAnnotation*>(&a)) return ShapeKind::ellipse;
    if (dynamic_cast<const editor::ArrowAnnotation*>(&a)) return ShapeKind::arrow;
    if (dynamic_cast<const CalloutAnnotation*>(&a)) return ShapeKind::callout;
    if (dynamic_cast<const editor::CounterAnnotation*>(&a)) return ShapeKind::counter;
    if (dynamic_cast<const editor::BlurAnnotation*>(&a)) return ShapeKind::blur;
    if (dynamic_cast<const editor::SpotlightAnnotation*>(&a)) return ShapeKind::spotlight;
    if (dynamic_cast<const editor::HighlightAnnotation*>(&a) || dynamic_cast<const editor::HighlightStrokeAnnotation*>(&a))
        return ShapeKind::highlight;
    return ShapeKind::pen;
}

ShapeKind toolTypeShapeKind(editor::ToolType tool) {
    using T = editor::ToolType;
    switch (tool) {
    case T::rect: return ShapeKind::rect;
    case T::ellipse: return ShapeKind::ellipse;
    case T::arrow: return ShapeKind::arrow;
    case T::text: return ShapeKind::text;
    case T::counter: return ShapeKind::counter;
    case T::blur: return ShapeKind::blur;
    case T::spotlight: return ShapeKind::spotlight;
    case T::highlight: return ShapeKind::highlight;
    // Select and crop have no kind of their own here and are reported as pen.
    case T::select:
    case T::pen:
    case T::crop: return ShapeKind::pen;
    }
    return ShapeKind::pen;
}

// The channels are copied as they are, without colour space conversion, while the way back labels
// them as sRGB.
RGBColor toRGBColor(const editor::Color& c) { return {c.red, c.green, c.blue, c.alpha}; }
editor::Color fromRGBColor(const RGBColor& c) { return editor::Color::srgb(c.red, c.green, c.blue, c.alpha); }

RGBColor calloutAutoTextColor(const editor::Color& bubble) {
    // Dark bubbles get white text and light ones black; a luminance of exactly 0.5 still gives
    // white.
    return luminance(toRGBColor(bubble)) > 0.5 ? colors::black : colors::white;
}

ShapeProperties inspectorShapeProperties(const editor::ShapeAnnotation& a) {
    ShapeProperties p;
    p.primaryColor = toRGBColor(a.color());
    p.size = a.strokeWidth();
    // Only rectangles and callouts fill in a secondary colour; for other types the field keeps its
    // default. The last member tells whether the colour was really set: a rectangle without a fill
    // reports fully transparent white and false, and a callout without an override reports its
    // automatic text colour and false.
    if (auto* rect = dynamic_cast<const RectAnnotation*>(&a)) {
        p.secondaryColor = SecondaryColorState{SecondarySurface::fill,
                                               rect->fillColor ? toRGBColor(*rect->fillColor) : RGBColor{1, 1, 1, 0},
                                               rect->fillColor.has_value()};
    } else if (auto* note = dynamic_cast<const CalloutAnnotation*>(&a)) {
        p.secondaryColor = SecondaryColorState{
            SecondarySurface::text,
            note->textColorOverride ? toRGBColor(*note->textColorOverride) : calloutAutoTextColor(note->color()),
            note->textColorOverride.has_value()};
        // Two modes cover three shapes: both rounded and note are reported as bubble.
        p.calloutShape =
            note->shape == editor::CalloutShape::plainLabel ? CalloutShapeMode::text : CalloutShapeMode::bubble;
    }
    return p;
}

ToolDefaults inspectorToolDefaults(const editor::AnnotationState& state) {
    return ToolDefaults{toRGBColor(state.currentColor()), state.currentWidth(), toolTypeShapeKind(state.currentToolType())};
}

// Gives one of three contexts: empty with the tool defaults, a single selection with full
// properties, or, from two annotations on, only what they share.
InspectorContext CanvasInspectorBridge::inspectorSelectionProperties() const {
    auto primary = canvas_.selectedAnnotation();
    if (!primary) return InspectorContext::empty(inspectorToolDefaults(canvas_.state()));
    auto selection = canvas_.selectedAnnotations();
    if (selection.size() < 2) return InspectorContext::selection(inspectorShapeKind(*primary), inspectorShapeProperties(*primary));
    SharedProperties shared;
    shared.count = static_cast<int>(selection.size());
    const auto first = toRGBColor(selection.front()->color());
    const double width = selection.front()->strokeWidth();
    bool sameColor = true, sameWidth = true;
    // Compares each annotation with the first, exactly and separately for colour and width. Widths
    // 2, 2 and 4 in one colour give a shared colour and an unset size.
    for (const auto& a : selection) {
        sameColor = sameColor && toRGBColor(a->color()) == first;
        sameWidth = sameWidth && a->strokeWidth() == width;
    }
    if (sameColor) shared.primaryColor = first;
    if (sameWidth) shared.size = width;
    return InspectorContext::multiSelection(shared);
}

void CanvasInspectorBridge::applyToolDefaultsChange(const ToolDefaultsChange& change) {
    auto& state = canvas_.state();
    if (auto* size = std::get_if<ToolDefaultsChange::Size>(&change.value)) state.setCurrentWidth(size->size);
    else if (auto* color = std::get_if<ToolDefaultsChange::Color>(&change.value)) state.setCurrentColor(fromRGBColor(color->color));
    // Runs whichever branch was taken, after the new value is in the state, so that value is part
    // of what gets saved.
    state.saveModeDefaults();
}

void CanvasInspectorBridge::applySelectionChange(const SelectionChange& change) {
    if (!canvas_.selectedAnnotation()) return;
    const auto& all = canvas_.annotations();
    // Each selected annotation handles the change by its own type, so one change can affect some
    // of a mixed selection and pass over the rest.
    for (const auto& a : canvas_.selectedAnnotations()) {
        auto* note = dynamic_cast<CalloutAnnotation*>(a.get());
        auto* rect = dynamic_cast<RectAnnotation*>(a.get());
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                // The branches are chosen at compile time because the alternatives have different
                // members; c.size, for example, would not compile for a type without it.
                if constexpr (std::is_same_v<T, SelectionChange::Size>) {
                    a->setStrokeWidth(c.size);
                } else if constexpr (std::is_same_v<T, SelectionChange::Shape>) {
                    // Leaves only the lambda, so the loop goes on with the next annotation.
                    if (!note) return;
                    note->shape = c.mode == CalloutShapeMode::text ? editor::CalloutShape::plainLabel
                                                                   : editor::CalloutShape::rounded;
                    // Called after the shape is written, so that it works from the callout's new
                    // state; the other callout edits below keep this order.
                    editor::syncNoteArrowColors(*note, all);
                } else if constexpr (std::is_same_v<T, SelectionChange::ClearColor>) {
                    if (c.surface == ColorSurface::secondary) {
                        if (rect) rect->fillColor.reset();
                    } else if (note) {
                        // Clearing the primary colour of a callout changes its shape to a plain
                        // label and leaves the stored colour alone.
                        note->shape = editor::CalloutShape::plainLabel;
                        editor::syncNoteArrowColors(*note, all);
                    }
                } else {
                    const editor::Color color = fromRGBColor(c.color);
                    if (c.surface == ColorSurface::secondary) {
                        // The secondary colour means fill for a rectangle and text colour for a
                        // callout; other types ignore it.
                        if (rect) rect->fillColor = color;
                        else if (note) {
                            note->textColorOverride = color;
                            editor::syncNoteArrowColors(*note, all);
                        }
                    } else {
                        // The colour goes to the whole set returned for this annotation, so
                        // attached arrows that are not selected themselves can change with it.
                        editor::applyColorToAnnotations(editor::annotationsWithAttachedArrows({a}, all), color);
                    }
                }
            },
            change.value);
    }
    canvas_.setNeedsDisplay();
}

// Returns true only if the step did something, so the caller can pass an unused key on.
// Combinations with shift, control, option or command are refused.
bool CanvasInspectorBridge::handleSizeStepKey(const std::string& characters, canvas::ModifierFlags modifiers) {
    using M = canvas::ModifierFlags;
    if (characters != "]" && characters != "[") return false;
    if (modifiers.has(M::shift) || modifiers.has(M::control) || modifiers.has(M::option) || modifiers.has(M::command))
        return false;
    // Tests only the primary annotation: a callout there refuses the key for the whole selection,
    // while callouts elsewhere in it do not.
    if (auto selected = canvas_.selectedAnnotation(); selected && dynamic_cast<CalloutAnnotation*>(selected.get()))
        return false;
    IntentEnvironment env;
    env.textEditingActive = canvas_.isTextEditing();
    env.dragInProgress = false;
    for (const auto& c : canvas_.state().pinnedSlots()) env.recents.push_back(toRGBColor(c));
    env.presets.assign(std::begin(sizePresets), std::end(sizePresets));
    auto intent = characters == "]" ? InspectorIntent::stepSizeLarger() : InspectorIntent::stepSizeSmaller();
    // The context is read at the moment of the key press, so the step starts from the current
    // selection or, without one, from the tool defaults.
    auto resolution = CanvasInspectorRouter::route(intent, inspectorSelectionProperties(), env, *this);
    return !std::holds_alternative<NoOpReason>(resolution.value);
}

} // namespace quillora::editorcontrols
