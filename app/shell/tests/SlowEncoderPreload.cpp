// Loaded into the app by the quit and stop tests (LD_PRELOAD): the HEVC encoder takes
// QUILLORA_TEST_ENCODER_DELAY_MS milliseconds longer for each picture, as it does on a busy machine,
// so a stop finds a picture held inside the encoder. The app calls the encoder through the table
// libavcodec asks libx265 for; this hands libavcodec a copy of that table whose encode step waits
// first. Nothing of this is in the app itself.
#include <x265.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

// The versioned name libavcodec links against (x265_api_get_<build>), as text for dlsym.
#define SLOW_ENCODER_TEXT(name) #name
#define SLOW_ENCODER_NAME(name) SLOW_ENCODER_TEXT(name)

namespace {

using ApiGet = const x265_api* (*)(int);
using Encode = int (*)(x265_encoder*, x265_nal**, uint32_t*, x265_picture*, x265_picture*);

Encode realEncode = nullptr;

int slowEncode(x265_encoder* encoder, x265_nal** nals, uint32_t* count, x265_picture* in, x265_picture* out) {
    static const long delay = [] {
        const char* text = std::getenv("QUILLORA_TEST_ENCODER_DELAY_MS");
        return text ? std::atol(text) : 0L;
    }();
    // Only a new picture waits: the flush at the end of a movie runs at the encoder's own speed.
    if (in && delay > 0) {
        // Said on standard error, which the tests read as the app's log: what a stop waited for.
        static const char line[] = "slow_encoder picture_begins\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line, sizeof line - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return realEncode(encoder, nals, count, in, out);
}

} // namespace

extern "C" const x265_api* x265_api_get(int bitDepth) {
    static const ApiGet real = reinterpret_cast<ApiGet>(dlsym(RTLD_NEXT, SLOW_ENCODER_NAME(x265_api_get)));
    if (!real) return nullptr;
    const x265_api* api = real(bitDepth);
    if (!api) return nullptr;
    static std::mutex lock;
    static x265_api slow;
    std::lock_guard guard(lock);
    realEncode = api->encoder_encode;
    slow = *api;
    slow.encoder_encode = slowEncode;
    return &slow;
}
