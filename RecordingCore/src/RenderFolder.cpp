#include "quillora/recordingcore/RenderFolder.h"

#include "quillora/platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::recordingcore {

std::filesystem::path RenderFolder::location() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base = cache && *cache == '/' ? std::filesystem::path(cache) : platform::homeFolder() / ".cache";
    return base / "quillora" / "tmp";
}

std::filesystem::path RenderFolder::ensure() {
    const auto folder = location();
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw RenderFolderError("cannot create the render folder: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) throw RenderFolderError("cannot read the render folder: " + std::string(std::strerror(errno)));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw RenderFolderError("the render folder is not a plain folder");
    if (st.st_uid != ::getuid()) throw RenderFolderError("the render folder belongs to someone else");
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw RenderFolderError("cannot make the render folder private");
    return folder;
}

} // namespace quillora::recordingcore
