/*
 * Defines the tool types, a small key-value interface for stored settings, and the state object
 * that a window's canvas and controls share. make() creates the state under shared ownership and
 * receives the two preference objects and the store from outside. The main values have their own
 * setters, while simpler flags are Published members written through set(). Changes go out through
 * one signal without arguments, so a listener is not told which member changed and has to read
 * again what it needs. Actions travel the other way, through function members that the owner fills
 * in.
 */
#pragma once
// Tool types and the observable editor state one editor window shares between its canvas,
// its drawing tools and its controls. Per-mode defaults and pinned colours persist through a
// DefaultsStore (the app backs it with its settings file).
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/Color.h"
#include "quillora/editor/Observable.h"
#include "quillora/editor/Uuid.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::editor {

enum class ToolType { select, pen, rect, ellipse, arrow, text, counter, blur, spotlight, highlight, crop };
// Kept by hand in the same order as the enum. A new tool has to be added here as well, or code
// that loops over this array will miss it.
inline constexpr ToolType allToolTypes[] = {ToolType::select, ToolType::pen,     ToolType::rect,  ToolType::ellipse,
                                            ToolType::arrow,  ToolType::text,    ToolType::counter, ToolType::blur,
                                            ToolType::spotlight, ToolType::highlight, ToolType::crop};
std::string_view toString(ToolType tool);
std::optional<ToolType> toolTypeFromString(std::string_view text);
std::optional<std::string> shiftConstraintLabel(ToolType tool);

// Key-value user defaults holding JSON-shaped values.
class DefaultsStore {
public:
    // Stores are held through pointers to this base, and the virtual destructor makes deleting
    // through one run the derived class's destructor.
    virtual ~DefaultsStore() = default;
    virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, const nlohmann::json& value) = 0;
};

class MemoryDefaultsStore final : public DefaultsStore {
public:
    std::optional<nlohmann::json> value(const std::string& key) const override;
    // Overwrites the value of an existing key. The values live only in this object's map and are
    // gone when it is destroyed.
    void setValue(const std::string& key, const nlohmann::json& value) override { values_[key] = value; }

private:
    std::map<std::string, nlohmann::json> values_;
};

// The six pinned colours of the colour controls.
struct PinnedColorSlots {
    static constexpr size_t count = 6;
    // A default-constructed set is already filled with the default colours, so there is no empty
    // state to handle.
    std::array<Color, count> slots = defaultSlots();

    static std::array<Color, count> defaultSlots();
    static PinnedColorSlots load(const DefaultsStore& store, const std::string& key);
    void save(DefaultsStore& store, const std::string& key) const;
    void replace(long index, const Color& color);
    void resetSlot(long index);
    // Compares slot by slot, so the same six colours in another order count as different.
    bool operator==(const PinnedColorSlots&) const = default;
};

// Getting a shared or weak pointer from inside works only while a shared_ptr owns the object,
// which is why the constructor is private and make() is the way in.
class AnnotationState : public std::enable_shared_from_this<AnnotationState> {
public:
    static constexpr const char* pinnedSlotsKey = "AnnotationInspector.PinnedColorSlots";

    static std::shared_ptr<AnnotationState> make(bool isWhiteboard, std::shared_ptr<SmartShapePreferences> smartShapes,
                                                 std::shared_ptr<ObjectSnapPreferences> objectSnapping,
                                                 std::shared_ptr<DefaultsStore> defaults);

    // Every change of an observable member is announced here after it is stored.
    Signal<> objectWillChange;

    bool isWhiteboard() const { return isWhiteboard_; }
    ToolType currentToolType() const { return currentToolType_; }
    void selectTool(ToolType tool); // assigning the tool: runs the change observer every time
    const Color& currentColor() const { return currentColor_; }
    void setCurrentColor(const Color& color);
    double currentWidth() const { return currentWidth_; }
    void setCurrentWidth(double width);
    CalloutFontTier calloutFontTier() const { return calloutFontTier_; }
    void setCalloutFontTier(CalloutFontTier tier);
    CalloutShape calloutShape() const { return calloutShape_; }
    void setCalloutShape(CalloutShape shape);
    double contentScale() const { return contentScale_; }
    void setContentScale(double scale);
    const std::vector<Color>& pinnedSlots() const { return pinnedSlots_; }

    // Plain observable flags and values; `set` stores and announces.
    template <class T>
    struct Published {
        // Read with call syntax, as in state.canUndo(), which matches the getters above. The value
        // member is public too, but assigning it directly announces nothing.
        const T& operator()() const { return value; }
        T value;
    };
    // T is deduced from both arguments, so they must agree exactly. Clearing selectedAnnotationID
    // with a bare std::nullopt does not compile; pass std::optional<Uuid>() instead.
    template <class T>
    void set(Published<T>& member, T value) {
        member.value = std::move(value);
        // The old value is not compared, so storing an equal value announces as well. A listener
        // that unconditionally calls set() from this signal would trigger itself again.
        objectWillChange.emit();
    }
    Published<bool> isSelectingMultiple{false};
    Published<bool> constrainShape{false};
    Published<bool> hasSelectableAnnotations{false};
    Published<std::optional<Uuid>> selectedAnnotationID{};
    Published<std::optional<Color>> lastCustomColor{};
    Published<bool> hasSelection{false};
    Published<bool> selectionSupportsWidth{false};
    Published<bool> selectionWidthIsForArrows{false};
    Published<std::vector<double>> selectedStrokeWidths{};
    Published<bool> selectionSupportsColor{false};
    Published<bool> previewDetailLimited{false};
    Published<std::optional<std::string>> imageDetailError{};
    Published<bool> canUndo{false};
    Published<bool> canRedo{false};
    Published<bool> canRemoveCrop{false};
    Published<bool> canEditSelectedText{false};
    Published<bool> hasActionTarget{false};
    Published<bool> canKeepAsDrawing{false};

    // These are empty until the owner assigns them, and calling an empty std::function throws
    // std::bad_function_call, so test one before calling it.
    std::function<void()> onSelectAll, onRemoveCrop, onKeepAsDrawing, onEditSelectedText, onDuplicateSelection,
        onDeleteSelection;
    // Shows a screen colour picker and calls the completion once with the colour or none.
    std::function<void(std::function<void(std::optional<Color>)>)> screenColorSampler;

    const std::shared_ptr<ObjectSnapPreferences>& objectSnapping() const { return objectSnapping_; }
    const std::shared_ptr<SmartShapePreferences>& smartShapes() const { return smartShapes_; }

    void saveModeDefaults();
    // Inside the class this name hides the free function that takes a tool, so a member has to
    // call that one as quillora::editor::shiftConstraintLabel.
    std::optional<std::string> shiftConstraintLabel() const;
    double scaledStrokeWidth() const;
    std::optional<double> uniformSelectedWidth() const;
    std::string widthControlTitle() const;
    bool currentColorIsUnpinned() const;
    void pinColor(long index, const Color& color);
    void resetPinnedSlot(long index);
    // The completion the eyedropper hands to `screenColorSampler`; it holds the state weakly.
    std::function<void(std::optional<Color>)> applySampledColorClosure();
    void sampleScreenColor();

private:
    AnnotationState(bool isWhiteboard, std::shared_ptr<SmartShapePreferences> smartShapes,
                    std::shared_ptr<ObjectSnapPreferences> objectSnapping, std::shared_ptr<DefaultsStore> defaults);
    std::string key(const char* suffix) const;
    void readModeDefaults();
    // The edit is passed in as a function on a PinnedColorSlots, the fixed array of six, whereas
    // the state keeps its colours as a vector in pinnedSlots_.
    void updatePinnedSlots(const std::function<void(PinnedColorSlots&)>& change);

    // Has no default and no setter, so the constructor has to supply it and the mode stays the
    // same for the object's lifetime.
    bool isWhiteboard_;
    ToolType currentToolType_ = ToolType::pen;
    Color currentColor_ = defaultAnnotationRed;
    double currentWidth_ = 6;
    CalloutFontTier calloutFontTier_ = CalloutFontTier::medium;
    CalloutShape calloutShape_ = CalloutShape::rounded;
    double contentScale_ = 1;
    std::vector<Color> pinnedSlots_;
    std::shared_ptr<SmartShapePreferences> smartShapes_;
    std::shared_ptr<ObjectSnapPreferences> objectSnapping_;
    std::shared_ptr<DefaultsStore> defaults_;
    // Members are destroyed in reverse order, so these subscriptions go first, while the
    // preference objects above are still held. Keep them last.
    Signal<>::Subscription smartShapesObserver_, objectSnappingObserver_;
};

} // namespace quillora::editor
