#pragma once
// Files the app owns are written whole or not at all: a temporary file in the same folder,
// fsync, then rename. A failure leaves the previous file untouched.
#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora::platform {

class FileWriteError : public std::runtime_error {
public:
    explicit FileWriteError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    // The system's error number (errno) behind the failure; 0 when there is none.
    int code() const { return code_; }

private:
    int code_;
};

struct WriteOptions {
    // Permission bits of the new file; it is created with them before any byte is written.
    unsigned mode = 0600;
    // Refuse to replace an existing file (the name is reserved atomically).
    bool exclusive = false;
};

// Writes `bytes` to `path` atomically. Throws FileWriteError on failure.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                         WriteOptions options = {});
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// Creates `folder` and its parents; the folder itself gets `mode` (0700 by default).
void createPrivateDirectory(const std::filesystem::path& folder, unsigned mode = 0700);

// Reads a whole file; throws FileWriteError when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace quillora::platform
