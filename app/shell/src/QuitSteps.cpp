#include "quillora/shell/QuitSteps.h"

#include "quillora/platform/Logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace quillora::shell::quitsteps {
namespace {

// Nanoseconds on the steady clock when the quit was asked for; 0 while it was not.
std::atomic<long long> askedAt{0};

long long now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Milliseconds since the ask; negative while there was none.
long long sinceAsked() {
    const long long at = askedAt.load();
    return at == 0 ? -1 : (now() - at) / 1'000'000;
}

} // namespace

void asked() {
    long long none = 0;
    askedAt.compare_exchange_strong(none, now());
}

bool isQuitting() { return askedAt.load() != 0; }

void reached(std::string_view step) {
    const long long ms = sinceAsked();
    if (ms < 0) return;
    static const platform::Logger log("com.quillora.app", "quit");
    log.info("quit_step " + std::string(step) + " +" + std::to_string(ms) + "ms");
}

void reachedAtExit(const char* step) {
    const long long ms = sinceAsked();
    if (ms < 0) return;
    std::fprintf(stderr, "quit_step %s +%lldms\n", step, ms);
    std::fflush(stderr);
}

} // namespace quillora::shell::quitsteps
