#include "quillora/ai/QShowClipboard.h"

#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Logger.h"
#include "quillora/recordingcore/QShowBundle.h"

namespace quillora::ai {

bool copyQShowReferenceToClipboard(const QString& recordingID) {
    static const platform::Logger log("com.quillora.mac", "QShowClipboard");
    const std::string id = recordingID.toStdString();
    const bool took = platform::Clipboard::writeText(QString::fromStdString(recordingcore::qshowClipboardText(id)));
    if (took) log.info("clipboard: copied AI reference for rec " + platform::Logger::redact({id}));
    else log.error("clipboard: AI reference copy failed for rec " + platform::Logger::redact({id}));
    return took;
}

bool ClipboardRecordingHandOff::copyQShowReferenceToClipboard(const QString& recordingID) {
    return ai::copyQShowReferenceToClipboard(recordingID);
}

} // namespace quillora::ai
