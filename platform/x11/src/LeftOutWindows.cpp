#include "LeftOutWindows.h"

#include "quillora/platform/x11/CaptureStream.h"

#include <cstring>
#include <algorithm>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>

namespace quillora::platform::x11::detail {

namespace {

constexpr std::int64_t kScanInterval = 250'000'000LL;

} // namespace

void OwnLeftOutWindows::add(unsigned window) {
    std::lock_guard lock(mutex_);
    if (std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
    if (windows_.size() >= kCap) windows_.erase(windows_.begin());
    windows_.push_back(window);
}

void OwnLeftOutWindows::remove(unsigned window) {
    std::lock_guard lock(mutex_);
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

std::vector<unsigned> OwnLeftOutWindows::list() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

OwnLeftOutWindows& ownLeftOutWindows() {
    static OwnLeftOutWindows windows;
    return windows;
}

LeftOutWindows::LeftOutWindows(const X11Connection& connection, Rect area)
    : connection_(connection), c_(connection.get()), area_(area) {
    leftOutAtom_ = internAtom(c_, kLeftOutOfCapturesProperty);
    rootPixmapAtom_ = internAtom(c_, "_XROOTPMAP_ID");
    if (connection.hasExtension("Composite")) {
        Reply v(xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
        composite_ = static_cast<bool>(v);
    }
    shapeExtension_ = connection.hasExtension("SHAPE");
    if (!connection.hasExtension("RENDER")) return;
    Reply version(xcb_render_query_version_reply(c_, xcb_render_query_version(c_, 0, 11), nullptr));
    Reply formats(xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr));
    if (!version || !formats) return;
    std::vector<std::pair<xcb_render_pictformat_t, bool>> infos;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.value); it.rem; xcb_render_pictforminfo_next(&it))
        infos.emplace_back(it.data->id, it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.alpha_mask != 0);
    for (auto screen = xcb_render_query_pict_formats_screens_iterator(formats.value); screen.rem;
         xcb_render_pictscreen_next(&screen))
        for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem; xcb_render_pictdepth_next(&depth))
            for (auto v = xcb_render_pictdepth_visuals_iterator(depth.data); v.rem; xcb_render_pictvisual_next(&v)) {
                bool alpha = false;
                for (const auto& [id, a] : infos)
                    if (id == v.data->format) alpha = a;
                formats_.push_back({v.data->visual, v.data->format, alpha});
            }
    const auto root = formatOf(connection.screen()->root_visual);
    if (!root) return;
    canvasFormat_ = root->format;
    render_ = true;
}

bool LeftOutWindows::rearm(const xcb_generic_event_t* event) {
    if (!damageNotify_ || (event->response_type & 0x7f) != damageNotify_) return false;
    const auto damage = reinterpret_cast<const xcb_damage_notify_event_t*>(event)->damage;
    for (const auto& [window, object] : beneathDamage_)
        if (object == damage) {
            xcb_damage_subtract(c_, object, XCB_NONE, XCB_NONE);
            return true;
        }
    return false;
}

LeftOutWindows::~LeftOutWindows() {
    for (const auto& [window, object] : beneathDamage_) xcb_damage_destroy(c_, object);
    if (background_) xcb_render_free_picture(c_, background_);
    if (canvasPicture_) xcb_render_free_picture(c_, canvasPicture_);
    if (canvas_) xcb_free_pixmap(c_, canvas_);
    xcb_flush(c_);
}

std::optional<LeftOutWindows::Format> LeftOutWindows::formatOf(xcb_visualid_t visual) const {
    for (const auto& f : formats_)
        if (f.visual == visual) return f;
    return std::nullopt;
}

void LeftOutWindows::watch() {
    watching_ = true;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, connection_.rootWindow(), XCB_CW_EVENT_MASK, &mask);
}

void LeftOutWindows::handle(const xcb_generic_event_t* event) {
    const std::uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
    switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        // A new top-level: its mark may be set before or after it shows.
        const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        xcb_change_window_attributes(c_, e->window, XCB_CW_EVENT_MASK, &propertyChanges);
        break;
    }
    case XCB_MAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
        scanned_ = false;
        break;
    case XCB_PROPERTY_NOTIFY:
        if (reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == leftOutAtom_) scanned_ = false;
        break;
    default:
        break;
    }
}

void LeftOutWindows::refresh(std::int64_t now, const std::vector<unsigned>& excepted) {
    if (scanned_ && now - lastScan_ < kScanInterval) return;
    scanned_ = true;
    lastScan_ = now;
    leftOut_.clear();
    const xcb_window_t root = connection_.rootWindow();
    Reply tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.value);
    const int count = xcb_query_tree_children_length(tree.value);
    std::vector<xcb_get_property_cookie_t> own(count);
    std::vector<xcb_query_tree_cookie_t> inner(count);
    const std::uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
    for (int i = 0; i < count; ++i) {
        own[i] = xcb_get_property(c_, 0, children[i], leftOutAtom_, XCB_ATOM_CARDINAL, 0, 1);
        inner[i] = xcb_query_tree(c_, children[i]);
        if (watching_) xcb_change_window_attributes(c_, children[i], XCB_CW_EVENT_MASK, &propertyChanges);
    }
    auto rootPixmap = xcb_get_property(c_, 0, root, rootPixmapAtom_, XCB_ATOM_PIXMAP, 0, 1);
    auto marked = [&](xcb_get_property_cookie_t cookie) {
        Reply p(xcb_get_property_reply(c_, cookie, nullptr));
        return p && p->format == 32 && xcb_get_property_value_length(p.value) >= 4 &&
               *static_cast<std::uint32_t*>(xcb_get_property_value(p.value)) != 0;
    };
    // A window manager puts the marked client window inside a frame of its own: the frame goes.
    std::vector<std::pair<xcb_window_t, xcb_get_property_cookie_t>> clientCookies;
    for (int i = 0; i < count; ++i) {
        if (marked(own[i])) leftOut_.push_back(children[i]);
        Reply sub(xcb_query_tree_reply(c_, inner[i], nullptr));
        if (!sub) continue;
        const xcb_window_t* grand = xcb_query_tree_children(sub.value);
        for (int k = 0; k < xcb_query_tree_children_length(sub.value); ++k) {
            clientCookies.emplace_back(children[i], xcb_get_property(c_, 0, grand[k], leftOutAtom_, XCB_ATOM_CARDINAL, 0, 1));
            if (watching_) xcb_change_window_attributes(c_, grand[k], XCB_CW_EVENT_MASK, &propertyChanges);
        }
    }
    for (auto& [top, cookie] : clientCookies)
        if (marked(cookie)) leftOut_.push_back(top);
    // Ours by the process's own list, marked or not yet: a map that overtook its mark (or a mark
    // that never arrived) does not let the window into a frame.
    for (unsigned w : ownLeftOutWindows().list())
        if (auto top = topLevelOf(connection_, w)) leftOut_.push_back(*top);
    for (unsigned w : excepted)
        if (auto top = topLevelOf(connection_, w)) leftOut_.push_back(*top);

    // The desktop background, when a program has set one; black otherwise.
    Reply background(xcb_get_property_reply(c_, rootPixmap, nullptr));
    if (background_) xcb_render_free_picture(c_, background_);
    background_ = 0;
    if (render_ && background && background->format == 32 && xcb_get_property_value_length(background.value) >= 4) {
        const xcb_pixmap_t pixmap = *static_cast<xcb_pixmap_t*>(xcb_get_property_value(background.value));
        const xcb_render_picture_t picture = xcb_generate_id(c_);
        const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
        if (xcb_generic_error_t* e = xcb_request_check(
                c_, xcb_render_create_picture_checked(c_, picture, pixmap, canvasFormat_, XCB_RENDER_CP_REPEAT, &repeat)))
            std::free(e);
        else
            background_ = picture;
    }
}

void LeftOutWindows::sampleDesktopColour(const std::vector<TopLevel>& windows, const std::uint8_t* frame, size_t stride) {
    // A few places spread over the captured area, the first one no window shows at, read from the
    // frame itself: the colour is then the one this very frame shows around our windows, even while
    // a compositing manager is still painting the desktop (a separate read of the screen could see
    // an older picture, and an unchanging screen is not grabbed again to correct it).
    constexpr int steps = 9;
    for (int i = 0; i < steps * steps; ++i) {
        const int x = area_.x + (area_.width - 1) * (i % steps) / (steps - 1);
        const int y = area_.y + (area_.height - 1) * (i / steps) / (steps - 1);
        const bool covered = std::any_of(windows.begin(), windows.end(), [&](const TopLevel& w) {
            return std::any_of(w.shape.begin(), w.shape.end(), [&](const Rect& r) { return r.contains(x, y); });
        });
        if (covered) continue;
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, frame + stride * static_cast<size_t>(y - area_.y) + static_cast<size_t>(x - area_.x) * 4, 4);
        const auto channel = [&](int shift) { return std::uint16_t(((pixel >> shift) & 0xff) * 0x101); };
        desktopColour_ = {channel(16), channel(8), channel(0), 0xffff};
        return;
    }
    desktopColour_ = {0, 0, 0, 0xffff};
}

std::vector<LeftOutWindows::TopLevel> LeftOutWindows::stacking() const {
    std::vector<TopLevel> out;
    Reply tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, connection_.rootWindow()), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.value);
    const int count = xcb_query_tree_children_length(tree.value);
    std::vector<xcb_get_geometry_cookie_t> geo(count);
    std::vector<xcb_get_window_attributes_cookie_t> attrs(count);
    for (int i = 0; i < count; ++i) {
        geo[i] = xcb_get_geometry(c_, children[i]);
        attrs[i] = xcb_get_window_attributes(c_, children[i]);
    }
    std::vector<xcb_shape_query_extents_cookie_t> extents;
    for (int i = 0; i < count; ++i) {
        Reply g(xcb_get_geometry_reply(c_, geo[i], nullptr));
        Reply a(xcb_get_window_attributes_reply(c_, attrs[i], nullptr));
        if (!g || !a) continue;
        if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        TopLevel t;
        t.id = children[i];
        t.outer = {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
        t.inner = {g->x + g->border_width, g->y + g->border_width, g->width, g->height};
        t.visual = a->visual;
        t.leftOut = std::find(leftOut_.begin(), leftOut_.end(), children[i]) != leftOut_.end();
        t.shape = {t.outer};
        out.push_back(t);
        if (shapeExtension_) extents.push_back(xcb_shape_query_extents(c_, t.id));
    }
    if (!shapeExtension_) return out;
    // Shaped windows show only inside their bounding shape (relative to the inner corner).
    std::vector<std::pair<size_t, xcb_shape_get_rectangles_cookie_t>> shapes;
    for (size_t i = 0; i < out.size(); ++i) {
        Reply e(xcb_shape_query_extents_reply(c_, extents[i], nullptr));
        if (e && e->bounding_shaped) shapes.emplace_back(i, xcb_shape_get_rectangles(c_, out[i].id, XCB_SHAPE_SK_BOUNDING));
    }
    for (auto& [i, cookie] : shapes) {
        Reply r(xcb_shape_get_rectangles_reply(c_, cookie, nullptr));
        if (!r) continue;
        TopLevel& t = out[i];
        t.shape.clear();
        const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.value);
        for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(r.value); ++k) {
            const Rect piece = intersect({t.inner.x + rects[k].x, t.inner.y + rects[k].y, rects[k].width, rects[k].height}, t.outer);
            if (piece.width > 0 && piece.height > 0) t.shape.push_back(piece);
        }
    }
    return out;
}

void LeftOutWindows::ensureCanvas() {
    if (canvas_) return;
    canvas_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, connection_.screen()->root_depth, canvas_, connection_.rootWindow(),
                      static_cast<uint16_t>(area_.width), static_cast<uint16_t>(area_.height));
    canvasPicture_ = xcb_generate_id(c_);
    xcb_render_create_picture(c_, canvasPicture_, canvas_, canvasFormat_, 0, nullptr);
}

std::vector<xcb_rectangle_t> LeftOutWindows::hiddenByOursAbove(const std::vector<TopLevel>& windows, const TopLevel& window) const {
    std::vector<xcb_rectangle_t> out;
    const auto at = std::find_if(windows.begin(), windows.end(), [&](const TopLevel& w) { return &w == &window; });
    if (at == windows.end()) return out;
    for (auto above = std::next(at); above != windows.end(); ++above) {
        if (!above->leftOut) continue;
        for (const auto& ours : above->shape)
            for (const auto& piece : window.shape) {
                const Rect r = intersect(intersect(ours, piece), area_);
                if (r.width > 0 && r.height > 0)
                    out.push_back({static_cast<int16_t>(r.x - area_.x), static_cast<int16_t>(r.y - area_.y), static_cast<uint16_t>(r.width),
                                   static_cast<uint16_t>(r.height)});
            }
    }
    return out;
}

void LeftOutWindows::paint(std::uint8_t* frame, size_t stride, const Segment& scratch) {
    const auto windows = stacking();
    if (!background_) sampleDesktopColour(windows, frame, stride);
    std::vector<Rect> covered; // root coordinates, inside the area
    std::vector<Rect> boxes; // per left-out window, the box of its covered rectangles
    for (const auto& w : windows) {
        if (!w.leftOut) continue;
        std::optional<Rect> box;
        for (const auto& part : w.shape) {
            const Rect r = intersect(part, area_);
            if (r.width <= 0 || r.height <= 0) continue;
            covered.push_back(r);
            box = box ? unite(*box, r) : r;
        }
        if (box) boxes.push_back(*box);
    }
    if (covered.empty()) return;
    auto blacken = [&](const Rect& r) {
        for (int y = 0; y < r.height; ++y)
            std::memset(frame + stride * (r.y - area_.y + y) + static_cast<size_t>(r.x - area_.x) * 4, 0,
                        static_cast<size_t>(r.width) * 4);
    };
    if (!render_) {
        // Without XRender nothing can be drawn in their place; our windows still never show.
        for (const auto& r : covered) blacken(r);
        return;
    }
    ensureCanvas();
    auto toCanvas = [&](const Rect& r) { return Rect{r.x - area_.x, r.y - area_.y, r.width, r.height}; };

    // Drawing is clipped to the covered areas (which may overlap: each pixel is drawn once), and
    // each layer is drawn once over their bounding box.
    std::vector<xcb_rectangle_t> clip;
    Rect box = covered.front();
    for (const auto& r : covered) {
        const Rect d = toCanvas(r);
        clip.push_back({static_cast<int16_t>(d.x), static_cast<int16_t>(d.y), static_cast<uint16_t>(d.width),
                        static_cast<uint16_t>(d.height)});
        box = unite(box, r);
    }
    xcb_render_set_picture_clip_rectangles(c_, canvasPicture_, 0, 0, static_cast<uint32_t>(clip.size()), clip.data());
    const Rect boxOnCanvas = toCanvas(box);
    auto compositeInto = [&](std::uint8_t op, xcb_render_picture_t source, const Rect& part, const Rect& origin) {
        const Rect d = toCanvas(part);
        xcb_render_composite(c_, op, source, XCB_NONE, canvasPicture_, static_cast<int16_t>(part.x - origin.x),
                             static_cast<int16_t>(part.y - origin.y), 0, 0, static_cast<int16_t>(d.x), static_cast<int16_t>(d.y),
                             static_cast<uint16_t>(d.width), static_cast<uint16_t>(d.height));
    };

    // The bottom: black, then the desktop background.
    const xcb_rectangle_t all{static_cast<int16_t>(boxOnCanvas.x), static_cast<int16_t>(boxOnCanvas.y),
                              static_cast<uint16_t>(boxOnCanvas.width), static_cast<uint16_t>(boxOnCanvas.height)};
    xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, canvasPicture_, desktopColour_, 1, &all);
    if (background_) compositeInto(XCB_RENDER_PICT_OP_SRC, background_, box, Rect{0, 0, 0, 0});

    // Every other window over the covered areas, bottom to top, from its own pixels.
    struct Source {
        const TopLevel* window;
        Format format;
        xcb_pixmap_t pixmap = 0;
        xcb_void_cookie_t named{};
    };
    std::vector<Source> sources;
    for (const auto& w : windows) {
        if (w.leftOut) continue;
        const bool over =
            std::any_of(covered.begin(), covered.end(), [&](const Rect& r) { return intersect(w.outer, r).width > 0; });
        if (!over) continue;
        const auto format = formatOf(w.visual);
        if (!format) continue;
        Source s{&w, *format};
        if (composite_) {
            s.pixmap = xcb_generate_id(c_);
            s.named = xcb_composite_name_window_pixmap_checked(c_, w.id, s.pixmap);
        }
        sources.push_back(s);
    }
    if (damageNotify_) {
        // Change reports for exactly the windows drawn here.
        std::vector<std::pair<xcb_window_t, std::uint32_t>> kept;
        for (const auto& s : sources) {
            auto known = std::find_if(beneathDamage_.begin(), beneathDamage_.end(),
                                      [&](const auto& d) { return d.first == s.window->id; });
            if (known != beneathDamage_.end()) {
                kept.push_back(*known);
                beneathDamage_.erase(known);
            } else {
                const std::uint32_t object = xcb_generate_id(c_);
                xcb_damage_create(c_, object, s.window->id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                kept.emplace_back(s.window->id, object);
            }
        }
        for (const auto& [window, object] : beneathDamage_) xcb_damage_destroy(c_, object);
        beneathDamage_ = std::move(kept);
    }
    std::vector<xcb_render_picture_t> pictures;
    for (auto& s : sources) {
        // A window the compositing manager does not redirect (none runs, one still starting, one
        // that unredirects a full-screen window) has no pixmap of its own: its picture is read from
        // the screen instead, which shows it only where nothing lies above it.
        if (s.pixmap) {
            if (xcb_generic_error_t* e = xcb_request_check(c_, s.named)) {
                std::free(e);
                s.pixmap = 0;
            }
        }
        const xcb_render_picture_t picture = xcb_generate_id(c_);
        Rect origin = s.window->outer;
        if (s.pixmap) {
            xcb_render_create_picture(c_, picture, s.pixmap, s.format.format, 0, nullptr);
        } else {
            const std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
            xcb_render_create_picture(c_, picture, s.window->id, s.format.format, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);
            origin = s.window->inner;
        }
        pictures.push_back(picture);
        const Rect part = intersect(origin, box);
        const bool shaped = s.window->shape.size() != 1 || !(s.window->shape.front() == s.window->outer);
        if (shaped) {
            // Drawn only inside its shape: the corners of a round window keep what is beneath.
            std::vector<xcb_rectangle_t> within;
            for (const auto& r : covered)
                for (const auto& piece : s.window->shape) {
                    const Rect d = toCanvas(intersect(r, piece));
                    if (d.width > 0 && d.height > 0)
                        within.push_back({static_cast<int16_t>(d.x), static_cast<int16_t>(d.y), static_cast<uint16_t>(d.width),
                                          static_cast<uint16_t>(d.height)});
                }
            if (within.empty()) continue;
            xcb_render_set_picture_clip_rectangles(c_, canvasPicture_, 0, 0, static_cast<uint32_t>(within.size()), within.data());
        }
        if (part.width > 0)
            compositeInto(s.format.alpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, picture, part, origin);
        if (shaped)
            xcb_render_set_picture_clip_rectangles(c_, canvasPicture_, 0, 0, static_cast<uint32_t>(clip.size()), clip.data());
        // Read from the screen, its part beneath one of our windows is that window of ours: black
        // there, as nothing of its own is known (windows above it are drawn over as usual).
        if (!s.pixmap) {
            const std::vector<xcb_rectangle_t> unknown = hiddenByOursAbove(windows, *s.window);
            if (!unknown.empty()) {
                const xcb_render_color_t black{0, 0, 0, 0xffff};
                xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, canvasPicture_, black, static_cast<uint32_t>(unknown.size()),
                                           unknown.data());
            }
        }
    }
    for (auto p : pictures) xcb_render_free_picture(c_, p);
    for (const auto& s : sources)
        if (s.pixmap) xcb_free_pixmap(c_, s.pixmap);

    // Into the frame.
    // One read per left-out window's box; only its covered rectangles are copied (a ring's middle
    // keeps the grabbed screen, which shows what is there).
    for (const auto& b : boxes) {
        const bool read =
            static_cast<size_t>(b.width) * b.height * 4 <= scratch.size && shmGetImage(c_, canvas_, scratch, toCanvas(b));
        const auto* src = static_cast<const std::uint8_t*>(scratch.memory);
        for (const auto& r0 : covered) {
            const Rect r = intersect(r0, b);
            if (r.width <= 0 || r.height <= 0) continue;
            if (!read) {
                blacken(r);
                continue;
            }
            for (int y = 0; y < r.height; ++y)
                std::memcpy(frame + stride * (r.y - area_.y + y) + static_cast<size_t>(r.x - area_.x) * 4,
                            src + (static_cast<size_t>(r.y - b.y + y) * b.width + static_cast<size_t>(r.x - b.x)) * 4,
                            static_cast<size_t>(r.width) * 4);
        }
    }
}

} // namespace quillora::platform::x11::detail
