#include "quillora/shell/ToastWording.h"

namespace quillora::shell {

const std::set<std::string>& ToastWording::copiedCaptureTitles() {
    static const std::set<std::string> titles = {"Screenshot saved", "Copied to clipboard", "Received from iPad", "Captured"};
    return titles;
}

const std::set<std::string>& ToastWording::copiedRecordingTitles() {
    static const std::set<std::string> titles = {"Recording saved", "Copied to clipboard", "Copied for AI"};
    return titles;
}

ToastWording::Words ToastWording::words(const std::optional<std::string>& title, const std::optional<std::string>& subtitle,
                                        const std::optional<std::string>& copiedSubtitle, bool isRecording,
                                        bool withoutHint) {
    const std::string t = title.value_or("Captured");
    std::optional<std::string> hint;
    if (!withoutHint) hint = isRecording ? "Click to watch" : "Click to mark up";
    const std::string copied = copiedSubtitle.value_or("");
    if (!isRecording) {
        if (subtitle && *subtitle != "Copied to clipboard") return {t, *subtitle, false, hint};
        if (copiedCaptureTitles().count(t)) return {"Copied", copied, true, hint};
        return {t, subtitle.value_or(""), false, hint};
    }
    if (copiedRecordingTitles().count(t)) return {"Copied", copied, true, hint};
    return {t, subtitle.value_or(""), false, hint};
}

} // namespace quillora::shell
