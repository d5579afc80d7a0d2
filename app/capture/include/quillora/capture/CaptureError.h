#pragma once
#include "quillora/capture/ShownToPeople.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillora::capture {

class CaptureError : public std::runtime_error, public ShownToPeople {
public:
    enum class Code { noDisplay, noPermission, windowNotFound, saveFailed, clipboardFailed };

    explicit CaptureError(Code c) : std::runtime_error(text(c)), code(c) {}
    std::optional<std::string> errorDescription() const override { return text(code); }

    static std::string text(Code c) {
        switch (c) {
        case Code::noDisplay: return "No display found";
        case Code::noPermission: return "Screen recording permission required";
        case Code::windowNotFound: return "Window not found";
        case Code::saveFailed: return "Failed to save image";
        case Code::clipboardFailed:
            return "Screenshot saved, but the clipboard is unavailable. Copy it again from the gallery.";
        }
        return "Failed to save image";
    }

    Code code;
};

// A capture that could not be written into the library. The person is told where it could not
// be saved and the file system's reason in its own words, and whether the capture is on the
// clipboard all the same, so a read-only or missing library never loses a capture silently.
class CaptureNotSavedError : public std::runtime_error, public ShownToPeople {
public:
    // `errorNumber` is the system's error (errno) behind the failed write, 0 when unknown.
    CaptureNotSavedError(std::filesystem::path folder, int errorNumber, bool copied);
    std::optional<std::string> errorDescription() const override { return text_; }
    const std::filesystem::path& folder() const { return folder_; }
    int errorNumber() const { return errorNumber_; }
    bool copied() const { return copied_; }

private:
    std::filesystem::path folder_;
    int errorNumber_;
    bool copied_;
    std::string text_;
};

} // namespace quillora::capture
