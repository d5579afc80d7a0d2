/*
 * Holds the current tool, colour, stroke width, callout style and pinned colours of an annotation
 * editor, and keeps them in a key-value defaults store as JSON. Construction reads the stored
 * values, and whatever is absent or malformed falls back to a built-in default. From then on, a
 * change of tool, colour, width or callout style updates the field, emits objectWillChange and
 * writes the whole group of mode defaults back. Pinned colours take a separate path through
 * PinnedColorSlots and their own key. Width queries translate between the nominal width the user
 * picks and the stroke width scaled to the content.
 */
#include "quillora/editor/AnnotationState.h"

#include <cmath>

namespace quillora::editor {

namespace {
// These strings are written to the defaults store as well as read from it, so renaming one makes a
// previously saved tool unknown, and it then loads as pen.
const std::pair<ToolType, std::string_view> toolNames[] = {
    {ToolType::select, "select"}, {ToolType::pen, "pen"},         {ToolType::rect, "rect"},
    {ToolType::ellipse, "ellipse"}, {ToolType::arrow, "arrow"},   {ToolType::text, "text"},
    {ToolType::counter, "counter"}, {ToolType::blur, "blur"},     {ToolType::spotlight, "spotlight"},
    {ToolType::highlight, "highlight"}, {ToolType::crop, "crop"}};

// Three numbers, all of them numbers: anything else is no colour.
std::optional<std::array<double, 3>> rgbTriple(const nlohmann::json& v) {
    // The array test has to come first, because size() also counts the members of a JSON object.
    if (!v.is_array() || v.size() != 3) return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
        if (!v[i].is_number()) return std::nullopt;
        out[i] = v[i].get<double>();
    }
    return out;
}

// Compares red, green and blue with a tolerance, so a colour that went through 8-bit rounding
// still matches. Two 8-bit steps (2/255, about 0.008) count as equal, three (about 0.012) do not.
bool sameColor(const Color& a, const Color& b) {
    return std::abs(a.red - b.red) < 0.01 && std::abs(a.green - b.green) < 0.01 && std::abs(a.blue - b.blue) < 0.01;
}
} // namespace

std::string_view toString(ToolType tool) {
    for (const auto& [t, n] : toolNames)
        if (t == tool) return n;
    // A value without a table entry gives an empty view, which toolTypeFromString turns into
    // nullopt.
    return {};
}

std::optional<ToolType> toolTypeFromString(std::string_view text) {
    for (const auto& [t, n] : toolNames)
        if (n == text) return t;
    return std::nullopt;
}

std::optional<std::string> shiftConstraintLabel(ToolType tool) {
    switch (tool) {
    case ToolType::rect: return "Square";
    case ToolType::ellipse: return "Circle";
    // The two escapes are the UTF-8 bytes of the degree sign. A hex escape swallows every hex
    // digit that follows it, so text added after it must not begin with 0-9 or a-f in either case.
    case ToolType::arrow: return "Snap to 45\xC2\xB0";
    default: return std::nullopt;
    }
}

std::optional<nlohmann::json> MemoryDefaultsStore::value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::array<Color, PinnedColorSlots::count> PinnedColorSlots::defaultSlots() {
    return {Color::srgb(1.0, 0.231, 0.188), Color::srgb(0.0, 0.478, 1.0), Color::srgb(0.204, 0.78, 0.349),
            Color::srgb(1.0, 0.8, 0.0),     Color::srgb(1.0, 1.0, 1.0),   Color::srgb(0.0, 0.0, 0.0)};
}

// Loading is all or nothing: a missing value, a non-array, a wrong count or one malformed entry
// returns the default-constructed set, never a mix of stored and default colours.
PinnedColorSlots PinnedColorSlots::load(const DefaultsStore& store, const std::string& key) {
    PinnedColorSlots result;
    auto stored = store.value(key);
    if (!stored || !stored->is_array()) return result;
    std::vector<Color> colors;
    for (const auto& entry : *stored) {
        auto rgb = rgbTriple(entry);
        if (!rgb) return result;
        colors.push_back(Color::srgb((*rgb)[0], (*rgb)[1], (*rgb)[2]));
    }
    if (colors.size() == 5) colors.push_back(defaultSlots()[5]); // the older five-slot layout
    // Also protects the copy below, which would otherwise write past the fixed-size slots when
    // more than count colours are stored.
    if (colors.size() != count) return result;
    std::copy(colors.begin(), colors.end(), result.slots.begin());
    return result;
}

void PinnedColorSlots::save(DefaultsStore& store, const std::string& key) const {
    nlohmann::json array = nlohmann::json::array();
    // The braces build a nested three-number array for each colour, which is the shape rgbTriple
    // accepts on load.
    for (const Color& c : slots) array.push_back({c.red, c.green, c.blue});
    store.setValue(key, array);
}

void PinnedColorSlots::replace(long index, const Color& color) {
    // The index is signed so that a negative value can be rejected here; cast to size_t first, -1
    // would become a huge offset. Out-of-range calls leave the slots unchanged.
    if (index < 0 || index >= long(count)) return;
    slots[size_t(index)] = color;
}

void PinnedColorSlots::resetSlot(long index) {
    if (index < 0 || index >= long(count)) return;
    slots[size_t(index)] = defaultSlots()[size_t(index)];
}

// Subscriptions are made here and not in the constructor, because a weak_ptr to the object exists
// only once a shared_ptr owns it. Changes in either preference object are passed on as this
// state's own objectWillChange, so observers need to watch only the state.
std::shared_ptr<AnnotationState> AnnotationState::make(bool isWhiteboard,
                                                       std::shared_ptr<SmartShapePreferences> smartShapes,
                                                       std::shared_ptr<ObjectSnapPreferences> objectSnapping,
                                                       std::shared_ptr<DefaultsStore> defaults) {
    std::shared_ptr<AnnotationState> state(
        new AnnotationState(isWhiteboard, std::move(smartShapes), std::move(objectSnapping), std::move(defaults)));
    // Capturing a weak pointer keeps the subscription from prolonging the state's life; once the
    // state is gone, the callback does nothing.
    std::weak_ptr<AnnotationState> weak = state;
    auto forward = [weak] {
        if (auto s = weak.lock()) s->objectWillChange.emit();
    };
    if (state->objectSnapping_) state->objectSnappingObserver_ = state->objectSnapping_->objectWillChange.subscribe(forward);
    if (state->smartShapes_) state->smartShapesObserver_ = state->smartShapes_->objectWillChange.subscribe(forward);
    return state;
}

AnnotationState::AnnotationState(bool isWhiteboard, std::shared_ptr<SmartShapePreferences> smartShapes,
                                 std::shared_ptr<ObjectSnapPreferences> objectSnapping,
                                 std::shared_ptr<DefaultsStore> defaults)
    : isWhiteboard_(isWhiteboard), smartShapes_(std::move(smartShapes)), objectSnapping_(std::move(objectSnapping)),
      defaults_(defaults ? std::move(defaults) : std::make_shared<MemoryDefaultsStore>()) {
    // Without a platform picker there is nothing to pick; the app installs its own.
    screenColorSampler = [](std::function<void(std::optional<Color>)> completion) { completion(std::nullopt); };
    // Both loads dereference defaults_, which the initializer list has filled with an in-memory
    // store if the caller passed null.
    readModeDefaults();
    auto slots = PinnedColorSlots::load(*defaults_, pinnedSlotsKey);
    pinnedSlots_.assign(slots.slots.begin(), slots.slots.end());
}

// Gives whiteboard and capture modes separate entries in one store: suffix ".tool" becomes
// "annotation.whiteboard.tool" or "annotation.captures.tool".
std::string AnnotationState::key(const char* suffix) const {
    return std::string("annotation.") + (isWhiteboard_ ? "whiteboard" : "captures") + suffix;
}

// Each field is first set to its default and then replaced only by a stored value of the right
// type, so one bad entry does not affect the others. The type checks matter because the JSON
// library throws when get is asked for a mismatched type. Fields are assigned directly, so loading
// neither emits nor saves.
void AnnotationState::readModeDefaults() {
    Color fallback = isWhiteboard_ ? defaultWhiteboardBlack : defaultAnnotationRed;
    auto tool = defaults_->value(key(".tool"));
    currentToolType_ = ToolType::pen;
    if (tool && tool->is_string())
        currentToolType_ = toolTypeFromString(tool->get<std::string>()).value_or(ToolType::pen);
    currentColor_ = fallback;
    if (auto color = defaults_->value(key(".color")))
        if (auto rgb = rgbTriple(*color)) currentColor_ = Color::srgb((*rgb)[0], (*rgb)[1], (*rgb)[2]);
    currentWidth_ = 6;
    // Zero and negative widths are refused as well as non-numbers, leaving the default of 6.
    if (auto width = defaults_->value(key(".width")); width && width->is_number() && width->get<double>() > 0)
        currentWidth_ = width->get<double>();
    calloutFontTier_ = CalloutFontTier::medium;
    if (auto tier = defaults_->value(key(".callout.tier")); tier && tier->is_string())
        calloutFontTier_ = fromString<CalloutFontTier>(tier->get<std::string>()).value_or(CalloutFontTier::medium);
    calloutShape_ = CalloutShape::rounded;
    if (auto shape = defaults_->value(key(".callout.shape")); shape && shape->is_string())
        calloutShape_ = fromString<CalloutShape>(shape->get<std::string>()).value_or(CalloutShape::rounded);
}

// Writes all five values whichever one changed. The keys and JSON types must stay in step with
// readModeDefaults, which ignores a value of another type.
void AnnotationState::saveModeDefaults() {
    defaults_->setValue(key(".tool"), std::string(toString(currentToolType_)));
    defaults_->setValue(key(".color"), nlohmann::json::array({currentColor_.red, currentColor_.green, currentColor_.blue}));
    defaults_->setValue(key(".width"), currentWidth_);
    defaults_->setValue(key(".callout.tier"), std::string(toString(calloutFontTier_)));
    defaults_->setValue(key(".callout.shape"), std::string(toString(calloutShape_)));
}

void AnnotationState::selectTool(ToolType tool) {
    ToolType previous = currentToolType_;
    currentToolType_ = tool;
    objectWillChange.emit();
    // Choosing the tool that is already active keeps multi-selection and the shape constraint;
    // only a real switch clears them. The emit and the save happen in both cases.
    if (tool != previous) {
        set(isSelectingMultiple, false);
        set(constrainShape, false);
    }
    saveModeDefaults();
}

void AnnotationState::setCurrentColor(const Color& color) {
    currentColor_ = color;
    objectWillChange.emit();
    saveModeDefaults();
}

void AnnotationState::setCurrentWidth(double width) {
    currentWidth_ = width;
    objectWillChange.emit();
    saveModeDefaults();
}

void AnnotationState::setCalloutFontTier(CalloutFontTier tier) {
    calloutFontTier_ = tier;
    objectWillChange.emit();
    saveModeDefaults();
}

void AnnotationState::setCalloutShape(CalloutShape shape) {
    calloutShape_ = shape;
    objectWillChange.emit();
    saveModeDefaults();
}

// The scale is not among the saved mode defaults, so this emits without saving.
void AnnotationState::setContentScale(double scale) {
    contentScale_ = scale;
    objectWillChange.emit();
}

std::optional<std::string> AnnotationState::shiftConstraintLabel() const {
    return editor::shiftConstraintLabel(currentToolType_);
}

// Scales below 0.5 count as 0.5, and the result is held between 1.5 and 48. Width 6 at scale 2
// gives 12, width 3 at scale 0.25 gives 1.5, and width 20 at scale 3 gives 48 instead of 60.
double AnnotationState::scaledStrokeWidth() const {
    return std::clamp(currentWidth_ * std::max(contentScale_, 0.5), 1.5, 48.0);
}

// Answers in nominal widths, not in the scaled widths that selected strokes carry. With nothing
// selected it is the current width; otherwise the strokes must agree and match a scaled preset.
std::optional<double> AnnotationState::uniformSelectedWidth() const {
    if (!hasSelection()) return currentWidth_;
    if (!selectionSupportsWidth()) return std::nullopt;
    const auto& widths = selectedStrokeWidths();
    if (widths.empty()) return std::nullopt;
    double w = widths.front();
    for (double x : widths)
        if (std::abs(x - w) >= 0.01) return std::nullopt;
    // Repeats the formula of scaledStrokeWidth for each preset, so the two must change together.
    // At scale 2 a stroke of 12 gives preset 6. Where the upper limit makes presets coincide, the
    // smaller wins: at scale 4 both 12 and 20 scale to 48, and 12 is returned.
    for (double preset : {3.0, 6.0, 12.0, 20.0})
        if (std::abs(std::clamp(preset * std::max(contentScale_, 0.5), 1.5, 48.0) - w) <= 0.01) return preset;
    return std::nullopt;
}

std::string AnnotationState::widthControlTitle() const {
    std::string title = selectionWidthIsForArrows() ? "Arrow thickness" : "Thickness";
    const auto& widths = selectedStrokeWidths();
    if (hasSelection() && !widths.empty()) {
        // Uses the same 0.01 tolerance as uniformSelectedWidth, so an empty result from it in the
        // branch below is not caused by differing widths.
        bool mixed = std::any_of(widths.begin(), widths.end(), [&](double x) { return std::abs(x - widths.front()) >= 0.01; });
        if (mixed) title += " \xC2\xB7 Mixed";
        else if (!uniformSelectedWidth()) title += " \xC2\xB7 Custom";
    }
    return title;
}

bool AnnotationState::currentColorIsUnpinned() const {
    if (pinnedSlots_.empty()) return true;
    return std::none_of(pinnedSlots_.begin(), pinnedSlots_.end(), [&](const Color& c) { return sameColor(c, currentColor_); });
}

// Edits a temporary PinnedColorSlots filled from pinnedSlots_, then copies it back, emits and
// saves. This happens even if the change did nothing, for instance because the index was out of
// range.
void AnnotationState::updatePinnedSlots(const std::function<void(PinnedColorSlots&)>& change) {
    PinnedColorSlots slots;
    for (size_t i = 0; i < pinnedSlots_.size() && i < PinnedColorSlots::count; ++i) slots.slots[i] = pinnedSlots_[i];
    change(slots);
    pinnedSlots_.assign(slots.slots.begin(), slots.slots.end());
    objectWillChange.emit();
    slots.save(*defaults_, pinnedSlotsKey);
}

void AnnotationState::pinColor(long index, const Color& color) {
    updatePinnedSlots([&](PinnedColorSlots& s) { s.replace(index, color); });
}

void AnnotationState::resetPinnedSlot(long index) {
    updatePinnedSlots([&](PinnedColorSlots& s) { s.resetSlot(index); });
}

// The returned callback may run long after this call, so it holds the state weakly. It does
// nothing if the state has been destroyed or no colour was picked; otherwise the colour becomes
// current, is saved, and is remembered as the last custom colour.
std::function<void(std::optional<Color>)> AnnotationState::applySampledColorClosure() {
    std::weak_ptr<AnnotationState> weak = weak_from_this();
    return [weak](std::optional<Color> color) {
        auto state = weak.lock();
        if (!state || !color) return;
        state->setCurrentColor(*color);
        state->set(state->lastCustomColor, std::optional<Color>(*color));
    };
}

void AnnotationState::sampleScreenColor() {
    // The sampler is replaceable and may be empty, and calling an empty std::function throws.
    if (screenColorSampler) screenColorSampler(applySampledColorClosure());
}

} // namespace quillora::editor
