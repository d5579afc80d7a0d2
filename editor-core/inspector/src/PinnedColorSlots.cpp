/*
 * Keeps the pinned colours as a list that is edited in memory and then written out as a whole.
 * Loading passes two gates: the user defaults reader checks that the value is an array of number
 * arrays, and load checks the entry count and turns each entry into a colour. A failure at either
 * gate yields the complete default set.
 */
#include "quillora/inspector/PinnedColorSlots.h"

namespace quillora::inspector {

std::vector<RGBColor> PinnedColorSlots::defaultSlots() {
    return {colors::red, colors::blue, colors::green, colors::yellow, colors::white, colors::black};
}

std::optional<RGBColor> PinnedColorSlots::color(int slot) const {
    // Slots are counted from 1 here, while replace and resetSlot count from 0. The list is public
    // and may be shorter than slotCount, so both limits are checked.
    if (slot < 1 || slot > static_cast<int>(slotCount) || static_cast<std::size_t>(slot) > slots.size())
        return std::nullopt;
    return slots[static_cast<std::size_t>(slot - 1)];
}

void PinnedColorSlots::replace(long index, double red, double green, double blue, double alpha) {
    if (index < 0 || static_cast<std::size_t>(index) >= slots.size()) return;
    slots[static_cast<std::size_t>(index)] = {red, green, blue, alpha};
}

void PinnedColorSlots::resetSlot(long index) {
    // The second limit guards the read from the defaults, in case the list has grown beyond them.
    if (index < 0 || static_cast<std::size_t>(index) >= slots.size() || static_cast<std::size_t>(index) >= slotCount)
        return;
    slots[static_cast<std::size_t>(index)] = defaultSlots()[static_cast<std::size_t>(index)];
}

PinnedColorSlots PinnedColorSlots::load(const PinnedColorSlotsPersistence& persistence) {
    auto stored = persistence.loadStoredSlots();
    if (!stored) return {};
    // Only six or five entries are accepted, so four or seven give the defaults.
    if (stored->size() != slotCount && stored->size() != slotCount - 1) return {};
    std::vector<RGBColor> colors;
    for (const auto& entry : *stored)
        if (auto c = RGBColor::fromTriple(entry)) colors.push_back(*c);
    // Every entry or none: a single bad entry keeps the defaults.
    if (colors.size() != stored->size()) return {};
    // Black is the last default, so the five older colours keep their positions.
    if (colors.size() == slotCount - 1) colors.push_back(colors::black);
    PinnedColorSlots result;
    result.slots = std::move(colors);
    return result;
}

void PinnedColorSlots::save(PinnedColorSlotsPersistence& persistence) const {
    std::vector<std::vector<double>> entries;
    entries.reserve(slots.size());
    for (const auto& c : slots) entries.push_back(c.triple());
    persistence.storeSlots(entries);
}

std::optional<std::vector<std::vector<double>>> UserDefaultsPinnedColorSlotsPersistence::loadStoredSlots() const {
    auto value = defaults_->value(key_);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::vector<double>> out;
    for (const auto& entry : *value) {
        // One malformed entry rejects the whole value. Entry lengths are left to load.
        if (!entry.is_array()) return std::nullopt;
        std::vector<double> numbers;
        for (const auto& n : entry) {
            if (!n.is_number()) return std::nullopt;
            numbers.push_back(n.get<double>());
        }
        out.push_back(std::move(numbers));
    }
    return out;
}

void UserDefaultsPinnedColorSlotsPersistence::storeSlots(const std::vector<std::vector<double>>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& e : entries) array.push_back(e);
    defaults_->setValue(key_, array);
}

} // namespace quillora::inspector
