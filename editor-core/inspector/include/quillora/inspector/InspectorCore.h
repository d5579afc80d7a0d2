/*
 * Control events become InspectorIntent values, which the resolver weighs against two snapshots:
 * the context, saying what is selected, and the environment, holding recents, presets and the
 * editing and drag flags. The answer holds one of a defaults change, a selection change or a no-op
 * reason. Routing passes a change on to the sink and returns the resolution as well, so the caller
 * can still learn why nothing happened. These values compare by content, which lets callers detect
 * a changed context or check a resolution directly.
 */
#pragma once
// The inspector's vocabulary without any user interface: plain colour and shape values, the
// intents a control may send, and the resolver that decides whether an intent changes the tool
// defaults, changes the selection, or does nothing (and why). Also the size-preset arithmetic
// and the interface through which a resolved change reaches the canvas.
#include "quillora/editor/Geometry.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::inspector {

using editor::Point;

// Plain storage: make keeps whatever numbers it is given, and clamped() returns a separate colour,
// so ignoring its result changes nothing. A default-made colour is opaque black.
struct RGBColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static constexpr RGBColor make(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
    // From [red, green, blue]; any other length gives no colour. Alpha becomes 1.
    static std::optional<RGBColor> fromTriple(const std::vector<double>& triple);
    // Drops alpha, so a round trip through fromTriple makes a colour opaque: alpha 0.5 comes back
    // as 1.
    std::vector<double> triple() const { return {red, green, blue}; }
    RGBColor clamped() const;
    // True only when every one of the four components differs by strictly less than `tolerance`.
    bool isApproximatelyEqual(const RGBColor& other, double tolerance) const;
    // Exact on all four doubles. A green of 0.78 stored in 8 bits returns as 199/255, about
    // 0.7804, and no longer matches; use isApproximatelyEqual for converted colours.
    constexpr bool operator==(const RGBColor&) const = default;
};

// The six published colours (also the default pinned slots).
namespace colors {
inline constexpr RGBColor red{1.0, 0.231, 0.188, 1.0};
inline constexpr RGBColor blue{0.0, 0.478, 1.0, 1.0};
inline constexpr RGBColor green{0.204, 0.78, 0.349, 1.0};
inline constexpr RGBColor yellow{1.0, 0.8, 0.0, 1.0};
inline constexpr RGBColor white{1.0, 1.0, 1.0, 1.0};
inline constexpr RGBColor black{0.0, 0.0, 0.0, 1.0};
} // namespace colors

// Luminance 0.299 r + 0.587 g + 0.114 b, alpha ignored.
double luminance(const RGBColor& color);

enum class ShapeKind { pen, rect, ellipse, arrow, text, callout, counter, blur, spotlight, highlight };
// Written out by hand, so a new ShapeKind compiles without appearing here; add it in both places.
// The order matches the enum, which makes arrow entry 3 in both.
inline constexpr ShapeKind allShapeKinds[] = {ShapeKind::pen,     ShapeKind::rect,    ShapeKind::ellipse,
                                              ShapeKind::arrow,   ShapeKind::text,    ShapeKind::callout,
                                              ShapeKind::counter, ShapeKind::blur,    ShapeKind::spotlight,
                                              ShapeKind::highlight};

enum class ColorSurface { primary, secondary };
// What the secondary slot stands for on a given kind, as secondarySurface reports. Intents carry
// only ColorSurface, so a control can send one without knowing this.
enum class SecondarySurface { fill, stroke, bubble, text };
enum class CalloutShapeMode { bubble, text };

std::string_view toString(ShapeKind kind);
// Callers must handle an empty result, since stored text such as PersistedDefaults::toolRaw can
// hold anything.
std::optional<ShapeKind> shapeKindFromString(std::string_view raw);
std::string_view toString(ColorSurface surface);
std::string_view toString(SecondarySurface surface);
std::string_view toString(CalloutShapeMode mode);

// What each kind can do with its colours.
bool supportsSecondaryColor(ShapeKind kind);
std::optional<SecondarySurface> secondarySurface(ShapeKind kind);
bool supportsCalloutShape(ShapeKind kind);
bool canClear(ShapeKind kind, ColorSurface surface);

struct SecondaryColorState {
    SecondarySurface surface = SecondarySurface::fill;
    RGBColor color;
    // Read this before color, which holds a value even when the flag is false. The optional around
    // the struct in ShapeProperties is a separate question: whether there is any secondary state
    // at all.
    bool isPresent = false;
    // Compares color even when isPresent is false, so two absent states with different leftover
    // colours are unequal.
    bool operator==(const SecondaryColorState&) const = default;
};

struct ShapeProperties {
    RGBColor primaryColor;
    std::optional<SecondaryColorState> secondaryColor;
    double size = 0;
    std::optional<CalloutShapeMode> calloutShape;
    bool operator==(const ShapeProperties&) const = default;
};

struct SharedProperties {
    std::optional<RGBColor> primaryColor;
    std::optional<double> size;
    int count = 0;
    bool operator==(const SharedProperties&) const = default;
};

// A default-made value is an opaque black pen of size 0, so set the size before drawing with it.
struct ToolDefaults {
    RGBColor color;
    double size = 0;
    ShapeKind tool = ShapeKind::pen;
    bool operator==(const ToolDefaults&) const = default;
};

struct InspectorContext {
    // The only state that carries tool defaults; once something is selected, the context has none
    // to give.
    struct Empty {
        ToolDefaults defaults;
        bool operator==(const Empty&) const = default;
    };
    struct Selection {
        ShapeKind kind;
        ShapeProperties properties;
        bool operator==(const Selection&) const = default;
    };
    // Records no kind and no secondary colour, so checks by kind, such as canClear, have nothing
    // to go on here.
    struct MultiSelection {
        SharedProperties shared;
        bool operator==(const MultiSelection&) const = default;
    };
    std::variant<Empty, Selection, MultiSelection> value;

    static InspectorContext empty(ToolDefaults d) { return {Empty{d}}; }
    static InspectorContext selection(ShapeKind kind, ShapeProperties p) { return {Selection{kind, std::move(p)}}; }
    static InspectorContext multiSelection(SharedProperties s) { return {MultiSelection{s}}; }
    std::optional<ToolDefaults> toolDefaults() const;
    std::optional<ShapeKind> selectedKind() const;
    std::optional<ShapeProperties> selectedProperties() const;
    bool operator==(const InspectorContext&) const = default;
};

struct InspectorIntent {
    struct ApplyColor { RGBColor color; ColorSurface surface; bool operator==(const ApplyColor&) const = default; };
    struct ApplySize { double size; bool operator==(const ApplySize&) const = default; };
    // Carries a place, not a colour. Neither the context nor the environment holds pixels, so the
    // resolver cannot read the colour from its inputs.
    struct SampleColor { Point at; ColorSurface surface; bool operator==(const SampleColor&) const = default; };
    struct SetCalloutShape { CalloutShapeMode mode; bool operator==(const SetCalloutShape&) const = default; };
    // `index` is 1-based.
    struct ApplyRecent { int index; ColorSurface surface; bool operator==(const ApplyRecent&) const = default; };
    struct ClearColor { ColorSurface surface; bool operator==(const ClearColor&) const = default; };
    // Names no mode, unlike SetCalloutShape, so the outcome depends on the mode the context
    // reports.
    struct ToggleCalloutShape { bool operator==(const ToggleCalloutShape&) const = default; };
    struct StepSizeLarger { bool operator==(const StepSizeLarger&) const = default; };
    struct StepSizeSmaller { bool operator==(const StepSizeSmaller&) const = default; };
    std::variant<ApplyColor, ApplySize, SampleColor, SetCalloutShape, ApplyRecent, ClearColor, ToggleCalloutShape,
                 StepSizeLarger, StepSizeSmaller>
        value;

    static InspectorIntent applyColor(RGBColor c, ColorSurface s) { return {ApplyColor{c, s}}; }
    static InspectorIntent applySize(double x) { return {ApplySize{x}}; }
    static InspectorIntent sampleColor(Point p, ColorSurface s) { return {SampleColor{p, s}}; }
    static InspectorIntent setCalloutShape(CalloutShapeMode m) { return {SetCalloutShape{m}}; }
    static InspectorIntent applyRecent(int index, ColorSurface s) { return {ApplyRecent{index, s}}; }
    static InspectorIntent clearColor(ColorSurface s) { return {ClearColor{s}}; }
    static InspectorIntent toggleCalloutShape() { return {ToggleCalloutShape{}}; }
    static InspectorIntent stepSizeLarger() { return {StepSizeLarger{}}; }
    static InspectorIntent stepSizeSmaller() { return {StepSizeSmaller{}}; }
    bool operator==(const InspectorIntent&) const = default;
};

// Holds copies of the lists, so build a new environment when recents, presets or either flag
// changes.
struct IntentEnvironment {
    bool textEditingActive = false;
    bool dragInProgress = false;
    // ApplyRecent counts from 1: index 1 means recents[0], and with two entries index 3 names
    // nothing.
    std::vector<RGBColor> recents;
    // Nothing here sorts the list, while nearestPresetIndex counts in ascending order. For {8, 2,
    // 4}, the value 4 has index 1, yet presets[1] is 2.
    std::vector<double> presets;
    bool operator==(const IntentEnvironment&) const = default;
};

// Has no surface, clear or callout shape because ToolDefaults holds a single colour, a size and a
// tool; those changes can only be made to a selection.
struct ToolDefaultsChange {
    struct Color { RGBColor color; bool operator==(const Color&) const = default; };
    struct Size { double size; bool operator==(const Size&) const = default; };
    std::variant<Color, Size> value;
    static ToolDefaultsChange color(RGBColor c) { return {Color{c}}; }
    static ToolDefaultsChange size(double x) { return {Size{x}}; }
    bool operator==(const ToolDefaultsChange&) const = default;
};

// Names no annotation, so the sink applies it to whatever it holds as selected at that moment.
// Apply it before the selection can change.
struct SelectionChange {
    struct Color { RGBColor color; ColorSurface surface; bool operator==(const Color&) const = default; };
    struct Size { double size; bool operator==(const Size&) const = default; };
    struct Shape { CalloutShapeMode mode; bool operator==(const Shape&) const = default; };
    struct ClearColor { ColorSurface surface; bool operator==(const ClearColor&) const = default; };
    std::variant<Color, Size, Shape, ClearColor> value;
    static SelectionChange color(RGBColor c, ColorSurface s) { return {Color{c, s}}; }
    static SelectionChange size(double x) { return {Size{x}}; }
    static SelectionChange shape(CalloutShapeMode m) { return {Shape{m}}; }
    static SelectionChange clearColor(ColorSurface s) { return {ClearColor{s}}; }
    bool operator==(const SelectionChange&) const = default;
};

enum class NoOpReason {
    textEditing,
    dragInProgress,
    unsupportedSurface,
    unsupportedForKind,
    outOfRange,
    emptyRecents,
    clearNotSupported
};
std::string_view toString(NoOpReason reason);

// The two change types have their own Color and Size structs, so a defaults change cannot be
// handed to applySelectionChange by mistake.
struct IntentResolution {
    std::variant<ToolDefaultsChange, SelectionChange, NoOpReason> value;
    static IntentResolution toolDefaults(ToolDefaultsChange c) { return {std::move(c)}; }
    static IntentResolution selection(SelectionChange c) { return {std::move(c)}; }
    static IntentResolution noOp(NoOpReason r) { return {r}; }
    bool operator==(const IntentResolution&) const = default;
};

namespace IntentResolver {
// Takes no sink and only const references, so a control can ask whether an intent would act
// without touching the canvas.
IntentResolution resolve(const InspectorIntent& intent, const InspectorContext& context,
                         const IntentEnvironment& environment);
}

// Whatever applies resolved changes: the annotation canvas in the application.
class CanvasMutationSink {
public:
    virtual ~CanvasMutationSink() = default;
    // Returns nothing, so the resolution that route gives back tells what was decided, not how the
    // sink fared.
    virtual void applyToolDefaultsChange(const ToolDefaultsChange& change) = 0;
    virtual void applySelectionChange(const SelectionChange& change) = 0;
};

namespace CanvasInspectorRouter {
// Resolves and hands a change to the sink; a no-op reaches neither operation.
IntentResolution route(const InspectorIntent& intent, const InspectorContext& context,
                       const IntentEnvironment& environment, CanvasMutationSink& sink);
}

namespace SizeScrubMath {
// As a ratio, 20 points of drag stand for 5 units. It is not a default argument of scrubbedValue;
// callers pass it themselves.
inline constexpr double defaultPointsPerUnit = 4.0;
// The list is taken by value, so reordering it inside leaves the caller's presets alone. The plain
// double has no separate way to say that no preset was found.
double nextPresetAbove(double value, std::vector<double> presets);
double nextPresetBelow(double value, std::vector<double> presets);
// In the given order; a tie keeps the earlier preset.
double nearestPreset(double value, const std::vector<double>& presets);
// Index in ascending order; a tie keeps the lower index.
std::size_t nearestPresetIndex(double value, std::vector<double> presets);
// Unsigned, so the result cannot show whether the move went up or down; compare from and to for
// that.
std::size_t presetSteps(double from, double to, const std::vector<double>& presets);
// Keeps no drag state between calls: the caller holds the start value and supplies the movement
// and limits each time.
double scrubbedValue(double start, double translation, double minimum, double maximum, double pointsPerUnit);
} // namespace SizeScrubMath

} // namespace quillora::inspector
