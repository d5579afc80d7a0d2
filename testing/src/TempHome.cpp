#include "quillora/testing/TempHome.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace quillora::testing {
namespace fs = std::filesystem;

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "quillora-home.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const std::pair<const char*, fs::path> vars[] = {
        {"HOME", path_},
        {"XDG_CONFIG_HOME", path_ / ".config"},
        {"XDG_DATA_HOME", path_ / ".local" / "share"},
        {"XDG_CACHE_HOME", path_ / ".cache"},
        {"XDG_RUNTIME_DIR", path_ / "runtime"},
    };
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directories(value);
        ::setenv(name, value.c_str(), 1);
    }
    ::chmod((path_ / "runtime").c_str(), 0700);
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace quillora::testing
