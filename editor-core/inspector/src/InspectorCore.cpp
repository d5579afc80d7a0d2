/*
 * Decides what an inspector action does to the canvas. The resolver turns an intent, the current
 * context and the environment into a tool defaults change, a selection change or a no-op with its
 * reason, without touching anything, and the router then hands a change to the sink. The first
 * checks cover text editing and dragging, and what passes them is decided by context and shape
 * kind. The colour, kind and preset helpers around it supply the rules and numbers the resolver
 * needs, and the names given here also serve as stored keys and values.
 */
#include "quillora/inspector/InspectorCore.h"

#include <algorithm>
#include <cmath>

namespace quillora::inspector {

// Any length other than three is refused, but the numbers are taken as they are, without clamping.
// A triple carries no alpha, so the colour comes back opaque.
std::optional<RGBColor> RGBColor::fromTriple(const std::vector<double>& triple) {
    if (triple.size() != 3) return std::nullopt;
    return RGBColor{triple[0], triple[1], triple[2], 1.0};
}

RGBColor RGBColor::clamped() const {
    // NaN fails both comparisons and passes through unchanged.
    auto c = [](double v) { return v <= 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    return {c(red), c(green), c(blue), c(alpha)};
}

// The comparison is strict, so a tolerance of 0 makes even identical colours differ, and a NaN
// channel never matches.
bool RGBColor::isApproximatelyEqual(const RGBColor& o, double tolerance) const {
    return std::abs(red - o.red) < tolerance && std::abs(green - o.green) < tolerance &&
           std::abs(blue - o.blue) < tolerance && std::abs(alpha - o.alpha) < tolerance;
}

double luminance(const RGBColor& c) { return 0.299 * c.red + 0.587 * c.green + 0.114 * c.blue; }

namespace {
// The order must follow the numeric values of ShapeKind, because toString uses the value as an
// index. The strings are also written into the saved tool defaults, so renaming one makes older
// entries fail to load.
constexpr std::string_view kindNames[] = {"pen",     "rect", "ellipse",   "arrow",    "text",
                                          "callout", "counter", "blur",   "spotlight", "highlight"};
} // namespace

std::string_view toString(ShapeKind kind) { return kindNames[static_cast<int>(kind)]; }

// Searches through toString instead of a second table, so both directions stay in step. The match
// is exact, so "Rect" gives none.
std::optional<ShapeKind> shapeKindFromString(std::string_view raw) {
    for (ShapeKind k : allShapeKinds)
        if (toString(k) == raw) return k;
    return std::nullopt;
}

std::string_view toString(ColorSurface s) { return s == ColorSurface::primary ? "primary" : "secondary"; }

std::string_view toString(SecondarySurface s) {
    switch (s) {
    case SecondarySurface::fill: return "fill";
    case SecondarySurface::stroke: return "stroke";
    case SecondarySurface::bubble: return "bubble";
    case SecondarySurface::text: return "text";
    }
    // Reached only with a value outside the enumerators.
    return {};
}

std::string_view toString(CalloutShapeMode m) { return m == CalloutShapeMode::bubble ? "bubble" : "text"; }

std::string_view toString(NoOpReason r) {
    switch (r) {
    case NoOpReason::textEditing: return "textEditing";
    case NoOpReason::dragInProgress: return "dragInProgress";
    case NoOpReason::unsupportedSurface: return "unsupportedSurface";
    case NoOpReason::unsupportedForKind: return "unsupportedForKind";
    case NoOpReason::outOfRange: return "outOfRange";
    case NoOpReason::emptyRecents: return "emptyRecents";
    case NoOpReason::clearNotSupported: return "clearNotSupported";
    }
    return {};
}

bool supportsSecondaryColor(ShapeKind k) {
    return k == ShapeKind::rect || k == ShapeKind::ellipse || k == ShapeKind::callout;
}

// The kinds that get an answer here must be the same as those in supportsSecondaryColor.
std::optional<SecondarySurface> secondarySurface(ShapeKind k) {
    switch (k) {
    case ShapeKind::rect:
    case ShapeKind::ellipse: return SecondarySurface::fill;
    case ShapeKind::callout: return SecondarySurface::text;
    default: return std::nullopt;
    }
}

bool supportsCalloutShape(ShapeKind k) { return k == ShapeKind::callout; }

// A callout can lose its primary colour, a rect or ellipse its secondary one. The ClearColor
// branch of resolveContext spells out the same rule, so the two must change together.
bool canClear(ShapeKind k, ColorSurface s) {
    if (s == ColorSurface::primary) return k == ShapeKind::callout;
    return k == ShapeKind::rect || k == ShapeKind::ellipse;
}

std::optional<ToolDefaults> InspectorContext::toolDefaults() const {
    if (auto* e = std::get_if<Empty>(&value)) return e->defaults;
    return std::nullopt;
}
std::optional<ShapeKind> InspectorContext::selectedKind() const {
    if (auto* s = std::get_if<Selection>(&value)) return s->kind;
    return std::nullopt;
}
std::optional<ShapeProperties> InspectorContext::selectedProperties() const {
    if (auto* s = std::get_if<Selection>(&value)) return s->properties;
    return std::nullopt;
}

namespace {

using R = IntentResolution;
using I = InspectorIntent;
using Ctx = InspectorContext;

// Positions start at 1, so index 1 reads the first recent colour. Index 0 has to be refused before
// the subtraction, which would turn it into -1.
std::optional<RGBColor> recentAt(const IntentEnvironment& env, int index) {
    if (index < 1 || static_cast<std::size_t>(index) > env.recents.size()) return std::nullopt;
    return env.recents[static_cast<std::size_t>(index - 1)];
}

// A secondary surface on a kind without a secondary colour ends resolution first.
bool secondaryRefused(ShapeKind kind, ColorSurface s) {
    return s == ColorSurface::secondary && !supportsSecondaryColor(kind);
}

// Both pointers are null when the context is neither empty nor a single selection. That case still
// accepts a given colour or size, but intents that need one shape's kind or properties are
// refused.
R resolveContext(const I& intent, const Ctx& context, const IntentEnvironment& env) {
    const auto* empty = std::get_if<Ctx::Empty>(&context.value);
    const auto* single = std::get_if<Ctx::Selection>(&context.value);
    return std::visit(
        [&](const auto& in) -> R {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, I::ApplyColor>) {
                // With nothing selected the surface is ignored, since the tool defaults hold a
                // single colour.
                if (empty) return R::toolDefaults(ToolDefaultsChange::color(in.color));
                if (single) {
                    if (secondaryRefused(single->kind, in.surface)) return R::noOp(NoOpReason::unsupportedSurface);
                    return R::selection(SelectionChange::color(in.color, in.surface));
                }
                if (in.surface == ColorSurface::secondary) return R::noOp(NoOpReason::unsupportedSurface);
                return R::selection(SelectionChange::color(in.color, ColorSurface::primary));
            } else if constexpr (std::is_same_v<T, I::ApplySize>) {
                if (empty) return R::toolDefaults(ToolDefaultsChange::size(in.size));
                return R::selection(SelectionChange::size(in.size));
            } else if constexpr (std::is_same_v<T, I::SampleColor>) {
                // Sampling reads the shape's own primary colour, even when the target is the
                // secondary surface, so it needs exactly one shape to read from.
                if (!single) return R::noOp(NoOpReason::unsupportedForKind);
                if (secondaryRefused(single->kind, in.surface)) return R::noOp(NoOpReason::unsupportedSurface);
                return R::selection(SelectionChange::color(single->properties.primaryColor, in.surface));
            } else if constexpr (std::is_same_v<T, I::SetCalloutShape>) {
                if (single && single->kind == ShapeKind::callout) return R::selection(SelectionChange::shape(in.mode));
                return R::noOp(NoOpReason::unsupportedForKind);
            } else if constexpr (std::is_same_v<T, I::ApplyRecent>) {
                // The surface is checked before the recents, so a refused surface reports
                // unsupportedSurface even when there are no recent colours.
                if (single && secondaryRefused(single->kind, in.surface))
                    return R::noOp(NoOpReason::unsupportedSurface);
                if (!empty && !single && in.surface == ColorSurface::secondary)
                    return R::noOp(NoOpReason::unsupportedSurface);
                auto color = recentAt(env, in.index);
                if (!color) return R::noOp(NoOpReason::emptyRecents);
                if (empty) return R::toolDefaults(ToolDefaultsChange::color(*color));
                if (single) return R::selection(SelectionChange::color(*color, in.surface));
                return R::selection(SelectionChange::color(*color, ColorSurface::primary));
            } else if constexpr (std::is_same_v<T, I::ClearColor>) {
                if (empty) return R::noOp(NoOpReason::clearNotSupported);
                if (!single) return R::noOp(NoOpReason::unsupportedForKind);
                bool allowed = ((single->kind == ShapeKind::rect || single->kind == ShapeKind::ellipse) &&
                                in.surface == ColorSurface::secondary) ||
                               (single->kind == ShapeKind::callout && in.surface == ColorSurface::primary);
                if (allowed) return R::selection(SelectionChange::clearColor(in.surface));
                return R::noOp(NoOpReason::clearNotSupported);
            } else if constexpr (std::is_same_v<T, I::ToggleCalloutShape>) {
                // The current mode must be known, as there is nothing to flip otherwise.
                if (single && single->kind == ShapeKind::callout && single->properties.calloutShape) {
                    auto other = *single->properties.calloutShape == CalloutShapeMode::bubble ? CalloutShapeMode::text
                                                                                             : CalloutShapeMode::bubble;
                    return R::selection(SelectionChange::shape(other));
                }
                return R::noOp(NoOpReason::unsupportedForKind);
            } else {
                // This last branch takes every intent type not named above, and anything but
                // StepSizeLarger steps down. A new intent type therefore needs its own branch, or
                // it will act as a smaller step.
                constexpr bool larger = std::is_same_v<T, I::StepSizeLarger>;
                auto step = [&](double v) {
                    return larger ? SizeScrubMath::nextPresetAbove(v, env.presets)
                                  : SizeScrubMath::nextPresetBelow(v, env.presets);
                };
                // The step starts from the current size, which need not be a preset. With presets
                // 2, 4 and 8, a size of 3 goes up to 4 or down to 2.
                if (empty) return R::toolDefaults(ToolDefaultsChange::size(step(empty->defaults.size)));
                if (single) return R::selection(SelectionChange::size(step(single->properties.size)));
                return R::noOp(NoOpReason::unsupportedForKind);
            }
        },
        intent.value);
}

} // namespace

IntentResolution IntentResolver::resolve(const InspectorIntent& intent, const InspectorContext& context,
                                         const IntentEnvironment& env) {
    // Only intents that carry or sample a concrete value go through while text is being edited.
    // Toggles, steps, recents and clearing are held back.
    bool passesTextEditing = std::holds_alternative<I::ApplyColor>(intent.value) ||
                             std::holds_alternative<I::ApplySize>(intent.value) ||
                             std::holds_alternative<I::SampleColor>(intent.value);
    if (env.textEditingActive && !passesTextEditing) return R::noOp(NoOpReason::textEditing);
    // Sampling passes the text editing check, so a drag is the one thing that can stop it before
    // the context is looked at.
    if (env.dragInProgress && std::holds_alternative<I::SampleColor>(intent.value))
        return R::noOp(NoOpReason::dragInProgress);
    return resolveContext(intent, context, env);
}

// The sink gets at most one call, and none for a no-op. The resolution is returned in both cases,
// so the caller can read the reason for a refusal.
IntentResolution CanvasInspectorRouter::route(const InspectorIntent& intent, const InspectorContext& context,
                                              const IntentEnvironment& env, CanvasMutationSink& sink) {
    IntentResolution r = IntentResolver::resolve(intent, context, env);
    if (auto* t = std::get_if<ToolDefaultsChange>(&r.value)) sink.applyToolDefaultsChange(*t);
    else if (auto* s = std::get_if<SelectionChange>(&r.value)) sink.applySelectionChange(*s);
    return r;
}

// The presets are taken by value, so sorting leaves the caller's list alone. A value at or beyond
// the largest preset gives the largest, and an empty list gives the value back.
double SizeScrubMath::nextPresetAbove(double value, std::vector<double> presets) {
    if (presets.empty()) return value;
    std::sort(presets.begin(), presets.end());
    for (double p : presets)
        if (p > value) return p;
    return presets.back();
}

// Walks the sorted list from the top, so the first smaller preset is the closest one below. At or
// under the smallest preset the result is the smallest.
double SizeScrubMath::nextPresetBelow(double value, std::vector<double> presets) {
    if (presets.empty()) return value;
    std::sort(presets.begin(), presets.end());
    for (auto it = presets.rbegin(); it != presets.rend(); ++it)
        if (*it < value) return *it;
    return presets.front();
}

// The strict comparison keeps the earlier entry on a tie. For 3 with presets 2 and 4 in that order
// the result is 2.
double SizeScrubMath::nearestPreset(double value, const std::vector<double>& presets) {
    if (presets.empty()) return value;
    double best = presets.front();
    for (double p : presets)
        if (std::abs(p - value) < std::abs(best - value)) best = p;
    return best;
}

// The index refers to the sorted presets, not to the caller's order. An empty list also gives 0,
// so check for that before using the result as an index.
std::size_t SizeScrubMath::nearestPresetIndex(double value, std::vector<double> presets) {
    if (presets.empty()) return 0;
    std::sort(presets.begin(), presets.end());
    std::size_t best = 0;
    for (std::size_t i = 1; i < presets.size(); ++i)
        if (std::abs(presets[i] - value) < std::abs(presets[best] - value)) best = i;
    return best;
}

// Counts how many presets lie between the two values once each is snapped to its nearest. With 2,
// 4 and 8, going from 2 to 7 snaps to indices 0 and 2, so the result is 2. The smaller index is
// subtracted from the larger because unsigned values would wrap.
std::size_t SizeScrubMath::presetSteps(double from, double to, const std::vector<double>& presets) {
    auto a = nearestPresetIndex(from, presets);
    auto b = nearestPresetIndex(to, presets);
    return a > b ? a - b : b - a;
}

double SizeScrubMath::scrubbedValue(double start, double translation, double minimum, double maximum,
                                    double pointsPerUnit) {
    // The lower bound on pointsPerUnit prevents division by zero and a reversed direction.
    // Starting at 10, a translation of 30 at 6 points per unit gives 15.
    double v = start + translation / std::max(pointsPerUnit, 0.001);
    v = std::max(v, minimum);
    // The maximum is applied last, so it wins if the minimum is larger.
    return std::min(v, maximum);
}

} // namespace quillora::inspector
