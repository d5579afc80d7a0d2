#pragma once
// Launch at login through the desktop's autostart folder: "$XDG_CONFIG_HOME/autostart/
// quillora.desktop" (~/.config when the variable is unset or not absolute). The item counts as on
// while the file exists and does not say Hidden=true. The file is written atomically; its Exec
// line names the installed "current" link when this copy runs from an installed version, else
// this executable, quoted by the Desktop Entry rules.
#include <filesystem>
#include <string>

namespace quillora::settings {

class LoginItem {
public:
    // `executable`: the real path of the running program.
    explicit LoginItem(std::filesystem::path executable);

    static std::filesystem::path defaultAutostartFolder();
    void setAutostartFolder(std::filesystem::path folder) { folder_ = std::move(folder); }
    std::filesystem::path file() const { return folder_ / "quillora.desktop"; }

    bool isEnabled() const;
    // Writes or removes the file; false (with nothing changed) when that fails.
    bool setEnabled(bool enabled);

    // The program the entry starts: ROOT/current/bin/quillora when `executable` is
    // ROOT/versions/<v>/bin/quillora, else `executable` itself.
    std::filesystem::path launchTarget() const;
    // One argument quoted for an Exec key: reserved characters put it in double quotes with ",
    // `, $ and \ escaped; then the string-level escaping of the file format (\ doubled) and %%.
    static std::string quoteExecArgument(const std::string& argument);
    std::string desktopEntry() const;

private:
    std::filesystem::path executable_;
    std::filesystem::path folder_;
};

} // namespace quillora::settings
