/*
 * Searches the accessibility tree of one process for an element by its exact name and reports its
 * screen rectangle, description and enabled state. The desktop's children are filtered by process
 * id, and each one that fits is searched depth first, a node before its children, until the first
 * usable match. Each node, state set and component is released by the function that asked for it,
 * so the answer carries plain values only and stays valid after the tree is let go.
 */
#include "quillora/platform/atspi/ElementOnScreen.h"

#include <atspi/atspi.h>

namespace quillora::platform::atspi::testing {

namespace {

std::string take(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

bool showing(AtspiAccessible* node) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states) g_object_unref(states);
    return shown;
}

// An unreadable state set counts as enabled here, whereas showing() takes it as not showing.
// Either ENABLED or SENSITIVE is enough.
bool enabled(AtspiAccessible* node) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool on = !states || atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                    atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
    if (states) g_object_unref(states);
    return on;
}

std::optional<ElementOnScreen> find(AtspiAccessible* node, const ElementQuery& query, int depth) {
    // The application itself is depth 0, so nodes down to depth 16 are looked at and the recursion
    // stays bounded.
    if (!node || depth > 16) return std::nullopt;
    const AtspiRole role = atspi_accessible_get_role(node, nullptr);
    // ATSPI_ROLE_INVALID in the query accepts every role. With menuItemsByPlace a menu item passes
    // without the SHOWING state, and its place is judged below instead.
    if (take(atspi_accessible_get_name(node, nullptr)) == query.name &&
        (query.role == ATSPI_ROLE_INVALID || role == AtspiRole(query.role)) &&
        (showing(node) || (query.menuItemsByPlace && role == ATSPI_ROLE_MENU_ITEM))) {
        std::optional<ElementOnScreen> found;
        if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
            if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
                // An empty rectangle is no find. With menuItemsByPlace both coordinates must also
                // be above zero, for other roles too: an element at x 0, y 30 is passed over.
                if (r->width > 0 && r->height > 0 && (!query.menuItemsByPlace || (r->x > 0 && r->y > 0)))
                    found = ElementOnScreen{r->x, r->y, r->width, r->height, take(atspi_accessible_get_description(node, nullptr)),
                                            enabled(node)};
                g_free(r);
            }
            g_object_unref(component);
        }
        // A node that fits but has no usable rectangle doesn't end the search; its children are
        // tried next.
        if (found) return found;
    }
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        std::optional<ElementOnScreen> found = find(child, query, depth + 1);
        if (child) g_object_unref(child);
        if (found) return found;
    }
    return std::nullopt;
}

} // namespace

std::optional<ElementOnScreen> findElementOnScreen(pid_t pid, const ElementQuery& query) {
    atspi_init(); // once per process; later calls only answer that it is done
    AtspiAccessible* desktop = atspi_get_desktop(0);
    std::optional<ElementOnScreen> result;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !result; ++i) {
        AtspiAccessible* candidate = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!candidate) continue;
        // Several entries may share the process id; the loop goes on until one of them yields a
        // result.
        if (pid_t(atspi_accessible_get_process_id(candidate, nullptr)) == pid) result = find(candidate, query, 0);
        g_object_unref(candidate);
    }
    g_object_unref(desktop);
    return result;
}

} // namespace quillora::platform::atspi::testing
