#pragma once
// What the capture card says for the title and subtitle a flow proposes. When the words only say
// that a capture was taken or copied, the card says "Copied" with the paste keycaps, because the
// capture is already on the clipboard.
#include <optional>
#include <set>
#include <string>

namespace quillora::shell {

struct ToastWording {
    struct Words {
        std::string title;
        std::string subtitle;
        bool showsPaste = false;
        std::optional<std::string> hoverHint;
        bool operator==(const Words&) const = default;
    };

    static const std::set<std::string>& copiedCaptureTitles();
    static const std::set<std::string>& copiedRecordingTitles();

    static Words words(const std::optional<std::string>& title, const std::optional<std::string>& subtitle,
                       const std::optional<std::string>& copiedSubtitle, bool isRecording, bool withoutHint);
};

} // namespace quillora::shell
