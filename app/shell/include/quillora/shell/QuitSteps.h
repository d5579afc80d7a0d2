#pragma once
// The way out, timed in the log: a quit has two seconds from the moment it is asked for to the end
// of the process, and a slow one must show which step held it. Each line gives the milliseconds
// since the quit was asked for; before that nothing is written.
#include <string_view>

namespace quillora::shell::quitsteps {

// The quit was asked for (a signal, the tray's Quit, a second copy): the clock starts. A second ask
// keeps the first moment.
void asked();
// Whether a quit was asked for, from any thread: work the GUI thread would start from here on (a
// window becoming active, a picker being built) only holds the way out.
bool isQuitting();
// A step of the way out is done: "quit_step <step> +<ms>ms".
void reached(std::string_view step);
// The same, written straight to standard error: for the last steps, after the program's static
// objects (the log's own among them) may be gone.
void reachedAtExit(const char* step);

// Notes `step` when it goes out of scope: placed among main's locals, it times their destruction.
struct StepOnLeaving {
    const char* step;
    ~StepOnLeaving() { reached(step); }
};

} // namespace quillora::shell::quitsteps
