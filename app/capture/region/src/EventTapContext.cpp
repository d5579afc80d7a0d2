/*
 * Turns the plain number a tap source carries into a handler call. The registry maps each number
 * to a weak pointer, and tapCallback looks it up afresh for each event, so one that arrives after
 * unregister or destruction passes through unchanged. A single registry lock guards the table, the
 * counter and the contexts' handlers; the handlers run outside it.
 */
#include "quillora/capture/region/EventTapContext.h"

#include <limits>
#include <unordered_map>

namespace quillora::capture::region {
namespace {

struct Registry {
    std::mutex lock;
    std::int64_t counter = 0;
    std::unordered_map<std::int64_t, std::weak_ptr<EventTapContext>> table;
};

Registry& registry() {
    static Registry* r = new Registry; // lives to the end of the process; taps may call late
    return *r;
}

} // namespace

std::shared_ptr<EventTapContext> EventTapContext::create(Handler handler) {
    Registry& r = registry();
    std::int64_t number;
    {
        std::lock_guard guard(r.lock);
        // Counting starts at 1, because tapCallback takes 0 for no context. At the maximum, create
        // gives null instead of overflowing, so callers must check.
        if (r.counter == std::numeric_limits<std::int64_t>::max()) return nullptr;
        number = ++r.counter;
    }
    std::shared_ptr<EventTapContext> context(new EventTapContext(number));
    std::lock_guard guard(r.lock);
    context->handler_ = std::move(handler);
    r.table[number] = context;
    return context;
}

EventTapContext::~EventTapContext() { unregister(); }

void EventTapContext::unregister() {
    Handler taken;
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        r.table.erase(number_);
        taken = std::move(handler_);
        handler_ = nullptr;
    }
    // `taken` is released here, outside the lock: it may own objects whose release unregisters more.
}

const TapEvent* EventTapContext::tapCallback(TapEvent::Type type, const TapEvent* event, std::intptr_t userInfo) {
    if (userInfo == 0) return event;
    Registry& r = registry();
    std::shared_ptr<EventTapContext> context;
    {
        std::lock_guard guard(r.lock);
        auto it = r.table.find(userInfo);
        if (it != r.table.end()) context = it->second.lock();
    }
    if (!context) return event;
    // Copied under the lock and called without it: the handler may then unregister its own
    // context, and the copy outlives that.
    Handler handler;
    {
        std::lock_guard guard(r.lock);
        handler = context->handler_;
    }
    if (!handler) return event;
    // A handler's true means swallowed, which the caller sees as null.
    return handler(*context, type, *event) ? nullptr : event;
}

void EventTapContext::setCounterForTesting(std::int64_t value) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.counter = value;
}

} // namespace quillora::capture::region
