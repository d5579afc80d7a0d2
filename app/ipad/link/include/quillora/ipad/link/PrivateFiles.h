#pragma once
// Owner-only folders and files under ".quillora": folders 0700, files created 0600 before their
// first byte and written atomically.
#include <filesystem>
#include <string_view>

namespace quillora::ipad::link {

// Creates the folder and its parents; the folder itself gets 0700. Failures are dropped.
void createPrivateDirectory(const std::filesystem::path& folder) noexcept;
// Writes atomically with mode 0600 from the start; true when the write succeeded.
bool writePrivateFile(std::string_view bytes, const std::filesystem::path& file) noexcept;
// Gives "<home>/.quillora" 0700 and everything under it 0700 (folders) or 0600 (the rest); hidden
// entries are skipped. Failures are dropped.
void tightenPrivateDirectoryPermissions(const std::filesystem::path& homeFolder) noexcept;

} // namespace quillora::ipad::link
