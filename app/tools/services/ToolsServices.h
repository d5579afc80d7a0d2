#pragma once
// What the shell uses of the drawing tools: the shared text-read queue, to load the text recogniser
// before the first real read so that the highlighter answers at once when a capture is opened.
#include "quillora/common/ServiceSupport.h"

namespace quillora::tools {

enum class TextReadJob {
    // One recognition run over a small blank bitmap.
    warmUpTextRecognition,
};

// The shared text-read queue, created once on first use. Jobs run in order off the main thread.
class TextReadQueue {
public:
    virtual ~TextReadQueue() = default;
    virtual void enqueue(TextReadJob job) = 0;
};

class NullTextReadQueue final : public TextReadQueue {
public:
    void enqueue(TextReadJob) override {}
};

class RecordingTextReadQueue final : public TextReadQueue {
public:
    services::CallLog log;
    void enqueue(TextReadJob job) override {
        switch (job) {
        case TextReadJob::warmUpTextRecognition: log.record("enqueue", "warmUpTextRecognition"); break;
        }
    }
};

} // namespace quillora::tools
