#include "quillora/ipad/link/PrivateFiles.h"

#include "quillora/platform/AtomicFile.h"

namespace quillora::ipad::link {

namespace fs = std::filesystem;

void createPrivateDirectory(const fs::path& folder) noexcept {
    try {
        platform::createPrivateDirectory(folder, 0700);
    } catch (...) {
    }
}

bool writePrivateFile(std::string_view bytes, const fs::path& file) noexcept {
    try {
        platform::writeFileAtomically(file, bytes, {.mode = 0600});
        return true;
    } catch (...) {
        return false;
    }
}

void tightenPrivateDirectoryPermissions(const fs::path& homeFolder) noexcept {
    try {
        const fs::path root = homeFolder / ".quillora";
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(root, ec))) return;
        fs::permissions(root, fs::perms(0700), fs::perm_options::replace, ec);
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            const auto status = it->symlink_status(ec);
            if (!name.empty() && name[0] == '.') {
                if (fs::is_directory(status)) it.disable_recursion_pending();
                continue;
            }
            // A link is left alone: its target may lie outside the folder.
            if (fs::is_symlink(status)) continue;
            std::error_code ignored;
            fs::permissions(it->path(), fs::is_directory(status) ? fs::perms(0700) : fs::perms(0600), fs::perm_options::replace,
                            ignored);
        }
    } catch (...) {
    }
}

} // namespace quillora::ipad::link
