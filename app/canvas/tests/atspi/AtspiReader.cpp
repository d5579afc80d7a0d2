// Reads the canvas through AT-SPI as an assistive client would: finds the application with the
// given process id on the accessibility bus, then the element named like the canvas, and prints
// its name, then one "role|name|selected|action,action,..." line per child ("selected" when the
// child reports the selected state, empty otherwise).
// With "do INDEX ACTION" after the process id it performs the named action of that child instead
// and prints "done|1" (or "done|0" when the action reported failure).
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string take(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

bool isCanvasName(const std::string& name) { return name == "Annotation canvas" || name == "Whiteboard canvas"; }

AtspiAccessible* findCanvas(AtspiAccessible* node, int depth) {
    if (!node || depth > 12) return nullptr;
    std::string name = take(atspi_accessible_get_name(node, nullptr));
    if (isCanvasName(name)) return static_cast<AtspiAccessible*>(g_object_ref(node));
    int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        AtspiAccessible* found = findCanvas(child, depth + 1);
        if (child) g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int pid = std::atoi(argv[1]);
    if (atspi_init() < 0) return 3;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* app = nullptr;
    int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !app; ++i) {
        AtspiAccessible* candidate = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (candidate && static_cast<int>(atspi_accessible_get_process_id(candidate, nullptr)) == pid) app = candidate;
        else if (candidate) g_object_unref(candidate);
    }
    if (!app) return 4;
    AtspiAccessible* canvas = findCanvas(app, 0);
    if (!canvas) return 5;
    if (argc >= 5 && std::string(argv[2]) == "do") {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(canvas, std::atoi(argv[3]), nullptr);
        if (!child) return 6;
        AtspiAction* action = atspi_accessible_get_action_iface(child);
        if (!action) return 7;
        int index = -1;
        for (int i = 0, n = atspi_action_get_n_actions(action, nullptr); i < n && index < 0; ++i)
            if (take(atspi_action_get_action_name(action, i, nullptr)) == argv[4]) index = i;
        if (index < 0) return 8;
        GError* error = nullptr;
        gboolean done = atspi_action_do_action(action, index, &error);
        if (error) {
            std::fprintf(stderr, "%s\n", error->message);
            g_error_free(error);
            return 9;
        }
        std::printf("done|%d\n", done ? 1 : 0);
        g_object_unref(action);
        g_object_unref(child);
        return 0;
    }
    std::printf("%s\n", take(atspi_accessible_get_name(canvas, nullptr)).c_str());
    int n = atspi_accessible_get_child_count(canvas, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(canvas, i, nullptr);
        if (!child) continue;
        AtspiStateSet* states = atspi_accessible_get_state_set(child);
        const bool selected = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
        if (states) g_object_unref(states);
        std::string actions;
        if (AtspiAction* action = atspi_accessible_get_action_iface(child)) {
            for (int a = 0, count = atspi_action_get_n_actions(action, nullptr); a < count; ++a)
                actions += (a ? "," : "") + take(atspi_action_get_action_name(action, a, nullptr));
            g_object_unref(action);
        }
        std::printf("%s|%s|%s|%s\n", take(atspi_accessible_get_role_name(child, nullptr)).c_str(),
                    take(atspi_accessible_get_name(child, nullptr)).c_str(), selected ? "selected" : "",
                    actions.c_str());
        g_object_unref(child);
    }
    return 0;
}
