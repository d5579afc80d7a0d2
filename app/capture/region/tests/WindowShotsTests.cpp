// Window shots through a stand-in picker helper (arguments, a fresh private folder per
// capture that is gone afterwards, failures, the buttons rectangle), and the corner reader's
// measurements, cancellation and hand-over to the GUI thread.
#include "quillora/capture/region/WindowGeometry.h"
#include "quillora/capture/region/WindowShots.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/PngCodec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace quillora::capture::region;
using quillora::platform::RgbaImage;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A private runtime folder of the test's own, so folders made through the platform layer land in it.
struct PrivateRuntime {
    fs::path root;
    std::string saved;
    // Tells an unset variable from one set to an empty string, so the destructor knows whether to
    // restore a value or remove the variable.
    bool had = false;
    PrivateRuntime() {
        // mkdtemp writes the folder's real name over the X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/region-shots-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) {
            had = true;
            // Copied into a string before the setenv below, because the pointer from getenv may
            // stop being valid once the variable changes.
            saved = v;
        }
        ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    ~PrivateRuntime() {
        if (had) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Everything left in the private temporary folder.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // If the folder cannot be opened, the error goes into ec and the loop has nothing to
        // visit, so a missing folder counts as having no leftovers.
        for (const auto& e : fs::directory_iterator(quillora::platform::privateTemporaryFolder(), ec)) out.push_back(e.path());
        return out;
    }
};

// Hands the helper process a log path through the environment, which a child process inherits. It
// has to live as long as the captures whose arguments are to be read. In the tests it is declared
// after PrivateRuntime, so the variable is cleared before the folder holding the log is deleted.
struct ShotLog {
    fs::path file;
    explicit ShotLog(const fs::path& folder) : file(folder / "shots.log") { ::setenv("QUILLORA_FAKE_SHOT_LOG", file.c_str(), 1); }
    ~ShotLog() { ::unsetenv("QUILLORA_FAKE_SHOT_LOG"); }
    struct Line {
        std::vector<std::string> args;
        std::string folderMode;
    };
    // Reads the whole log again on each call, so a later call also returns the lines of earlier
    // captures. A line is the arguments separated by spaces, then a tab, then the folder's mode;
    // an argument containing a space would come back as two.
    std::vector<Line> lines() const {
        std::vector<Line> out;
        std::ifstream in(file);
        std::string text;
        while (std::getline(in, text)) {
            Line l;
            const auto tab = text.find('\t');
            std::istringstream words(text.substr(0, tab));
            for (std::string w; words >> w;) l.args.push_back(w);
            l.folderMode = text.substr(tab + 1);
            out.push_back(l);
        }
        return out;
    }
};

// Replaces the program and the buttons lookup and leaves the other tools at their defaults, so a
// capture with these still starts a real process. The lookup finds no buttons unless a test puts
// in its own.
WindowShots::Tools fakeTools() {
    WindowShots::Tools tools;
    tools.program = QUILLORA_FAKE_HELPER;
    tools.buttonsFrame = [](std::int32_t, GRect) { return std::optional<GRect>(); };
    return tools;
}

// The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
// Capital letters do not match.
const std::regex uuidPng("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png");

} // namespace

TEST(WindowShots, TwoShotsInAFreshPrivateFolderThatIsGoneAfterwards) {
    PrivateRuntime runtime;
    ShotLog log(runtime.root);
    WindowShots::Tools tools = fakeTools();
    // Checks that capture passes the process id and the frame on unchanged, then answers with a
    // rectangle in the same coordinates as the frame, not relative to it.
    tools.buttonsFrame = [](std::int32_t pid, GRect frame) -> std::optional<GRect> {
        EXPECT_EQ(pid, 4242);
        EXPECT_EQ(frame, (GRect{100, 50, 20, 15}));
        return GRect{110, 55, 52, 16};
    };
    const auto shots = WindowShots::capture(77, 4242, {100, 50, 20, 15}, tools);
    ASSERT_TRUE(shots);
    EXPECT_EQ(shots->shadowed.width, 60);
    EXPECT_EQ(shots->shadowed.height, 50);
    EXPECT_EQ(shots->shape.width, 40);
    EXPECT_EQ(shots->shape.height, 30);
    // Scale 2 (40 pixels for 20 points): (10, 5, 52, 16) points from the frame's corner, grown by 16.
    EXPECT_EQ(shots->buttons, (GRect{4, -6, 136, 64}));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Three arguments for the shot with the shadow and four for the one without. The output path
    // comes last in both, which is why back() finds it below.
    ASSERT_EQ(lines[0].args.size(), 3u);
    ASSERT_EQ(lines[1].args.size(), 4u);
    EXPECT_EQ(lines[0].args[0], "window");
    EXPECT_EQ(lines[0].args[1], "77");
    EXPECT_EQ(lines[1].args[2], "--no-shadow");
    const fs::path first = lines[0].args.back(), second = lines[1].args.back();
    EXPECT_EQ(first.parent_path(), second.parent_path()) << "both shots of one capture share its folder";
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::regex_match(first.filename().string(), uuidPng)) << first;
    EXPECT_TRUE(std::regex_match(second.filename().string(), uuidPng)) << second;
    // The capture's folder sits directly in the private temporary folder, so leftovers() would
    // list it if it were not removed.
    EXPECT_EQ(first.parent_path().parent_path(), quillora::platform::privateTemporaryFolder());
    // The mode has to come from the log, written while the helper ran: by now the folder no longer
    // exists to be asked.
    EXPECT_EQ(lines[0].folderMode, "700") << "the folder is the user's alone";
    EXPECT_FALSE(fs::exists(first.parent_path())) << "the folder is removed at the end";
    EXPECT_TRUE(runtime.leftovers().empty());

    // A second capture gets a folder of its own.
    ASSERT_TRUE(WindowShots::capture(78, 1, {0, 0, 40, 30}, fakeTools()));
    // The log has grown by two lines to four, so index 2 is the first shot of the second capture.
    const auto again = log.lines();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_NE(fs::path(again[2].args.back()).parent_path(), first.parent_path());
    EXPECT_TRUE(runtime.leftovers().empty());
}

TEST(WindowShots, FailuresGiveNoneAndLeaveNothingBehind) {
    PrivateRuntime runtime;
    struct Row {
        std::string what;
        // Gets the number of the call, counted from 0, and decides how that run of the tool ends.
        std::function<ToolRunOutcome(int call, const std::vector<std::string>&)> outcome;
        // How many runs capture should make before it gives up: 1 when the shot with the shadow
        // already fails, 2 when the shape shot does.
        int calls;
    } rows[] = {
        {"shadowed shot exits 3", [](int, auto&) { return ToolRunOutcome{ToolRunOutcome::Kind::exited, 3}; }, 1},
        {"shadowed shot times out", [](int, auto&) { return ToolRunOutcome{ToolRunOutcome::Kind::timedOut, -1}; }, 1},
        {"tool cannot start", [](int, auto&) { return ToolRunOutcome{ToolRunOutcome::Kind::launchFailed, -1}; }, 1},
        {"shape shot fails", [](int call, auto&) {
             return ToolRunOutcome{ToolRunOutcome::Kind::exited, call == 0 ? 0 : 1};
         }, 2},
        {"status 0 without a file", [](int, auto&) { return ToolRunOutcome{ToolRunOutcome::Kind::exited, 0}; }, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int calls = 0;
        WindowShots::Tools tools = fakeTools();
        // Takes the place of starting a process, so exit codes, timeouts and launch failures can
        // be produced at once, and checks the limit of 8 that capture passes along.
        tools.run = [&](const fs::path&, const std::vector<std::string>& args, double limit) {
            EXPECT_EQ(limit, 8);
            const int call = calls++;
            const ToolRunOutcome outcome = r.outcome(call, args);
            // A shot that "succeeds" before the failing one writes its picture.
            if (outcome.succeeded() && r.calls == 2 && call == 0) {
                // Without a readable picture capture would stop after the first call, as the row
                // for status 0 without a file shows, and the shape shot would never be reached.
                const auto png = quillora::platform::encodePng(RgbaImage(4, 4));
                std::ofstream(args.back(), std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
            }
            return outcome;
        };
        EXPECT_FALSE(WindowShots::capture(5, 1, {0, 0, 4, 4}, tools));
        EXPECT_EQ(calls, r.calls);
        EXPECT_TRUE(runtime.leftovers().empty());
    }
    // The stand-in helper itself: a failing window and a window without a picture.
    EXPECT_FALSE(WindowShots::capture(13, 1, {0, 0, 40, 30}, fakeTools()));
    EXPECT_FALSE(WindowShots::capture(14, 1, {0, 0, 40, 30}, fakeTools()));
    EXPECT_TRUE(runtime.leftovers().empty());
    // No folder, no capture.
    WindowShots::Tools noFolder = fakeTools();
    // An exception from making the folder has to end as an empty result and not leave capture.
    noFolder.makeFolder = []() -> fs::path { throw std::runtime_error("no room"); };
    EXPECT_FALSE(WindowShots::capture(5, 1, {0, 0, 40, 30}, noFolder));
}

TEST(WindowShots, MissingButtonsOnlyDropTheButtons) {
    PrivateRuntime runtime;
    // The lookup from fakeTools gives nothing here, yet both pictures still have to arrive; a
    // missing rectangle is not a failed capture.
    const auto shots = WindowShots::capture(77, 1, {0, 0, 20, 15}, fakeTools());
    ASSERT_TRUE(shots);
    EXPECT_FALSE(shots->buttons);
    EXPECT_EQ(shots->shape.width, 40);
}

// The scale is shape width over frame width, and the margin is 8 points times that scale. Second
// row: 200 / 200 = 1, the corner is (110 - 100 - 8, 55 - 50 - 8) = (2, -3) and the size (52 + 16,
// 16 + 16) = (68, 32). Negative corners are kept, not clipped to the picture. A union without
// width gives no rectangle.
TEST(WindowShots, ButtonsRectangle) {
    struct Row {
        // In the same coordinates as the frame; the trailing underscore is there because union is
        // a keyword.
        std::optional<GRect> union_;
        GRect frame;
        int shapeWidth;
        std::optional<GRect> buttons;
    } rows[] = {
        {GRect{10, 5, 52, 16}, {0, 0, 20, 15}, 40, GRect{4, -6, 136, 64}},
        {GRect{110, 55, 52, 16}, {100, 50, 200, 150}, 200, GRect{2, -3, 68, 32}},
        {GRect{10, 5, 52, 16}, {0, 0, 0, 15}, 40, GRect{2, -3, 68, 32}}, // no width: scale 1
        {std::nullopt, {0, 0, 20, 15}, 40, std::nullopt},
        {GRect{10, 5, 0, 16}, {0, 0, 20, 15}, 40, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(WindowShots::buttonsInShape(r.union_, r.frame, r.shapeWidth), r.buttons);
}

TEST(WindowShots, Arguments) {
    EXPECT_EQ(WindowShots::arguments(4711, {}, "/f/a.png"), (std::vector<std::string>{"window", "4711", "/f/a.png"}));
    // The largest 32-bit window number, which would come out as -1 if it passed through a signed
    // int.
    EXPECT_EQ(WindowShots::arguments(4294967295u, {"--no-shadow"}, "/f/b.png"),
              (std::vector<std::string>{"window", "4294967295", "--no-shadow", "/f/b.png"}));
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        const std::string n = WindowShots::freshName() + ".png";
        EXPECT_TRUE(std::regex_match(n, uuidPng)) << n;
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 200u);
}

// ---- corner reader

namespace {

// Alpha of a window picture whose corners reach opaque after the given diagonal steps.
RgbaImage cornered(int w, int h, std::array<int, 4> steps) {
    // Clears stair-shaped corners in an opaque picture. With 3 steps row 0 loses 6 pixels, row 1
    // loses 5 and row 2 loses 4, so the diagonal pixels (0,0) to (2,2) are transparent and (3,3)
    // is the first opaque one.
    RgbaImage image(w, h);
    for (auto& b : image.pixels) b = 255;
    auto clearAt = [&](int x, int y) { image.row(y)[x * 4 + 3] = 0; };
    // Corner order is top left, top right, bottom left, bottom right: an odd c mirrors x, and c of
    // 2 or more mirrors y.
    for (int c = 0; c < 4; ++c)
        for (int y = 0; y < steps[c]; ++y)
            for (int x = 0; x < steps[c] * 2 - y; ++x) {
                const int px = (c % 2 == 0) ? x : w - 1 - x, py = c < 2 ? y : h - 1 - y;
                if (x < w && y < h) clearAt(px, py);
            }
    // Walking the diagonal, step k < steps is transparent and step `steps` opaque.
    return image;
}

// Plays the GUI thread: workers put functions into the queue under the lock, and the test's own
// thread runs them in runUntil. Posted functions hold a pointer to this object, so it is declared
// before the reader and outlives it.
struct Gui {
    std::mutex lock;
    std::vector<std::function<void()>> queue;
    WindowCornerReader::Post post() {
        return [this](std::function<void()> f) {
            std::lock_guard g(lock);
            queue.push_back(std::move(f));
        };
    }
    // Runs what was posted until `done` holds (or 5 s pass).
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The queue is swapped out so that the functions run without the lock; one that posted
            // again would otherwise block on a mutex its own thread holds.
            std::vector<std::function<void()>> now;
            {
                std::lock_guard g(lock);
                now.swap(queue);
            }
            for (auto& f : now) f();
            // Tested after the queue has run, so a condition that is true from the start still
            // runs what is waiting once. The tests use that to flush late posts.
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

TargetWindow window(std::uint32_t id) { return TargetWindow{id, 1, {0, 0, 100, 100}}; }

} // namespace

TEST(WindowCornerReader, MeasuresEveryWindowThatHasARadius) {
    struct Row {
        std::uint32_t id;
        std::optional<WindowPicture> picture;
        std::optional<double> radius;
    };
    RgbaImage holed = cornered(40, 40, {2, 2, 2, 2});
    holed.row(0)[20 * 4 + 3] = 0; // transparent in the middle of its top edge
    // A circle of radius r leaves r x (1 - 1/√2), about 0.2929 r, of the corner's diagonal
    // uncovered, so the radius is steps / 0.2929 / scale. Window 2 has corners of 7, 7, 7 and 8
    // steps: the largest counts, 8 / 0.2929 = 27.31 pixels, and at scale 2 that is 13.66 points.
    const std::vector<Row> rows = {
        {1, WindowPicture{cornered(40, 30, {0, 0, 0, 0}), 1}, 0.0},                           // square corners
        {2, WindowPicture{cornered(400, 300, {7, 7, 7, 8}), 2}, 8 / 0.2928932188134524 / 2},  // ≈ 13.66 points
        {3, WindowPicture{holed, 1}, std::nullopt},                                         // not a rounded rectangle
        {4, WindowPicture{cornered(8, 30, {0, 0, 0, 0}), 1}, std::nullopt},                 // 8 pixels wide
        {5, std::nullopt, std::nullopt},                                                    // the picture failed
        {6, WindowPicture{cornered(40, 40, {3, 3, 3, 3}), 1}, 3 / 0.2928932188134524},
    };
    Gui gui;
    int reads = 0;
    WindowCornerReader reader(
        [&](const TargetWindow& w) -> std::optional<WindowPicture> {
            for (const Row& r : rows)
                if (r.id == w.id) {
                    // A capture that throws must cost no more than its own window: window 6 comes
                    // after this one and still has to get its radius.
                    if (!r.picture) throw std::runtime_error("window gone");
                    return r.picture;
                }
            return std::nullopt;
        },
        gui.post());
    reader.onRead = [&] { ++reads; };
    std::vector<TargetWindow> windows;
    for (const Row& r : rows) windows.push_back(window(r.id));
    reader.read(windows);
    ASSERT_TRUE(gui.runUntil([&] { return !reader.reading(); }));
    // reading() may turn false while a posted result is still waiting, so the queue is run once
    // more before counting.
    gui.runUntil([] { return true; });
    // Windows 1, 2 and 6. Square corners count as a measurement: their radius is 0.0, which is
    // different from having none.
    EXPECT_EQ(reads, 3);
    for (const Row& r : rows) {
        if (r.radius) {
            ASSERT_TRUE(reader.radius(r.id)) << r.id;
            EXPECT_NEAR(*reader.radius(r.id), *r.radius, 1e-9) << r.id;
        } else {
            EXPECT_FALSE(reader.radius(r.id)) << r.id;
        }
    }
    EXPECT_NEAR(*reader.radius(2), 13.66, 0.005);
}

TEST(WindowCornerReader, ASecondReadCancelsTheFirstAndKeepsItsRadii) {
    Gui gui;
    std::mutex m;
    std::condition_variable cv;
    bool release = false, firstStarted = false;
    std::vector<std::uint32_t> captured;
    // Every read's thread holds its own copy of the capture function, and with it this token:
    // once only the test's and the reader's copies are left, both reads have ended.
    auto token = std::make_shared<int>(0);
    WindowCornerReader reader(
        [&, token](const TargetWindow& w) -> std::optional<WindowPicture> {
            std::unique_lock lock(m);
            captured.push_back(w.id);
            // Holds the first read inside window 1. Waiting on the condition variable gives up the
            // mutex, so the second read can enter this function for window 3 in the meantime.
            if (w.id == 1) {
                firstStarted = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            return WindowPicture{cornered(40, 40, {int(w.id), int(w.id), int(w.id), int(w.id)}), 1};
        },
        gui.post());
    reader.read({window(1), window(2)});
    {
        std::unique_lock lock(m);
        // The second read must not begin before window 1 is being captured, or the first could be
        // cancelled with nothing measured and radius 1 would never arrive.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return firstStarted; }));
    }
    reader.read({window(3)});
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Window 1 was finished after its read had been cancelled, and its radius still has to be
    // stored.
    ASSERT_TRUE(gui.runUntil([&] { return reader.radius(1) && reader.radius(3); }));
    ASSERT_TRUE(gui.runUntil([&] { return token.use_count() == 2; })) << "a read's thread did not end";
    gui.runUntil([] { return true; });
    EXPECT_FALSE(reader.radius(2)) << "the first read stopped before its next window";
    std::lock_guard lock(m);
    EXPECT_EQ(std::set<std::uint32_t>(captured.begin(), captured.end()), (std::set<std::uint32_t>{1, 3}));
}

TEST(WindowCornerReader, CancelDropsOnReadAndAGoneReaderIgnoresLateResults) {
    Gui gui;
    int reads = 0;
    {
        WindowCornerReader reader([](const TargetWindow&) { return std::optional<WindowPicture>(WindowPicture{cornered(40, 40, {2, 2, 2, 2}), 1}); },
                                  gui.post());
        reader.onRead = [&] { ++reads; };
        reader.read({window(1)});
        // Wait for the worker to post, without running what it posted.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Leaves the loop with the result queued but not run, so cancel() comes between the
        // worker's post and its delivery. The lock is taken anew for each look, which lets the
        // worker in to post.
        while (std::chrono::steady_clock::now() < deadline) {
            std::lock_guard g(gui.lock);
            if (!gui.queue.empty()) break;
        }
        reader.cancel();
        EXPECT_FALSE(reader.onRead);
        gui.runUntil([&] { return reader.radius(1).has_value(); });
        EXPECT_TRUE(reader.radius(1)) << "a measured radius is kept";
        EXPECT_EQ(reads, 0);
        // Set again because cancel() cleared it; otherwise the count could not show whether a late
        // result reached the callback.
        reader.onRead = [&] { ++reads; };
        reader.read({window(2)});
        // The reader goes away before its result reaches the GUI thread.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            std::lock_guard g(gui.lock);
            if (!gui.queue.empty()) break;
        }
    }
    // The reader has been destroyed and its posted function is still queued. Running it now must
    // neither touch the reader nor call onRead.
    gui.runUntil([] { return true; });
    EXPECT_EQ(reads, 0);
}

// A read's thread belongs to the owner the reader was given: the owner's stop ends the read
// before its next window and waits for the window in hand.
TEST(WindowCornerReader, TheOwnersStopEndsAReadBeforeItsNextWindowAndJoinsIt) {
    Gui gui;
    auto threads = std::make_shared<quillora::platform::OwnedThreads>();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::uint32_t> captured;
    WindowCornerReader reader(
        [&](const TargetWindow& w) -> std::optional<WindowPicture> {
            std::unique_lock lock(m);
            captured.push_back(w.id);
            cv.notify_all();
            // Blocks in whichever window comes first, so the read is certain to be in the middle
            // of window 1 when the stop is requested.
            cv.wait(lock, [&] { return release; });
            return WindowPicture{cornered(40, 40, {2, 2, 2, 2}), 1};
        },
        gui.post(), threads);
    reader.read({window(1), window(2)});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !captured.empty(); }));
    }
    // One thread serves the whole read, although two windows were asked for.
    EXPECT_EQ(threads->running(), 1u);
    // The owner asks for the stop before it waits; the window in hand is released once it has.
    std::atomic<bool> stopAsked{false};
    // stopAndJoin blocks until the worker ends, and the worker waits for release, which this
    // thread sets; called here directly, it would never return.
    auto joined = std::async(std::launch::async, [&] { threads->stopAndJoin([&] { stopAsked = true; }); });
    // Used for its polling and time limit; the condition is the flag set from the other thread,
    // not something the queue delivers.
    ASSERT_TRUE(gui.runUntil([&] { return stopAsked.load(); }));
    EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout) << "the join did not wait for the window in hand";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
    // The queue has not been run since the release, so reading() has to turn false through the
    // thread's end and not through a posted function.
    EXPECT_FALSE(reader.reading());
    std::lock_guard lock(m);
    // Window 2 was never captured: the stop had been requested before window 1 was released, and
    // the worker saw it before going on.
    EXPECT_EQ(captured, std::vector<std::uint32_t>{1});
}

TEST(WindowCornerReader, PickerCaptureMeasuresTheHelpersShot) {
    PrivateRuntime runtime;
    Gui gui;
    WindowCornerReader reader(WindowCornerReader::pickerCapture(QUILLORA_FAKE_HELPER), gui.post());
    // The helper supplies a picture for window 77 and fails for 13, so this covers the real
    // capture function with one success and one failure in the same read.
    reader.read({window(77), window(13)});
    ASSERT_TRUE(gui.runUntil([&] { return !reader.reading(); }));
    gui.runUntil([] { return true; });
    ASSERT_TRUE(reader.radius(77));
    // Three transparent diagonal steps at one pixel per point, about 10.24.
    EXPECT_NEAR(*reader.radius(77), 3 / 0.2928932188134524, 1e-9);
    EXPECT_FALSE(reader.radius(13));
    EXPECT_TRUE(runtime.leftovers().empty());
}
