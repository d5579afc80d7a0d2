#include "quillora/settings/LoginItem.h"

#include "quillora/platform/AtomicFile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quillora::settings {

namespace fs = std::filesystem;

LoginItem::LoginItem(fs::path executable) : executable_(std::move(executable)), folder_(defaultAutostartFolder()) {}

fs::path LoginItem::defaultAutostartFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "autostart";
}

bool LoginItem::isEnabled() const {
    std::ifstream in(file());
    if (!in) return false;
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (inEntry && line.rfind("Hidden", 0) == 0) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            if (value == "true") return false;
        }
    }
    return true;
}

fs::path LoginItem::launchTarget() const {
    // ROOT/versions/<v>/bin/quillora: start whatever version ROOT/current points at next time.
    const fs::path bin = executable_.parent_path();
    const fs::path version = bin.parent_path();
    const fs::path versions = version.parent_path();
    if (executable_.filename() == "quillora" && bin.filename() == "bin" && versions.filename() == "versions" &&
        !version.filename().empty()) {
        const fs::path current = versions.parent_path() / "current";
        std::error_code ec;
        if (fs::is_symlink(current, ec)) return current / "bin" / "quillora";
    }
    return executable_;
}

std::string LoginItem::quoteExecArgument(const std::string& argument) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out = argument;
    if (argument.find_first_of(reserved) != std::string::npos || argument.empty()) {
        out = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    // The key's value is itself a string of the file format: backslashes doubled, and a field
    // code sign that is only text written twice.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '%') escaped += "%%";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

std::string LoginItem::desktopEntry() const {
    std::ostringstream s;
    s << "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillora\n"
         "Comment=Screen captures and recordings\n"
         "Exec="
      << quoteExecArgument(launchTarget().string())
      << "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
    return s.str();
}

bool LoginItem::setEnabled(bool enabled) {
    std::error_code ec;
    if (!enabled) {
        fs::remove(file(), ec);
        return !ec && !fs::exists(file(), ec);
    }
    try {
        fs::create_directories(folder_);
        platform::writeFileAtomically(file(), desktopEntry(), platform::WriteOptions{.mode = 0644});
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace quillora::settings
