#pragma once
// Key taps hand their callback a plain number instead of a pointer to their owner. The number is
// looked up in one process-wide registry that holds owners weakly, so a callback that arrives
// after its owner stopped or was released finds nothing and lets the event through.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quillora::capture::region {

// One key event as a tap sees it. Key codes are the pickers' own numbers (36 Return, 49 Space,
// 53 Escape), translated from X11 key symbols where the event enters.
struct TapEvent {
    enum class Type : std::uint32_t { keyDown = 10, keyUp = 11, flagsChanged = 12, tapDisabledByTimeout = 0xFFFFFFFE, tapDisabledByUserInput = 0xFFFFFFFF };
    Type type = Type::keyDown;
    int keyCode = 0;
    bool autorepeat = false;
    std::uint64_t flags = 0;   // modifier flags: 0x20000 Shift, 0x80000 Alt, 0x100000 Ctrl
    unsigned buttons = 0;      // pointer buttons held, bit 0 = left
    std::uint32_t userData = 0; // source tag ('QLES' for the Escape the app posts itself)
};

class EventTapContext : public std::enable_shared_from_this<EventTapContext> {
public:
    using Handler = std::function<bool(EventTapContext&, TapEvent::Type, const TapEvent&)>;

    // Registers a context whose handler reaches `owner` weakly; none when numbers ran out.
    template <class Owner>
    static std::shared_ptr<EventTapContext> make(const std::shared_ptr<Owner>& owner,
                                                 std::function<bool(Owner&, EventTapContext&, TapEvent::Type, const TapEvent&)> handler) {
        std::weak_ptr<Owner> weak = owner;
        return create([weak, handler = std::move(handler)](EventTapContext& c, TapEvent::Type t, const TapEvent& e) {
            auto strong = weak.lock();
            if (!strong) return false;
            return handler(*strong, c, t, e);
        });
    }

    ~EventTapContext();
    EventTapContext(const EventTapContext&) = delete;
    EventTapContext& operator=(const EventTapContext&) = delete;

    std::intptr_t userInfo() const { return number_; }
    std::int64_t number() const { return number_; }

    // The one callback every tap uses: the event itself to let it through, nullptr to swallow it.
    static const TapEvent* tapCallback(TapEvent::Type type, const TapEvent* event, std::intptr_t userInfo);
    void unregister();

    // Tests move the counter near its end.
    static void setCounterForTesting(std::int64_t value);

private:
    explicit EventTapContext(std::int64_t number) : number_(number) {}
    static std::shared_ptr<EventTapContext> create(Handler handler);

    std::int64_t number_;
    Handler handler_; // guarded by the registry lock
};

} // namespace quillora::capture::region
