#pragma once
// What the shell uses of the AI hand-off: the clipboard reference through which an AI app finds a
// recording's hand-off bundle.
#include "quillora/common/ServiceSupport.h"

#include <QString>

namespace quillora::ai {

class RecordingHandOff {
public:
    virtual ~RecordingHandOff() = default;
    // Replaces the clipboard with the recording's AI reference ("@quillora:rec-" + identifier, a
    // newline and an instruction line) as plain text; answers whether the clipboard took it.
    virtual bool copyQShowReferenceToClipboard(const QString& recordingID) = 0;
};

// Nothing was put on the clipboard, so nothing may be announced as copied.
class NullRecordingHandOff final : public RecordingHandOff {
public:
    bool copyQShowReferenceToClipboard(const QString&) override { return false; }
};

class RecordingRecordingHandOff final : public RecordingHandOff {
public:
    services::CallLog log;
    bool accepted = true;
    bool copyQShowReferenceToClipboard(const QString& recordingID) override {
        log.record("copyQShowReferenceToClipboard", recordingID);
        return accepted;
    }
};

} // namespace quillora::ai
