#pragma once
// Finding a program's control on the screen through its accessible tree, as a test that clicks it
// needs: the first element with a name (and role) that a user can see, with its place.
#include <optional>
#include <string>
#include <sys/types.h>

namespace quillora::platform::atspi::testing {

struct ElementOnScreen {
    int x = 0, y = 0, width = 0, height = 0; // screen pixels
    std::string description;
    bool enabled = true; // false when it says it is disabled (greyed out)
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

struct ElementQuery {
    std::string name;
    int role = 0; // an AtspiRole; 0 (ATSPI_ROLE_INVALID) takes any
    // Menus as a user sees them: menu items, which never report the showing state, count while they
    // have a place on the screen, and only elements placed inside the screen count. Otherwise only
    // elements in the showing state count (a closed menu's items report their menu's place).
    bool menuItemsByPlace = false;
};

// The first element of process `pid`'s tree (depth first, in tree order) that answers `query`.
std::optional<ElementOnScreen> findElementOnScreen(pid_t pid, const ElementQuery& query);

} // namespace quillora::platform::atspi::testing
