// scroll_picker_latency: how soon the scrolling capture's page selector answers, with the X server
// as the witness. Runs the app and the scroll fixture on the current display (the bench desktop:
// a window manager and an accessibility bus), then RUNS times: the pointer rests on the empty
// desktop, Shift+Super+7 is pressed through XTEST and the time until a pixel of the fixture's page
// changes on the root window is taken (the dim's first frame); once the dim has settled the
// pointer moves onto the page and the time until that pixel changes again is taken (the
// highlight's first frame); Escape ends the pick.
//   scroll_picker_latency APP FIXTURE RUNS
// One line per run, "run N dim_ms=D highlight_ms=H app_cpu_ms=C gui_cpu_ms=G bare_window_ms=B", then the
// medians and the worst of each. The baseline, measured in the same run with the same witness: a
// bare full-screen window of one colour mapped by this program (the X server's and the window
// manager's own floor for anything to show). app_cpu_ms is the app's user and system time from
// the key press to the highlight; gui_cpu_ms the same of its GUI thread alone.
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace qt = quillora::testing;
namespace x11 = quillora::platform::x11;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint32_t pixel(const x11::X11Connection& conn, int x, int y) {
    auto* image = xcb_get_image_reply(conn.get(), xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.rootWindow(), int16_t(x), int16_t(y), 1, 1, ~0u),
                                      nullptr);
    std::uint32_t v = 0;
    if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&v, xcb_get_image_data(image), 4);
    std::free(image);
    return v & 0xffffffu;
}

// Milliseconds from `from` until the pixel differs from `was` (polled every half millisecond), or
// -1 after `deadline`.
double untilChanged(const x11::X11Connection& conn, int x, int y, std::uint32_t was, Clock::time_point from, std::chrono::milliseconds deadline) {
    while (Clock::now() - from < deadline) {
        if (pixel(conn, x, y) != was) return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
        std::this_thread::sleep_for(500us);
    }
    return -1;
}

// The pixel's value once it has stayed the same for `quiet`.
std::uint32_t settled(const x11::X11Connection& conn, int x, int y, std::chrono::milliseconds quiet = 200ms) {
    std::uint32_t last = pixel(conn, x, y);
    auto since = Clock::now();
    const auto start = since;
    while (Clock::now() - since < quiet && Clock::now() - start < 10s) {
        std::this_thread::sleep_for(10ms);
        const std::uint32_t now = pixel(conn, x, y);
        if (now != last) last = now, since = Clock::now();
    }
    return last;
}

// User and system time so far, in milliseconds, from a stat file's fields 14 and 15.
double statCpuMs(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// The whole process's time, and the GUI thread's (the main thread's task).
double cpuMs(pid_t pid) { return statCpuMs("/proc/" + std::to_string(pid) + "/stat"); }
double guiCpuMs(pid_t pid) { return statCpuMs("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat"); }

// Milliseconds until a bare window of one colour over the whole screen shows at the pixel.
double bareWindow(const x11::X11Connection& conn, int x, int y, std::uint32_t was) {
    const xcb_window_t win = xcb_generate_id(conn.get());
    const std::uint32_t colour = (was ^ 0x00ffffffu) & 0x00ffffffu; // surely unlike the pixel
    const std::uint32_t values[] = {colour, 1};
    xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, win, conn.rootWindow(), 0, 0, conn.screen()->width_in_pixels,
                      conn.screen()->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, conn.screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const auto mapped = Clock::now();
    xcb_map_window(conn.get(), win);
    xcb_flush(conn.get());
    const double shown = untilChanged(conn, x, y, was, mapped, 10s);
    xcb_destroy_window(conn.get(), win);
    xcb_flush(conn.get());
    return shown;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scroll_picker_latency APP FIXTURE RUNS\n");
        return 2;
    }
    const std::string app = argv[1], fixtureProgram = argv[2];
    const int runs = std::max(1, std::atoi(argv[3]));
    qt::TempHome home;
    fs::create_directories(home.path() / ".config" / "quillora");
    quillora::platform::writeFileAtomically(home.path() / ".config" / "quillora" / "quillora.ini",
                                            std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n"));
    const fs::path fixtureLog = home.path() / "fixture.log", appLog = home.path() / "app.log";
    const pid_t fixture = qt::startProcess({fixtureProgram, (home.path() / "page.png").string(), "--height", "6000"}, fixtureLog.string(),
                                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    int vx = 0, vy = 0, vw = 0, vh = 0;
    const bool fixtureUp = qt::waitUntil([&] { return std::sscanf(readText(fixtureLog).c_str(), "fixture %d %d %d %d", &vx, &vy, &vw, &vh) == 4; }, 30s);
    const pid_t quillora = fixtureUp ? qt::startProcess({app}, appLog.string(),
                                                        {"QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "QUILLORA_LOG_PRIVATE=1", "HOME=" + home.path().string()})
                                     : -1;
    const auto appLogged = [&](const std::string& words, std::chrono::milliseconds deadline) {
        return qt::waitUntil([&] { return readText(appLog).find(words) != std::string::npos; }, deadline, 20ms);
    };
    if (!fixtureUp || !appLogged("setup_finished", 60s)) {
        std::fprintf(stderr, "the fixture or the app did not come up\n%s\n", readText(appLog).c_str());
        qt::stopProcess(quillora);
        qt::stopProcess(fixture);
        return 1;
    }
    x11::X11Connection conn;
    x11::SyntheticInput input(conn);
    const int screenW = conn.screen()->width_in_pixels, screenH = conn.screen()->height_in_pixels;
    // The watched pixel lies on the page, away from where the pointer lands (the cursor is no part
    // of the picture) and from the highlight's label.
    const int px = vx + vw / 4, py = vy + vh / 2;
    std::vector<double> dims, highlights, cpus, bares, guiCpus;
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
        input.movePointer(screenW - 40, screenH - 40); // the empty desktop: nothing to highlight
        input.sync();
        const std::uint32_t before = settled(conn, px, py);
        const double bare = bareWindow(conn, px, py, before);
        if (bare >= 0) bares.push_back(bare);
        qt::waitUntil([&] { return pixel(conn, px, py) == before; }, 10s, 10ms);
        const double cpuBefore = cpuMs(quillora), guiBefore = guiCpuMs(quillora);
        const auto pressed = Clock::now();
        input.pressChord({"Shift_L", "Super_L", "7"});
        input.sync();
        const double dim = untilChanged(conn, px, py, before, pressed, 10s);
        const std::uint32_t dimmed = settled(conn, px, py);
        const auto moved = Clock::now();
        input.movePointer(vx + vw / 2, vy + vh / 2);
        input.sync();
        const double highlight = dim < 0 ? -1 : untilChanged(conn, px, py, dimmed, moved, 10s);
        const double cpu = cpuMs(quillora) - cpuBefore, guiCpu = guiCpuMs(quillora) - guiBefore;
        cpus.push_back(cpu);
        guiCpus.push_back(guiCpu);
        std::printf("run %d dim_ms=%.1f highlight_ms=%.1f app_cpu_ms=%.0f gui_cpu_ms=%.0f bare_window_ms=%.1f\n", run, dim, highlight, cpu,
                    guiCpu, bare);
        std::fflush(stdout);
        if (dim < 0 || highlight < 0) ++failed;
        if (dim >= 0) dims.push_back(dim);
        if (highlight >= 0) highlights.push_back(highlight);
        input.pressChord({"Escape"});
        input.sync();
        // The pick is over once the page shows as it was.
        qt::waitUntil([&] { return pixel(conn, px, py) == before; }, 10s, 10ms);
        settled(conn, px, py, 300ms);
    }
    const auto worst = [](const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("dim_ms median=%.1f worst=%.1f (goal <= 150); bare window median=%.1f worst=%.1f\n", median(dims), worst(dims),
                median(bares), worst(bares));
    std::printf("highlight_ms median=%.1f worst=%.1f (goal <= 100)\n", median(highlights), worst(highlights));
    std::printf("app_cpu_ms a pick (press to highlight) median=%.0f worst=%.0f\n", median(cpus), worst(cpus));
    std::printf("gui_cpu_ms a pick median=%.0f worst=%.0f\n", median(guiCpus), worst(guiCpus));
    if (failed) std::printf("%d of %d runs saw no dim or no highlight within 10 s\n", failed, runs);
    qt::stopProcess(quillora);
    qt::stopProcess(fixture);
    return 0;
}
