#include "quillora/platform/Paths.h"

#include "quillora/platform/AtomicFile.h"

#include <cstdlib>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace quillora::platform {
namespace fs = std::filesystem;

namespace {
fs::path fromEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v == '/') return fs::path(v);
    return {};
}
} // namespace

fs::path homeFolder() {
    if (auto h = fromEnv("HOME"); !h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path configFolder() {
    if (auto c = fromEnv("XDG_CONFIG_HOME"); !c.empty()) return c;
    return homeFolder() / ".config";
}

fs::path applicationSupportFolder() {
    fs::path base = fromEnv("XDG_DATA_HOME");
    if (base.empty()) base = homeFolder() / ".local" / "share";
    return base / "quillora";
}

fs::path privateTemporaryFolder() {
    if (auto r = fromEnv("XDG_RUNTIME_DIR"); !r.empty()) return r / "quillora";
    fs::path cache = fromEnv("XDG_CACHE_HOME");
    if (cache.empty()) cache = homeFolder() / ".cache";
    return cache / "quillora" / "tmp";
}

fs::path captureLibraryFolder() { return homeFolder() / ".quillora" / "images"; }

fs::path makeUniquePrivateFolder(const std::string& prefix) {
    fs::path base = privateTemporaryFolder();
    createPrivateDirectory(base);
    std::string pattern = (base / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw FileWriteError("cannot create a private folder in " + base.string());
    return fs::path(pattern);
}

} // namespace quillora::platform
