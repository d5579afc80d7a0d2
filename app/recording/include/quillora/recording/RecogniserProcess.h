#pragma once
// The live recogniser in a process of its own. Loading the speech model takes seconds (more on a
// busy machine) and cannot be interrupted inside the library, so a recording that starts
// narration would otherwise hold a quit until the load ends. In a child process the load costs the
// app nothing to abandon: the child is killed and reaped at once, and every thread of the app is
// still joined. Its audio goes down a socket (16 kHz mono 16-bit samples, the recogniser's own
// format, converted in the app) and its words come back as lines of text.
#include "quillora/recording/NarrationAudio.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::recording {

// The argument that makes the app's program serve one recogniser stream:
//   <program> --speech-recogniser MODEL_FOLDER
inline constexpr const char* kRecogniserArgument = "--speech-recogniser";

// The child's side: loads the model in `modelDirectory`, reads samples from `input` until it ends,
// writes what the stream reports to `output`, then exits. Returns the process's exit status.
int serveRecogniser(const std::filesystem::path& modelDirectory, int input, int output);

// Streams that each run `program kRecogniserArgument <folder>` (the folder asked for when the
// stream opens). Opening is quick: the model loads in the child while the first audio queues.
SpeechStreamFactory recogniserProcessFactory(std::filesystem::path program,
                                             std::function<std::filesystem::path()> modelDirectory);

namespace detail {
class ProcessStream;
}

// Recogniser children started before their stream is needed, so the model loads while the user
// still waits (the countdown) instead of while they already speak. `prepare` starts one child;
// the next stream opened through `factory` takes it, and later streams start their own. A child
// nobody took ends with `discard`, or with this object.
//
// `prepare` and `discard` run on the thread this object lives on (the GUI thread) and never wait:
// starting a child is one spawn, and a discarded child is killed at once and reaped when its
// process descriptor says it has gone. `factory` may be called on any thread.
class RecogniserProcesses : public QObject {
public:
    RecogniserProcesses(std::filesystem::path program, std::function<std::filesystem::path()> modelDirectory,
                        QObject* parent = nullptr);
    // A child still here (prepared, or discarded and not yet gone) is killed and reaped.
    ~RecogniserProcesses() override;

    // Starts a child for the next stream, unless one is already waiting. False when no child
    // could be started (no model folder, the spawn failed).
    bool prepare();
    // Ends the waiting child, if any.
    void discard();
    bool hasPrepared() const;
    // Children discarded whose end has not been seen yet.
    std::size_t ending() const { return ending_.size(); }

    // Streams: the prepared child first, else a new one.
    SpeechStreamFactory factory();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    struct Ending;
    std::vector<std::unique_ptr<Ending>> ending_;
};

} // namespace quillora::recording
