#pragma once
// A throw-away home with XDG folders; sets HOME and XDG_* for the process while it lives.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillora::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace quillora::testing
