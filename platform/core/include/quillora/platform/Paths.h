#pragma once
// Well-known folders, resolved from the environment each time so tests can point them elsewhere.
#include <filesystem>

namespace quillora::platform {

std::filesystem::path homeFolder();
// $XDG_DATA_HOME/quillora (0700 when created through ensure).
std::filesystem::path applicationSupportFolder();
// $XDG_CONFIG_HOME
std::filesystem::path configFolder();
// Private per-user folder for temporary files: $XDG_RUNTIME_DIR/quillora, else ~/.cache/quillora/tmp.
std::filesystem::path privateTemporaryFolder();
// The capture library: ~/.quillora/images
std::filesystem::path captureLibraryFolder();
// A fresh private folder (0700) inside the private temporary folder, with a unique name.
std::filesystem::path makeUniquePrivateFolder(const std::string& prefix);

} // namespace quillora::platform
