#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/atspi/FocusableWalk.h"

#include "JobThread.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quillora::platform::atspi {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int walkTimeoutMs = 600;
constexpr int windowTimeoutMs = 500;
constexpr std::size_t maxNodes = 40;
constexpr int maxChildren = 64;

bool busEnabled();
void keepConnectionsHere();

// The one thread that talks to the accessibility bus (see JobThread). The object is never
// destroyed: elements released by the program's last destructors still find it, ended, and it
// refuses their release. Its thread is ended by the app's owner (AccessibilityThreadOwner), and
// in a program that holds none, when the program's static objects go.
detail::JobThread& worker() {
    static auto* const thread = new detail::JobThread("quillora-a11y", [] { keepConnectionsHere(); });
    static const struct EndAtExit {
        ~EndAtExit() { thread->end(); }
    } endAtExit;
    return *thread;
}

// The end was asked for: a walk makes no further call to the bus.
bool ending() { return worker().ending(); }

// Time is left for one more call of a walk, and no end was asked for.
bool timeLeft(Clock::time_point deadline) { return !ending() && Clock::now() < deadline; }

// Touched on the accessibility thread only.
bool initialised = false;
GMainContext* aside = nullptr; // never polled: the detour of keepConnectionsHere

// Whether AT-SPI is set up; tries (again) when accessibility has become available.
bool ready() {
    if (initialised) return true;
    if (ending() || !busEnabled()) return false;
    if (atspi_init() < 0) return false;
    initialised = true;
    keepConnectionsHere();
    atspi_set_timeout(walkTimeoutMs, 2000);
    return true;
}

// A connection of its own to the session bus, closed by closeSessionBus: the process's shared one
// would end the process when the bus goes away. Null when the bus cannot be reached or the thread
// is ending (the connecting is cancelled then, however silent the bus).
GDBusConnection* openSessionBus() {
    GCancellable* cancel = worker().cancellable();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    g_free(address);
    g_clear_error(&error);
    return bus;
}

void closeSessionBus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

bool busEnabled() {
    GCancellable* cancel = worker().cancellable();
    GError* error = nullptr;
    GDBusConnection* bus = openSessionBus();
    if (!bus) return false;
    bool enabled = false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, walkTimeoutMs, cancel, &error);
    if (reply) {
        g_variant_unref(reply);
        GVariant* value = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                                      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, walkTimeoutMs, cancel, &error);
        if (value) {
            GVariant* inner = nullptr;
            g_variant_get(value, "(v)", &inner);
            if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(inner);
            if (inner) g_variant_unref(inner);
            g_variant_unref(value);
        }
    }
    g_clear_error(&error);
    closeSessionBus(bus);
    return enabled;
}

// libatspi watches its bus connection (at init) and every connection it opens to an application
// (at first contact) from the process's default main context, which is the one the GUI thread's
// event loop polls: that thread then woke for, read and dispatched the replies this thread was
// waiting for, and a walk here took about twice as long as the same walk with the GUI thread
// blocked. Moving them all to this thread's context keeps the bus off every other thread. The
// library only moves them when the context changes, hence the detour through a context nobody
// polls; it costs a few watch moves, and a new application's connection is moved after the job
// that met it.
void keepConnectionsHere() {
    if (!initialised) return;
    if (!aside) aside = g_main_context_new();
    atspi_set_main_context(aside);
    atspi_set_main_context(worker().context());
}

} // namespace

class Element {
public:
    explicit Element(AtspiAccessible* a) : accessible(a) {}
    ~Element() {
        AtspiAccessible* a = accessible;
        if (a) worker().post([a] { g_object_unref(a); });
    }
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    AtspiAccessible* const accessible;
};

namespace {

// Takes over one reference.
ElementRef wrap(AtspiAccessible* a) { return a ? std::make_shared<Element>(a) : nullptr; }

std::string take(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

std::string roleName(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "AXWindow";
    case ATSPI_ROLE_INVALID: return "";
    default: {
        gchar* name = atspi_role_get_name(role);
        return take(name);
    }
    }
}

AtspiRole role(AtspiAccessible* a) {
    if (ending()) return ATSPI_ROLE_INVALID;
    GError* error = nullptr;
    const AtspiRole r = atspi_accessible_get_role(a, &error);
    if (error) {
        g_error_free(error);
        return ATSPI_ROLE_INVALID;
    }
    return r;
}

std::optional<Rect> extents(AtspiAccessible* a) {
    if (ending()) return std::nullopt;
    AtspiComponent* component = atspi_accessible_get_component_iface(a);
    if (!component) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    if (error) g_error_free(error);
    if (!r) return std::nullopt;
    Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    if (out.width < 0 || out.height < 0) return std::nullopt;
    return out;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
    if (ending()) return false;
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

int childCount(AtspiAccessible* a) {
    if (ending()) return 0;
    GError* error = nullptr;
    const int n = atspi_accessible_get_child_count(a, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return n < 0 ? 0 : std::min(n, maxChildren);
}

AtspiAccessible* child(AtspiAccessible* a, int i) {
    if (ending()) return nullptr;
    GError* error = nullptr;
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &error);
    if (error) g_error_free(error);
    return c;
}

AtspiAccessible* parent(AtspiAccessible* a) {
    if (ending()) return nullptr;
    GError* error = nullptr;
    AtspiAccessible* p = atspi_accessible_get_parent(a, &error);
    if (error) g_error_free(error);
    return p;
}

bool isVerticalBar(AtspiAccessible* a) {
    if (role(a) != ATSPI_ROLE_SCROLL_BAR) return false;
    if (!hasState(a, ATSPI_STATE_SHOWING)) return false;
    if (hasState(a, ATSPI_STATE_VERTICAL)) return true;
    if (hasState(a, ATSPI_STATE_HORIZONTAL)) return false;
    const auto r = extents(a);
    return r && r->height > r->width;
}

// The shown vertical bar among the element's children (toolkits may wrap the bars in one unnamed
// container, so plain containers are looked into once). New reference or null.
AtspiAccessible* findVerticalBar(AtspiAccessible* a, int depth = 0) {
    const int n = childCount(a);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* c = child(a, i);
        if (!c) continue;
        if (isVerticalBar(c)) return c;
        if (depth == 0) {
            const AtspiRole r = role(c);
            if (r == ATSPI_ROLE_FILLER || r == ATSPI_ROLE_PANEL) {
                // Only containers without content of their own qualify; a panel with many children is content.
                if (childCount(c) <= 2)
                    if (AtspiAccessible* bar = findVerticalBar(c, 1)) {
                        g_object_unref(c);
                        return bar;
                    }
            }
        }
        g_object_unref(c);
    }
    return nullptr;
}

// The application registered on the bus for `pid`. New reference or null.
AtspiAccessible* application(std::int32_t pid) {
    if (ending()) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* found = nullptr;
    GError* error = nullptr;
    const int n = atspi_accessible_get_child_count(desktop, &error);
    if (error) g_clear_error(&error);
    for (int i = 0; i < n && !found; ++i) {
        AtspiAccessible* app = child(desktop, i);
        if (!app) continue;
        const guint appPid = atspi_accessible_get_process_id(app, &error);
        if (error) g_clear_error(&error);
        else if (std::int64_t(appPid) == pid) found = app;
        if (found != app) g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

bool contains(const Rect& r, double x, double y) { return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height; }

// Chromium started without flags shows an assistive tool only its windows, with no elements below
// them, until a tool asks an element for its attributes (as screen readers do): it then builds its
// tree, the page's included, within a fraction of a second. Asking is cheap, so an application is
// asked again after a while (a process id may be taken by a new application). Accessibility thread only.
std::map<std::int32_t, Clock::time_point>& askedForTrees() {
    static std::map<std::int32_t, Clock::time_point> asked;
    return asked;
}
void askForTree(AtspiAccessible* app, std::int32_t pid) {
    auto& asked = askedForTrees();
    const auto now = Clock::now();
    if (auto it = asked.find(pid); it != asked.end() && now - it->second < std::chrono::seconds(10)) return;
    if (asked.size() > 256) asked.clear();
    asked[pid] = now;
    const auto askAttributes = [](AtspiAccessible* a) {
        GError* error = nullptr;
        if (GHashTable* attributes = atspi_accessible_get_attributes(a, &error)) g_hash_table_unref(attributes);
        if (error) g_clear_error(&error);
    };
    askAttributes(app);
    // Its windows too, each asked for its first element: the tree is built as it is asked for.
    const int n = childCount(app);
    for (int i = 0; i < n && i < 16; ++i) {
        AtspiAccessible* w = child(app, i);
        if (!w) continue;
        askAttributes(w);
        if (childCount(w) > 0)
            if (AtspiAccessible* first = child(w, 0)) g_object_unref(first);
        g_object_unref(w);
    }
}
// Whether `pid` was asked for its tree in the last 5 s.
bool askedRecently(std::int32_t pid) {
    const auto it = askedForTrees().find(pid);
    return it != askedForTrees().end() && Clock::now() - it->second < std::chrono::seconds(5);
}
void askToExposeTree(std::int32_t pid) {
    if (auto it = askedForTrees().find(pid); it != askedForTrees().end() && Clock::now() - it->second < std::chrono::seconds(10)) return;
    AtspiAccessible* app = application(pid);
    if (!app) return;
    askForTree(app, pid);
    g_object_unref(app);
}

// A showing descendant of `a`, at most `levels` below it, whose frame holds the point: for
// elements that answer no child at a point though one lies there (GTK's notebook answers with its
// tab list, whose pages' own frames are their tabs, while the page's scroll pane fills the area).
// New reference or null.
AtspiAccessible* descendantHolding(AtspiAccessible* a, double x, double y, int levels, Clock::time_point deadline) {
    if (levels <= 0 || !timeLeft(deadline)) return nullptr;
    const int n = std::min(childCount(a), 32);
    for (int i = 0; i < n && timeLeft(deadline); ++i) {
        AtspiAccessible* c = child(a, i);
        if (!c) continue;
        const auto r = extents(c);
        if (r && !r->empty() && contains(*r, x, y) && hasState(c, ATSPI_STATE_SHOWING)) return c;
        AtspiAccessible* below = descendantHolding(c, x, y, levels - 1, deadline);
        g_object_unref(c);
        if (below) return below;
    }
    return nullptr;
}

// The deepest element at a point, found by asking each level for its child there. New reference or null.
AtspiAccessible* elementAt(std::int32_t pid, double x, double y, Clock::time_point deadline) {
    AtspiAccessible* app = application(pid);
    if (!app) return nullptr;
    AtspiAccessible* current = nullptr;
    const int n = childCount(app);
    for (int i = 0; i < n && !current; ++i) {
        AtspiAccessible* w = child(app, i);
        if (!w) continue;
        const auto r = extents(w);
        if (r && contains(*r, x, y) && hasState(w, ATSPI_STATE_SHOWING)) current = w;
        else g_object_unref(w);
    }
    g_object_unref(app);
    for (std::size_t depth = 0; current && depth < 64 && timeLeft(deadline); ++depth) {
        AtspiComponent* component = atspi_accessible_get_component_iface(current);
        if (!component) break;
        GError* error = nullptr;
        AtspiAccessible* next = atspi_component_get_accessible_at_point(component, int(std::lround(x)), int(std::lround(y)),
                                                                        ATSPI_COORD_TYPE_SCREEN, &error);
        g_object_unref(component);
        if (error) g_error_free(error);
        if (!next || next == current) {
            if (next) g_object_unref(next);
            next = descendantHolding(current, x, y, 2, deadline);
            if (!next) break;
        }
        g_object_unref(current);
        current = next;
    }
    return current;
}

AtspiAccessible* matchingWindow(std::int32_t pid, Rect frame) {
    AtspiAccessible* app = application(pid);
    if (!app) return nullptr;
    AtspiAccessible* found = nullptr;
    const int n = childCount(app);
    for (int i = 0; i < n && !found; ++i) {
        AtspiAccessible* w = child(app, i);
        if (!w) continue;
        const auto r = extents(w);
        if (r && std::abs(r->x - frame.x) < 2 && std::abs(r->y - frame.y) < 2 && std::abs(r->width - frame.width) < 2) found = w;
        else g_object_unref(w);
    }
    g_object_unref(app);
    return found;
}

} // namespace

bool trusted() {
    return worker().run<bool>([] { return busEnabled(); });
}

namespace {

// The last trust check's answer: -1 until one has answered, then 0 or 1; and when it answered.
std::atomic<int> knownTrustValue{-1};
std::atomic<Clock::rep> trustCheckedAt{0};
std::atomic<bool> trustChecking{false};
// Once a wait for the first reading has given up, the next askers are not held again by the same
// silence.
std::atomic<bool> firstTrustGivenUp{false};

Clock::rep nowTicks() { return Clock::now().time_since_epoch().count(); }

void noteTrust(bool enabled) {
    knownTrustValue = enabled ? 1 : 0;
    trustCheckedAt = nowTicks();
}

// Those waiting for the answer of the check on its way.
std::mutex trustWaitersLock;
std::vector<std::function<void(bool)>> trustWaiters;

// Starts a check on the accessibility thread unless one is on its way or the last answer is
// no older than `maxAge`; `checked` runs there with the answer of the check on its way, whether
// this call started it or an earlier one did.
void renewTrustInBackground(std::function<void(bool)> checked, std::chrono::milliseconds maxAge = std::chrono::seconds(1)) {
    const Clock::rep oldest = std::chrono::duration_cast<Clock::duration>(maxAge).count();
    if (knownTrustValue.load() >= 0 && nowTicks() - trustCheckedAt.load() <= oldest && !trustChecking.load()) return;
    if (checked) {
        std::lock_guard guard(trustWaitersLock);
        trustWaiters.push_back(std::move(checked));
    }
    if (trustChecking.exchange(true)) return;
    const bool queued = worker().post([] {
        const bool enabled = busEnabled();
        std::vector<std::function<void(bool)>> waiting;
        {
            std::lock_guard guard(trustWaitersLock);
            noteTrust(enabled);
            trustChecking = false;
            waiting.swap(trustWaiters);
        }
        for (auto& tell : waiting) tell(enabled);
    });
    if (!queued) {
        std::lock_guard guard(trustWaitersLock);
        trustChecking = false;
        trustWaiters.clear();
    }
}

} // namespace

void giveUpFirstTrust() { firstTrustGivenUp = true; }

std::optional<bool> trustWithin(std::chrono::milliseconds limit) {
    if (const int k = knownTrustValue.load(); k >= 0) return k == 1;
    if (firstTrustGivenUp.load()) {
        renewTrustInBackground({});
        return std::nullopt;
    }
    struct Wait {
        std::mutex lock;
        std::condition_variable answered;
        std::optional<bool> answer;
    };
    auto wait = std::make_shared<Wait>();
    renewTrustInBackground([wait](bool enabled) {
        std::lock_guard guard(wait->lock);
        wait->answer = enabled;
        wait->answered.notify_all();
    });
    std::unique_lock guard(wait->lock);
    if (!wait->answered.wait_for(guard, limit, [&] { return wait->answer.has_value(); })) giveUpFirstTrust();
    return wait->answer;
}

bool lastKnownTrust() {
    renewTrustInBackground({});
    if (const int k = knownTrustValue.load(); k >= 0) return k == 1;
    return trustWithin(firstTrustLimit).value_or(false);
}

std::optional<bool> knownTrust(std::function<void(bool)> checked, std::chrono::milliseconds maxAge) {
    renewTrustInBackground(std::move(checked), maxAge);
    if (const int k = knownTrustValue.load(); k >= 0) return k == 1;
    return std::nullopt;
}

NodesAt readAccessibilityNodesAt(std::int32_t pid, double x, double y) {
    return worker().run<NodesAt>([pid, x, y] {
        NodesAt out;
        if (!ready()) return out;
        atspi_set_timeout(walkTimeoutMs, 2000);
        // One unresponsive application must not hold the picker for 40 time-outs: the walk stops
        // at its time limit and answers what it has gathered.
        const auto deadline = Clock::now() + std::chrono::milliseconds(walkTimeoutMs);
        askToExposeTree(pid);
        AtspiAccessible* current = elementAt(pid, x, y, deadline);
        // A look into an application shortly after it was asked for its tree may come while the
        // tree is still being built: Chromium answers with a window that counts a child but hands
        // none out, then with a page of no size, for a fraction of a second (longer on a busy
        // machine). Such a look waits for the tree, 2 s at most, and no longer once the thread is
        // asked to end (the app quitting joins it).
        if (current && askedRecently(pid)) {
            const auto building = [](AtspiAccessible* a) {
                const auto frame = extents(a);
                if (role(a) == ATSPI_ROLE_DOCUMENT_WEB) return !frame || frame->empty();
                AtspiAccessible* up = parent(a);
                const bool window = up && role(up) == ATSPI_ROLE_APPLICATION;
                if (up) g_object_unref(up);
                if (!window || childCount(a) < 1) return false;
                AtspiAccessible* first = child(a, 0);
                if (first) g_object_unref(first);
                return first == nullptr;
            };
            const auto treeDeadline = Clock::now() + std::chrono::milliseconds(2000);
            while (timeLeft(treeDeadline) && building(current)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                AtspiAccessible* again = elementAt(pid, x, y, Clock::now() + std::chrono::milliseconds(walkTimeoutMs));
                if (!again) break;
                g_object_unref(current);
                current = again;
            }
        }
        while (current && out.nodes.size() < maxNodes) {
            Node node;
            node.role = roleName(role(current));
            if (auto r = extents(current)) node.frame = *r;
            if (AtspiAccessible* bar = findVerticalBar(current)) {
                node.hasVerticalScrollBar = true;
                g_object_unref(bar);
            }
            AtspiAccessible* up = timeLeft(deadline) ? parent(current) : nullptr;
            // An application's top-level elements are its windows, whatever widget the toolkit
            // reports for them (Qt names a top-level splitter a split pane).
            if (up && role(up) == ATSPI_ROLE_APPLICATION) node.role = "AXWindow";
            out.nodes.push_back(node);
            out.elements.push_back(wrap(current));
            // The desktop above the applications is no element of the application.
            if (up && role(up) == ATSPI_ROLE_DESKTOP_FRAME) {
                g_object_unref(up);
                up = nullptr;
            }
            current = up;
        }
        if (current) g_object_unref(current);
        return out;
    });
}

std::pair<ElementRef, double> tallestContentChild(const ElementRef& element) {
    if (!element) return {nullptr, 0};
    return worker().run<std::pair<ElementRef, double>>([element] {
        std::pair<ElementRef, double> best{nullptr, 0};
        const int n = childCount(element->accessible);
        for (int i = 0; i < n; ++i) {
            AtspiAccessible* c = child(element->accessible, i);
            if (!c) continue;
            const auto r = role(c) == ATSPI_ROLE_SCROLL_BAR ? std::nullopt : extents(c);
            if (r && r->height > 0 && r->height > best.second) best = {wrap(c), r->height};
            else g_object_unref(c);
        }
        return best;
    });
}

ElementRef verticalScrollBar(const ElementRef& element) {
    if (!element) return nullptr;
    return worker().run<ElementRef>([element] { return wrap(findVerticalBar(element->accessible)); });
}

std::optional<Rect> frameOf(const ElementRef& element) {
    if (!element) return std::nullopt;
    return worker().run<std::optional<Rect>>([element] { return extents(element->accessible); });
}

namespace {
// Run on the accessibility thread.
std::optional<double> readScrollValue(const ElementRef& bar) {
    AtspiValue* value = atspi_accessible_get_value_iface(bar->accessible);
    if (!value) return std::nullopt;
    GError* error = nullptr;
    const double current = atspi_value_get_current_value(value, &error);
    const double lo = error ? 0 : atspi_value_get_minimum_value(value, &error);
    const double hi = error ? 0 : atspi_value_get_maximum_value(value, &error);
    g_object_unref(value);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    // A bar without range has no position to report (and dividing by it would be meaningless).
    if (!std::isfinite(current) || !std::isfinite(lo) || !std::isfinite(hi) || hi <= lo) return std::nullopt;
    return std::clamp((current - lo) / (hi - lo), 0.0, 1.0);
}
} // namespace

std::optional<double> AXReference::verticalScrollValue() const {
    if (!element) return std::nullopt;
    return worker().run<std::optional<double>>([bar = element] { return readScrollValue(bar); });
}

void AXReference::verticalScrollValueLater(std::function<void(std::optional<double>)> done) const {
    worker().post([bar = element, done = std::move(done)] { done(bar ? readScrollValue(bar) : std::nullopt); });
}

std::optional<double> AXReference::scrollableHeight() const {
    if (!document || !viewHeight) return std::nullopt;
    const auto r = frameOf(document);
    if (!r || r->height <= *viewHeight) return std::nullopt;
    return r->height - *viewHeight;
}

std::optional<Rect> AXReference::readAXFrame() const { return frameOf(element); }

namespace {
struct ValueRange {
    double current = 0, lo = 0, hi = 0;
};
std::optional<ValueRange> readRange(AtspiAccessible* accessible) {
    AtspiValue* value = atspi_accessible_get_value_iface(accessible);
    if (!value) return std::nullopt;
    GError* error = nullptr;
    ValueRange r;
    r.current = atspi_value_get_current_value(value, &error);
    if (!error) r.lo = atspi_value_get_minimum_value(value, &error);
    if (!error) r.hi = atspi_value_get_maximum_value(value, &error);
    g_object_unref(value);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!std::isfinite(r.current) || !std::isfinite(r.lo) || !std::isfinite(r.hi) || r.hi <= r.lo) return std::nullopt;
    return r;
}
} // namespace

bool AXReference::valueSettable() const {
    if (!element) return false;
    return worker().run<bool>([bar = element] { return readRange(bar->accessible).has_value(); });
}

namespace {
// Sets a Value's CurrentValue with the Properties.Set call itself. The library's own setter
// releases the call's reply without looking at it, and a failed call has none: a bar whose
// application went away (its window closed mid-scroll) or that refused the value ended the whole
// process in the bus library's check. Run on the accessibility thread.
bool setCurrentValue(AtspiAccessible* accessible, double wanted) {
    auto* object = ATSPI_OBJECT(accessible);
    if (!object || !object->app || !object->app->bus || !object->app->bus_name || !object->path) return false;
    DBusMessage* call = dbus_message_new_method_call(object->app->bus_name, object->path, "org.freedesktop.DBus.Properties", "Set");
    if (!call) return false;
    const char* interfaceName = "org.a11y.atspi.Value";
    const char* property = "CurrentValue";
    DBusMessageIter args, variant;
    dbus_message_iter_init_append(call, &args);
    bool built = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &interfaceName) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &property);
    if (built && dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "d", &variant)) {
        built = dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, &wanted);
        built = dbus_message_iter_close_container(&args, &variant) && built;
    } else {
        built = false;
    }
    if (!built) {
        dbus_message_unref(call);
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(object->app->bus, call, walkTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return false;
    const bool ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(reply);
    return ok;
}

// Run on the accessibility thread.
bool writeScrollValue(const ElementRef& bar, double value) {
    if (!bar || !std::isfinite(value)) return false;
    const auto r = readRange(bar->accessible);
    if (!r) return false;
    const double wanted = r->lo + std::clamp(value, 0.0, 1.0) * (r->hi - r->lo);
    return setCurrentValue(bar->accessible, wanted);
}
} // namespace

bool AXReference::setVerticalScrollValue(double value) const {
    if (!element || !std::isfinite(value)) return false;
    return worker().run<bool>([bar = element, value] { return writeScrollValue(bar, value); });
}

void AXReference::setVerticalScrollValueLater(double value, std::function<void(bool)> done) const {
    worker().post([bar = element, value, done = std::move(done)] { done(writeScrollValue(bar, value)); });
}

std::optional<double> AXReference::valueRange() const {
    if (!element) return std::nullopt;
    return worker().run<std::optional<double>>([bar = element]() -> std::optional<double> {
        const auto r = readRange(bar->accessible);
        if (!r) return std::nullopt;
        return r->hi - r->lo;
    });
}

namespace {
// Run on the accessibility thread.
bool goneHere(const ElementRef& element) {
    GError* error = nullptr;
    const AtspiRole r = atspi_accessible_get_role(element->accessible, &error);
    if (!error) return r == ATSPI_ROLE_INVALID;
    // Unknown objects and vanished applications are gone; a time-out is only slow.
    const bool gone = error->domain != G_IO_ERROR || error->code != G_IO_ERROR_TIMED_OUT;
    const std::string text = error->message ? error->message : "";
    g_error_free(error);
    return gone && (text.find("UnknownObject") != std::string::npos || text.find("ServiceUnknown") != std::string::npos ||
                    text.find("UnknownMethod") != std::string::npos || text.find("disconnected") != std::string::npos ||
                    text.find("does not exist") != std::string::npos || text.find("was not provided") != std::string::npos);
}
} // namespace

bool elementGone(const ElementRef& element) {
    if (!element) return false;
    return worker().run<bool>([element] { return goneHere(element); });
}

void AXReference::readLater(std::function<void(Reading)> done) const {
    worker().post([bar = element, document = document, viewHeight = viewHeight, done = std::move(done)] {
        Reading out;
        if (bar) {
            // One read of the value with its bounds gives the position, the range and whether the
            // bar takes writes; a bar that answered it is not gone.
            const auto range = readRange(bar->accessible);
            out.settable = range.has_value();
            if (range) {
                out.valueRange = range->hi - range->lo;
                out.value = std::clamp((range->current - range->lo) / (range->hi - range->lo), 0.0, 1.0);
            }
            if (document && viewHeight)
                if (const auto r = extents(document->accessible); r && r->height > *viewHeight) out.scrollableHeight = r->height - *viewHeight;
            out.gone = !range && goneHere(bar);
        }
        done(std::move(out));
    });
}

ElementRef findAXWindow(std::int32_t pid, Rect frame) {
    return worker().run<ElementRef>([pid, frame]() -> ElementRef {
        if (!ready()) return nullptr;
        atspi_set_timeout(windowTimeoutMs, 2000);
        ElementRef w = wrap(matchingWindow(pid, frame));
        atspi_set_timeout(walkTimeoutMs, 2000);
        return w;
    });
}

std::optional<Rect> buttonsFrame(std::int32_t pid, Rect frame) {
    const ElementRef window = findAXWindow(pid, frame);
    if (!window) return std::nullopt;
    return worker().run<std::optional<Rect>>([window]() -> std::optional<Rect> {
        atspi_set_timeout(windowTimeoutMs, 2000);
        std::optional<Rect> all;
        // A title bar an application draws itself sits in the top children; look two levels down.
        std::function<void(AtspiAccessible*, int)> visit = [&](AtspiAccessible* a, int depth) {
            const int n = childCount(a);
            for (int i = 0; i < n; ++i) {
                AtspiAccessible* c = child(a, i);
                if (!c) continue;
                if (role(c) == ATSPI_ROLE_PUSH_BUTTON) {
                    const std::string name = take(atspi_accessible_get_name(c, nullptr));
                    if (name == "Close" || name == "Minimize" || name == "Maximize")
                        if (auto r = extents(c); r && !r->empty()) {
                            if (!all) all = *r;
                            else {
                                const double x0 = std::min(all->x, r->x), y0 = std::min(all->y, r->y);
                                const double x1 = std::max(all->x + all->width, r->x + r->width), y1 = std::max(all->y + all->height, r->y + r->height);
                                all = Rect{x0, y0, x1 - x0, y1 - y0};
                            }
                        }
                } else if (depth < 2) {
                    visit(c, depth + 1);
                }
                g_object_unref(c);
            }
        };
        visit(window->accessible, 0);
        atspi_set_timeout(walkTimeoutMs, 2000);
        return all;
    });
}

std::string windowTitle(std::int32_t pid, Rect frame) {
    const ElementRef window = findAXWindow(pid, frame);
    if (!window) return {};
    return worker().run<std::string>([window] {
        GError* error = nullptr;
        std::string title = take(atspi_accessible_get_name(window->accessible, &error));
        if (error) g_error_free(error);
        return title;
    });
}

namespace {

// The text a control shows (its Text contents, at most 200 characters read), else its name.
std::string controlText(AtspiAccessible* a) {
    if (ending()) return {};
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
        GError* error = nullptr;
        const gint count = atspi_text_get_character_count(text, &error);
        if (error) g_clear_error(&error);
        std::string contents;
        if (count > 0) {
            contents = take(atspi_text_get_text(text, 0, std::min<gint>(count, 200), &error));
            if (error) g_clear_error(&error);
        }
        g_object_unref(text);
        if (!contents.empty()) return contents;
    }
    GError* error = nullptr;
    std::string name = take(atspi_accessible_get_name(a, &error));
    if (error) g_error_free(error);
    return name;
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::optional<std::string> addressBelow(AtspiAccessible* a, int depth, Clock::time_point deadline) {
    if (depth <= 0 || !timeLeft(deadline)) return std::nullopt;
    if (AtspiDocument* document = atspi_accessible_get_document_iface(a)) {
        std::optional<std::string> found;
        for (const char* key : {"DocURL", "URI"}) {
            GError* error = nullptr;
            gchar* value = atspi_document_get_document_attribute_value(document, const_cast<gchar*>(key), &error);
            if (error) g_clear_error(&error);
            std::string text = take(value);
            if (!text.empty()) {
                found = text;
                break;
            }
        }
        g_object_unref(document);
        if (found) return found;
    }
    const AtspiRole r = role(a);
    if (r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_TEXT) {
        GError* error = nullptr;
        const std::string name = lowered(take(atspi_accessible_get_name(a, &error)));
        if (error) g_error_free(error);
        if (name.find("address") != std::string::npos || name.find("url") != std::string::npos) {
            std::string text = controlText(a);
            if (!text.empty() && lowered(text) != name) return text;
        }
    }
    const int n = std::min(childCount(a), 20);
    for (int i = 0; i < n && timeLeft(deadline); ++i) {
        AtspiAccessible* c = child(a, i);
        if (!c) continue;
        auto found = addressBelow(c, depth - 1, deadline);
        g_object_unref(c);
        if (found) return found;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> findAddress(const ElementRef& element, int depth) {
    if (!element) return std::nullopt;
    return worker().run<std::optional<std::string>>([element, depth]() -> std::optional<std::string> {
        if (!ready()) return std::nullopt;
        atspi_set_timeout(250, 2000);
        auto found = addressBelow(element->accessible, depth, Clock::now() + std::chrono::milliseconds(200));
        atspi_set_timeout(walkTimeoutMs, 2000);
        return found;
    });
}

std::optional<Focus> focusedElement(bool withAddress) {
    return worker().run<std::optional<Focus>>([withAddress]() -> std::optional<Focus> {
        if (!ready()) return std::nullopt;
        // A hung application stalls one call for at most 0.25 s and the sample for about 0.2 s
        // more than the focus walk.
        atspi_set_timeout(250, 2000);
        const auto deadline = Clock::now() + std::chrono::milliseconds(walkTimeoutMs);
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) {
            atspi_set_timeout(walkTimeoutMs, 2000);
            return std::nullopt;
        }
        std::optional<Focus> found;
        AtspiAccessible* activeWindow = nullptr; // of the application holding the focus
        int visited = 0;
        std::function<void(AtspiAccessible*, int, std::int32_t, AtspiAccessible*)> visit =
            [&](AtspiAccessible* a, int depth, std::int32_t pid, AtspiAccessible* window) {
                if (found || depth > 16 || ++visited > 4000 || !timeLeft(deadline)) return;
                if (hasState(a, ATSPI_STATE_FOCUSED)) {
                    const AtspiRole r = role(a);
                    found = Focus{pid, roleName(r), r == ATSPI_ROLE_PASSWORD_TEXT, {}, std::nullopt};
                    // What a password field holds is never read.
                    if (!found->passwordText) found->text = controlText(a);
                    if (window) activeWindow = g_object_ref(window);
                    return;
                }
                const int n = childCount(a);
                for (int i = 0; i < n && !found; ++i) {
                    AtspiAccessible* c = child(a, i);
                    if (!c) continue;
                    // Only the active window of an application can hold the keyboard focus.
                    if (depth == 1 && !hasState(c, ATSPI_STATE_ACTIVE)) {
                        g_object_unref(c);
                        continue;
                    }
                    if (hasState(c, ATSPI_STATE_SHOWING) || depth < 1) visit(c, depth + 1, pid, depth == 1 ? c : window);
                    g_object_unref(c);
                }
            };
        const int apps = childCount(desktop);
        for (int i = 0; i < apps && !found; ++i) {
            AtspiAccessible* app = child(desktop, i);
            if (!app) continue;
            GError* error = nullptr;
            const std::int32_t pid = std::int32_t(atspi_accessible_get_process_id(app, &error));
            if (error) g_error_free(error);
            else visit(app, 1, pid, nullptr);
            g_object_unref(app);
        }
        g_object_unref(desktop);
        if (found && withAddress && activeWindow)
            found->address = addressBelow(activeWindow, 4, Clock::now() + std::chrono::milliseconds(200));
        if (activeWindow) g_object_unref(activeWindow);
        atspi_set_timeout(walkTimeoutMs, 2000);
        return found;
    });
}

namespace {

// The first document web at or below `a`, `depth` levels down, looking at no more than `budget`
// elements in all (a browser's window holds its whole page below the document); new reference or null.
AtspiAccessible* findWebArea(AtspiAccessible* a, int depth, Clock::time_point deadline, std::size_t& budget) {
    if (budget == 0) return nullptr;
    --budget;
    if (role(a) == ATSPI_ROLE_DOCUMENT_WEB) return g_object_ref(a);
    if (depth > 23 || !timeLeft(deadline)) return nullptr;
    const int n = childCount(a);
    for (int i = 0; i < n && budget > 0; ++i) {
        AtspiAccessible* c = child(a, i);
        if (!c) continue;
        AtspiAccessible* found = findWebArea(c, depth + 1, deadline, budget);
        g_object_unref(c);
        if (found) return found;
        if (!timeLeft(deadline)) break;
    }
    return nullptr;
}

constexpr std::size_t webAreaBudget = 3000;

// Children without the picker's cap of 64: a page's body holds hundreds of blocks.
int allChildren(AtspiAccessible* a) {
    if (ending()) return 0;
    GError* error = nullptr;
    const int n = atspi_accessible_get_child_count(a, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return std::max(n, 0);
}

} // namespace

namespace {
// Runs on the accessibility thread.
ElementRef webAreaAt(std::int32_t pid, double x, double y) {
    if (!ready()) return nullptr;
    atspi_set_timeout(walkTimeoutMs, 2000);
    askToExposeTree(pid);
    AtspiAccessible* app = application(pid);
    if (!app) return nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * walkTimeoutMs);
    AtspiAccessible* found = nullptr;
    const int n = childCount(app);
    for (int i = 0; i < n && !found && timeLeft(deadline); ++i) {
        AtspiAccessible* w = child(app, i);
        if (!w) continue;
        const auto r = extents(w);
        std::size_t budget = webAreaBudget;
        if (r && contains(*r, x, y)) found = findWebArea(w, 0, deadline, budget);
        g_object_unref(w);
    }
    g_object_unref(app);
    return wrap(found);
}

} // namespace

void askApplicationsForTrees() {
    worker().post([] {
        if (!ready() || ending()) return;
        atspi_set_timeout(walkTimeoutMs, 2000);
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return;
        GError* error = nullptr;
        const int n = atspi_accessible_get_child_count(desktop, &error);
        if (error) g_clear_error(&error);
        for (int i = 0; i < n && i < 128 && !ending(); ++i) {
            AtspiAccessible* app = child(desktop, i);
            if (!app) continue;
            const guint pid = atspi_accessible_get_process_id(app, &error);
            if (error) g_clear_error(&error);
            else if (pid != static_cast<guint>(::getpid())) askForTree(app, static_cast<std::int32_t>(pid));
            g_object_unref(app);
        }
        g_object_unref(desktop);
    });
}

ElementRef findWebAreaAt(std::int32_t pid, double x, double y) {
    return worker().run<ElementRef>([pid, x, y] { return webAreaAt(pid, x, y); });
}

void findWebAreaAtLater(std::int32_t pid, double x, double y, std::function<void(ElementRef)> done) {
    worker().post([pid, x, y, done = std::move(done)] { done(webAreaAt(pid, x, y)); });
}

// ---- panes of web pages, over a connection of our own
//
// Browsers answer libatspi over a private connection per application, which libatspi (2.46)
// always attaches to GLib's default context — the one Qt's GUI loop runs — whatever context it
// was given. The GUI thread then reads and dispatches the replies that this thread waits for, and
// the wait runs out with the answer already taken; moving those connections to this thread's
// context while the GUI thread dispatches them crashes libdbus. So the pane search and the focus
// changes of the side-pane road talk to the browser over a D-Bus connection of this module's own
// (GDBus does its reading on a thread of its own and a blocking call needs no loop of ours): no
// GLib context the GUI thread runs ever sees it, and libatspi's connections are left alone.
namespace {

constexpr const char* nullPath = "/org/a11y/atspi/null";

// The address the display's root window announces ("AT_SPI_BUS"), when it does.
std::string displayBusAddress() {
    const char* name = g_getenv("DISPLAY");
    if (!name || !*name || g_getenv("WAYLAND_DISPLAY")) return {};
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    std::string address;
    const Atom atom = XInternAtom(display, "AT_SPI_BUS", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, XDefaultRootWindow(display), atom, 0L, 1024L, False, XA_STRING, &type, &format, &items, &left, &data) ==
            Success &&
        type == XA_STRING && format == 8 && data)
        address.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    XCloseDisplay(display);
    return address;
}

// The session bus's launcher's answer for the accessibility bus's address, asked over a private
// connection closed after (the shared session connection would end the process when its bus goes).
std::string sessionBusAddress() {
    GCancellable* cancel = worker().cancellable();
    GError* error = nullptr;
    gchar* sessionAddress = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (!sessionAddress) {
        g_clear_error(&error);
        return {};
    }
    GDBusConnection* session = g_dbus_connection_new_for_address_sync(
        sessionAddress, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    g_free(sessionAddress);
    if (!session) {
        g_clear_error(&error);
        return {};
    }
    std::string address;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, walkTimeoutMs, cancel, &error);
    if (reply) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        if (text) address = text;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
    return address;
}

GDBusConnection* connectTo(const std::string& address) {
    if (address.empty() || ending()) return nullptr;
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, worker().cancellable(), &error);
    g_clear_error(&error);
    if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
}

// The connection, made on first use on the accessibility thread and kept; made again when the
// bus went away. The bus is looked for where libatspi looks, in its order — the environment, the
// display's root window, the session bus's launcher — and a stale announcement (a launcher that
// has gone) falls to the next. Touched on that thread only.
GDBusConnection* paneBus() {
    static GDBusConnection* connection = nullptr;
    if (connection && !g_dbus_connection_is_closed(connection)) return connection;
    if (connection) g_clear_object(&connection);
    if (const char* env = g_getenv("AT_SPI_BUS_ADDRESS"); env && *env) connection = connectTo(env);
    if (!connection) connection = connectTo(displayBusAddress());
    if (!connection) connection = connectTo(sessionBusAddress());
    return connection;
}

// One method call within what is left of `deadline` (at most the walk's per-call limit); null
// when it failed, ran out or answered another type.
GVariant* busCall(GDBusConnection* c, const BusElement& e, const char* interface, const char* method, GVariant* args, const char* type,
                  Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ending()) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, e.name.c_str(), e.path.c_str(), interface, method, args, G_VARIANT_TYPE(type),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, int(std::min<long long>(left, walkTimeoutMs)), worker().cancellable(),
                                                  &error);
    g_clear_error(&error);
    return reply;
}

std::optional<std::uint32_t> busRole(GDBusConnection* c, const BusElement& e, Clock::time_point deadline) {
    GVariant* reply = busCall(c, e, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)", deadline);
    if (!reply) return std::nullopt;
    guint32 r = 0;
    g_variant_get(reply, "(u)", &r);
    g_variant_unref(reply);
    return r;
}

bool busHasState(GDBusConnection* c, const BusElement& e, AtspiStateType state, Clock::time_point deadline) {
    GVariant* reply = busCall(c, e, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)", deadline);
    if (!reply) return false;
    GVariant* words = g_variant_get_child_value(reply, 0);
    gsize count = 0;
    const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
    const unsigned index = unsigned(state);
    const bool has = index / 32 < count && (bits[index / 32] >> (index % 32) & 1u);
    g_variant_unref(words);
    g_variant_unref(reply);
    return has;
}

std::optional<Rect> busExtents(GDBusConnection* c, const BusElement& e, Clock::time_point deadline) {
    GVariant* reply =
        busCall(c, e, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), "((iiii))", deadline);
    if (!reply) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
    g_variant_unref(reply);
    if (w < 0 || h < 0) return std::nullopt;
    return Rect{double(x), double(y), double(w), double(h)};
}

std::vector<BusElement> busChildren(GDBusConnection* c, const BusElement& e, Clock::time_point deadline) {
    std::vector<BusElement> out;
    GVariant* reply = busCall(c, e, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))", deadline);
    if (!reply) return out;
    GVariantIter* items = nullptr;
    g_variant_get(reply, "(a(so))", &items);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(items, "(&s&o)", &name, &path))
        if (name && path && *name && std::string(path) != nullPath) out.push_back({name, path});
    g_variant_iter_free(items);
    g_variant_unref(reply);
    return out;
}

std::optional<std::int64_t> busPid(GDBusConnection* c, const std::string& name, Clock::time_point deadline) {
    GVariant* reply = busCall(c, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                              g_variant_new("(s)", name.c_str()), "(u)", deadline);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// The first web document at or below `e`, at most 24 levels down and `budget` elements in all.
std::optional<BusElement> busWebArea(GDBusConnection* c, const BusElement& e, int depth, Clock::time_point deadline, std::size_t& budget) {
    if (budget == 0 || !timeLeft(deadline)) return std::nullopt;
    --budget;
    if (busRole(c, e, deadline) == std::uint32_t(ATSPI_ROLE_DOCUMENT_WEB)) return e;
    if (depth > 23) return std::nullopt;
    for (const auto& kid : busChildren(c, e, deadline)) {
        if (auto found = busWebArea(c, kid, depth + 1, deadline, budget)) return found;
        if (budget == 0 || !timeLeft(deadline)) break;
    }
    return std::nullopt;
}

// The web document in the window of `pid` that holds the point.
std::optional<BusElement> busWebAreaAt(GDBusConnection* c, std::int32_t pid, double x, double y, Clock::time_point deadline) {
    const BusElement desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    for (const auto& app : busChildren(c, desktop, deadline)) {
        if (busPid(c, app.name, deadline) != std::int64_t(pid)) continue;
        for (const auto& window : busChildren(c, app, deadline)) {
            const auto r = busExtents(c, window, deadline);
            if (!r || !contains(*r, x, y)) continue;
            std::size_t budget = webAreaBudget;
            if (auto found = busWebArea(c, window, 0, deadline, budget)) return found;
        }
    }
    return std::nullopt;
}

// The walk's view of a browser's tree over the connection.
struct BusTree {
    GDBusConnection* connection;
    Clock::time_point deadline;
    bool linkOrButton(const BusElement& n) {
        const auto r = busRole(connection, n, deadline);
        return r == std::uint32_t(ATSPI_ROLE_LINK) || r == std::uint32_t(ATSPI_ROLE_PUSH_BUTTON);
    }
    bool focusable(const BusElement& n) { return busHasState(connection, n, ATSPI_STATE_FOCUSABLE, deadline); }
    std::optional<std::pair<double, double>> position(const BusElement& n) {
        if (auto r = busExtents(connection, n, deadline)) return std::make_pair(r->x, r->y);
        return std::nullopt;
    }
    std::vector<BusElement> children(const BusElement& n) { return busChildren(connection, n, deadline); }
    bool outOfTime() const { return !timeLeft(deadline); }
};

} // namespace

void findPaneLink(std::int32_t pid, double x, double y, Rect panel, std::function<void(PaneLink)> done, WalkLimits limits, int timeLimitMs) {
    worker().post([pid, x, y, panel, done = std::move(done), limits, timeLimitMs] {
        PaneLink out;
        if (GDBusConnection* c = paneBus()) {
            out.page = busWebAreaAt(c, pid, x, y, Clock::now() + std::chrono::milliseconds(2 * walkTimeoutMs));
            if (out.page) {
                BusTree tree{c, Clock::now() + std::chrono::milliseconds(timeLimitMs)};
                out.link = topFocusableIn(tree, *out.page, panel.x, panel.y, panel.width, panel.height, limits, &out.walk);
            }
        }
        done(std::move(out));
    });
}

namespace {
// Run on the accessibility thread.
bool busGrabFocus(const BusElement& element) {
    GDBusConnection* c = paneBus();
    if (!c) return false;
    GVariant* reply =
        busCall(c, element, "org.a11y.atspi.Component", "GrabFocus", nullptr, "(b)", Clock::now() + std::chrono::milliseconds(walkTimeoutMs));
    if (!reply) return false;
    gboolean ok = FALSE;
    g_variant_get(reply, "(b)", &ok);
    g_variant_unref(reply);
    return ok != FALSE;
}
bool elementGrabFocus(const ElementRef& element) {
    if (!element) return false;
    AtspiComponent* component = atspi_accessible_get_component_iface(element->accessible);
    if (!component) return false;
    GError* error = nullptr;
    const bool ok = atspi_component_grab_focus(component, &error);
    g_object_unref(component);
    if (error) g_error_free(error);
    return ok;
}
} // namespace

bool grabFocus(const BusElement& element) {
    return worker().run<bool>([element] { return busGrabFocus(element); });
}
bool grabFocus(const ElementRef& element) {
    if (!element) return false;
    return worker().run<bool>([element] { return elementGrabFocus(element); });
}
void grabFocusLater(const BusElement& element, std::function<void(bool)> done) {
    worker().post([element, done = std::move(done)] { done(busGrabFocus(element)); });
}
void grabFocusLater(const ElementRef& element, std::function<void(bool)> done) {
    worker().post([element, done = std::move(done)] { done(elementGrabFocus(element)); });
}

namespace {
// Runs on the accessibility thread.
std::vector<std::pair<std::string, double>> walkPositions(const ElementRef& root, int maxDepth, std::size_t maxEntries, int timeLimitMs) {
        std::vector<std::pair<std::string, double>> out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
        std::function<void(AtspiAccessible*, int)> visit = [&](AtspiAccessible* a, int depth) {
            if (depth >= maxDepth || out.size() >= maxEntries || !timeLeft(deadline)) return;
            if (auto r = extents(a)) {
                const char* path = ATSPI_OBJECT(a)->path;
                out.emplace_back(path ? path : "", r->y);
            }
            const int n = allChildren(a);
            for (int i = 0; i < n && out.size() < maxEntries && timeLeft(deadline); ++i) {
                AtspiAccessible* c = child(a, i);
                if (!c) continue;
                visit(c, depth + 1);
                g_object_unref(c);
            }
        };
        visit(root->accessible, 0);
        return out;
}
} // namespace

std::vector<std::pair<std::string, double>> elementPositions(const ElementRef& root, int maxDepth, std::size_t maxEntries, int timeLimitMs) {
    if (!root) return {};
    return worker().run<std::vector<std::pair<std::string, double>>>(
        [root, maxDepth, maxEntries, timeLimitMs] { return walkPositions(root, maxDepth, maxEntries, timeLimitMs); });
}

void elementPositionsLater(const ElementRef& root, std::function<void(std::vector<std::pair<std::string, double>>)> done, int maxDepth,
                           std::size_t maxEntries, int timeLimitMs) {
    if (!root) {
        worker().post([done = std::move(done)] { done({}); });
        return;
    }
    worker().post([root, done = std::move(done), maxDepth, maxEntries, timeLimitMs] {
        done(walkPositions(root, maxDepth, maxEntries, timeLimitMs));
    });
}

namespace {
// Run on the accessibility thread.
// Sets the accessibility bus's IsEnabled through `bus`; false when the call failed.
bool writeEnabledOn(GDBusConnection* bus, bool enabled, GCancellable* cancel) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, walkTimeoutMs, cancel, &error);
    const bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    return ok;
}

bool writeEnabled(bool enabled, GCancellable* cancel) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const bool ok = writeEnabledOn(bus, enabled, cancel);
    g_object_unref(bus);
    return ok;
}
// The holds of holdAccessibilityOnLater not yet released, and whether the first of them found the
// bus off and switched it on. Touched on the accessibility thread only.
int accessibilityHolds = 0;
bool switchedOnByHolds = false;
} // namespace

bool setAccessibilityEnabled(bool enabled) {
    return worker().run<bool>([enabled] { return writeEnabled(enabled, worker().cancellable()); });
}

void enableAccessibilityLater(std::function<void(bool)> done) {
    worker().post([done = std::move(done)] {
        if (GDBusConnection* bus = openSessionBus()) {
            writeEnabledOn(bus, true, worker().cancellable());
            closeSessionBus(bus);
        }
        const bool enabled = !ending() && busEnabled();
        noteTrust(enabled);
        if (done) done(enabled);
    });
}

void holdAccessibilityOnLater() {
    worker().post([] {
        if (accessibilityHolds++ == 0 && !busEnabled()) switchedOnByHolds = writeEnabled(true, worker().cancellable());
    });
}

void releaseAccessibilityLater() {
    worker().post([] {
        if (accessibilityHolds == 0 || --accessibilityHolds > 0) return;
        if (switchedOnByHolds) writeEnabled(false, worker().cancellable());
        switchedOnByHolds = false;
    });
}

void endAccessibilityThread() {
    worker().end();
    // A release still queued when the thread ended was dropped with the rest: the switch a hold
    // turned on is turned back off here, once, now that the thread is joined and no job can touch
    // the holds any more (bounded by the bus time-out; the event loop has ended by now).
    if (switchedOnByHolds) {
        switchedOnByHolds = false;
        accessibilityHolds = 0;
        writeEnabled(false, nullptr);
    }
}

SecureFieldScan scanSecureFields(int frontProcess) {
    return worker().run<SecureFieldScan>([frontProcess]() -> SecureFieldScan {
        SecureFieldScan scan;
        std::vector<Rect>& found = scan.frames;
        if (!ready()) {
            scan.complete = false;
            return scan;
        }
        // A hung application stalls one call for at most 0.25 s and the scan for about 0.2 s.
        atspi_set_timeout(250, 2000);
        const auto deadline = Clock::now() + std::chrono::milliseconds(200);
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) {
            atspi_set_timeout(walkTimeoutMs, 2000);
            scan.complete = false;
            return scan;
        }
        // A call that goes unanswered reads as "no children", "no role" or "no states": what it
        // would have led to is unknown, so the scan is not complete.
        auto children = [&](AtspiAccessible* a) {
            if (ending()) return 0;
            GError* error = nullptr;
            const int n = atspi_accessible_get_child_count(a, &error);
            if (error) {
                g_error_free(error);
                scan.complete = false;
                return 0;
            }
            return n < 0 ? 0 : std::min(n, maxChildren);
        };
        auto roleOf = [&](AtspiAccessible* a) {
            GError* error = nullptr;
            const AtspiRole r = ending() ? ATSPI_ROLE_INVALID : atspi_accessible_get_role(a, &error);
            if (error) {
                g_error_free(error);
                scan.complete = false;
                return ATSPI_ROLE_INVALID;
            }
            return r;
        };
        // Every live element has some state (enabled, visible, defunct...): an empty set is a call
        // that failed.
        auto has = [&](AtspiAccessible* a, AtspiStateType state) {
            if (ending()) return false;
            AtspiStateSet* set = atspi_accessible_get_state_set(a);
            if (!set) {
                scan.complete = false;
                return false;
            }
            GArray* states = atspi_state_set_get_states(set);
            if (!states || states->len == 0) scan.complete = false;
            if (states) g_array_free(states, TRUE);
            const bool yes = atspi_state_set_contains(set, state);
            g_object_unref(set);
            return yes;
        };
        // Deeper and wider than a walk of eight levels and fifty children: the accessibility trees
        // of GTK and Chromium put a password field more than eight levels below its application
        // (frames, panels, the page's sections), and such a walk would miss it and record what is
        // typed there. The element cap and the deadline bound the scan of a huge page instead, and
        // a scan cut short keeps the covers it had.
        int visited = 0;
        std::function<void(AtspiAccessible*, int)> visit = [&](AtspiAccessible* a, int depth) {
            if (depth > 24 || ++visited > 6000 || !timeLeft(deadline)) {
                scan.complete = false;
                return;
            }
            if (depth > 1 && roleOf(a) == ATSPI_ROLE_PASSWORD_TEXT) {
                const auto r = extents(a);
                if (!r) scan.complete = false; // a password field whose place did not come
                else if (!r->empty()) found.push_back(*r);
                return;
            }
            const int n = children(a);
            // The program in front: its windows that are showing, kept for the case that none of
            // them says it is active (its state not told yet).
            std::vector<AtspiAccessible*> showing;
            bool anyActive = false;
            for (int i = 0; i < n; ++i) {
                AtspiAccessible* c = child(a, i);
                if (!c) {
                    scan.complete = false;
                    continue;
                }
                // Only what is on screen: the active windows' showing parts.
                const bool wanted = depth == 1 ? has(c, ATSPI_STATE_ACTIVE) : has(c, ATSPI_STATE_SHOWING);
                if (wanted) {
                    anyActive = anyActive || depth == 1;
                    visit(c, depth + 1);
                } else if (depth == 1 && frontProcess > 0 && has(c, ATSPI_STATE_SHOWING)) {
                    showing.push_back(c);
                    c = nullptr;
                }
                if (c) g_object_unref(c);
                if (!timeLeft(deadline)) {
                    if (i + 1 < n) scan.complete = false;
                    break;
                }
            }
            for (AtspiAccessible* c : showing) {
                if (!anyActive && timeLeft(deadline)) visit(c, depth + 1);
                g_object_unref(c);
            }
        };
        const int apps = children(desktop);
        for (int i = 0; i < apps; ++i) {
            if (!timeLeft(deadline)) {
                scan.complete = false;
                break;
            }
            AtspiAccessible* app = child(desktop, i);
            if (!app) {
                scan.complete = false;
                continue;
            }
            // This program's own windows are left out of every recording, so none of its fields
            // needs covering; and its tree is answered by its GUI thread, which may be the one
            // waiting for this scan to end (a recording's stop, a quit): each call would then
            // wait out its time-out.
            // (A program whose process is not known has left the bus.)
            GError* error = nullptr;
            const guint pid = atspi_accessible_get_process_id(app, &error);
            if (error) g_clear_error(&error);
            else if (pid != guint(::getpid()) && (frontProcess <= 0 || pid == guint(frontProcess))) visit(app, 1);
            g_object_unref(app);
        }
        g_object_unref(desktop);
        atspi_set_timeout(walkTimeoutMs, 2000);
        return scan;
    });
}

std::vector<Rect> secureFieldFrames() { return scanSecureFields().frames; }

} // namespace quillora::platform::atspi
