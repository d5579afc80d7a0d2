#include "quillora/recording/session/ContextSampler.h"

#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"

#include <cctype>
#include <cstring>
#include <map>
#include <unistd.h>
#include <xcb/xcb.h>

namespace quillora::recording::session {

std::string manifestRoleName(const std::string& role) {
    static const std::map<std::string, std::string> names = {
        {"text", "TextField"},       {"entry", "TextField"},        {"password text", "TextField"},
        {"push button", "Button"},   {"toggle button", "Button"},   {"check box", "CheckBox"},
        {"radio button", "RadioButton"}, {"combo box", "ComboBox"}, {"menu item", "MenuItem"},
        {"link", "Link"},            {"list item", "Cell"},         {"table cell", "Cell"},
        {"slider", "Slider"},        {"spin button", "Incrementor"}, {"page tab", "RadioButton"},
        {"terminal", "TextArea"},    {"paragraph", "TextArea"},     {"document text", "TextArea"},
        {"label", "StaticText"},     {"static", "StaticText"},      {"image", "Image"},
    };
    auto found = names.find(role);
    return found == names.end() ? std::string() : found->second;
}

bool isBrowserApp(const std::string& appName) {
    static const std::vector<std::string> browsers = {"safari", "google chrome", "firefox", "arc", "brave browser",
                                                      "microsoft edge", "opera", "vivaldi", "chromium", "orion"};
    std::string name = appName;
    for (char& c : name) c = (c == '-' || c == '_') ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& browser : browsers)
        if (name.find(browser) != std::string::npos) return true;
    return false;
}

std::optional<std::string> describeFocusedElement(const std::string& atspiRole, const std::string& text, bool passwordText) {
    const std::string role = manifestRoleName(atspiRole);
    if (role.empty()) return std::nullopt;
    if (passwordText || text.empty()) return role;
    // The first 80 characters, never cutting a UTF-8 sequence.
    std::size_t end = 0;
    for (int characters = 0; end < text.size() && characters < 80; ++characters) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return role + ": \"" + text.substr(0, end) + "\"";
}

namespace {

class DesktopContextSampler final : public SessionContextSampler {
public:
    std::optional<recordingcore::ContextSnapshot> sample(double timestamp) override {
        recordingcore::ContextSnapshot snapshot;
        snapshot.timestamp = timestamp;
        bool front = false;
        bool ours = false;
        try {
            platform::x11::X11Connection connection;
            const unsigned active = platform::x11::activeWindow(connection);
            if (active) {
                if (auto info = platform::x11::findWindow(connection, active)) {
                    front = true;
                    ours = info->pid == ::getpid();
                    snapshot.appName = info->className;
                    snapshot.windowTitle = info->title;
                }
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (snapshot.appName.empty()) snapshot.appName = "Unknown";
        // Nothing in front: no address and no control to describe. Nor when our own window is in
        // front: it is left out of the recording, and its controls are told by our GUI thread,
        // which may be waiting for this sample to end (a recording's stop, a quit) and would
        // answer each question only at its time-out.
        if (!front || ours) return snapshot;
        // A password field's text is never read (the platform layer leaves it empty as well).
        if (auto focus = platform::atspi::focusedElement(isBrowserApp(snapshot.appName))) {
            snapshot.focusedElement = describeFocusedElement(focus->role, focus->text, focus->passwordText);
            snapshot.browserURL = focus->address;
        }
        return snapshot;
    }

};

} // namespace

std::unique_ptr<SessionContextSampler> makeContextSampler() { return std::make_unique<DesktopContextSampler>(); }

} // namespace quillora::recording::session
