#include "Accessible.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

namespace quillora::explorer {
namespace {

std::string take(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// The tree is walked this deep and this wide at most: a gallery of many cards must not turn one
// step into thousands of bus calls.
constexpr int kMaxDepth = 24;
constexpr int kMaxNodes = 1500;

std::optional<ControlKind> kindOf(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
        return ControlKind::button;
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return ControlKind::toggle;
    case ATSPI_ROLE_CHECK_BOX:
        return ControlKind::checkBox;
    case ATSPI_ROLE_RADIO_BUTTON:
        return ControlKind::radio;
    case ATSPI_ROLE_PAGE_TAB:
        return ControlKind::tab;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
        return ControlKind::menuItem;
    case ATSPI_ROLE_COMBO_BOX:
        return ControlKind::dropDown;
    default:
        return std::nullopt;
    }
}

struct States {
    bool showing = false, enabled = true, visible = false;
};

States statesOf(AtspiAccessible* node) {
    States s;
    if (AtspiStateSet* set = atspi_accessible_get_state_set(node)) {
        s.showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
        s.visible = atspi_state_set_contains(set, ATSPI_STATE_VISIBLE);
        s.enabled = atspi_state_set_contains(set, ATSPI_STATE_ENABLED) || atspi_state_set_contains(set, ATSPI_STATE_SENSITIVE);
        g_object_unref(set);
    }
    return s;
}

Rect extentsOf(AtspiAccessible* node) {
    Rect r;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect* e = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            r = {e->x, e->y, e->width, e->height};
            g_free(e);
        }
        g_object_unref(component);
    }
    return r;
}

// Children in order; a node that fails to answer has none.
std::vector<Ref> childrenOf(AtspiAccessible* node) {
    std::vector<Ref> out;
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < std::min(n, 400); ++i)
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) out.emplace_back(child);
    return out;
}

// Visits the controls of a window in tree order with their node. Menu items are visited inside any
// menu, shown or not (a menu bar's menus are closed while the window is explored); other controls
// only while they show.
// `visit` answers false to stop the walk.
void walk(AtspiAccessible* root, const std::function<bool(AtspiAccessible*, Control)>& visit) {
    std::map<std::string, int> seen, seenRole;
    int nodes = 0;
    bool stop = false;
    std::function<void(AtspiAccessible*, int, bool)> go = [&](AtspiAccessible* node, int depth, bool inMenu) {
        if (stop || !node || depth > kMaxDepth || ++nodes > kMaxNodes) return;
        const AtspiRole role = atspi_accessible_get_role(node, nullptr);
        const States states = statesOf(node);
        const bool menuish = inMenu || role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_MENU;
        if (!states.showing && !menuish && depth > 0) return;
        const auto kind = kindOf(role);
        auto children = childrenOf(node);
        // A menu item that holds a submenu only opens it: its items are visited instead.
        bool holdsMenu = false;
        if (kind == ControlKind::menuItem)
            for (const Ref& c : children)
                if (atspi_accessible_get_role(c.get(), nullptr) == ATSPI_ROLE_MENU) holdsMenu = true;
        if (kind && !holdsMenu) {
            Control c;
            c.kind = *kind;
            c.role = take(atspi_accessible_get_role_name(node, nullptr));
            c.name = take(atspi_accessible_get_name(node, nullptr));
            c.enabled = states.enabled;
            c.showing = states.showing;
            c.occurrence = seen[c.role + "|" + c.name]++;
            c.ofRole = seenRole[c.role]++;
            if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
                const int n = atspi_action_get_n_actions(action, nullptr);
                for (int i = 0; i < n && c.keyBinding.empty(); ++i) c.keyBinding = take(atspi_action_get_key_binding(action, i, nullptr));
                g_object_unref(action);
            }
            if (c.kind == ControlKind::dropDown) {
                // The list of a drop-down: its first child that holds items.
                for (const Ref& list : children) {
                    const int count = atspi_accessible_get_child_count(list.get(), nullptr);
                    if (count > 0) {
                        c.items = count;
                        break;
                    }
                }
            }
            c.node = Ref(static_cast<AtspiAccessible*>(g_object_ref(node)));
            if (!visit(node, c)) {
                stop = true;
                return;
            }
        }
        if (kind == ControlKind::dropDown) return; // its list items are reached by opening it
        const bool childInMenu = menuish || (kind == ControlKind::menuItem);
        for (const Ref& child : children) go(child.get(), depth + 1, childInMenu);
    };
    go(root, 0, false);
}

} // namespace

Ref::Ref(const Ref& other) : p_(other.p_) {
    if (p_) g_object_ref(p_);
}
Ref& Ref::operator=(const Ref& other) {
    if (this != &other) {
        if (other.p_) g_object_ref(other.p_);
        if (p_) g_object_unref(p_);
        p_ = other.p_;
    }
    return *this;
}
Ref& Ref::operator=(Ref&& other) noexcept {
    if (this != &other) {
        if (p_) g_object_unref(p_);
        p_ = other.p_;
        other.p_ = nullptr;
    }
    return *this;
}
Ref::~Ref() {
    if (p_) g_object_unref(p_);
}

std::string Control::label() const {
    std::string s = role + " \"" + name + "\"";
    if (occurrence > 0) s += " #" + std::to_string(occurrence + 1);
    return s;
}

std::string Control::key() const { return role + "|" + name + "|" + std::to_string(occurrence); }

Accessible::Accessible() {
    atspi_init(); // once per process; later calls only answer that it is done
    // A call the app does not answer within this long counts as unanswered; the explorer's own
    // liveness probe (the single-instance socket) is what fails a step.
    atspi_set_timeout(4000, 8000);
}

Ref Accessible::application(pid_t pid) const {
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    for (Ref& app : childrenOf(desktop.get()))
        if (pid_t(atspi_accessible_get_process_id(app.get(), nullptr)) == pid) return std::move(app);
    return {};
}

std::vector<Frame> Accessible::showingFrames(pid_t pid) const {
    std::vector<Frame> out;
    Ref app = application(pid);
    if (!app) return out;
    for (Ref& child : childrenOf(app.get())) {
        const States s = statesOf(child.get());
        if (!s.showing && !s.visible) continue;
        Frame f;
        f.name = take(atspi_accessible_get_name(child.get(), nullptr));
        f.role = take(atspi_accessible_get_role_name(child.get(), nullptr));
        f.extents = extentsOf(child.get());
        if (f.extents.width <= 1 || f.extents.height <= 1) continue;
        f.node = std::move(child);
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Control> Accessible::controls(const Frame& frame) const {
    std::vector<Control> out;
    if (frame.node) walk(frame.node.get(), [&](AtspiAccessible*, Control c) {
            out.push_back(std::move(c));
            return true;
        });
    return out;
}

Ref Accessible::find(const Frame& frame, const std::string& key) const {
    Ref found;
    if (frame.node)
        walk(frame.node.get(), [&](AtspiAccessible* node, Control c) {
            if (c.key() != key) return true;
            found = Ref(static_cast<AtspiAccessible*>(g_object_ref(node)));
            return false;
        });
    return found;
}

bool Accessible::shows(const Control& control) const {
    if (!control.node) return false;
    if (control.kind != ControlKind::menuItem && !statesOf(control.node.get()).showing) return false;
    return take(atspi_accessible_get_name(control.node.get(), nullptr)) == control.name;
}

std::optional<Control> Accessible::lookup(const Frame& frame, const std::string& key) const {
    std::optional<Control> found;
    if (frame.node)
        walk(frame.node.get(), [&](AtspiAccessible*, Control c) {
            if (c.key() != key) return true;
            found = std::move(c);
            return false;
        });
    return found;
}

std::vector<std::string> Accessible::labels(const Frame& frame) const {
    std::vector<std::string> out;
    int nodes = 0;
    std::function<void(AtspiAccessible*, int)> go = [&](AtspiAccessible* node, int depth) {
        if (!node || depth > kMaxDepth || ++nodes > kMaxNodes) return;
        if (depth > 0 && !statesOf(node).showing) return;
        if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_LABEL) out.push_back(take(atspi_accessible_get_name(node, nullptr)));
        for (const Ref& c : childrenOf(node)) go(c.get(), depth + 1);
    };
    go(frame.node.get(), 0);
    return out;
}

bool Accessible::activate(const Control& control, bool* enabled) const {
    if (!control.node) return false;
    const States s = statesOf(control.node.get());
    if (!s.showing && control.kind != ControlKind::menuItem) return false;
    if (take(atspi_accessible_get_name(control.node.get(), nullptr)) != control.name) return false;
    if (enabled) *enabled = s.enabled;
    return press(control.node.get());
}

std::string Accessible::stateOf(const Control& control) const {
    if (!control.node) return {};
    std::string s = take(atspi_accessible_get_name(control.node.get(), nullptr));
    if (AtspiStateSet* set = atspi_accessible_get_state_set(control.node.get())) {
        const std::pair<AtspiStateType, const char*> flags[] = {{ATSPI_STATE_CHECKED, "checked"},
                                                                 {ATSPI_STATE_SELECTED, "selected"},
                                                                 {ATSPI_STATE_PRESSED, "pressed"},
                                                                 {ATSPI_STATE_EXPANDED, "expanded"},
                                                                 {ATSPI_STATE_SHOWING, "showing"}};
        for (const auto& [flag, word] : flags)
            if (atspi_state_set_contains(set, flag)) s += std::string(" ") + word;
        g_object_unref(set);
    }
    return s;
}

bool Accessible::activate(const Frame& frame, const std::string& key, bool* enabled) const {
    Ref node = find(frame, key);
    if (!node) return false;
    if (enabled) *enabled = statesOf(node.get()).enabled;
    return press(node.get());
}

bool Accessible::press(AtspiAccessible* node) const {
    AtspiAction* action = atspi_accessible_get_action_iface(node);
    if (!action) return false;
    const int n = atspi_action_get_n_actions(action, nullptr);
    // What a click does: press, then toggle, then open a menu; focusing alone is not a click.
    int chosen = -1, rank = 100;
    for (int i = 0; i < n; ++i) {
        std::string name = take(atspi_action_get_action_name(action, i, nullptr));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const int r = name == "press" || name == "click" || name == "activate" ? 0
                      : name == "toggle"                                      ? 1
                      : name == "showmenu"                                    ? 2
                      : name == "setfocus"                                    ? 99
                                                                              : 50;
        if (r < rank) rank = r, chosen = i;
    }
    bool done = false;
    if (chosen >= 0 && rank < 99) {
        GError* error = nullptr;
        done = atspi_action_do_action(action, chosen, &error);
        // An action that opens a modal dialog answers only when the dialog closes: the call
        // times out although the app acted on it.
        if (error) {
            const std::string message = error->message ? error->message : "";
            if (message.find("imeout") != std::string::npos || message.find("NoReply") != std::string::npos ||
                message.find("timed out") != std::string::npos || message.find("did not receive a reply") != std::string::npos)
                done = true;
            g_error_free(error);
        }
    }
    g_object_unref(action);
    return done;
}

std::string Accessible::dump(const Frame& frame, int maxDepth) const {
    std::ostringstream out;
    int nodes = 0;
    std::function<void(AtspiAccessible*, int)> go = [&](AtspiAccessible* node, int depth) {
        if (!node || depth > maxDepth || ++nodes > 600) return;
        const States s = statesOf(node);
        out << std::string(depth * 2, ' ') << take(atspi_accessible_get_role_name(node, nullptr)) << " \""
            << take(atspi_accessible_get_name(node, nullptr)) << "\"" << (s.showing ? "" : " (hidden)")
            << (s.enabled ? "" : " (disabled)") << "\n";
        for (const Ref& c : childrenOf(node)) go(c.get(), depth + 1);
    };
    go(frame.node.get(), 0);
    return out.str();
}

std::string xdotoolKeys(const std::string& binding) {
    // Qt gives "<Control><Shift>s" (possibly after a mnemonic and a ';').
    std::string b = binding;
    if (auto semi = b.rfind(';'); semi != std::string::npos) b = b.substr(semi + 1);
    std::string keys;
    std::size_t i = 0;
    while (i < b.size() && b[i] == '<') {
        const auto close = b.find('>', i);
        if (close == std::string::npos) return {};
        const std::string mod = b.substr(i + 1, close - i - 1);
        if (mod == "Control" || mod == "Primary") keys += "ctrl+";
        else if (mod == "Shift") keys += "shift+";
        else if (mod == "Alt") keys += "alt+";
        else if (mod == "Super" || mod == "Meta") keys += "super+";
        else return {};
        i = close + 1;
    }
    const std::string rest = b.substr(i);
    if (rest.empty() || keys.empty()) return {};
    return keys + rest;
}

} // namespace quillora::explorer
