#pragma once
// Copy for AI: the recording's two-line reference on the clipboard, through which an AI app finds
// the hand-off bundle with the quillora MCP server.
#include "ai/services/AiServices.h"

#include <QString>

namespace quillora::ai {

// Clears the clipboard and puts the reference there as plain text; answers whether it took it.
bool copyQShowReferenceToClipboard(const QString& recordingID);

class ClipboardRecordingHandOff final : public RecordingHandOff {
public:
    bool copyQShowReferenceToClipboard(const QString& recordingID) override;
};

} // namespace quillora::ai
