// A test picture for recordings, drawn straight through xcb at a steady rate: a barcode of its frame
// counter and monotonic time, a moving square, a green border and, on request, a flash that
// coincides with a click played into the default PulseAudio sink. It prints its window id.
//
//   recording_animator --geometry WxH+X+Y [--fps N] [--flash-every S] [--move-at S --move-by PX]
//   recording_animator --left-out --geometry WxH+X+Y     (a red window of ours, left out of captures)
//   recording_animator --panel --geometry WxH+X+Y        (a magenta window of ours that stays in captures)
#include "Barcode.h"

#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void sleepUntil(std::int64_t t) {
    timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

std::atomic<bool> quit{false};

xcb_gcontext_t makeGc(xcb_connection_t* c, xcb_window_t w, std::uint32_t colour) {
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, std::vector<std::uint32_t>{colour, 0}.data());
    return gc;
}

void fill(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, int x, int y, int width, int height) {
    xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(c, w, gc, 1, &r);
}

} // namespace

int main(int argc, char** argv) {
    int width = 640, height = 360, x = 0, y = 0, fps = 60;
    double flashEvery = 0, moveAt = -1;
    int moveBy = 0;
    bool leftOut = false, panel = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--geometry") std::sscanf(next().c_str(), "%dx%d+%d+%d", &width, &height, &x, &y);
        else if (a == "--fps") fps = std::atoi(next().c_str());
        else if (a == "--flash-every") flashEvery = std::atof(next().c_str());
        else if (a == "--move-at") moveAt = std::atof(next().c_str());
        else if (a == "--move-by") moveBy = std::atoi(next().c_str());
        else if (a == "--left-out") leftOut = true;
        else if (a == "--panel") panel = true;
    }
    std::signal(SIGTERM, [](int) { quit = true; });
    std::signal(SIGINT, [](int) { quit = true; });

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {leftOut ? 0xff2020u : panel ? 0xff00ffu : 0x808080u, 1u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (leftOut) {
        const char* name = "_QUILLORA_LEFT_OUT_OF_CAPTURES";
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const std::uint32_t one = 1;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &one);
        std::free(reply);
    }
    xcb_map_window(c, window);
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("%u\n", window);
    std::fflush(stdout);

    xcb_gcontext_t black = makeGc(c, window, 0x000000), white = makeGc(c, window, 0xffffff),
                   grey = makeGc(c, window, 0x808080), green = makeGc(c, window, 0x00c000),
                   blue = makeGc(c, window, 0x2040ff), red = makeGc(c, window, 0xff2020);
    if (leftOut || panel) {
        const xcb_gcontext_t colour = leftOut ? red : makeGc(c, window, 0xff00ff);
        while (!quit) {
            fill(c, window, colour, 0, 0, width, height);
            xcb_flush(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        xcb_disconnect(c);
        return 0;
    }

    // The click: a sound stream kept full of silence, so a click written now plays after the stream's
    // known latency; the flash is drawn at that moment.
    std::atomic<std::int64_t> clickRequestedAt{0};
    std::atomic<std::int64_t> flashAt{0};
    std::thread sound;
    pa_simple* stream = nullptr;
    if (flashEvery > 0) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(30'000, &spec));
        int error = 0;
        stream = pa_simple_new(nullptr, "animator", PA_STREAM_PLAYBACK, nullptr, "click", &spec, nullptr, &attr, &error);
        if (stream) {
            sound = std::thread([&] {
                std::vector<float> chunk(240 * 2, 0.0f);
                std::vector<float> click(960 * 2);
                for (int i = 0; i < 960; ++i) click[i * 2] = click[i * 2 + 1] = 0.9f * std::sin(2 * M_PI * 3000.0 * i / 48000.0);
                while (!quit) {
                    if (clickRequestedAt.exchange(0) != 0) {
                        int err = 0;
                        const pa_usec_t latency = pa_simple_get_latency(stream, &err);
                        flashAt = nowNs() + static_cast<std::int64_t>(latency) * 1000;
                        pa_simple_write(stream, click.data(), click.size() * sizeof(float), &err);
                    } else {
                        int err = 0;
                        pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &err);
                    }
                }
            });
        }
    }

    const std::int64_t start = nowNs();
    const std::int64_t period = 1'000'000'000LL / std::max(1, fps);
    std::int64_t nextClick = flashEvery > 0 ? start + static_cast<std::int64_t>(flashEvery * 1e9) : INT64_MAX;
    bool moved = false;
    int flashFrames = 0;
    int lastSquare = -1;
    fill(c, window, grey, 0, 0, width, height);
    for (std::uint32_t n = 0; !quit; ++n) {
        sleepUntil(start + static_cast<std::int64_t>(n) * period);
        const std::int64_t t = nowNs();
        if (t >= nextClick) {
            clickRequestedAt = t;
            nextClick += static_cast<std::int64_t>(flashEvery * 1e9);
        }
        if (!moved && moveAt >= 0 && t - start >= static_cast<std::int64_t>(moveAt * 1e9)) {
            moved = true;
            const std::uint32_t xy[] = {static_cast<std::uint32_t>(x + moveBy), static_cast<std::uint32_t>(y)};
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
        }
        // Border, barcode, square, flash.
        fill(c, window, green, 0, 0, width, 4);
        fill(c, window, green, 0, height - 4, width, 4);
        fill(c, window, green, 0, 0, 4, height);
        fill(c, window, green, width - 4, 0, 4, height);
        const auto bits = recordingtest::barcodeCells(n, static_cast<std::uint64_t>(t / 1000));
        std::vector<xcb_rectangle_t> ones, zeros;
        for (int row = 0; row < recordingtest::kRows; ++row)
            for (int col = 0; col < recordingtest::kColumns; ++col) {
                xcb_rectangle_t r{static_cast<int16_t>(recordingtest::kOriginX + col * recordingtest::kCell),
                                  static_cast<int16_t>(recordingtest::kOriginY + row * recordingtest::kCell),
                                  recordingtest::kCell, recordingtest::kCell};
                (bits[row] >> col & 1 ? ones : zeros).push_back(r);
            }
        xcb_poly_fill_rectangle(c, window, white, static_cast<uint32_t>(ones.size()), ones.data());
        xcb_poly_fill_rectangle(c, window, black, static_cast<uint32_t>(zeros.size()), zeros.data());
        const int squareX = 40 + static_cast<int>((n * 6) % std::max(1, width - 200));
        if (lastSquare >= 0) fill(c, window, grey, lastSquare, 160, 80, 80);
        fill(c, window, blue, squareX, 160, 80, 80);
        lastSquare = squareX;
        const std::int64_t f = flashAt.load();
        if (f != 0 && t >= f) {
            flashAt = 0;
            flashFrames = 6;
        }
        fill(c, window, flashFrames > 0 ? white : black, recordingtest::kFlashX, recordingtest::kFlashY, recordingtest::kFlashW,
             recordingtest::kFlashH);
        if (flashFrames > 0) --flashFrames;
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    if (sound.joinable()) sound.join();
    if (stream) pa_simple_free(stream);
    xcb_disconnect(c);
    return 0;
}
