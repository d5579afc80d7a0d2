/*
 * Watches an X screen through DAMAGE reports and tells the caller when the places left by closing
 * windows have been painted over. The caller arms a watch either before the unmap, with the
 * windows, or after it, with bare rectangles, then blocks in wait(), which reads events until the
 * repaint is complete, drawing has stopped, time runs out or the connection fails. Both ways of
 * arming fill the same regions: uncovered_ must be repainted, stillMapped_ is still hidden by
 * tracked windows, drawn_ has been repainted so far. A wait on an armed watch ends in finish(), so
 * the next one needs a fresh arm.
 */
#include "quillora/capture/ScreenSettle.h"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace quillora::capture {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a reply that xcb allocated with malloc, hence free() and not delete. Copying is disabled
// because two owners would free the block twice. A null value means the request failed and must be
// tested for before -> is used.
template <typename T>
struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

// The server handles a client's requests in order, so once this cheap query is answered,
// everything sent before it has been processed.
void roundTrip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// A new damage object reports its whole drawable at once; that report, read before the round
// trip's reply, says nothing about drawing after the unmap.
void dropCreationReport(xcb_connection_t* c) {
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) std::free(e);
}

} // namespace

struct ScreenSettle::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    QRect screen;
    xcb_atom_t compositorSelection = XCB_ATOM_NONE;
    std::uint8_t damageNotify = 0;
    bool shape = false;
    xcb_damage_damage_t damage = 0;
    std::vector<xcb_window_t> selected; // windows whose structure changes we asked for

    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

const char* toString(ScreenSettle::Outcome outcome) {
    switch (outcome) {
    case ScreenSettle::Outcome::redrawn: return "redrawn";
    case ScreenSettle::Outcome::quiet: return "quiet";
    case ScreenSettle::Outcome::deadline: return "deadline";
    case ScreenSettle::Outcome::unavailable: return "unavailable";
    }
    return "?";
}

ScreenSettle::ScreenSettle(const std::string& display) : ScreenSettle(display, Options{}) {}

// Each early return leaves x_ null while the local Connection disconnects itself. x_ is assigned
// last, so a non-null x_ means that DAMAGE and the screen data are ready for use.
ScreenSettle::ScreenSettle(const std::string& display, Options options) : options_(options) {
    auto x = std::make_unique<Connection>();
    int screenNumber = 0;
    x->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!x->c || xcb_connection_has_error(x->c)) return;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(x->c, &xcb_damage_id);
    if (!damage || !damage->present) return;
    Reply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(x->c, xcb_damage_query_version(x->c, 1, 1), nullptr));
    if (!version) return;
    // The server assigns extension event numbers at run time, so this one must be computed for
    // each connection.
    x->damageNotify = static_cast<std::uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(x->c, &xcb_shape_id);
    x->shape = shape && shape->present;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x->c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return;
    x->root = screens.data->root;
    x->screen = QRect(0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels);
    // A compositing manager owns this selection for as long as it runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(x->c, xcb_intern_atom(x->c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
    if (atom) x->compositorSelection = atom->atom;
    x_ = std::move(x);
}

ScreenSettle::~ScreenSettle() {
    if (armed_) finish();
}

bool ScreenSettle::available() const { return x_ != nullptr; }

// Common first half of both arm methods. It needs a live x_ and no active watch, since it
// overwrites the damage id. The compositor is looked up each time because one can start or stop
// between watches.
void ScreenSettle::start() {
    xcb_connection_t* c = x_->c;
    // What is left over from an earlier watch (errors for windows closed meanwhile) goes.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
    compositing_ = false;
    if (x_->compositorSelection != XCB_ATOM_NONE) {
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x_->compositorSelection), nullptr));
        compositing_ = owner && owner->owner != XCB_NONE;
    }
    x_->damage = xcb_generate_id(c);
    // At the raw level each drawing operation is reported as it happens, and the damage never has
    // to be subtracted to get further reports.
    xcb_damage_create(c, x_->damage, x_->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    drawn_ = QRegion();
    armed_ = true;
}

// Call this while the windows are still mapped, then unmap them and call wait(). Windows that are
// not viewable are skipped; if none remain, the uncovered region is empty and wait() returns
// redrawn at once.
void ScreenSettle::arm(const std::vector<std::uint32_t>& windows) {
    if (!x_) return;
    if (armed_) finish();
    start();
    xcb_connection_t* c = x_->c;
    windows_.clear();
    uncovered_ = QRegion();
    stillMapped_ = QRegion();
    afterUnmap_ = false;
    // A window manager puts a managed window into a frame of its own and unmaps the frame after
    // the window: the frame's unmap is the one that uncovers the screen.
    for (std::uint32_t w : windows) {
        xcb_window_t top = w;
        // Climbs to the child of the root. For window 10 inside frame 20, the first query gives
        // parent 20 and the second gives the root, so top ends as 20. The bound of 16 keeps the
        // climb finite.
        for (int depth = 0; depth < 16; ++depth) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
            if (!tree || tree->parent == XCB_NONE || tree->parent == x_->root || tree->root == top) break;
            top = tree->parent;
        }
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
        // A window that is not on screen would send no unmap, and tracking it would hold wait()
        // until the deadline.
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (std::any_of(windows_.begin(), windows_.end(), [&](const Tracked& t) { return t.window == top; })) continue;
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, top, XCB_CW_EVENT_MASK, &mask);
        x_->selected.push_back(top);
        // X reports the outer corner but a size without the border: a 100x50 window with border 2
        // at (10,20) covers 104x54 from (10,20).
        const QRect outer(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                          geometry->height + 2 * geometry->border_width);
        QRegion area = outer;
        // A shaped window (a card with round corners and no compositor to blend them) covers only
        // its shape: nothing is drawn again outside it.
        if (x_->shape) {
            Reply<xcb_shape_get_rectangles_reply_t> shape(xcb_shape_get_rectangles_reply(
                c, xcb_shape_get_rectangles(c, top, XCB_SHAPE_SK_BOUNDING), nullptr));
            if (shape) {
                QRegion shaped;
                const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(shape.value);
                // Shape rectangles count from the inside corner of the border, so the border width
                // is added to reach screen coordinates.
                const int origin = geometry->border_width;
                for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(shape.value); ++i)
                    shaped += QRect(outer.x() + origin + r[i].x, outer.y() + origin + r[i].y, r[i].width, r[i].height);
                area = shaped & outer;
            }
        }
        windows_.push_back({top, area});
        uncovered_ += area;
        stillMapped_ += area;
    }
    uncovered_ &= x_->screen; // nothing is drawn off the screen
    // The damage object and the event masks exist before the unmaps that follow.
    roundTrip(c);
    dropCreationReport(c);
}

// Counterpart of arm() for windows that are already gone. Nothing is tracked or still mapped, so
// drawing inside the areas, given in screen coordinates, counts from the first report.
void ScreenSettle::armAfterUnmap(const std::vector<QRect>& areas) {
    if (!x_) return;
    if (armed_) finish();
    start();
    windows_.clear();
    uncovered_ = QRegion();
    stillMapped_ = QRegion();
    for (const QRect& r : areas) uncovered_ += r & x_->screen;
    afterUnmap_ = true;
    roundTrip(x_->c);
    dropCreationReport(x_->c);
}

// Ends the watch and does nothing when none is active. A tracked window may have been destroyed by
// now; the resulting error arrives as an event, which start() drains before the next watch.
void ScreenSettle::finish() {
    if (!x_ || !armed_) return;
    xcb_connection_t* c = x_->c;
    xcb_damage_destroy(c, x_->damage);
    const std::uint32_t none = 0;
    for (xcb_window_t w : x_->selected) xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &none);
    x_->selected.clear();
    xcb_flush(c);
    windows_.clear();
    armed_ = false;
}

// Rebuilds the covered region from the remaining windows instead of subtracting one area, because
// windows can overlap: with A at columns 0-99 and B at 50-149, removing A must leave 50-99 covered
// by B.
void ScreenSettle::gone(std::uint32_t window) {
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [&](const Tracked& t) { return t.window == window; }),
                   windows_.end());
    stillMapped_ = QRegion();
    for (const auto& t : windows_) stillMapped_ += t.area;
}

ScreenSettle::Outcome ScreenSettle::wait() {
    if (!x_) return Outcome::unavailable;
    if (!armed_) return Outcome::redrawn;
    xcb_connection_t* c = x_->c;
    const bool afterTheFact = afterUnmap_;
    const auto begin = Clock::now();
    const auto deadline = begin + (afterTheFact ? options_.deadlineAfterUnmap : options_.deadline);
    auto lastDrawing = begin;          // anything drawn on the screen
    auto lastDrawingUncovered = begin; // drawn inside the uncovered areas after their unmap
    Outcome outcome = Outcome::deadline;
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client with SendEvent. Errors have type 0,
            // match no branch and are just freed.
            const std::uint8_t type = e->response_type & 0x7f;
            if (type == x_->damageNotify) {
                const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
                const QRect r(d->area.x, d->area.y, d->area.width, d->area.height);
                lastDrawing = Clock::now();
                // Drawing counts where our windows are gone already.
                const QRegion counted = QRegion(r).intersected(uncovered_).subtracted(stillMapped_);
                if (!counted.isEmpty()) {
                    drawn_ += counted;
                    // Only drawing inside the freed areas restarts this pause, so an animation
                    // elsewhere on the screen cannot delay the redrawn result.
                    lastDrawingUncovered = lastDrawing;
                }
            } else if (type == XCB_UNMAP_NOTIFY) {
                gone(reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->window);
            } else if (type == XCB_DESTROY_NOTIFY) {
                gone(reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window);
            }
            std::free(e);
        }
        // A broken connection would make poll() return immediately, and the loop would spin until
        // the deadline.
        if (xcb_connection_has_error(c)) {
            outcome = Outcome::unavailable;
            break;
        }
        const auto now = Clock::now();
        auto wake = deadline;
        // Reports may cover the region piece by piece: two that each fill one half add up to the
        // whole. The pause that follows lets a repaint done in several passes finish.
        if (windows_.empty() && !uncovered_.isEmpty() && uncovered_.subtracted(drawn_).isEmpty()) {
            const auto settled = lastDrawingUncovered + options_.quietAfterRedraw;
            if (now >= settled) {
                outcome = Outcome::redrawn;
                break;
            }
            wake = std::min(wake, settled);
        }
        if (windows_.empty() && uncovered_.isEmpty()) {
            outcome = Outcome::redrawn; // nothing of ours was on screen
            break;
        }
        if (afterTheFact && !compositing_) {
            // The server filled what the unmap uncovered before this watch began; clients that
            // repaint on the exposure do so at once. Once nothing more is drawn the screen stands.
            const auto quiet = lastDrawing + options_.quietWithoutCompositor;
            // lastDrawing starts at the beginning of the wait, so even a screen with no reports at
            // all must stay silent for the full period.
            if (now >= quiet) {
                outcome = Outcome::quiet;
                break;
            }
            wake = std::min(wake, quiet);
        }
        // Tested after the other outcomes, so a repaint that completes just as time runs out is
        // still reported as redrawn.
        if (now >= deadline) break;
        // The cast drops fractions: 4.7 ms becomes 4, and adding 1 makes the sleep end after the
        // wake time rather than just before it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    }
    finish();
    return outcome;
}

} // namespace quillora::capture
