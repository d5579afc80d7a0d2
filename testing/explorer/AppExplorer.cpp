// The explorer: the real app on a private desktop (Xvfb, openbox, a tray host, an accessibility bus)
// with a home holding captures, an editable document and a short recording, walked window by window
// as a curious user would: every control the accessibility tree shows is activated and the common
// keys and the window's own shortcuts are pressed, in an order drawn from a printed seed. After each
// step the app must live, answer its single-instance socket within 2 s, log no crash line, and keep
// a window or its tray icon to reach. At the end SIGTERM must end it within 2 s. The controls after
// which nothing changed (windows, clipboard, files, settings, log) are listed at the end, and one
// that said it was enabled fails the walk unless it is one of the few known to be the current
// choice already (kQuietControls): a control that does nothing must show itself disabled. A control
// that an earlier step took out of sight is reached again as a user would (the window's way back,
// else the window opened afresh) before its step; one found nowhere is named and fails the walk.
//
// QUILLORA_EXPLORE_SEED=<n> replays one order; QUILLORA_EXPLORE_SECONDS=<s> keeps walking with fresh
// random seeds until that time is up (the long run before a release); QUILLORA_EXPLORE_FIRST=<a|b>
// takes the steps whose printed text holds a, then b, first (replaying the steps around a finding).
#include "Accessible.h"

#include "quillora/editor/AnnotationRecord.h"
#include "quillora/editor/EditableImageDocument.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace fs = std::filesystem;
namespace qt = quillora::testing;
namespace ex = quillora::explorer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readText(const fs::path& file, std::size_t from = 0) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t fnv(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// ------------------------------------------------------------------ the home the app starts in

// Three captures, one with an editable document beside it, and a three-second recording.
struct Library {
    fs::path home, images, recordings, editable, pristine;
    std::vector<fs::path> captures;
    fs::path recordingPoster;

    explicit Library(const fs::path& h) : home(h) {
        images = home / ".quillora" / "images";
        recordings = home / ".quillora" / "recordings";
        editable = home / ".quillora" / "editable";
        pristine = home / ".explorer-pristine";
    }

    static quillora::platform::RgbaImage picture(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        quillora::platform::RgbaImage image(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = image.row(y) + std::size_t(x) * 4;
                const bool stripe = ((x / 40) + (y / 40)) % 2 == 0;
                p[0] = stripe ? r : std::uint8_t(255 - r);
                p[1] = stripe ? g : std::uint8_t(255 - g);
                p[2] = stripe ? b : std::uint8_t(255 - b);
                p[3] = 255;
            }
        return image;
    }

    void make(const fs::path& movieCache) {
        fs::create_directories(images);
        fs::create_directories(recordings);
        namespace platform = quillora::platform;
        const char* names[] = {"Quillora 2026-12-10 at 9.00.00.000 AM.png", "Quillora 2026-12-11 at 10.30.00.000 AM.png",
                               "Quillora 2026-12-12 at 4.15.00.000 PM.png"};
        const std::uint8_t colours[][3] = {{40, 90, 160}, {200, 120, 40}, {60, 160, 90}};
        std::int64_t when = 1765357200; // Dec 2025: older than any capture the explorer takes
        for (int i = 0; i < 3; ++i) {
            const fs::path file = images / names[i];
            const auto image = picture(480 + 80 * i, 300 + 40 * i, colours[i][0], colours[i][1], colours[i][2]);
            writeBytes(file, platform::encodePng(image));
            captures.push_back(file);
            touch(file, when + 3600 * i);
        }
        // The newest capture carries an editable document: a rectangle over its picture.
        {
            namespace ed = quillora::editor;
            const fs::path file = captures.back();
            const std::string bytes = platform::readFile(file);
            const auto image = platform::decodePngFile(file);
            ed::EditableImageDocument document;
            document.originalImageData = ed::Bytes(bytes.begin(), bytes.end());
            document.imageRect = ed::Rect{{0, 0}, {double(image.width), double(image.height)}};
            document.canvasSize = ed::Size{double(image.width), double(image.height)};
            ed::AnnotationRecord rect;
            rect.id = ed::Uuid::random();
            rect.kind = ed::AnnotationRecord::Kind::rectangle;
            rect.color = {0.9, 0.1, 0.1, 1};
            rect.width = 4;
            rect.rect = ed::Rect{{40, 40}, {200, 120}};
            document.annotations.push_back(rect);
            ed::EditableDocumentStore store(editable, [](const ed::Bytes& b, const fs::path& url) {
                platform::writeFileAtomically(url, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
            });
            store.save(document, image, file);
            touch(file, when + 3 * 3600);
        }
        // The recording: its folder with the movie and manifest, and in the library the movie's
        // link, a poster and the descriptor, written as the recorder writes them (whole seconds on
        // the timeline, words as w/s/e): one the app cannot read leaves the export dialog behind
        // its "Recording metadata missing" alert.
        const std::string stem = "Quillora Recording 2026-12-12 at 21.30.00";
        const fs::path folder = recordings / stem;
        fs::create_directories(folder / "thumbs");
        fs::copy_file(movieCache, folder / "video.mp4", fs::copy_options::overwrite_existing);
        const std::string descriptor =
            R"({"schema": 1, "id": "ExplorerRec", "startedAt": "2026-12-12T21:30:00Z", "duration": 3, "title": null,
 "titleSource": "none", "summary": null, "summarySource": "none",
 "assets": {"video": "video.mp4", "thumbs": "thumbs", "manifest": "manifest.json"}, "chapters": [],
 "timeline": [{"t": 0, "app": "Editor", "title": "Review", "url": null, "focused": null, "transcript": "Hello there",
   "words": [{"w": "Hello", "s": 0.6, "e": 0.9}, {"w": "there", "s": 1.0, "e": 1.4}]}],
 "annotations": [], "pausePeriods": [], "trim": null}
)";
        platform::writeFileAtomically(folder / "manifest.json", descriptor);
        fs::create_symlink(folder / "video.mp4", images / (stem + ".mov"));
        recordingPoster = images / (stem + ".png");
        writeBytes(recordingPoster, platform::encodePng(picture(320, 180, 30, 30, 30)));
        platform::writeFileAtomically(images / (stem + ".recording.json"), descriptor);
        // Older than the capture with the document, which is the latest: the editor's.
        touch(recordingPoster, when + 2 * 3600 + 1800);
        // A copy to put back what the explorer moved to the Trash or overwrote.
        fs::create_directories(pristine);
        fs::copy(home / ".quillora", pristine / ".quillora", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The copy keeps the files' times, which place them in the gallery.
        for (const auto& entry : fs::recursive_directory_iterator(home / ".quillora")) keepTime(entry.path(), pristine / fs::relative(entry.path(), home));
    }

    // Gives `to` the times of `from` (of the link itself, for a link).
    static void keepTime(const fs::path& from, const fs::path& to) {
        struct stat was {};
        if (::lstat(from.c_str(), &was) != 0) return;
        const timespec t[2] = {was.st_atim, was.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), t, AT_SYMLINK_NOFOLLOW);
    }

    // Puts back every fixture file that is gone, so each window starts with the same library.
    void restore() {
        const fs::path from = pristine / ".quillora";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(from, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path target = home / ".quillora" / fs::relative(it->path(), from);
            if (fs::symlink_status(target).type() != fs::file_type::not_found) continue;
            if (it->is_directory() && !it->is_symlink()) {
                fs::create_directories(target, ec);
                continue;
            }
            fs::copy(it->path(), target, fs::copy_options::copy_symlinks, ec);
            // With its time as it was, so it comes back to its place in the gallery and the
            // viewer's pages (newest first) instead of coming back as the newest.
            keepTime(it->path(), target);
        }
    }

    static void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
        quillora::platform::writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    static void touch(const fs::path& file, std::int64_t seconds) {
        const timespec t[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
};

// A short movie made once per build tree with FFmpeg's test pattern.
fs::path movie() {
    const fs::path dir = QUILLORA_EXPLORER_FIXTURE_DIR;
    const fs::path file = dir / "explorer-3s.mp4";
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    const fs::path part = dir / ("explorer-3s." + std::to_string(::getpid()) + ".part.mp4");
    const auto r = qt::runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-f",
                                   "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-shortest", part.string()},
                                  120s);
    if (r.exitCode != 0) throw std::runtime_error("ffmpeg could not make the explorer's movie");
    fs::rename(part, file);
    return file;
}

// ------------------------------------------------------------------ what the explorer watches

struct Window {
    std::string id, name;
    bool operator<(const Window& o) const { return id < o.id; }
};

struct Snapshot {
    std::set<Window> windows;
    std::uint64_t clipboard = 0;
    std::map<std::string, std::uint64_t> files; // path -> size and time
    std::uint64_t settings = 0;
    std::size_t logSize = 0;
    // The explored window as the screen shows it; none when it is off the screen or keeps
    // changing by itself (a playing movie, a spinner), where a change says nothing of the step.
    std::optional<std::uint64_t> pixels;
    std::string control; // the activated control's own account of itself
};

struct Change {
    std::vector<std::string> what;
    bool any() const { return !what.empty(); }
    std::string text() const {
        std::string s;
        for (const auto& w : what) s += (s.empty() ? "" : "; ") + w;
        return s;
    }
};

// ------------------------------------------------------------------ the run

struct Options {
    std::uint64_t seed = 20261213;
    int seconds = 0; // 0: one pass with the seed
};

Options options() {
    Options o;
    if (const char* s = std::getenv("QUILLORA_EXPLORE_SEED"); s && *s) o.seed = std::strtoull(s, nullptr, 10);
    if (const char* s = std::getenv("QUILLORA_EXPLORE_SECONDS"); s && *s) o.seconds = std::atoi(s);
    return o;
}

const std::vector<std::string> kCommonKeys = {"ctrl+c", "ctrl+x", "ctrl+v", "ctrl+a", "ctrl+d", "ctrl+z",
                                              "ctrl+shift+z", "ctrl+s", "ctrl+w", "Escape", "Return", "space",
                                              "f", "Left", "Right", "Up", "Down", "Delete"};

// What a curious user leaves alone: quitting, and updates that would replace the program.
bool leftOut(const ex::Control& c) {
    static const char* words[] = {"Quit", "Update to", "Restart to Update", "Install and Relaunch", "Uninstall"};
    for (const char* w : words)
        if (c.name.find(w) != std::string::npos) return true;
    return false;
}

struct Step {
    enum class Kind { control, dropDownItem, key, trayItem } kind = Kind::key;
    ex::Control control;
    int item = 0;
    std::string keys;
    std::string text() const {
        switch (kind) {
        case Kind::control: return "activate " + control.label();
        case Kind::dropDownItem: return "pick item " + std::to_string(item + 1) + " of " + control.label();
        case Kind::key: return "press " + keys;
        case Kind::trayItem: return "tray menu item " + std::to_string(item + 1) + " \"" + keys + "\"";
        }
        return {};
    }
};

struct Opened {
    std::string xid;   // the X window that gets the keys
    ex::Frame frame;   // its accessible window
    std::string page;  // a window of pages (the viewer): its counter ("2 of 4") when it was opened
};

class Explorer;

struct Venue {
    std::string name;
    std::function<std::optional<Opened>()> open;
    std::vector<std::string> ownKeys; // shortcuts of its own that no menu item shows
    bool trayMenu = false;
    // A window of pages (the panel): a control not found on the page that shows is looked for
    // again after the window is opened afresh, which takes the page's way back.
    bool pages = false;
    // A dialog or card: closed when its walk ends, as a user would before going on, since it
    // would stand in the way of the next window (a dialog holds the panel, the card the sheet).
    bool closeAfter = false;
    // The way back to what the window showed when it was opened, one move at a time as a user
    // would take it (the viewer pages back to its capture, the gallery previews a card again, the
    // onboarding goes on to its next page). A step whose control no longer shows takes these moves,
    // with a fresh look at the window after each, before the window is opened afresh. A move
    // answers what it did; "" when it has none left (`move` counts the moves taken so far).
    std::function<std::string(Explorer&, Opened&, const ex::Control& wanted, int move)> back;
};

struct Finding {
    std::string window, control;
    bool enabled = true;  // as it said when last activated
    bool reached = false; // activated at least once (not only listed and then gone)
    // Activated at least once while it said it was enabled, with its window still enough before
    // and after for a change to show: only such an activation says that it changed nothing (over
    // a playing movie or a spinner a skip or a click shows nothing the explorer can compare).
    bool reachedEnabled = false;
};

// Enabled controls after which the explorer sees nothing change although they work: each is the
// choice already made when its turn comes, or acts where the explorer cannot look. Any other
// enabled control that changes nothing fails the walk: it must act or show itself disabled.
// Buttons that name what a press does next, by turns.
const std::pair<std::string, std::string> kTogglingNames[] = {{"Pause", "Play"}};

struct QuietControl {
    const char* window;  // part of the walked window's name
    const char* control; // the control's label as the report prints it
    const char* why;
};
const QuietControl kQuietControls[] = {
    // Each settings page is walked opened on its own tab (and opened on it again when a step
    // left it): that tab's box is already the chosen one.
    {"settings panel, General tab", "\"General\"", "the page already shown"},
    {"settings panel, iPad tab", "\"iPad\"", "the page already shown"},
    {"settings panel, Privacy tab", "\"Privacy\"", "the page already shown"},
    // The laser trigger's choice that is already the setting (the default, kept by the walk).
    {"settings panel", "\"Right Ctrl (Recommended)\"", "the trigger already chosen"},
    // The export's speed that is already chosen (the default): its box shows checked before.
    {"export dialog", "\"Normal (1\u00D7)\"", "the speed already chosen"},
    // Select All is disabled while no annotation can be selected; when every one already is (a
    // step before it selected them, as Ctrl+A does), it has nothing to add.
    {"editor", "menu item \"Select All\"", "every annotation already selected"},
    // Edit > Copy copies the shown capture; when a step just before it (Ctrl+C, the tool row's
    // Copy) copied the same capture, the clipboard already holds it and the copy's notice is
    // already up, so nothing the explorer sees moves.
    {"unified viewer", "menu item \"Copy\"", "the clipboard already holds the shown capture"},
    // The tray's Settings shows, raises and focuses the panel; the walk reaches the tray menu with
    // the panel already up and on top (it stays above other windows), so nothing it sees moves.
    {"tray menu", "menu item \"Settings\"", "the panel already shows in front"},
    // A click on a recording's card previews it (a still's card copies, so it always acts); the walk
    // often reaches the card when a step before it (its Download, its menu) left it previewed.
    {"gallery panel", "Recording 2026-12-12 at 21.30.00.mp4\"", "the recording already previewed"},
};

// Controls listed in a window that no way back shows again once a step has moved on: each cannot
// show in that window's state by design. Any other control a walk of one seed does not reach when
// its turn comes fails the walk.
const QuietControl kUnreachableControls[] = {
    {"", "", ""}, // none
};

const QuietControl* unreachableControl(const std::string& window, const std::string& control) {
    for (const auto& u : kUnreachableControls)
        if (*u.window && window.find(u.window) != std::string::npos && control.find(u.control) != std::string::npos) return &u;
    return nullptr;
}

const QuietControl* quietControl(const Finding& f) {
    for (const auto& q : kQuietControls)
        if (f.window.find(q.window) != std::string::npos && f.control.find(q.control) != std::string::npos) return &q;
    return nullptr;
}

class Explorer {
public:
    Explorer(qt::Xvfb& x, ex::Accessible& ax, std::uint64_t seed) : x_(x), ax_(ax), seed_(seed), rng_(seed) {}

    std::vector<std::string> env;
    fs::path log, home, socket;
    pid_t pid = -1;
    std::string failure; // the first fault, with window, step and seed
    std::map<std::string, std::pair<Finding, bool>> outcomes; // window|control -> finding, changed
    std::vector<std::string> unreachable;
    std::vector<std::string> unwalked; // left out when the time was up
    // What each window's walk planned and did: steps walked, and those the time left out.
    struct Walked {
        std::string window;
        int planned = -1; // -1: not opened (unreachable, or the time was up first)
        int walked = 0;
        std::vector<std::string> left;
        // Controls whose step found them nowhere: not where they were listed, not on the window's
        // way back, not in the window opened afresh.
        std::vector<std::string> unreached;
    };
    std::vector<Walked> walked;
    bool shareTime = true; // each window gets its share of the time left (the long walk)
    int steps = 0;
    Clock::time_point deadline = Clock::time_point::max();

    // ------------------------------------------------------------ the app process

    void start(const std::vector<std::string>& extraEnv) {
        std::vector<std::string> e = env;
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        pid = qt::startProcess({QUILLORA_APP}, log.string(), e);
        logChecked_ = 0;
        exited_ = false;
        exitStatus_ = 0;
    }

    bool waitForLog(const std::string& text, std::chrono::milliseconds within) {
        return qt::waitUntil([&] { return readText(log).find(text) != std::string::npos || !alive(); }, within) &&
               readText(log).find(text) != std::string::npos;
    }

    bool alive() {
        if (exited_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited_ = true;
            exitStatus_ = status;
            return false;
        }
        return r == 0;
    }

    // The app logs which process signalled it; the explorer itself only signals at the end. A
    // termination from some other process on the machine is no fault of any step: said so.
    std::string signalledFromElsewhere() {
        const std::string text = readText(log);
        const std::size_t at = text.rfind("terminate reason=signal");
        if (at == std::string::npos) return {};
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const std::size_t sender = line.find("sender=");
        return "; it was ended by a termination signal from another process on this machine (" +
               (sender == std::string::npos ? std::string("sender unknown") : "pid " + line.substr(sender + 7)) +
               "), not by the step: run the seed again";
    }

    std::string exitText() const {
        if (WIFSIGNALED(exitStatus_)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(exitStatus_));
        if (WIFEXITED(exitStatus_)) return "exited with status " + std::to_string(WEXITSTATUS(exitStatus_));
        return "ended";
    }

    // The single-instance socket answers "hello" with its version within `within`.
    bool answers(std::chrono::milliseconds within = 2s) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        const auto end = Clock::now() + within;
        bool ok = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
            const std::string hello = "hello explorer\n";
            std::string got;
            bool sent = false;
            while (Clock::now() < end && !ok) {
                pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
                const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
                if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
                if (!sent) {
                    sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
                    if (!sent) break;
                    continue;
                }
                char buffer[256];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, std::size_t(n));
                ok = got.find('\n') != std::string::npos && got.rfind("version ", 0) == 0;
            }
        }
        ::close(fd);
        return ok;
    }

    // Lines that mean a crash or a sanitizer report, in what the app wrote since the last look.
    std::string crashLines() {
        const std::string text = readText(log, logChecked_);
        logChecked_ += text.size();
        std::string found;
        for (const auto& l : lines(text))
            for (const char* bad : {"terminate", "Aborted", "Sanitizer", "runtime error:", "Segmentation fault", "core dumped"})
                if (l.find(bad) != std::string::npos) {
                    found += l + "\n";
                    break;
                }
        return found;
    }

    // ------------------------------------------------------------ the desktop

    std::string xdotool(const std::vector<std::string>& args, std::chrono::milliseconds within = 5s) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qt::runProcess(argv, within, env).output;
    }

    // The app's viewable windows (by _NET_WM_PID), with their names, read over one X connection.
    std::set<Window> windows() {
        std::set<Window> out;
        for (const auto& w : xwindows())
            if (w.viewable && w.pid == std::uint32_t(pid)) out.insert({std::to_string(w.id), w.name});
        return out;
    }

    struct XWindow {
        xcb_window_t id = 0;
        std::uint32_t pid = 0;
        bool viewable = false;
        std::string name;
        ex::Rect frame;
    };

    xcb_atom_t atom(const char* name) {
        auto it = atoms_.find(name);
        if (it != atoms_.end()) return it->second;
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(x11(), xcb_intern_atom(x11(), 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return atoms_[name] = a;
    }

    xcb_connection_t* x11() {
        if (!conn_ || xcb_connection_has_error(conn_)) {
            if (conn_) xcb_disconnect(conn_);
            conn_ = xcb_connect(x_.display().c_str(), nullptr);
            atoms_.clear();
        }
        return conn_;
    }

    // Every window of the display with a process id, its state, name and place on the screen.
    std::vector<XWindow> xwindows() {
        std::vector<XWindow> out;
        xcb_connection_t* c = x11();
        if (xcb_connection_has_error(c)) return out;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_atom_t pidAtom = atom("_NET_WM_PID"), nameAtom = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
        std::vector<xcb_window_t> level{root};
        for (int depth = 0; depth < 7 && !level.empty(); ++depth) {
            std::vector<xcb_query_tree_cookie_t> trees;
            for (auto w : level) trees.push_back(xcb_query_tree(c, w));
            std::vector<xcb_window_t> next;
            for (auto& t : trees) {
                xcb_query_tree_reply_t* r = xcb_query_tree_reply(c, t, nullptr);
                if (!r) continue;
                const xcb_window_t* kids = xcb_query_tree_children(r);
                next.insert(next.end(), kids, kids + xcb_query_tree_children_length(r));
                std::free(r);
            }
            std::vector<xcb_get_property_cookie_t> pids, names;
            std::vector<xcb_get_window_attributes_cookie_t> attrs;
            std::vector<xcb_get_geometry_cookie_t> geos;
            std::vector<xcb_translate_coordinates_cookie_t> places;
            for (auto w : next) {
                pids.push_back(xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1));
                names.push_back(xcb_get_property(c, 0, w, nameAtom, utf8, 0, 256));
                attrs.push_back(xcb_get_window_attributes(c, w));
                geos.push_back(xcb_get_geometry(c, w));
                places.push_back(xcb_translate_coordinates(c, w, root, 0, 0));
            }
            for (std::size_t i = 0; i < next.size(); ++i) {
                XWindow w;
                w.id = next[i];
                if (auto* r = xcb_get_property_reply(c, pids[i], nullptr)) {
                    if (xcb_get_property_value_length(r) >= 4) w.pid = *static_cast<std::uint32_t*>(xcb_get_property_value(r));
                    std::free(r);
                }
                if (auto* r = xcb_get_property_reply(c, names[i], nullptr)) {
                    w.name.assign(static_cast<const char*>(xcb_get_property_value(r)), std::size_t(xcb_get_property_value_length(r)));
                    std::free(r);
                }
                if (auto* r = xcb_get_window_attributes_reply(c, attrs[i], nullptr)) {
                    w.viewable = r->map_state == XCB_MAP_STATE_VIEWABLE;
                    std::free(r);
                }
                if (auto* r = xcb_get_geometry_reply(c, geos[i], nullptr)) {
                    w.frame.width = r->width, w.frame.height = r->height;
                    std::free(r);
                }
                if (auto* r = xcb_translate_coordinates_reply(c, places[i], nullptr)) {
                    w.frame.x = r->dst_x, w.frame.y = r->dst_y;
                    std::free(r);
                }
                if (w.pid) out.push_back(std::move(w));
            }
            level = std::move(next);
        }
        return out;
    }

    std::optional<ex::Rect> geometry(const std::string& id) {
        for (const auto& w : xwindows())
            if (std::to_string(w.id) == id) return w.frame;
        return std::nullopt;
    }

    // The app's tray icon: its small window inside the tray host.
    std::string trayIcon() {
        for (const auto& w : xwindows())
            if (w.pid == std::uint32_t(pid) && w.viewable && w.frame.width <= 48 && w.frame.height <= 48 && w.frame.width >= 8 &&
                w.frame.y < 48)
                return std::to_string(w.id);
        return {};
    }

    std::uint64_t clipboard() {
        const auto targets = qt::runProcess({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, 2s, env);
        std::uint64_t h = fnv(targets.output);
        for (const char* type : {"image/png", "text/uri-list", "UTF8_STRING"})
            if (targets.output.find(type) != std::string::npos) {
                h = fnv(qt::runProcess({"xclip", "-selection", "clipboard", "-o", "-t", type}, 2s, env).output, h);
                break;
            }
        return h;
    }

    Snapshot snapshot(bool full = true) {
        Snapshot s;
        s.windows = windows();
        std::error_code ec;
        s.logSize = fs::file_size(log, ec);
        if (!full) return s;
        s.clipboard = clipboard();
        for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Files come and go while the app works (an AI app's helper unpacks thousands): every
            // look at one may find it gone, and none may throw.
            const fs::path& p = it->path();
            const std::string rel = p.lexically_relative(home).string();
            if (p == log || p.filename() == ".explorer-pristine" || p.filename() == "node_modules") {
                // A package's own files say no more than its folder.
                if (p.filename() == "node_modules") s.files[rel] = 1;
                if (it->is_directory(ec)) it.disable_recursion_pending();
                ec.clear();
                continue;
            }
            if (p.filename() == "quillora.ini") s.settings = fnv(readText(p));
            if (it->is_symlink(ec) || !it->is_regular_file(ec)) {
                ec.clear();
                continue;
            }
            const auto size = it->file_size(ec);
            const auto time = fs::last_write_time(p, ec).time_since_epoch().count();
            ec.clear();
            s.files[rel] = fnv(std::to_string(size) + ":" + std::to_string(time));
        }
        return s;
    }

    Change compare(const Snapshot& a, const Snapshot& b) {
        Change c;
        for (const auto& w : b.windows)
            if (!a.windows.count(w)) c.what.push_back("window \"" + w.name + "\" shown");
        for (const auto& w : a.windows)
            if (!b.windows.count(w)) c.what.push_back("window \"" + w.name + "\" gone");
        for (const auto& w : b.windows) {
            auto it = a.windows.find(w);
            if (it != a.windows.end() && it->name != w.name) c.what.push_back("window \"" + it->name + "\" now \"" + w.name + "\"");
        }
        if (a.pixels && b.pixels && *a.pixels != *b.pixels) c.what.push_back("the window's picture");
        if (a.control != b.control && !b.control.empty()) c.what.push_back("the control now \"" + b.control + "\"");
        if (a.clipboard != b.clipboard) c.what.push_back("clipboard");
        if (a.settings != b.settings) c.what.push_back("settings");
        int files = 0;
        std::string example;
        for (const auto& [p, h] : b.files)
            if (auto it = a.files.find(p); (it == a.files.end() || it->second != h) && p.find("quillora.ini") == std::string::npos)
                ++files, example = p;
        for (const auto& [p, h] : a.files)
            if (!b.files.count(p)) ++files, example = p + " (gone)";
        if (files) c.what.push_back(std::to_string(files) + " file(s), e.g. " + example);
        if (b.logSize > a.logSize) {
            const auto added = lines(readText(log, a.logSize));
            if (!added.empty()) c.what.push_back("log \"" + added.front().substr(0, 120) + "\"");
        }
        return c;
    }

    // The hash of what the screen shows where the window `xid` is (what lies over it included);
    // none when it is not on the screen.
    std::optional<std::uint64_t> picture(const std::string& xid) {
        if (xid.empty()) return std::nullopt;
        const auto g = geometry(xid);
        xcb_connection_t* c = x11();
        if (!g || xcb_connection_has_error(c)) return std::nullopt;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const int x0 = std::max(0, g->x), y0 = std::max(0, g->y);
        const int x1 = std::min<int>(screen->width_in_pixels, g->x + g->width);
        const int y1 = std::min<int>(screen->height_in_pixels, g->y + g->height);
        if (x1 <= x0 || y1 <= y0) return std::nullopt;
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, std::int16_t(x0), std::int16_t(y0), std::uint16_t(x1 - x0),
                             std::uint16_t(y1 - y0), ~0u),
            nullptr);
        if (!r) return std::nullopt;
        const std::uint64_t h = fnv(std::string_view(reinterpret_cast<const char*>(xcb_get_image_data(r)), std::size_t(xcb_get_image_data_length(r))),
                                    fnv(std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(x1) + "," + std::to_string(y1)));
        std::free(r);
        return h;
    }

    // The window's picture once two looks 150 ms apart agree (within 1 s); none when it keeps
    // changing by itself.
    std::optional<std::uint64_t> stillPicture(const std::string& xid) {
        std::optional<std::uint64_t> last = picture(xid);
        if (!last) return std::nullopt;
        const auto end = Clock::now() + 1s;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(150ms);
            const auto now = picture(xid);
            if (now == last) return now;
            last = now;
        }
        return std::nullopt;
    }

    // Waits until the windows and the log stop changing (or 3 s pass): the step's effects are in.
    void settle() { settle(std::string()); }

    // The same wait, looking at the window `xid` on the way: answers its picture once the windows
    // and the log are still and two looks 120 ms apart agree, the picture settling for at most 1 s
    // after the rest (as stillPicture waits); none when it keeps changing by itself or is not on
    // the screen. One wait instead of a settle and a still picture after it.
    std::optional<std::uint64_t> settle(const std::string& xid) {
        Snapshot last = snapshot(false);
        std::optional<std::uint64_t> look = picture(xid);
        bool pictureStill = false;
        const auto start = Clock::now();
        const auto end = start + 3s;
        Clock::time_point quietSince = Clock::time_point::max();
        int still = 0;
        while (Clock::now() < end) {
            if (still >= 2) {
                if (xid.empty() || !look || pictureStill) break;
                if (quietSince == Clock::time_point::max()) quietSince = Clock::now();
                if (Clock::now() - quietSince >= 1s) break;
            }
            std::this_thread::sleep_for(120ms);
            Snapshot now = snapshot(false);
            still = (now.windows.size() == last.windows.size() && now.logSize == last.logSize &&
                     std::equal(now.windows.begin(), now.windows.end(), last.windows.begin(),
                                [](const Window& a, const Window& b) { return a.id == b.id && a.name == b.name; }))
                        ? still + 1
                        : 0;
            last = std::move(now);
            if (!xid.empty()) {
                const auto again = picture(xid);
                pictureStill = again && again == look;
                look = again;
            }
        }
        return pictureStill ? look : std::nullopt;
    }

    // ------------------------------------------------------------ finding windows

    // The accessible window whose place matches an X window best.
    std::optional<ex::Frame> frameFor(const std::string& xid) {
        auto g = geometry(xid);
        if (!g) return std::nullopt;
        std::optional<ex::Frame> best;
        long bestScore = 1L << 40;
        for (auto& f : ax_.showingFrames(pid)) {
            const long score = std::labs(f.extents.width - g->width) * 4 + std::labs(f.extents.height - g->height) * 4 +
                               std::labs(f.extents.x - g->x) + std::labs(f.extents.y - g->y);
            if (score < bestScore) bestScore = score, best = f;
        }
        return best;
    }

    // Runs `action` and answers the window it brings up: a new X window of the app (the largest
    // when several appear), or, when `title` is given, the visible window whose name holds it.
    std::optional<Opened> await(const std::function<void()>& action, const std::string& title = {},
                                std::chrono::milliseconds within = 15s) {
        const auto before = windows();
        action();
        std::string xid;
        // Menus and cards come and go on the way: the window counts once the desktop is still.
        const auto end = Clock::now() + within;
        while (xid.empty() && Clock::now() < end && alive()) {
            settle();
            long area = 0;
            for (const auto& w : xwindows()) {
                if (w.pid != std::uint32_t(pid) || !w.viewable || w.frame.width <= 48) continue;
                const bool fits = title.empty() ? !before.count({std::to_string(w.id), w.name}) : w.name.find(title) != std::string::npos;
                if (fits && long(w.frame.width) * w.frame.height > area) area = long(w.frame.width) * w.frame.height, xid = std::to_string(w.id);
            }
        }
        if (xid.empty()) return std::nullopt;
        std::optional<ex::Frame> frame;
        qt::waitUntil([&] { return (frame = frameFor(xid)).has_value() || !alive(); }, 10s, 150ms);
        if (!frame) return std::nullopt;
        return Opened{xid, *frame};
    }

    void focus(const std::string& xid) {
        if (xid.empty()) return;
        // Panels are not managed by the window manager: activation alone would not reach them.
        xdotool({"windowactivate", xid}, 3s);
        xdotool({"windowfocus", xid}, 3s);
    }

    void key(const std::string& keys) { xdotool({"key", "--clearmodifiers", keys}); }

    // Opens the tray menu with a right click on the icon, and answers whether it opened: a window
    // of the app's that was not there before the click (the menu is a window of its own). A click
    // that opened nothing (lost on a busy machine, or the icon not yet in its place) is given
    // again, until `within` has passed.
    bool openTrayMenu(std::chrono::milliseconds within = 20s) {
        const auto end = Clock::now() + within;
        while (Clock::now() < end && alive()) {
            const auto before = windows();
            auto opened = [&] {
                for (const auto& w : windows())
                    if (!before.count(w)) return true;
                return false;
            };
            const std::string icon = trayIcon();
            if (icon.empty()) {
                settle();
                continue;
            }
            xdotool({"mousemove", "--window", icon, "6", "6"});
            xdotool({"click", "3"});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (qt::waitUntil([&] { return opened() || !alive(); }, std::clamp(left, 0ms, 5000ms), 100ms) && alive()) return true;
            std::cout << "[explorer] the tray menu did not open on a right click on the icon; clicking again\n" << std::flush;
        }
        return false;
    }

    // The item at `index` of the tray menu (separators skipped), chosen with the keyboard once the
    // menu shows. False when the menu never opened: nothing was chosen.
    bool trayMenuItem(int index) {
        if (!openTrayMenu()) return false;
        for (int i = 0; i <= index; ++i) key("Down");
        key("Return");
        return true;
    }

    // Asks the running copy over its socket; answers its first line.
    std::string ask(const std::string& line, std::chrono::milliseconds within) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        std::string got;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string l = line + "\n";
            ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
            const auto end = Clock::now() + within;
            while (Clock::now() < end && got.find('\n') == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char buffer[512];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, std::size_t(n));
            }
        }
        ::close(fd);
        return got.substr(0, got.find('\n'));
    }

    // Closes what a step left open besides the window being explored: Escape to each new window
    // (dialogs, menus, pickers), then the window manager's close. False when nothing was left open
    // and it did nothing. `found`, when given, gets the windows it found left open.
    bool tidy(const Snapshot& before, const std::string& keep, std::set<Window>* found = nullptr) {
        bool acted = false;
        // A capture the step began (the tray's Area Capture, a shortcut) shows its picker a moment
        // later and holds the keyboard and pointer until it ends: Escape until it says so.
        {
            const std::string added = readText(log, before.logSize);
            const std::size_t begun = added.rfind("capture_begin");
            if (begun != std::string::npos && added.find("capture_end", begun) == std::string::npos) {
                acted = true;
                qt::waitUntil([&] {
                    key("Escape");
                    const std::string now = readText(log, before.logSize);
                    return now.find("capture_end", now.rfind("capture_begin")) != std::string::npos || !alive();
                }, std::chrono::seconds(10), std::chrono::milliseconds(500));
            }
        }
        for (int round = 0; round < 3; ++round) {
            std::vector<std::string> extra;
            for (const auto& w : windows())
                if (!before.windows.count(w) && w.id != keep) {
                    extra.push_back(w.id);
                    if (found && round == 0) found->insert(w);
                }
            // The area and scrolling pickers are programs of their own that hold the keyboard.
            bool picker = false;
            for (const auto& w : xwindows()) {
                std::string name = w.name;
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
                if (w.viewable && name.find("picker") != std::string::npos) picker = true;
            }
            if (extra.empty() && !picker) return acted;
            acted = true;
            if (picker) key("Escape");
            for (const auto& id : extra) {
                focus(id);
                key("Escape");
            }
            settle();
            if (round == 2) {
                std::set<std::string> closed;
                for (const auto& w : windows())
                    if (!before.windows.count(w) && w.id != keep) {
                        closeWindow(w.id);
                        closed.insert(w.id);
                    }
                // Still up after Escape and the window manager's close (a closing window may fade
                // out first): said, since every later window is walked with it in the way. Only
                // the windows that were asked count: one the close brings up (the welcome card's
                // close opens the panel) never had its Escape, and gets it now.
                auto left = [&] {
                    for (const auto& w : windows())
                        if (closed.count(w.id)) return true;
                    return false;
                };
                qt::waitUntil([&] { return !left(); }, 2s, 100ms);
                std::string asked;
                for (const auto& w : windows())
                    if (!before.windows.count(w) && w.id != keep && !closed.count(w.id)) {
                        asked += (asked.empty() ? "\"" : ", \"") + w.name + "\"";
                        focus(w.id);
                        key("Escape");
                    }
                settle();
                // A window that asks on its close (unsaved work) and was answered with Escape,
                // its Cancel, rightly stays: said as such.
                for (const auto& w : windows())
                    if (closed.count(w.id))
                        std::cout << "[explorer] window \"" << w.name << "\" stayed open after Escape and the window manager's close"
                                  << (asked.empty() ? std::string() : "; the close brought up " + asked + ", answered with Escape")
                                  << "\n";
            }
        }
        return acted;
    }

    // A window an earlier window's walk left in full screen covers the tray and the panel, as it
    // would for a user, who leaves full screen first: each of the app's full-screen windows is
    // asked out of it through the window manager.
    void leaveFullScreen() {
        xcb_connection_t* c = x11();
        if (xcb_connection_has_error(c)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        bool any = false;
        for (const auto& w : xwindows()) {
            if (w.pid != std::uint32_t(pid) || !w.viewable || w.frame.width < screen->width_in_pixels ||
                w.frame.height < screen->height_in_pixels)
                continue;
            xcb_client_message_event_t e{};
            e.response_type = XCB_CLIENT_MESSAGE;
            e.window = w.id;
            e.type = atom("_NET_WM_STATE");
            e.format = 32;
            e.data.data32[0] = 0; // remove
            e.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
            e.data.data32[3] = 1; // from an application
            xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&e));
            std::cout << "[explorer] window \"" << w.name << "\" left full screen\n";
            any = true;
        }
        xcb_flush(c);
        if (any) settle();
    }

    // The window manager's close: WM_DELETE_WINDOW sent to the client.
    void closeWindow(const std::string& id) {
        xcb_connection_t* c = xcb_connect(x_.display().c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        auto atom = [&](const char* name) {
            xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(r);
            return a;
        };
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.window = xcb_window_t(std::stoul(id));
        e.type = atom("WM_PROTOCOLS");
        e.format = 32;
        e.data.data32[0] = atom("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, e.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        // A connection closed right after its last write can be dropped by a busy X server with
        // that write unread; the reply comes once the message has gone out.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }

    // ------------------------------------------------------------ the walk

    // Checks what must hold after every step; records the first fault.
    bool healthy(const std::string& window, const std::string& step) {
        std::string what;
        const std::string crash = crashLines();
        if (!alive()) what = "the app " + exitText() + signalledFromElsewhere();
        else if (!crash.empty()) what = "the app logged:\n" + crash;
        else if (!answers()) what = "the app did not answer its single-instance socket within 2 s";
        else if (windows().empty()) what = "no window and no tray icon is left to reach";
        if (what.empty()) return true;
        if (!crash.empty() && what.find(crash) == std::string::npos) what += "\nit logged:\n" + crash;
        failure = "window \"" + window + "\", step " + std::to_string(steps) + " (" + step + "), seed " + std::to_string(seed_) +
                  ": " + what + "\nlast log lines:\n" + tail(25);
        return false;
    }

    std::string tail(int n) {
        auto all = lines(readText(log));
        std::string out;
        for (std::size_t i = all.size() > std::size_t(n) ? all.size() - n : 0; i < all.size(); ++i) out += "  " + all[i] + "\n";
        return out;
    }

    // The app's windows and accessible windows as they are, for a report of a window not reached.
    std::string whatShows() {
        std::string out = "windows:";
        for (const auto& w : xwindows())
            if (w.pid == std::uint32_t(pid) && w.viewable && w.frame.width > 48)
                out += " [" + std::to_string(w.id) + " \"" + w.name + "\" " + std::to_string(w.frame.x) + "," + std::to_string(w.frame.y) +
                       " " + std::to_string(w.frame.width) + "x" + std::to_string(w.frame.height) + "]";
        out += "; accessible windows:";
        for (const auto& f : ax_.showingFrames(pid))
            out += " [" + f.role + " \"" + f.name + "\" " + std::to_string(f.extents.x) + "," + std::to_string(f.extents.y) + " " +
                   std::to_string(f.extents.width) + "x" + std::to_string(f.extents.height) + "]";
        return out;
    }

    bool stillShowing(const Opened& o) {
        for (const auto& w : windows())
            if (w.id == o.xid) return true;
        return false;
    }

    // Explores one window; false after a fault (recorded in `failure`).
    bool explore(const Venue& venue, Library* library, int venuesLeft = 1) {
        walked.push_back({venue.name});
        lastStill.reset();
        if (Clock::now() > deadline) {
            unwalked.push_back(venue.name);
            return true;
        }
        if (library) library->restore();
        leaveFullScreen();
        std::optional<Opened> opened;
        std::vector<Step> plan;
        if (venue.trayMenu) {
            static const char* items[] = {"New Canvas",   "Full Screen",    "Area Capture",  "Scrolling Capture",  "Copy Latest",
                                          "Settings",     "About Quillora", "Show Welcome…", "Check for Updates…"};
            for (int i = 0; i < int(std::size(items)); ++i) {
                Step s;
                s.kind = Step::Kind::trayItem;
                s.item = i;
                s.keys = items[i];
                plan.push_back(s);
            }
        } else {
            opened = venue.open();
            if (!healthy(venue.name, "open the window")) return false;
            if (!opened) {
                unreachable.push_back(venue.name);
                std::cout << "[explorer] could not reach " << venue.name << "; " << whatShows() << "\n";
                return true;
            }
            const auto controls = ax_.controls(opened->frame);
            if (std::getenv("QUILLORA_EXPLORE_DUMP")) std::cout << ax_.dump(opened->frame) << std::flush;
            std::set<std::string> keys(kCommonKeys.begin(), kCommonKeys.end());
            keys.insert(venue.ownKeys.begin(), venue.ownKeys.end());
            for (const auto& c : controls) {
                if (leftOut(c)) continue;
                if (!c.keyBinding.empty()) {
                    const std::string k = ex::xdotoolKeys(c.keyBinding);
                    if (!k.empty() && k != "ctrl+q" && k != "ctrl+Q") keys.insert(k);
                }
                Step s;
                s.kind = Step::Kind::control;
                s.control = c;
                plan.push_back(s);
                for (int i = 0; c.kind == ex::ControlKind::dropDown && i < std::min(c.items, 6); ++i) {
                    Step d = s;
                    d.kind = Step::Kind::dropDownItem;
                    d.item = i;
                    plan.push_back(d);
                }
            }
            for (const auto& k : keys) {
                Step s;
                s.kind = Step::Kind::key;
                s.keys = k;
                plan.push_back(s);
            }
            std::cout << "[explorer] " << venue.name << ": " << controls.size() << " controls, " << keys.size() << " keys\n"
                      << std::flush;
        }
        std::shuffle(plan.begin(), plan.end(), rng_);
        if (const char* first = std::getenv("QUILLORA_EXPLORE_FIRST"); first && *first) {
            std::vector<std::string> wanted;
            std::stringstream list(first);
            for (std::string part; std::getline(list, part, '|');) wanted.push_back(part);
            auto rank = [&wanted](const Step& s) {
                for (std::size_t i = 0; i < wanted.size(); ++i)
                    if (s.text().find(wanted[i]) != std::string::npos) return int(i);
                return int(wanted.size());
            };
            std::stable_sort(plan.begin(), plan.end(), [&rank](const Step& a, const Step& b) { return rank(a) < rank(b); });
        }

        int done = 0;
        walked.back().planned = int(plan.size());
        // A long walk gives each window its share of the time left, so every window is walked: a
        // share ends 2 s early for the closing of what the walk left open and the next window's
        // opening, and a window reached takes at least one step. A walk of one seed walks each
        // window whole, until the deadline.
        const auto share = shareTime ? Clock::now() + (deadline - Clock::now()) / std::max(1, venuesLeft) - 2s : deadline;
        for (const Step& step : plan) {
            if (done > 0 && Clock::now() > share) {
                std::cout << "[explorer] " << venue.name << ": time was up after " << done << " of " << plan.size() << " steps\n";
                for (std::size_t i = std::size_t(done); i < plan.size(); ++i) walked.back().left.push_back(plan[i].text());
                break;
            }
            ++done;
            if (!venue.trayMenu && (!opened || !stillShowing(*opened))) {
                if (library) library->restore();
                opened = venue.open();
                if (!healthy(venue.name, "open the window again")) return false;
                if (!opened) {
                    std::cout << "[explorer] " << venue.name << " could not be opened again\n";
                    for (std::size_t i = std::size_t(done - 1); i < plan.size(); ++i) walked.back().left.push_back(plan[i].text());
                    break;
                }
            }
            ++steps;
            const auto stepStart = Clock::now();
            // The step's control as it shows now, reached as a user would reach it before the look
            // that judges the step: the moves on the way there are none of the step's doing.
            std::optional<ex::Control> target;
            if (step.kind == Step::Kind::control || step.kind == Step::Kind::dropDownItem) {
                const bool shown = ax_.shows(step.control);
                if (!shown) target = reach(venue, opened, step.control, library);
                else target = step.control;
                if (!shown && !healthy(venue.name, "the way to " + step.control.label())) return false;
                if (!target) {
                    std::cout << "[explorer] " << venue.name << " | " << step.text()
                              << " -> not reached (not where it was listed, nor on the window's way back, nor in it opened afresh)\n"
                              << std::flush;
                    walked.back().unreached.push_back(step.control.label());
                    if (opened && stillShowing(*opened)) std::cout << "[explorer] the window as it is:\n" << ax_.dump(opened->frame, 8);
                    auto& [finding, changed] = outcomes[venue.name + "|" + step.control.label()];
                    finding.window = venue.name;
                    finding.control = step.control.label();
                    finding.enabled = finding.reached ? finding.enabled : step.control.enabled;
                    continue;
                }
            }
            Snapshot before = snapshot();
            const std::string explored = opened ? opened->xid : std::string();
            // The last step's picture after was still (two looks agreed); when nothing was closed
            // since and one look now agrees with it too, the window still holds still.
            before.pixels = std::nullopt;
            if (lastStill && lastStill->first == explored && !explored.empty())
                if (const auto now = picture(explored); now && *now == lastStill->second) before.pixels = now;
            if (!before.pixels) before.pixels = stillPicture(explored);
            lastStill.reset();
            if (target) before.control = ax_.stateOf(*target);
            // As the object pressed says when it is pressed: the listing may predate the state an
            // earlier step left, or be of a page since replaced by one with a control of that name.
            bool enabledNow = step.kind == Step::Kind::trayItem || !target || target->enabled;
            bool acted = true;
            // The control as reached; should it have gone in the moment since, looked up once more.
            auto activateControl = [&]() {
                if (ax_.activate(*target, &enabledNow)) return true;
                if (!opened) return false;
                if (ax_.activate(opened->frame, step.control.key(), &enabledNow)) return true;
                // A button named by what it does next may take its other name between the look
                // that found it and the press (the movie reached its end): the same control.
                for (const auto& [one, other] : kTogglingNames) {
                    ex::Control renamed = step.control;
                    renamed.name = renamed.name == one ? other : renamed.name == other ? one : std::string();
                    if (!renamed.name.empty() && ax_.activate(opened->frame, renamed.key(), &enabledNow)) return true;
                }
                return false;
            };
            // Shown disabled when its turn came: a disabled control offers no press (only focus),
            // and that is the step, walked.
            auto disabledNow = [&] { return target && !enabledNow; };
            switch (step.kind) {
            case Step::Kind::control:
                acted = activateControl();
                break;
            case Step::Kind::dropDownItem:
                acted = activateControl();
                if (acted) {
                    settle();
                    std::vector<std::string> keys{"key", "--clearmodifiers", "Home"};
                    keys.insert(keys.end(), std::size_t(step.item), "Down");
                    keys.push_back("Return");
                    xdotool(keys);
                }
                break;
            case Step::Kind::key:
                focus(opened->xid);
                key(step.keys);
                break;
            case Step::Kind::trayItem:
                acted = trayMenuItem(step.item);
                break;
            }
            // The app's event loop has come round once since the action (its socket answers there)
            // before the wait for stillness starts: on a busy machine a press whose click follows
            // on a timer would otherwise land after the look that should show it.
            answers();
            // The same window only: one opened afresh on the way shows another picture anyway.
            const bool sameWindow = before.pixels && opened && opened->xid == explored;
            const auto stillAfter = settle(sameWindow ? explored : std::string());
            Snapshot after = snapshot();
            if (sameWindow) after.pixels = stillAfter;
            if (!before.control.empty()) after.control = ax_.stateOf(*target);
            if (!healthy(venue.name, step.text())) return false;
            const Change change = compare(before, after);
            std::cout << "[explorer] " << venue.name << " | " << step.text() << " -> "
                      << (!acted ? (disabledNow()                          ? "shown disabled"
                                    : step.kind == Step::Kind::trayItem ? "not pressed: the tray menu did not open"
                                                                        : "not pressed")
                                 : change.any() ? change.text()
                                                : "no change")
                      << " ("
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stepStart).count() << " ms)\n"
                      << std::flush;
            if (step.kind == Step::Kind::control || step.kind == Step::Kind::dropDownItem || step.kind == Step::Kind::trayItem) {
                const std::string label = step.kind == Step::Kind::trayItem ? "menu item \"" + step.keys + "\"" : step.control.label();
                auto& [finding, changed] = outcomes[venue.name + "|" + label];
                // The tray menu has no window of its own: its items are judged by what else changes.
                const bool judged = acted && enabledNow && (explored.empty() || (before.pixels && after.pixels));
                finding = {venue.name, label, enabledNow, finding.reached || acted || disabledNow(), finding.reachedEnabled || judged};
                if (acted && change.any()) changed = true;
            }
            // Checked again only when something was closed: otherwise nothing happened since the
            // check just above.
            std::set<Window> leftOpen;
            const bool tidied = tidy(before, opened ? opened->xid : std::string(), &leftOpen);
            // A window the step brought up after the look that ended its wait (a busy machine, a
            // grab of the screen before a picker shows) is still the step's doing: new since the
            // look before it, and not there at the look after it.
            for (const auto& w : leftOpen)
                if (!after.windows.count(w)) {
                    std::cout << "[explorer] " << venue.name << " | " << step.text() << " -> then window \"" << w.name
                              << "\" shown late\n";
                    if (step.kind != Step::Kind::key && acted) {
                        const std::string label = step.kind == Step::Kind::trayItem ? "menu item \"" + step.keys + "\"" : step.control.label();
                        outcomes[venue.name + "|" + label].second = true;
                    }
                }
            if (tidied) {
                if (!healthy(venue.name, step.text() + ", then closing what it opened")) return false;
            } else if (after.pixels && opened && opened->xid == explored) {
                lastStill = {explored, *after.pixels};
            }
            // A control that showed enabled and refused its press was not pressed: named as not reached.
            if (target && !acted && !disabledNow()) walked.back().unreached.push_back(step.control.label() + " (refused its press)");
            // A tray item is pressed only through its menu: one that never opened left it untried.
            else if (step.kind == Step::Kind::trayItem && !acted)
                walked.back().unreached.push_back("menu item \"" + step.keys + "\" (the tray menu did not open)");
            else ++walked.back().walked;
        }
        if (venue.closeAfter && opened && stillShowing(*opened)) {
            leave(*opened);
            if (!healthy(venue.name, "close the window")) return false;
        }
        return true;
    }

    // Closes a walked window as a user would: Escape (Cancel), then the window manager's close,
    // waiting `within` for it to go. False when it stayed.
    bool leave(const Opened& o, std::chrono::milliseconds within = 2s) {
        focus(o.xid);
        key("Escape");
        if (qt::waitUntil([&] { return !stillShowing(o) || !alive(); }, 2s, 100ms)) return true;
        closeWindow(o.xid);
        if (qt::waitUntil([&] { return !stillShowing(o) || !alive(); }, within, 100ms)) return true;
        std::cout << "[explorer] window \"" << o.frame.name << "\" stayed open " << within.count()
                  << " ms after Escape and the window manager's close\n";
        return false;
    }

    // The control `wanted` as it shows now, reached as a user would: in the window as it is now
    // (rebuilt, another mode); after the venue's way back, with a fresh look at the window after
    // each move; last in the window opened afresh (a window of its own closed first, and opened
    // again only once it is gone: its close may run a save), and the way back from there. None when
    // it shows nowhere on the way.
    std::optional<ex::Control> reach(const Venue& venue, std::optional<Opened>& opened, const ex::Control& wanted, Library* library) {
        auto look = [&]() -> std::optional<ex::Control> {
            if (!opened || !stillShowing(*opened)) return std::nullopt;
            if (auto f = frameFor(opened->xid)) opened->frame = *f;
            if (auto c = ax_.lookup(opened->frame, wanted.key())) return c;
            // A button named by what it does next has taken its other name (the movie ended or
            // was paused since the listing): it is the same control.
            for (const auto& [one, other] : kTogglingNames) {
                ex::Control renamed = wanted;
                renamed.name = wanted.name == one ? other : wanted.name == other ? one : std::string();
                if (renamed.name.empty()) continue;
                if (auto c = ax_.lookup(opened->frame, renamed.key())) return c;
            }
            // A drop-down is named by its current choice, which an earlier step may have changed:
            // it is the one at its place among the window's drop-downs.
            if (wanted.kind == ex::ControlKind::dropDown)
                for (auto& c : ax_.controls(opened->frame))
                    if (c.kind == ex::ControlKind::dropDown && c.ofRole == wanted.ofRole) return c;
            return std::nullopt;
        };
        auto wayBack = [&]() -> std::optional<ex::Control> {
            if (auto c = look()) return c;
            for (int move = 0; venue.back && move < 8 && opened && stillShowing(*opened) && alive(); ++move) {
                const std::string did = venue.back(*this, *opened, wanted, move);
                if (did.empty()) break;
                answers();
                settle();
                std::cout << "[explorer] " << venue.name << " | on the way back to " << wanted.label() << ": " << did << "\n";
                if (auto c = look()) return c;
            }
            return std::nullopt;
        };
        // What a step moved to the Trash comes back first, as each window's walk starts with it:
        // the viewer pages back to a capture that is there again.
        if (library) library->restore();
        if (auto c = wayBack()) return c;
        if (!alive()) return std::nullopt;
        if (opened && stillShowing(*opened) && !venue.pages && !leave(*opened, 10s)) return std::nullopt;
        if (library) library->restore();
        opened = venue.open();
        std::cout << "[explorer] " << venue.name << " | opened afresh for " << wanted.label() << (opened ? "" : ": not opened") << "\n";
        if (!opened) return std::nullopt;
        return wayBack();
    }

    // SIGTERM must end the app within 2 s.
    void terminate() {
        if (!alive()) return;
        ::kill(pid, SIGTERM);
        if (!qt::waitUntil([&] { return !alive(); }, 2s, 10ms)) {
            if (failure.empty())
                failure = "seed " + std::to_string(seed_) + ": SIGTERM did not end the app within 2 s\nlast log lines:\n" + tail(25);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            exited_ = true;
        } else if (WIFSIGNALED(exitStatus_) && WTERMSIG(exitStatus_) != SIGTERM && failure.empty()) {
            failure = "seed " + std::to_string(seed_) + ": on SIGTERM the app " + exitText() + "\nlast log lines:\n" + tail(25);
        }
    }

    ex::Accessible& ax() { return ax_; }

    ~Explorer() {
        if (conn_) xcb_disconnect(conn_);
    }

private:
    xcb_connection_t* conn_ = nullptr;
    std::map<std::string, xcb_atom_t> atoms_;
    qt::Xvfb& x_;
    ex::Accessible& ax_;
    std::uint64_t seed_;
    std::mt19937_64 rng_;
    std::size_t logChecked_ = 0;
    // The explored window and its picture after the last step, when it held still and nothing was
    // closed after it.
    std::optional<std::pair<std::string, std::uint64_t>> lastStill;
    bool exited_ = false;
    int exitStatus_ = 0;
};

// ------------------------------------------------------------------ the windows a user reaches

struct Desktop {
    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<quillora::platform::atspi::testing::TestBus> bus;
    std::unique_ptr<ex::Accessible> ax;
    Desktop() {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1280, .height = 800, .windowManager = true, .trayHost = true});
        x->exportDisplay();
        bus = std::make_unique<quillora::platform::atspi::testing::TestBus>();
        ax = std::make_unique<ex::Accessible>();
    }
};

// The app's environment inside a throw-away home: no network for updates or usage, no browser,
// no sound server.
void prepare(Explorer& e, Desktop& d, const fs::path& home, bool seenIntro) {
    e.home = home;
    e.log = home / "app.log";
    e.socket = home / "runtime" / "quillora" / "instance.sock";
    const fs::path bin = home / ".explorer-bin";
    fs::create_directories(bin);
    // A user's home has a Downloads folder: without one the viewer's and editors' Download ends
    // silently, and the walk would see nothing of it.
    fs::create_directories(home / "Downloads");
    // Links and "show in file manager" go to a recorder instead of a browser.
    for (const char* tool : {"xdg-open", "gio", "x-www-browser", "firefox", "chromium", "sensible-browser"}) {
        std::ofstream script(bin / tool);
        script << "#!/bin/sh\necho \"$0 $*\" >> \"" << (home / "opened.txt").string() << "\"\n";
        script.close();
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    e.env = {"DISPLAY=" + d.x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
             "DBUS_SESSION_BUS_ADDRESS=" + d.bus->address(), "PULSE_SERVER=unix:/nonexistent/quillora-no-sound",
             "BROWSER=" + (bin / "xdg-open").string(), "PATH=" + bin.string() + ":" + std::getenv("PATH"),
             "QT_ACCESSIBILITY=1", "OMP_THREAD_LIMIT=1"};
    if (seenIntro) {
        fs::create_directories(home / ".config" / "quillora");
        quillora::platform::writeFileAtomically(home / ".config" / "quillora" / "quillora.ini",
                                                std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                                 "hasCompletedWelcome=true\n"
                                                                 "com.quillora.privacy.checkInEnabled=false\n"
                                                                 "Updater.feedURL=https://127.0.0.1:9/appcast.xml\n"
                                                                 "Usage.endpoint=https://127.0.0.1:9/api/usage\n"
                                                                 // Annotate-latest has no default keys: the
                                                                 // explorer's way to the editor.
                                                                 "[shortcuts]\nannotateLatest=Shift+Super+e\n"));
    }
}

// The way back at the top of each of the panel's pages other than the gallery: "Gallery" from the
// settings, "AI apps" from an AI app's page, "Back" from the iPad pages, "iPad" (beside its drawn
// chevron) from the pairing code. The settings have a tab named "iPad" too: a page's other way
// back is taken first (see `preferredWayBack`).
bool panelWayBack(const std::string& name) {
    return name == "Gallery" || name == "AI apps" || name == "Back" || name == "iPad" || name.rfind("\u2039 ", 0) == 0;
}
bool preferredWayBack(const std::string& name) { return panelWayBack(name) && name != "iPad"; }

// Presses the control named `name` in an open window; false when it has none.
bool press(Explorer& e, const Opened& in, const std::string& name) {
    for (const auto& c : e.ax().controls(in.frame))
        if (c.name == name) {
            const bool done = e.ax().activate(in.frame, c.key());
            e.settle();
            return done;
        }
    return false;
}

// The viewer's page counter ("2 of 4") as the window shows it now; "" when it shows none (the
// tool row hidden while the movie alone fills the screen).
std::string pageCounter(Explorer& e, const Opened& in) {
    static const std::regex counter(R"(^\d+ of \d+$)");
    for (const auto& l : e.ax().labels(in.frame))
        if (std::regex_match(l, counter)) return l;
    return {};
}

// The viewer's way back to the page it was opened on: a page at a time toward it (Previous or Next
// in its tool row, or the arrow keys while the row is hidden); on that page, Escape once, which
// leaves what hides its controls (the movie alone in full screen, trim, a crop, a selection).
std::string viewerWayBack(Explorer& e, Opened& in, const ex::Control&, int move) {
    static int escapedAt = -1; // the move of the last Escape, in this way back (a move 0 starts one)
    if (move == 0) escapedAt = -1;
    const std::string now = pageCounter(e, in);
    if (!now.empty() && !in.page.empty() && now != in.page) {
        const bool back = std::stoi(now) > std::stoi(in.page);
        const std::string name = back ? "Previous" : "Next";
        for (const auto& c : e.ax().controls(in.frame))
            if (c.kind == ex::ControlKind::button && c.name == name && c.enabled && e.ax().activate(in.frame, c.key()))
                return "pressed " + name + " on page " + now + " (opened on " + in.page + ")";
        e.focus(in.xid);
        e.key(back ? "Left" : "Right");
        return std::string("pressed ") + (back ? "Left" : "Right") + " on page " + now + " (opened on " + in.page + ")";
    }
    if (escapedAt >= 0) return {};
    escapedAt = move;
    e.focus(in.xid);
    e.key("Escape");
    return now.empty() ? "pressed Escape (no page counter shows)" : "pressed Escape on page " + now;
}

// Opens a viewer with `open` and notes the page it shows.
std::function<std::optional<Opened>()> onPage(Explorer& e, std::function<std::optional<Opened>()> open) {
    return [&e, open] {
        auto o = open();
        if (o) o->page = pageCounter(e, *o);
        return o;
    };
}

std::vector<Venue> venues(Explorer& e, const Library& library) {
    // The panel is the app's window titled "Quillora" with the gallery's way to the settings (or,
    // on the settings page, its way back) as a button; "reopen" on the socket brings it up as a
    // second launch does. The editors have an "Open Image" button too, and a whiteboard left open
    // by an earlier window is no panel.
    auto findPanel = [&e]() -> std::optional<Opened> {
        for (const auto& w : e.windows())
            if (auto g = e.geometry(w.id); g && g->width > 200 && w.name == "Quillora")
                if (auto f = e.frameFor(w.id))
                    for (const auto& c : e.ax().controls(*f))
                        if (c.kind == ex::ControlKind::button && (c.name == "Settings" || panelWayBack(c.name))) return Opened{w.id, *f};
        return std::nullopt;
    };
    // The panel showing the gallery. A page an earlier step left open (the settings, an AI app's
    // page, the iPad pages) is left as a user would: its way back, pressed until the gallery shows.
    auto gallery = [&e, findPanel]() -> std::optional<Opened> {
        std::optional<Opened> panel = findPanel();
        if (!panel) {
            e.ask("reopen", 5s);
            qt::waitUntil([&] { return (panel = findPanel()).has_value() || !e.alive(); }, 10s, 200ms);
        }
        for (int page = 0; panel && page < 4; ++page) {
            std::string back;
            for (const auto& c : e.ax().controls(panel->frame))
                if (c.kind == ex::ControlKind::button && c.enabled && panelWayBack(c.name) && (back.empty() || preferredWayBack(c.name))) {
                    back = c.name;
                    if (preferredWayBack(back)) break;
                }
            if (back.empty() || !press(e, *panel, back)) break;
            std::cout << "[explorer] the panel's way back \"" << back << "\" pressed\n";
            panel = findPanel();
        }
        return panel;
    };
    // The gallery with the card of `file` previewed, then its Open button: the unified viewer.
    auto viewer = [&e, gallery](const fs::path& file) {
        return [&e, gallery, file]() -> std::optional<Opened> {
            auto panel = gallery();
            if (!panel) return std::nullopt;
            const std::string stem = file.stem().string();
            for (const auto& c : e.ax().controls(panel->frame))
                if (c.name.rfind(stem, 0) == 0) {
                    e.ax().activate(panel->frame, c.key());
                    break;
                }
            e.settle();
            // The viewer is one window reused for every capture: one an earlier window left open
            // shows this capture now instead of a new window appearing. It is known by its title.
            return e.await([&] { press(e, *panel, "Open"); }, stem);
        };
    };
    auto settingsTab = [&e, gallery, findPanel](const std::string& tab, const std::string& logged) {
        return [&e, gallery, findPanel, tab, logged]() -> std::optional<Opened> {
            auto panel = gallery();
            if (!panel) return std::nullopt;
            std::error_code ec;
            const std::size_t from = fs::file_size(e.log, ec);
            press(e, *panel, "Settings");
            // The settings live in the panel's own window.
            auto again = findPanel();
            if (!again || !press(e, *again, tab)) return std::nullopt;
            // The tab's page slides in over the last one, and until it rests both are in the tree:
            // the page is walked once the panel has logged where its controls sit.
            const std::string shown = "settings_controls tab=" + logged;
            qt::waitUntil([&] { return readText(e.log, from).find(shown) != std::string::npos || !e.alive(); }, 5s, 100ms);
            e.settle();
            return findPanel();
        };
    };
    // The windows where edits happen first: they hold the most controls and keys.
    std::vector<Venue> out;
    // The editor on the latest capture, through the annotate-latest shortcut the home sets.
    out.push_back({"editor", onPage(e, [&e] { return e.await([&] { e.key("shift+super+e"); }); }), {}});
    out.back().back = viewerWayBack;
    out.push_back({"whiteboard", [&e] { return e.await([&] { e.trayMenuItem(0); }, "Whiteboard"); }, {}});
    out.push_back({"unified viewer on an image", onPage(e, viewer(library.captures.front())), {"m", "e", "ctrl+shift+s"}});
    out.back().back = viewerWayBack;
    out.push_back({"unified viewer on a recording", onPage(e, viewer(library.recordingPoster)), {"m", "e", "j", "k", "l"}});
    out.back().back = viewerWayBack;
    // The viewer the export dialog sits on stays open when the dialog closes: the dialog is asked
    // for again on that viewer, as a user would, instead of waiting for a second viewer.
    auto exportViewer = std::make_shared<std::optional<Opened>>();
    out.push_back({"export dialog", [&e, viewer, &library, exportViewer]() -> std::optional<Opened> {
                       auto& v = *exportViewer;
                       if (!v || !e.stillShowing(*v)) v = viewer(library.recordingPoster)();
                       if (!v) return std::nullopt;
                       return e.await([&] {
                           e.focus(v->xid);
                           e.key("ctrl+shift+s");
                       });
                   },
                   {}});
    out.back().closeAfter = true;
    out.push_back({"gallery panel", gallery, {}});
    out.back().pages = true;
    // The actions under the preview (Open, Capture actions) show while a card is previewed and no
    // selection is being made: the selection's Done first, then the recording's card, once (a
    // click on a still's card copies it instead).
    out.back().back = [](Explorer& e, Opened& in, const ex::Control&, int move) -> std::string {
        static int previewedAt = -1; // the move that pressed the card, in this way back
        if (move == 0) previewedAt = -1;
        const auto controls = e.ax().controls(in.frame);
        for (const auto& c : controls)
            if (c.kind == ex::ControlKind::button && c.name == "Done" && c.enabled && e.ax().activate(in.frame, c.key()))
                return "pressed Done (the selection ended)";
        if (previewedAt >= 0) return {};
        for (const auto& c : controls)
            if (c.enabled && c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, ".mp4") == 0 && e.ax().activate(in.frame, c.key())) {
                previewedAt = move;
                return "previewed the card \"" + c.name + "\"";
            }
        return {};
    };
    for (const auto& [tab, logged] : std::vector<std::pair<std::string, std::string>>{
             {"General", "general"}, {"iPad", "iPad"}, {"AI", "ai"}, {"Privacy", "privacy"}}) {
        out.push_back({"settings panel, " + tab + " tab", settingsTab(tab, logged), {}});
        out.back().pages = true;
    }
    out.push_back({"tray menu", {}, {}, true});
    out.push_back({"welcome card", [&e] { return e.await([&] { e.trayMenuItem(7); }, "Welcome to Quillora"); }, {}});
    out.back().closeAfter = true;
    // The sheet shows in the panel: a new window when the panel was hidden, else the panel itself
    // with the pairing code's way back.
    out.push_back({"pairing sheet", [&e, findPanel]() -> std::optional<Opened> {
                       if (auto shown = e.await([&] { e.ask("pair-ipad", 12s); }, {}, 3s)) return shown;
                       auto panel = findPanel();
                       if (!panel) return std::nullopt;
                       for (const auto& c : e.ax().controls(panel->frame))
                           if (c.kind == ex::ControlKind::button && c.name == "iPad") return panel;
                       return std::nullopt;
                   },
                   {}});
    out.back().closeAfter = true;
    return out;
}

// The windows are walked in groups, each its own test with its own desktop, app and time, so the
// groups walk side by side and each window is walked whole within the test's five minutes. A
// group's windows share a launch, in the order a user would come to them (the tray menu is reached
// with the panel up). A control is judged in its group.
struct Group {
    const char* name;
    std::vector<std::string> windows; // the seeded launch's windows, in walk order
    bool firstLaunch = false;         // the onboarding from an empty home instead
};

void PrintTo(const Group& g, std::ostream* out) { *out << g.name; }

const std::vector<Group>& groups() {
    static const std::vector<Group> all = {
        {"editor", {"editor"}},
        {"whiteboard", {"whiteboard"}},
        {"viewer_image", {"unified viewer on an image"}},
        {"viewer_recording", {"unified viewer on a recording"}},
        {"export", {"export dialog"}},
        {"panel", {"gallery panel", "tray menu", "welcome card", "pairing sheet"}},
        // A settings step that leaves its page costs the way back to it (gallery, Settings, the
        // tab): the tabs walk in three groups.
        {"settings_general", {"settings panel, General tab"}},
        {"settings_ipad_privacy", {"settings panel, iPad tab", "settings panel, Privacy tab"}},
        {"settings_ai", {"settings panel, AI tab"}},
        {"first_launch", {"onboarding from an empty home"}, true},
    };
    return all;
}

// One desktop per process: the accessibility library binds to one bus for the process's life, so
// groups run in one process (the program run by hand) share it.
Desktop& desktop() {
    static Desktop d;
    return d;
}

// QUILLORA_EXPLORE_ONLY=<part of a window's name> walks only the windows it names. Several parts,
// separated by commas, walk each window any of them names, in the usual order.
bool chosen(const std::string& window) {
    const char* only = std::getenv("QUILLORA_EXPLORE_ONLY");
    if (!only || !*only) return true;
    std::stringstream list(only);
    for (std::string part; std::getline(list, part, ',');)
        if (!part.empty() && window.find(part) != std::string::npos) return true;
    return false;
}

class AppExplorer : public ::testing::TestWithParam<Group> {};

} // namespace

TEST_P(AppExplorer, EveryWindowSurvivesACuriousUser) {
    const Group& group = GetParam();
    if (std::none_of(group.windows.begin(), group.windows.end(), chosen)) GTEST_SKIP() << "QUILLORA_EXPLORE_ONLY names none of its windows";
    const auto testStarted = Clock::now();
    const Options o = options();
    Desktop& desktop = ::desktop();
    const fs::path movieFile = movie();
    const auto started = Clock::now();
    const auto until = o.seconds > 0 ? started + std::chrono::seconds(o.seconds) : Clock::time_point::max();
    std::map<std::string, std::pair<Finding, bool>> outcomes;
    std::vector<std::string> failures;
    std::random_device random;
    // The long run draws every seed, unless one is given to replay.
    const char* given = std::getenv("QUILLORA_EXPLORE_SEED");
    std::uint64_t seed = o.seconds > 0 && !(given && *given) ? (std::uint64_t(random()) << 32) ^ random() : o.seed;
    // What the last walk of one seed left out, window by window (a walk of one seed only).
    std::vector<Explorer::Walked> walks;
    std::cout << "[explorer] group " << group.name << ":";
    for (const auto& w : group.windows) std::cout << " " << w << (chosen(w) ? "" : " (left out)") << ";";
    std::cout << "\n";
    // QUILLORA_EXPLORE_KEEP_LOGS=<folder> keeps each launch's log there (the home goes at its end).
    auto keepLog = [&](const Explorer& e) {
        const char* keep = std::getenv("QUILLORA_EXPLORE_KEEP_LOGS");
        if (!keep || !*keep) return;
        std::error_code ec;
        fs::create_directories(keep, ec);
        fs::copy_file(e.log, fs::path(keep) / ("app-" + std::to_string(seed) + "-" + group.name + ".log"),
                      fs::copy_options::overwrite_existing, ec);
    };
    auto merge = [&](Explorer& e) {
        for (auto& [k, v] : e.outcomes) {
            auto& [f, changed] = outcomes[k];
            const bool reached = f.reached || v.first.reached;
            const bool reachedEnabled = f.reachedEnabled || v.first.reachedEnabled;
            f = v.first;
            f.reached = reached;
            f.reachedEnabled = reachedEnabled;
            changed = changed || v.second;
        }
        std::cout << "[explorer] seed " << seed << ", " << group.name << ": " << e.steps << " steps";
        for (const auto& u : e.unreachable) std::cout << "; not reached: " << u;
        for (const auto& u : e.unwalked) std::cout << "; time was up before: " << u;
        std::cout << "\n" << std::flush;
        walks = e.walked;
    };
    // In `make test` the walk keeps within the test's five minutes on a busy machine: it ends 240 s
    // after the test began, leaving the rest for the app's end and the desktop's; what is left out
    // is printed and fails the test.
    const auto walkDeadline = o.seconds > 0 ? until : testStarted + 240s;
    do {
        std::cout << "[explorer] seed " << seed << " (QUILLORA_EXPLORE_SEED=" << seed << " replays it)\n" << std::flush;
        auto home = std::make_unique<qt::TempHome>();
        Explorer e(*desktop.x, *desktop.ax, seed);
        e.deadline = walkDeadline;
        e.shareTime = o.seconds > 0;
        if (!group.firstLaunch) {
            Library library(home->path());
            library.make(movieFile);
            prepare(e, desktop, home->path(), true);
            e.start({});
            const bool up = e.waitForLog("setup_finished", 60s) && e.waitForLog("status_icon shade=", 60s);
            if (!up || !e.healthy("launch", "start")) {
                failures.push_back(e.failure.empty() ? "seed " + std::to_string(seed) + ": the app did not finish its launch\n" + e.tail(30)
                                                     : e.failure);
            } else {
                auto all = venues(e, library);
                std::erase_if(all, [&group](const Venue& v) {
                    return !chosen(v.name) || std::find(group.windows.begin(), group.windows.end(), v.name) == group.windows.end();
                });
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (!e.explore(all[i], &library, int(all.size() - i))) break;
                e.terminate();
                if (!e.failure.empty()) failures.push_back(e.failure);
            }
        } else {
            // The first launch: an empty home, where the onboarding shows.
            prepare(e, desktop, home->path(), false);
            e.start({});
            const bool shown = e.waitForLog("status_icon shade=", 60s);
            if (!shown || !e.healthy("onboarding", "start")) {
                failures.push_back(e.failure.empty() ? "seed " + std::to_string(seed) + ": the first launch did not show its tray icon\n" + e.tail(30)
                                                     : e.failure);
            } else {
                auto shown = [&e]() -> std::optional<Opened> {
                    for (const auto& w : e.windows())
                        if (auto g = e.geometry(w.id); g && g->width > 200)
                            if (auto f = e.frameFor(w.id)) return Opened{w.id, *f};
                    return std::nullopt;
                };
                Venue onboarding{"onboarding from an empty home", [&e, shown]() -> std::optional<Opened> {
                                     // The privacy page's Continue ends the onboarding, which shows on
                                     // a first launch only: opened afresh after that, it takes a first
                                     // launch again, from a home without settings. The app ends as at
                                     // the end of a walk (SIGTERM), which must hold here too.
                                     if (readText(e.log).find("onboarding_screen step=ready") != std::string::npos) {
                                         e.terminate();
                                         if (!e.failure.empty()) return std::nullopt;
                                         std::error_code ec;
                                         fs::rename(e.log, e.log.string() + ".earlier", ec);
                                         fs::remove_all(e.home / ".config", ec);
                                         std::cout << "[explorer] the onboarding ended: a first launch again\n";
                                         e.start({});
                                         if (!e.waitForLog("status_icon shade=", 60s)) return std::nullopt;
                                         std::optional<Opened> found;
                                         qt::waitUntil([&] { return (found = shown()).has_value() || !e.alive(); }, 30s, 250ms);
                                         return found;
                                     }
                                     if (auto o = shown()) return o;
                                     // Closed: a click on the tray icon brings it back.
                                     return e.await([&] {
                                         const std::string icon = e.trayIcon();
                                         e.xdotool({"mousemove", "--window", icon, "6", "6"});
                                         e.xdotool({"click", "1"});
                                     });
                                 },
                                 {}};
                // Its pages come one after another (welcome, permissions, privacy, whose Continue
                // ends it): a control of a later page is reached by going on, page by page.
                onboarding.back = [](Explorer& e, Opened& in, const ex::Control&, int) -> std::string {
                    const auto controls = e.ax().controls(in.frame);
                    for (const auto& c : controls)
                        if (c.name == "Manage usage statistics") return {};
                    for (const auto& c : controls)
                        if (c.kind == ex::ControlKind::button && c.name == "Continue" && c.enabled && e.ax().activate(in.frame, c.key()))
                            return "pressed Continue";
                    return {};
                };
                qt::waitUntil([&] { return onboarding.open().has_value() || !e.alive(); }, 30s, 250ms);
                e.explore(onboarding, nullptr);
                e.terminate();
                if (!e.failure.empty()) failures.push_back(e.failure);
            }
        }
        if (e.alive()) e.terminate();
        merge(e);
        keepLog(e);
        home.reset();
        seed = (std::uint64_t(random()) << 32) ^ random();
    } while (o.seconds > 0 && Clock::now() < until);

    // Window by window, what the walk of the seed did: every step, or what the time left out, and
    // the controls it could not reach.
    std::string unwalked, unreached;
    for (const auto& w : walks) {
        std::string line;
        std::string byDesign, notReached;
        int allowed = 0;
        for (const auto& control : w.unreached) {
            if (const QuietControl* u = unreachableControl(w.window, control)) {
                byDesign += (byDesign.empty() ? "" : "; ") + control + " (" + u->why + ")";
                ++allowed;
            } else {
                notReached += (notReached.empty() ? "" : "; ") + control;
                unreached += "  " + w.window + ": " + control + "\n";
            }
        }
        if (w.planned < 0) line = w.window + ": not walked (not reached, or the time was up before it)";
        else if (w.left.empty() && w.walked + allowed == w.planned) line = w.window + ": walked all " + std::to_string(w.planned) + " steps";
        else {
            line = w.window + ": walked " + std::to_string(w.walked) + " of " + std::to_string(w.planned) + " steps";
            if (!notReached.empty()) line += "; not reached: " + notReached;
            if (!w.left.empty()) {
                line += "; left:";
                for (std::size_t i = 0; i < w.left.size() && i < 12; ++i) line += (i ? "; " : " ") + w.left[i];
                if (w.left.size() > 12) line += "; and " + std::to_string(w.left.size() - 12) + " more";
            }
        }
        if (!byDesign.empty()) line += "; not reachable there by design: " + byDesign;
        std::cout << "[explorer] " << line << "\n";
        if (w.planned < 0 || !w.left.empty()) unwalked += "  " + line + "\n";
    }
    std::cout << "[explorer] group " << group.name << " took "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - testStarted).count() << " s\n";

    std::cout << "\n[explorer] controls after whose activation nothing changed (window, clipboard, files, settings, log):\n";
    std::string dead;
    for (const auto& [k, v] : outcomes) {
        if (v.second) continue;
        const Finding& f = v.first;
        const QuietControl* quiet = f.reachedEnabled ? quietControl(f) : nullptr;
        std::cout << "  " << f.window << ": " << f.control << (f.enabled ? "" : " (disabled)")
                  << (f.reached ? "" : " (listed, but gone or hidden when its turn came)")
                  << (f.reached && f.enabled && !f.reachedEnabled ? " (its window kept changing by itself: not judged)" : "")
                  << (quiet ? std::string(" (allowed: ") + quiet->why + ")" : std::string()) << "\n";
        if (f.reachedEnabled && !quiet) dead += "  " + f.window + ": " + f.control + "\n";
    }
    std::cout << std::flush;
    for (const auto& f : failures) ADD_FAILURE() << f;
    // A walk of one seed (`make test`) walks every step of every window it reaches: one the time
    // left out is a walk cut short.
    if (failures.empty() && o.seconds == 0 && !unwalked.empty())
        ADD_FAILURE() << "the walk of seed " << o.seed << " did not walk every step of its windows within its time:\n" << unwalked;
    // A walk of one seed presses every control it lists: one it could not reach again when its turn
    // came (another step moved the window on, and neither the way back nor the window opened
    // afresh showed it) is a walk that left a control untried.
    if (failures.empty() && o.seconds == 0 && !unreached.empty())
        ADD_FAILURE() << "the walk of seed " << o.seed << " did not reach these controls when their turn came (not where "
                         "they were listed, nor on the window's way back, nor in the window opened afresh); each must be "
                         "reached, or go into kUnreachableControls, saying why it cannot show there:\n"
                      << unreached;
    // Only a whole walk says that a control never acts: a walk cut short says nothing of it.
    if (failures.empty() && !dead.empty())
        ADD_FAILURE() << "enabled controls after whose activation nothing changed (window, clipboard, files, settings, "
                         "log, the window's picture, the control's own state); each must act or show itself disabled "
                         "where it would do nothing (QUILLORA_EXPLORE_ONLY=<window> QUILLORA_EXPLORE_FIRST=<control> "
                         "replays one; one that is the current choice goes into kQuietControls, saying why):\n"
                      << dead;
}

INSTANTIATE_TEST_SUITE_P(Groups, AppExplorer, ::testing::ValuesIn(groups()),
                         [](const ::testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });
