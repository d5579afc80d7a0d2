#pragma once
// One short sentence for people for any failure of a save, copy, download or export: the error's
// own text when it is meant for people, otherwise a disk-full, a permission or a retry sentence
// found by walking the chain of underlying errors (nested exceptions).
#include <exception>
#include <memory>
#include <string>

namespace quillora::shell {

// An error as the system reports it: a domain, a code and the error beneath it.
struct PlatformError {
    std::string domain;
    long code = 0;
    std::shared_ptr<PlatformError> underlying;

    // System error numbers (errno).
    static constexpr const char* posixDomain = "posix";
    // The file layer's own codes: 640 out of space, 513 no write permission, 257 no read permission.
    static constexpr const char* fileDomain = "file";
};

struct FailureWording {
    static const std::string diskFullText;
    static const std::string noPermissionText;
    static const std::string tryAgainText;

    static std::string message(std::exception_ptr error);
    static bool isDiskFull(const PlatformError& error);
    static bool isNoPermission(const PlatformError& error);
    // The chain of an error: file-layer errors and system errors become posix errors; each nested
    // exception becomes the underlying error of the one around it.
    static PlatformError platformErrorOf(std::exception_ptr error);
};

} // namespace quillora::shell
