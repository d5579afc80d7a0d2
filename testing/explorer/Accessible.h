#pragma once
// The explorer's view of the app through the accessibility bus: its showing windows, the controls a
// user can activate in each (buttons, check boxes, tabs, drop-downs, menu items) and their key
// bindings. Every call is a bus round trip with the library's time-out, so a hung app answers
// "nothing" instead of holding the explorer.
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _AtspiAccessible AtspiAccessible;

namespace quillora::explorer {

// An owned reference to a remote object.
class Ref {
public:
    Ref() = default;
    explicit Ref(AtspiAccessible* adopted) : p_(adopted) {}
    Ref(const Ref& other);
    Ref& operator=(const Ref& other);
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept;
    ~Ref();
    AtspiAccessible* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    AtspiAccessible* p_ = nullptr;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct Frame {
    Ref node;
    std::string name;
    std::string role;
    Rect extents;
};

enum class ControlKind { button, toggle, checkBox, radio, tab, menuItem, dropDown };

struct Control {
    ControlKind kind = ControlKind::button;
    std::string role;
    std::string name;   // the accessible name, or "" when it has none
    int occurrence = 0; // among controls of the same role and name, in tree order
    int ofRole = 0;     // among controls of the same role, in tree order
    bool enabled = true;
    bool showing = true;
    int items = 0;      // a drop-down's entries
    std::string keyBinding; // a menu item's shortcut, in the bus's notation ("<Control>c")
    Ref node;               // the remote object, while its widget lives

    std::string label() const; // role "name" #n, for reports
    std::string key() const;   // what finds it again after the tree was rebuilt
};

class Accessible {
public:
    // Points the library at the session bus of this process's environment.
    Accessible();

    // The app's root on the bus; empty until it has registered.
    Ref application(pid_t pid) const;
    // Its top-level windows that show on screen.
    std::vector<Frame> showingFrames(pid_t pid) const;
    // Controls in a window, in tree order; menu items count even while their menu is closed.
    std::vector<Control> controls(const Frame& frame) const;
    // Activates the control found by `key` in the window: its press, toggle or menu action. A
    // drop-down opens its list. False when it is gone or refuses. `enabled`, when given, gets
    // whether the object pressed said it was enabled (its listing may be older, or of another page).
    bool activate(const Frame& frame, const std::string& key, bool* enabled = nullptr) const;
    // Activates the control through the object it was listed with, if that still shows (or is a
    // menu item); false when it is gone or hidden, so the caller finds it again.
    bool activate(const Control& control, bool* enabled = nullptr) const;
    // Whether the control still shows where it was listed, under its name (a menu item counts while
    // its menu is closed).
    bool shows(const Control& control) const;
    // The control found by `key` in the window as it is now (shown, or a menu item); none when the
    // window holds no such control.
    std::optional<Control> lookup(const Frame& frame, const std::string& key) const;
    // The names of the labels that show in the window, in tree order (a page counter, a heading).
    std::vector<std::string> labels(const Frame& frame) const;
    // What the control says of itself: its name and its checked, selected, pressed and expanded
    // states ("" when it is gone). A toggle that flipped shows here even where no pixel moved.
    std::string stateOf(const Control& control) const;
    // The tree as text, for a failure's report.
    std::string dump(const Frame& frame, int maxDepth = 12) const;

private:
    bool press(AtspiAccessible* node) const;
    Ref find(const Frame& frame, const std::string& key) const;
};

// Qt's "<Control><Shift>s" as xdotool's "ctrl+shift+s"; empty when it cannot be read.
std::string xdotoolKeys(const std::string& binding);

} // namespace quillora::explorer
