#pragma once
// The live recogniser in a process of its own. Loading the speech model takes seconds (more on a
// busy machine) and cannot be interrupted inside the library, so a recording that starts
// narration would otherwise hold a quit until the load ends. In a child process the load costs the
// app nothing to abandon: the child is killed and reaped at once, and every thread of the app is
// still joined. Its audio goes down a socket (16 kHz mono 16-bit samples, the recogniser's own
// format, converted in the app) and its words come back as lines of text.
#include "quillora/recording/NarrationAudio.h"

#include <filesystem>
#include <functional>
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

} // namespace quillora::recording
