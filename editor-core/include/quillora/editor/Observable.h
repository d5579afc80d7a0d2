#pragma once
// A small change signal for library objects without Qt: observers are called after a change,
// and a subscription ends when its token is released.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace quillora::editor {

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    using Subscription = std::shared_ptr<void>;

    // Keep the returned token for as long as the slot should be called.
    [[nodiscard]] Subscription subscribe(Slot slot) {
        auto holder = std::make_shared<Slot>(std::move(slot));
        slots_.push_back(holder);
        return holder;
    }
    void emit(Args... args) {
        auto current = slots_;
        for (auto& weak : current)
            if (auto slot = weak.lock()) (*slot)(args...);
        slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [](auto& w) { return w.expired(); }), slots_.end());
    }

private:
    std::vector<std::weak_ptr<Slot>> slots_;
};

// A shared on/off preference (snapping to objects, smart shapes) that announces every change.
class TogglePreference {
public:
    explicit TogglePreference(bool enabled = true) : isEnabled_(enabled) {}
    bool isEnabled() const { return isEnabled_; }
    void setEnabled(bool enabled) {
        isEnabled_ = enabled;
        objectWillChange.emit();
    }
    Signal<> objectWillChange;

private:
    bool isEnabled_;
};

class ObjectSnapPreferences : public TogglePreference {
public:
    using TogglePreference::TogglePreference;
};
class SmartShapePreferences : public TogglePreference {
public:
    using TogglePreference::TogglePreference;
};

} // namespace quillora::editor
