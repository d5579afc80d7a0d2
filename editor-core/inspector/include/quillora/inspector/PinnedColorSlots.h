#pragma once
// The six pinned colours with their defaults and their stored form: a list of [red, green, blue]
// entries (alpha is not stored). An older layout of five entries gains the black slot on load.
#include "quillora/editor/AnnotationState.h"
#include "quillora/inspector/InspectorCore.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::inspector {

class PinnedColorSlotsPersistence {
public:
    virtual ~PinnedColorSlotsPersistence() = default;
    // The stored entries, or none when nothing is stored or it cannot be read.
    virtual std::optional<std::vector<std::vector<double>>> loadStoredSlots() const = 0;
    virtual void storeSlots(const std::vector<std::vector<double>>& entries) = 0;
};

struct PinnedColorSlots {
    static constexpr std::size_t slotCount = 6;
    static std::vector<RGBColor> defaultSlots();

    std::vector<RGBColor> slots = defaultSlots();

    // Slot n, 1-based; none outside 1...6 or beyond the list.
    std::optional<RGBColor> color(int slot) const;
    void replace(long index, double red, double green, double blue, double alpha);
    void resetSlot(long index);
    static PinnedColorSlots load(const PinnedColorSlotsPersistence& persistence);
    void save(PinnedColorSlotsPersistence& persistence) const;
    bool operator==(const PinnedColorSlots&) const = default;
};

// The slots in the app's user defaults: an array of arrays of numbers under `key`.
class UserDefaultsPinnedColorSlotsPersistence final : public PinnedColorSlotsPersistence {
public:
    static constexpr const char* standardKey = "AnnotationInspector.PinnedColorSlots";
    UserDefaultsPinnedColorSlotsPersistence(std::shared_ptr<editor::DefaultsStore> defaults,
                                            std::string key = standardKey)
        : defaults_(std::move(defaults)), key_(std::move(key)) {}
    std::optional<std::vector<std::vector<double>>> loadStoredSlots() const override;
    void storeSlots(const std::vector<std::vector<double>>& entries) override;

private:
    std::shared_ptr<editor::DefaultsStore> defaults_;
    std::string key_;
};

} // namespace quillora::inspector
