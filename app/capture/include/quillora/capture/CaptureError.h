#pragma once
#include "quillora/capture/ShownToPeople.h"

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

} // namespace quillora::capture
