#pragma once
// The one private folder for export scratch files and rendered copies: "$XDG_CACHE_HOME/quillora/tmp"
// (~/.cache when unset), on disk rather than in the small memory file system of $XDG_RUNTIME_DIR.
// It is created 0700; a folder there that is a link, not ours, or open to others is refused.
#include <filesystem>
#include <stdexcept>

namespace quillora::recordingcore {

class RenderFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RenderFolder {
    static std::filesystem::path location();
    // Creates it when missing; throws RenderFolderError when it cannot be used safely.
    static std::filesystem::path ensure();
};

} // namespace quillora::recordingcore
