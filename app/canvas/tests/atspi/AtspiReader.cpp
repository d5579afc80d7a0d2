// Reads the canvas through AT-SPI as an assistive client would: finds the application with the
// given process id on the accessibility bus, then the element named like the canvas, and prints
// its name, then one "role|name" line per child.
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
    std::printf("%s\n", take(atspi_accessible_get_name(canvas, nullptr)).c_str());
    int n = atspi_accessible_get_child_count(canvas, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(canvas, i, nullptr);
        if (!child) continue;
        std::printf("%s|%s\n", take(atspi_accessible_get_role_name(child, nullptr)).c_str(),
                    take(atspi_accessible_get_name(child, nullptr)).c_str());
        g_object_unref(child);
    }
    return 0;
}
