// The controller headless: a fake page moved by wheel notches or by its scroll bar, frames pushed
// on the virtual clock, the worker inline. Covers the start, both routes to the page's end and
// the image they build, cancel, the pass checks and the timing rules of the movers and the loop.
#include "FakePage.h"
#include "quillora/platform/Logger.h"
#include "quillora/testing/Process.h"
#include "quillora/scrolling/controller/HandTracker.h"
#include "quillora/platform/x11/scrolling/PageInput.h"
#include "quillora/scrolling/controller/ScrollingCaptureController.h"

#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>

// While set above 0, every allocation of more bytes than this fails as it does when memory runs
// out, so a test can make the final image's canvas impossible to allocate.
static std::atomic<std::size_t> failAllocationsAbove{0};

void* operator new(std::size_t size) {
    const std::size_t cap = failAllocationsAbove.load(std::memory_order_relaxed);
    if (cap > 0 && size > cap) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace quillora::scrolling;
using namespace quillora::scrolling::controller;
using namespace quillora::scrolling::controller::testing;

namespace {

class RecordingStage final : public ScrollStage {
public:
    void close() override { closed = true; }
    std::optional<cr::GRect> pillRect() const override { return cr::GRect{500, 700, 200, 40}; }
    void showCover(const QImage& image, cr::GRect rect) override {
        covers.push_back(rect);
        coverShown = !image.isNull();
    }
    void removeCover() override { coverShown = false; }
    bool coverDrawn() const override { return coversDrawn; }
    void setCornerRadius(double radius) override { corners.push_back(radius); }
    bool hasStack() const override { return true; }
    void beginStack(bool growsUp) override {
        ++begun;
        upward = growsUp;
    }
    void addPiece(const QImage& image, std::int64_t top, std::int64_t bottom, bool eased) override {
        pieces.push_back({top, bottom, eased, image.width()});
    }
    struct Piece {
        std::int64_t top, bottom;
        bool eased;
        int width;
    };
    bool closed = false;
    // The pill's Save image and Cancel, as the controller gave them.
    std::function<void()> save, cancel;
    // The hole's corner radius as made, then each change.
    std::vector<double> corners;
    std::vector<cr::GRect> covers;
    bool coverShown = false;
    // Whether a cover shown is on the screen yet (a busy GUI thread paints it late).
    bool coversDrawn = true;
    int begun = 0;
    bool upward = false;
    std::vector<Piece> pieces;
};

class NoSelector final : public PageSelector {
public:
    void close() override { ++closes; }
    bool isShowing() const override { return showing; }
    bool showing = true;
    int closes = 0;
};

// Answers of a worker on a thread of its own, handed to the test's thread as the app's event loop
// hands them to its own: queued by the worker, run when the test's loop drains the queue. While
// the gate is closed a worker that hands in an answer waits there (its job is still running), until
// the test opens the gate or half a second passes.
struct OwnerQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> posted;
    bool gateClosed = false;
    int waitingAtGate = 0;

    void post(std::function<void()> f) {
        std::unique_lock guard(lock);
        if (gateClosed) {
            ++waitingAtGate;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::milliseconds(500), [this] { return !gateClosed; });
            --waitingAtGate;
        }
        posted.push_back(std::move(f));
    }
    void drain() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard guard(lock);
            now.swap(posted);
        }
        for (auto& f : now) f();
    }
    // A worker still counted at a gate just opened has not woken yet (a busy machine may take a
    // while to run it): it stands at the gate only while the gate is closed.
    bool workerAtGate() {
        std::lock_guard guard(lock);
        return gateClosed && waitingAtGate > 0;
    }
    void setGate(bool closed) {
        std::lock_guard guard(lock);
        gateClosed = closed;
        changed.notify_all();
    }
    // Waits (real time, with a deadline) until a worker stands at the closed gate.
    bool awaitWorkerAtGate() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [this] { return waitingAtGate > 0; });
    }
};

struct Harness {
    FakePage page;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(page);
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    // Joins what the controller lets go, as the application's does; it goes after the controller.
    std::shared_ptr<quillora::platform::OwnedThreads> reaper = std::make_shared<quillora::platform::OwnedThreads>();
    std::shared_ptr<ScrollTargetReceiver> receiver;
    RecordingStage* stage = nullptr;
    std::unique_ptr<controller::ScrollingCaptureController> controller;
    std::optional<ScrollingCaptureResult> result;
    std::optional<QString> message;
    int cancelled = 0;
    // Set before make(): the worker runs on its own thread and hands its answers in through here.
    std::shared_ptr<OwnerQueue> owner;
    // Set before make() (inline worker): how answers reach the controller (default: at once).
    std::function<void(std::function<void()>)> post;
    // Set before make(): whether the stage's covers are drawn as soon as they are shown.
    bool coversDrawn = true;
    // Set before make(): the longest image the capture may join.
    std::optional<std::int64_t> imageRowLimit;
    // Set before make(): the scale of the screen an area is picked on (unset: 1 everywhere).
    std::function<double(cr::GRect)> screenScale;

    Harness() {}
    void make() {
        ControllerOptions o;
        o.desktop = desktop;
        o.clock = clock;
        o.workerThread = owner != nullptr;
        o.reaper = reaper;
        if (owner) o.postToOwner = [q = owner](std::function<void()> f) { q->post(std::move(f)); };
        else if (post) o.postToOwner = post;
        o.ownPid = 1;
        o.scale = 1;
        o.imageRowLimit = imageRowLimit;
        o.screenScale = screenScale;
        o.makeSelector = [this](std::shared_ptr<ScrollTargetReceiver> r) {
            receiver = std::move(r);
            return std::make_unique<NoSelector>();
        };
        o.makeStage = [this](cr::GRect, double corner, std::function<void()> save, std::function<void()> cancel) {
            auto s = std::make_unique<RecordingStage>();
            s->coversDrawn = coversDrawn;
            s->corners.push_back(corner);
            s->save = std::move(save);
            s->cancel = std::move(cancel);
            stage = s.get();
            return s;
        };
        controller = std::make_unique<controller::ScrollingCaptureController>(o);
        controller->onFinished = [this](const ScrollingCaptureResult& r) { result = r; };
        controller->onMessage = [this](const QString& m) { message = m; };
        controller->onCancelled = [this] { ++cancelled; };
    }
    void start(std::optional<cr::GRect> area = {}) {
        if (!controller) make();
        controller->requestSelection();
        ASSERT_TRUE(receiver);
        receiver->targetChosen(area.value_or(desktop->viewport), std::nullopt);
    }
    // Runs the clock with the feed delivering at 20 Hz.
    bool runUntil(const std::function<bool()>& done, double limit) {
        double sinceFrame = 1;
        return clock->runUntil(
            [&] {
                if (owner) {
                    // The worker's thread keeps pace with the virtual clock: each tick waits (with a
                    // deadline) until the worker is done or stands at the test's gate.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (controller && !controller->workerIdle() && !owner->workerAtGate() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                    owner->drain();
                }
                if (sinceFrame >= 0.05) {
                    desktop->pushFrame();
                    sinceFrame = 0;
                }
                sinceFrame += 0.01;
                return done();
            },
            limit);
    }
    bool ended() const { return result || message || cancelled; }
};

bool imageEqualsPage(const QImage& image, const FakePage& page) {
    if (image.width() != page.width || image.height() != page.height) return false;
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (std::memcmp(rgba.constScanLine(y) + x * 4, &page.pixels[(static_cast<std::size_t>(y) * page.width + x) * 4], 4) != 0) {
                int rows = 0, minX = page.width, maxX = 0;
                for (int yy = 0; yy < page.height; ++yy)
                    for (int xx = 0; xx < page.width; ++xx)
                        if (std::memcmp(rgba.constScanLine(yy) + xx * 4, &page.pixels[(static_cast<std::size_t>(yy) * page.width + xx) * 4], 4) != 0) {
                            minX = std::min(minX, xx);
                            maxX = std::max(maxX, xx);
                            ++rows;
                        }
                const std::uint8_t* a = rgba.constScanLine(y) + x * 4;
                const std::uint8_t* b = &page.pixels[(static_cast<std::size_t>(y) * page.width + x) * 4];
                ADD_FAILURE() << "first difference at " << x << "," << y << " image " << int(a[0]) << "," << int(a[1]) << "," << int(a[2]) << ","
                              << int(a[3]) << " page " << int(b[0]) << "," << int(b[1]) << "," << int(b[2]) << "," << int(b[3]) << " differing pixels "
                              << rows << " columns " << minX << ".." << maxX;
                return false;
            }
    return true;
}

// The image is the page's first rows, in order, none repeated or left out.
bool imageIsTopOfPage(const QImage& image, const FakePage& page) {
    if (image.width() != page.width || image.height() > page.height || image.height() < 1) {
        ADD_FAILURE() << "image " << image.width() << "x" << image.height() << " page " << page.width << "x" << page.height;
        return false;
    }
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < rgba.height(); ++y)
        if (std::memcmp(rgba.constScanLine(y), &page.pixels[static_cast<std::size_t>(y) * page.width * 4], static_cast<std::size_t>(page.width) * 4) != 0) {
            ADD_FAILURE() << "image row " << y << " of " << rgba.height() << " is not the page's row " << y;
            return false;
        }
    return true;
}

struct RouteCase {
    const char* name;
    bool trusted;
    const char* route;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ToTheEnd : public ::testing::TestWithParam<RouteCase> {};

} // namespace

TEST_P(ToTheEnd, ScrollsToThePageEndAndBuildsTheWholePage) {
    Harness h;
    h.desktop->trusted = GetParam().trusted;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), GetParam().route);
    const auto& states = h.controller->testStates();
    EXPECT_NE(std::find(states.begin(), states.end(), "end_reached"), states.end());
    EXPECT_EQ(h.page.offset, h.page.maxOffset());
    EXPECT_TRUE(h.result->verified);
    EXPECT_EQ(h.result->image.width(), h.page.width);
    EXPECT_EQ(h.result->image.height(), h.page.height);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
    if (std::string(GetParam().route) == "wheel") {
        EXPECT_DOUBLE_EQ(h.controller->pixelsPerNotch(), 40);
    }
    // The pointer goes back where it was.
    ASSERT_TRUE(h.desktop->pointerAt);
    EXPECT_EQ(h.desktop->pointerAt->x, 5);
    EXPECT_FALSE(h.desktop->keys) << "Return and Escape are still taken";
}

INSTANTIATE_TEST_SUITE_P(Routes, ToTheEnd,
                         ::testing::Values(RouteCase{"wheelWithoutAccessibility", false, "wheel"},
                                           RouteCase{"positionWithAccessibility", true, "position"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Controller, ChosenPaneStartsFromItsTopAndIsPutBackWhereItWas) {
    Harness h;
    h.page.offset = 1000;
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
    pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
    pane.choice.rect = h.desktop->viewport;
    pane.scrollArea = h.desktop->viewport;
    h.receiver->targetChosen(h.desktop->viewport, pane);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.controller->route(), "position");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    EXPECT_EQ(h.page.offset, 1000) << "the pane is put back where the user had it";
}

// The page is not moved while the cover over it is not yet drawn (a busy GUI thread): it waits
// for the drawing, half a second at most, and then goes on even without it.
TEST(Cover, ThePageMovesOnlyOnceTheCoverIsDrawn) {
    for (const bool drawnLater : {true, false}) {
        SCOPED_TRACE(drawnLater ? "drawn after a while" : "never drawn");
        Harness h;
        h.page.offset = 1000;
        h.coversDrawn = false;
        h.make();
        h.controller->requestSelection();
        ASSERT_TRUE(h.receiver);
        cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
        pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
        pane.choice.rect = h.desktop->viewport;
        pane.scrollArea = h.desktop->viewport;
        h.receiver->targetChosen(h.desktop->viewport, pane);
        ASSERT_TRUE(h.runUntil([&] { return h.stage && h.stage->coverShown; }, 30));
        const double shownAt = h.clock->now();
        h.runUntil([] { return false; }, 0.3);
        EXPECT_EQ(h.page.offset, 1000) << "the page moved under a cover not yet drawn";
        if (drawnLater) h.stage->coversDrawn = true;
        ASSERT_TRUE(h.runUntil([&] { return h.page.offset != 1000; }, 5)) << "the page never moved";
        EXPECT_GE(h.clock->now() - shownAt, drawnLater ? 0.3 : 0.5);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
        ASSERT_TRUE(h.result);
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    }
}

namespace {
struct WheelTopCase {
    const char* name;
    int startOffset;
    bool chosen; // picked in the selector rather than dragged
    bool wholePage;
    bool document; // the pick is a web document (its position can be set)
    bool upward;   // the capture runs from the page's end to its top
};
void PrintTo(const WheelTopCase& c, std::ostream* os) { *os << c.name; }

class WheelToTop : public ::testing::TestWithParam<WheelTopCase> {};
} // namespace

// Without accessibility a pane is moved by the wheel only: when it was picked, the wheel brings
// it to its end, and as only the wheel up moves it from there, it is captured upward from its end;
// a picked document is wheeled to its top instead; a dragged area starts where it stands. Every
// way gives the whole page, in its order.
TEST_P(WheelToTop, PickedPaneWithoutABarIsCapturedWhole) {
    const auto& c = GetParam();
    Harness h;
    h.desktop->trusted = false;
    h.page.offset = c.startOffset;
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    if (c.chosen) {
        cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
        pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
        pane.choice.rect = h.desktop->viewport;
        pane.scrollArea = h.desktop->viewport;
        if (c.document) {
            pane.choice.kind = cr::ScrollTargetChoice::Kind::page;
            pane.choice.documentIndex = 0;
        }
        h.receiver->targetChosen(h.desktop->viewport, pane);
    } else {
        h.receiver->targetChosen(h.desktop->viewport, std::nullopt);
    }
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), "wheel");
    ASSERT_TRUE(h.stage);
    EXPECT_EQ(h.stage->upward, c.upward) << "the live stack grows the way the capture runs";
    if (c.wholePage) {
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    } else {
        EXPECT_EQ(h.result->image.height(), h.page.height - c.startOffset);
    }
    EXPECT_EQ(h.desktop->pointerAt->x, 5) << "the pointer goes back where it was";
}

INSTANTIATE_TEST_SUITE_P(Preparation, WheelToTop,
                         ::testing::Values(WheelTopCase{"pickedHalfwayDown", 1000, true, true, false, true},
                                           WheelTopCase{"pickedAtItsTop", 0, true, true, false, true},
                                           WheelTopCase{"pickedDocumentHalfwayDown", 1000, true, true, true, false},
                                           WheelTopCase{"draggedHalfwayDown", 1000, false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
struct GlideCase {
    const char* name;
    double barReachesAtMost;
    int glides;
};
void PrintTo(const GlideCase& c, std::ostream* os) { *os << c.name; }

class Glides : public ::testing::TestWithParam<GlideCase> {};
} // namespace

// A picked pane whose bar takes positions glides to its end first (again while it reads short of
// the end, three glides at most), then starts from its top and is put back where it stood.
TEST_P(Glides, PickedPaneGlidesToItsEndThenStartsFromItsTop) {
    const auto& c = GetParam();
    Harness h;
    h.page.offset = 1000;
    h.desktop->bar->reachesAtMost = c.barReachesAtMost;
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
    pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
    pane.choice.rect = h.desktop->viewport;
    pane.scrollArea = h.desktop->viewport;
    h.receiver->targetChosen(h.desktop->viewport, pane);
    ASSERT_TRUE(h.runUntil([&] { return h.stage && h.stage->coverShown; }, 30)) << "no cover while the page is moved";
    EXPECT_EQ(h.stage->covers.back(), h.desktop->viewport);
    ASSERT_TRUE(h.runUntil([&] { return h.controller->preparationGlides() > 0; }, 30));
    EXPECT_EQ(h.controller->preparationGlides(), c.glides);
    ASSERT_TRUE(h.runUntil([&] { return !h.stage->coverShown; }, 30)) << "the cover stayed after the page was prepared";
    EXPECT_DOUBLE_EQ(h.desktop->bar->highest, c.barReachesAtMost) << "the glide goes as far as the bar lets it";
    h.desktop->bar->reachesAtMost = 1;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.controller->route(), "position");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    EXPECT_EQ(h.page.offset, 1000) << "the pane is put back where the user had it";
}

INSTANTIATE_TEST_SUITE_P(Preparation, Glides,
                         ::testing::Values(GlideCase{"barReachesItsEnd", 1.0, 1}, GlideCase{"barReadsHalfwayEachTime", 0.5, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
// Collects the log's lines while it lives.
struct LogLines {
    std::vector<std::string> lines;
    // How many lines start with `word` (a line's first word names what happened), and whether any.
    long count(const char* word) const {
        return std::count_if(lines.begin(), lines.end(), [word](const std::string& l) { return l.rfind(word, 0) == 0; });
    }
    bool has(const char* word) const { return count(word) > 0; }
    LogLines() {
        quillora::platform::Logger::setSink([this](quillora::platform::LogLevel, const std::string&, const std::string&, const std::string& line) {
            lines.push_back(line);
        });
    }
    ~LogLines() { quillora::platform::Logger::setSink(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
};
} // namespace

namespace {
struct SlowRoadCase {
    const char* name;
    int startOffset;
    bool slow;      // the page answers the road's turns a few rows at a time
};
void PrintTo(const SlowRoadCase& c, std::ostream* os) { *os << c.name; }
class SlowRoad : public ::testing::TestWithParam<SlowRoadCase> {};
} // namespace

// A picked page the wheel's road cannot bring to its start within the road's time (it climbs a
// few rows a turn): the capture goes on from where the road stopped and its joins are all
// proven, but the image lacks the page's first rows, so it is not verified.
// The same page answering whole turns reaches its start and is verified.
TEST_P(SlowRoad, AStartTheRoadNeverReachedIsNotVerified) {
    const auto& c = GetParam();
    Harness h;
    h.desktop->trusted = false;
    h.page.height = 12000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.page.offset = c.startOffset;
    if (c.slow) h.page.wheelUpCap = 40;
    h.make();
    LogLines log;
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
    // A picked document, which the wheel brings to its top.
    pane.choice.kind = cr::ScrollTargetChoice::Kind::page;
    pane.choice.rect = h.desktop->viewport;
    pane.scrollArea = h.desktop->viewport;
    pane.choice.documentIndex = 0;
    h.receiver->targetChosen(h.desktop->viewport, pane);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 600));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const bool unprovenLogged = log.has("start_unproven");
    if (c.slow) {
        EXPECT_LT(h.result->image.height(), h.page.height) << "the road was meant to run out of time";
        EXPECT_FALSE(h.result->verified) << "an image short of the page's start is not verified";
        EXPECT_TRUE(unprovenLogged);
    } else {
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
        EXPECT_TRUE(h.result->verified);
        EXPECT_FALSE(unprovenLogged);
    }
}

INSTANTIATE_TEST_SUITE_P(Preparation, SlowRoad,
                         ::testing::Values(SlowRoadCase{"documentClimbingSlowlyFromItsEnd", 11600, true},
                                           SlowRoadCase{"documentClimbingWholeTurnsFromItsEnd", 11600, false}),
                         [](const auto& info) { return std::string(info.param.name); });


namespace {
struct SaveWhilePreparingCase {
    const char* name;
    bool trusted;          // the bar takes positions: the glide; else the wheel
    bool document;         // a picked web document (the wheel brings it to its top)
    bool compareInFlight;  // Save comes while a frame comparison is out on the worker's thread
    const char* roadLine;  // the road's line, written once also when Save ended it (or none)
};
void PrintTo(const SaveWhilePreparingCase& c, std::ostream* os) { *os << c.name; }
class SaveWhilePreparing : public ::testing::TestWithParam<SaveWhilePreparingCase> {};
} // namespace

// Save is there while the page is being got ready. Whichever road was moving the page, the
// picture of it from before the move goes with the Save, and the image comes without it.
TEST_P(SaveWhilePreparing, TheCoverIsGoneWhenTheImageComes) {
    const auto& c = GetParam();
    LogLines log;
    Harness h;
    if (c.compareInFlight) h.owner = std::make_shared<OwnerQueue>();
    h.desktop->trusted = c.trusted;
    h.page.offset = 600;
    h.make();
    std::optional<bool> coverAtDelivery;
    h.controller->onFinished = [&](const ScrollingCaptureResult& r) {
        h.result = r;
        coverAtDelivery = h.stage && h.stage->coverShown;
    };
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
    pane.choice.kind = c.document ? cr::ScrollTargetChoice::Kind::page : cr::ScrollTargetChoice::Kind::pane;
    if (c.document) pane.choice.documentIndex = 0;
    pane.choice.rect = h.desktop->viewport;
    pane.scrollArea = h.desktop->viewport;
    h.receiver->targetChosen(h.desktop->viewport, pane);
    ASSERT_TRUE(h.runUntil([&] { return h.stage && h.stage->coverShown; }, 30)) << "no cover while the page is moved";
    if (c.compareInFlight) {
        h.owner->setGate(true);
        ASSERT_TRUE(h.runUntil([&] { return h.owner->workerAtGate(); }, 30)) << "no comparison came to the worker";
    }
    EXPECT_EQ(h.stage->status().words, "Getting ready");
    ASSERT_TRUE(h.stage->save);
    h.stage->save();
    EXPECT_FALSE(h.stage->coverShown) << "the cover outlived the Save";
    if (c.compareInFlight) h.owner->setGate(false);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 60));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    ASSERT_TRUE(coverAtDelivery);
    EXPECT_FALSE(*coverAtDelivery) << "the picture from before the move still lay over the area";
    if (*c.roadLine) {
        EXPECT_EQ(log.count(c.roadLine), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Preparation, SaveWhilePreparing,
                         ::testing::Values(SaveWhilePreparingCase{"wheelToItsEnd", false, false, false, "wheeled_to_bottom"},
                                           SaveWhilePreparingCase{"wheelToItsEndWhileACompareIsOut", false, false, true, "wheeled_to_bottom"},
                                           SaveWhilePreparingCase{"wheelToItsTop", false, true, false, ""},
                                           SaveWhilePreparingCase{"wheelToItsTopWhileACompareIsOut", false, true, true, ""},
                                           SaveWhilePreparingCase{"glideOfTheBar", true, false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
// A bar that takes positions but whose value cannot be read (while `unreadable`).
class UnreadableBar final : public ScrollPosition {
public:
    explicit UnreadableBar(std::shared_ptr<FakeBar> bar) : bar_(std::move(bar)) {}
    std::optional<double> value() override { return unreadable ? std::nullopt : bar_->value(); }
    std::optional<double> scrollableHeight() override { return bar_->scrollableHeight(); }
    bool settable() override { return bar_->settable(); }
    bool setValue(double v) override {
        ++writes;
        return bar_->setValue(v);
    }
    bool gone() override { return bar_->gone(); }
    std::optional<cr::GRect> frame() override { return bar_->frame(); }
    int writes = 0;
    bool unreadable = true;

private:
    std::shared_ptr<FakeBar> bar_;
};
} // namespace

// A picked pane whose bar takes positions but will not tell where it stands when the page is got
// ready cannot be glided and put back: the wheel brings it to its top, and (the bar answering
// again) the image is the whole page from its first row.
TEST(Controller, ABarWhoseValueCannotBeReadSendsThePageUpByTheWheel) {
    LogLines log;
    Harness h;
    h.page.offset = 1000;
    auto bar = std::make_shared<UnreadableBar>(h.desktop->bar);
    h.desktop->barShown = bar;
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
    pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
    pane.choice.rect = h.desktop->viewport;
    pane.scrollArea = h.desktop->viewport;
    h.receiver->targetChosen(h.desktop->viewport, pane);
    ASSERT_TRUE(h.runUntil([&] { return log.has("wheeled_to_top") || h.ended(); }, 60)) << "the page was never brought to its top";
    EXPECT_EQ(log.count("wheeled_to_top"), 1);
    EXPECT_EQ(h.page.offset, 0) << "the wheel did not reach the page's top";
    EXPECT_EQ(bar->writes, 0) << "the bar was glided without a value to put it back to";
    bar->unreadable = false;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

// A browser's page the keys move, picked where no document could be positioned: like every page
// that cannot be positioned it is wheeled to its end first; nothing probes it there (the keys need
// no rest point), so it is never turned upward: the keys bring it back to its top and the capture
// runs down from there, whole.
TEST(KeysRoute, APickedPageThatCannotBePositionedIsWheeledToItsEndThenKeyedToItsTop) {
    LogLines log;
    Harness h;
    h.page.offset = 1000;
    h.desktop->withBar = false;
    h.desktop->trusted = true;
    h.desktop->className = "Chromium";
    h.desktop->webPage = std::make_shared<FakeWebPage>(h.page, h.desktop->viewport.y);
    // Where the page stands when Ctrl+Home first reaches it.
    std::optional<int> offsetAtHome;
    h.desktop->onKey = [&](const std::string& key) {
        if (key == "Home" && !offsetAtHome) offsetAtHome = h.page.offset;
    };
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget page = cr::CaptureTarget::ofWindow(h.desktop->window);
    page.choice.kind = cr::ScrollTargetChoice::Kind::pane;
    page.choice.rect = h.desktop->viewport;
    page.scrollArea = h.desktop->viewport;
    h.receiver->targetChosen(h.desktop->viewport, page);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), "keys");
    EXPECT_EQ(log.count("wheeled_to_bottom"), 1);
    ASSERT_TRUE(offsetAtHome) << "Ctrl+Home never reached the page";
    EXPECT_EQ(*offsetAtHome, h.page.maxOffset()) << "the keys took over before the page reached its end";
    EXPECT_FALSE(log.has("rest_point_chosen")) << "the page was probed for a rest point";
    EXPECT_FALSE(log.has("capture_upward"));
    EXPECT_FALSE(log.has("start_unproven"));
    EXPECT_TRUE(h.result->verified);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

namespace {
struct KeysCase {
    const char* name;
    const char* windowClass;
    bool trusted;
    bool keysMove;
    int keyPixels;
    int pageMissingLooks;
    const char* route; // the route the capture ends on
    int imageTop;      // the page row the image starts at (the page stood at 1000)
    int pageHeight = 3000;
    int laterKeyPixels = 0; // from the eighth press on, a press moves this far
    int lostPresses = 0;     // the first Down presses do nothing
    int staleFirstReads = 0; // the first reads of the tree show the page 8 rows higher up
    int viewHeight = 400;
    bool pageKeyMoves = true; // Page Down moves the page by seven eighths of the view
    int noiseAt = -1;         // where the page stands at this offset, its view matches nothing
    int firstPageExtraRows = 0; // the first Page Down moves the page this much further than the later ones
    int pageGlideFrames = 0;    // a Page Down glides over this many frames of the feed
    bool treeFollowsLate = false; // each read of the page's elements shows where it stood at the read before
    int shortPageAt = 0;              // this Page Down (from 1; 0: none) moves the page 300 rows only, mid-page
};
void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

class KeysRoute : public ::testing::TestWithParam<KeysCase> {};

// A browser's page picked halfway down: no scroll bar to write, so the browsers that take keys
// get Ctrl+Home and then bursts of Down; a page that ignores the keys falls back to the wheel.
void pickWebPage(Harness& h) {
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget page = cr::CaptureTarget::ofWindow(h.desktop->window);
    page.choice.kind = cr::ScrollTargetChoice::Kind::page;
    page.choice.rect = h.desktop->viewport;
    page.choice.documentIndex = 0;
    page.scrollArea = h.desktop->viewport;
    h.receiver->targetChosen(h.desktop->viewport, page);
}
} // namespace

TEST_P(KeysRoute, PickedWebPageIsCapturedWholeFromItsTop) {
    const auto& c = GetParam();
    Harness h;
    h.page.height = c.pageHeight;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.page.offset = 1000;
    h.desktop->withBar = false;
    h.desktop->trusted = c.trusted;
    h.desktop->className = c.windowClass;
    h.desktop->webPage = std::make_shared<FakeWebPage>(h.page, h.desktop->viewport.y);
    h.desktop->keysMove = c.keysMove;
    h.desktop->keyPixels = c.keyPixels;
    h.desktop->pageKeyMoves = c.pageKeyMoves;
    h.desktop->firstPageExtraRows = c.firstPageExtraRows;
    h.desktop->pageGlideFrames = c.pageGlideFrames;
    h.desktop->pageMissingLooks = c.pageMissingLooks;
    h.desktop->laterKeyPixels = c.laterKeyPixels;
    h.desktop->laterAfterPresses = 7;
    h.desktop->lostDowns = c.lostPresses;
    h.desktop->pageRunsAwayAt = c.shortPageAt;
    if (c.shortPageAt > 0) h.desktop->runAwayPixels = 300;
    h.desktop->webPage->staleReads = c.staleFirstReads;
    h.desktop->webPage->staleRows = 8;
    h.desktop->webPage->followsLate = c.treeFollowsLate;
    if (c.noiseAt >= 0) h.page.noise = {{c.noiseAt, c.noiseAt + 1}};
    h.page.viewHeight = c.viewHeight;
    h.desktop->viewport.height = c.viewHeight;
    h.desktop->window.frame.height = std::max(h.desktop->window.frame.height, c.viewHeight + 50.0);
    LogLines log;
    pickWebPage(h);
    std::optional<double> endAt, deliveredAt;
    h.controller->onFinished = [&](const ScrollingCaptureResult& r) {
        h.result = r;
        deliveredAt = h.clock->now();
    };
    ASSERT_TRUE(h.runUntil(
        [&] {
            const auto& states = h.controller->testStates();
            if (!endAt && std::find(states.begin(), states.end(), "end_reached") != states.end()) endAt = h.clock->now();
            return h.ended();
        },
        240))
        << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), c.route);
    // The keys route ends on a burst that moved nothing, the page standing: the last screen is
    // taken at the first two frames that agree, not after the rest a page just moved needs.
    if (std::string(c.route) == "keys" && endAt && deliveredAt) {
        EXPECT_LT(*deliveredAt - *endAt, 0.6);
    }
    const auto& keys = h.desktop->keysPosted;
    const bool browser = std::string(c.windowClass) != "xterm";
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Control_L+Home") > 0, browser) << "Ctrl+Home goes to browsers only";
    const bool keysRoute = browser && c.trusted;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Down") > 0, keysRoute);
    if (keysRoute) {
        EXPECT_GT(h.desktop->webPage->focused, 0) << "the page was not focused before the keys";
        // A page that steps the 40 rows a press is counted at has nothing to measure: a measure
        // there sizes every later burst wrong.
        if (c.keyPixels == 40 && c.laterKeyPixels == 0) {
            for (const auto& line : log.lines) {
                EXPECT_EQ(line.find("keys_press_measured"), std::string::npos) << line;
            }
        }
        // After the first join each step is one Page Down where the page takes it, which leaves
        // the frames an eighth of the view to be joined on; where it does not, the first one
        // turns the steps back to bursts of Down for the rest of the capture.
        const auto pages = std::count(keys.begin(), keys.end(), "Page_Down");
        const auto pagingOff = std::count_if(log.lines.begin(), log.lines.end(),
                                             [](const std::string& line) { return line.find("keys_paging_off") != std::string::npos; });
        if (std::string(c.route) == "keys" && c.pageKeyMoves) {
            const int pageRows = c.viewHeight * 7 / 8;
            EXPECT_GE(pages, (c.pageHeight - c.viewHeight) / pageRows - 2) << "the page was not paged";
            // A page step whose frame shows its whole travel is joined without the still wait
            // (the last, short of it at the end, and one taken back do wait).
            const auto byTravel = std::count_if(log.lines.begin(), log.lines.end(),
                                                [](const std::string& line) { return line.find("keys_page_settled by=travel") != std::string::npos; });
            // A Page Down that fell short mid-page and the one that measures the page again
            // after it wait too.
            EXPECT_GE(byTravel, pages - 2 - (c.shortPageAt > 0 ? 2 : 0)) << [&] {
                std::string all;
                for (const auto& line : log.lines)
                    if (line.rfind("keys_", 0) == 0 || line.rfind("stitch", 0) == 0) all += line + "\n";
                return all;
            }();
        } else if (std::string(c.route) == "keys") {
            EXPECT_EQ(pages, 1);
            EXPECT_EQ(pagingOff, 1);
        }
        // A page step that met the end leaves one burst to take what its Up presses gave back and
        // one that moves nothing to confirm the end: no presses that try the focus again.
        if (std::string(c.route) == "keys" && c.pageKeyMoves) {
            const auto lastPage = std::find(keys.rbegin(), keys.rend(), "Page_Down");
            const auto downsAfter = std::count(keys.rbegin(), lastPage, "Down");
            const auto upsBehind = std::count(keys.rbegin(), lastPage, "Up");
            const long burst = c.viewHeight * 45 / 100 / c.keyPixels;
            EXPECT_LE(downsAfter, upsBehind + burst) << "the end took more bursts than one to confirm it";
            EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                                    [](const std::string& line) { return line.find("keys_end_confirmed") != std::string::npos; }));
            // Where an Up press went behind it, the last Page Down left its rows below: one press,
            // the rows one more gives the join on the page whose view matches nothing once.
            const std::string near = "keys_end_near rows=" + std::to_string(c.noiseAt >= 0 ? c.keyPixels : 0);
            EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) { return line.find(near) != std::string::npos; }))
                << near;
            if (c.noiseAt >= 0) {
                // The burst that takes those rows back presses once more, which moves nothing at
                // the end: it shows the end itself, and no burst follows it.
                EXPECT_EQ(downsAfter, upsBehind + 1);
                EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                                        [](const std::string& line) { return line.find("keys_end_probe stopped_short") != std::string::npos; }));
                // The page step taken back by an Up press is judged as a page step: joined once its
                // frame shows the step less the press, with no read of the page's elements.
                const auto backed = std::find_if(log.lines.begin(), log.lines.end(),
                                                 [](const std::string& line) { return line.find("keys_page_backed_off presses=1") != std::string::npos; });
                ASSERT_NE(backed, log.lines.end());
                const auto joined = std::find_if(backed, log.lines.end(),
                                                 [](const std::string& line) { return line.find("stitch result=appended") != std::string::npos; });
                EXPECT_NE(std::find_if(backed, joined, [](const std::string& line) { return line.find("keys_page_settled by=travel") != std::string::npos; }),
                          joined);
            }
        }
    }
    if (c.shortPageAt > 0) {
        // The short step was taken for the end until bursts went on past it: then the steps page
        // again, the page's count going by the step that fell short.
        const auto on = std::find_if(log.lines.begin(), log.lines.end(),
                                     [](const std::string& line) { return line.find("keys_paging_on reason=not_the_end") != std::string::npos; });
        ASSERT_NE(on, log.lines.end());
        const auto pagesAfter = std::count_if(on, log.lines.end(), [](const std::string& line) {
            return line.find("keys_step counted=3") != std::string::npos && line.find("measured=-1") != std::string::npos;
        });
        EXPECT_GE(pagesAfter, 3) << "the steps did not page again";
    }
    const auto& states = h.controller->testStates();
    EXPECT_NE(std::find(states.begin(), states.end(), "end_reached"), states.end());
    if (c.imageTop == 0) {
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
        if (keysRoute) {
            EXPECT_TRUE(h.result->verified) << "every join of a page that moves as counted is proven";
        }
    } else {
        const QImage rest(h.page.pixels.data() + static_cast<std::size_t>(c.imageTop) * h.page.width * 4, h.page.width, h.page.height - c.imageTop,
                          h.page.width * 4, QImage::Format_RGBA8888);
        EXPECT_EQ(h.result->image.convertToFormat(QImage::Format_RGBA8888), rest) << "the image differs from the page below where it stood";
    }
    EXPECT_GE(h.desktop->accessibilityReleased, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, KeysRoute,
    ::testing::Values(KeysCase{"chromium", "Chromium", true, true, 40, 0, "keys", 0}, KeysCase{"firefoxEsr", "firefox-esr", true, true, 40, 0, "keys", 0},
                      KeysCase{"treeComesUpLate", "Chromium", true, true, 40, 5, "keys", 0},
                      KeysCase{"keysMoveLessThanCounted", "Chromium", true, true, 33, 0, "keys", 0},
                      // The last burst of presses moves the page a few rows less than it was counted.
                      KeysCase{"endOneRowShortOfABurst", "Chromium", true, true, 40, 0, "keys", 0, 2959},
                      KeysCase{"endFourRowsShortOfABurst", "Chromium", true, true, 40, 0, "keys", 0, 2956},
                      KeysCase{"endSevenRowsShortOfABurst", "Chromium", true, true, 40, 0, "keys", 0, 2953},
                      // The page's step grows after the first join measured it: the frames tell
                      // the travel where the count falls short.
                      KeysCase{"pressesMoveFurtherThanMeasuredFirst", "firefox-esr", true, true, 40, 0, "keys", 0, 3000, 57},
                      // The first burst is lost while the page still glides to its top, and its
                      // elements, read behind the glide, tell a move: the first join's count holds
                      // two bursts against one burst's travel, which measures no press.
                      KeysCase{"firstBurstLostWhileTheTreeStillGlides", "Chromium", true, true, 40, 0, "keys", 0, 3000, 0, 2, 1, 800},
                      // Ctrl+Home is a key too: the page stays where it stood and is taken from there.
                      // Page Down does nothing on this page: bursts of Down take the rest.
                      KeysCase{"pageDownDoesNothing", "Chromium", true, true, 40, 0, "keys", 0, 3000, 0, 0, 0, 400, false},
                      // The second Page Down lands where the view matches nothing: one Up press
                      // proves it, goes behind every later one, and the last, at the end, is taken
                      // back by it.
                      KeysCase{"upPressesBehindTheLastPageDown", "Chromium", true, true, 40, 0, "keys", 0, 3000, 0, 0, 0, 400, true, 780},
                      // Page Down glides over four frames, and the first measures two rows more than
                      // the later ones move: their frames show the travel two rows short of the
                      // count, joined once the feed has seen them twice, without the still wait.
                      KeysCase{"pageStepsTwoRowsShortOfTheMeasure", "Chromium", true, true, 40, 0, "keys", 0, 3000, 0, 0, 0, 400, true, -1, 2, 4},
                      KeysCase{"pageStepsGlide", "Chromium", true, true, 40, 0, "keys", 0, 3000, 0, 0, 0, 400, true, -1, 0, 4},
                      // The elements follow the scrolling late: at the end, the burst that moves
                      // nothing still finds them moving by the burst before.
                      KeysCase{"treeFollowsTheScrollingLate", "Chromium", true, true, 40, 0, "keys", 0, 3000, 0, 0, 0, 400, true, 780, 0, 0, true},
                      // The third Page Down moves the page 300 rows, not 350, mid-page.
                      KeysCase{"pageStepFallsShortMidPage", "Chromium", true, true, 40, 0, "keys", 0, 4000, 0, 0, 0, 400, true, -1, 0, 0, false, 3},
                      KeysCase{"keysDoNothingSoTheWheelTakesOver", "Chromium", true, false, 40, 0, "wheel", 1000},
                      KeysCase{"notABrowser", "xterm", true, true, 40, 0, "wheel", 0},
                      KeysCase{"withoutAccessibility", "Chromium", false, true, 40, 0, "wheel", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The page sent to its top by Ctrl+Home glides there for a while: the first frame is taken once
// the frames stand still, or 4 s after the wait began if they never do (a frame taken mid-glide
// holds rows that the next frames show changed). The log tells which.
namespace {
struct StartGlideCase {
    const char* name;
    int glideFrames;       // frames of the feed the glide takes (20 a second); 0: the page jumps
    const char* opened;    // how the gate opened
    long atLeastMs;        // when, after the wait began
    long beforeMs;
    bool wholePage;        // the image is the page from its top, row for row
    int standsAt = 1000;   // where the page stands when it is picked
    int lostHomes = 0;     // Ctrl+Home presses the page drops
    double readSeconds = 0; // how long a read of the page's elements takes
};
void PrintTo(const StartGlideCase& c, std::ostream* os) { *os << c.name; }
class KeysStartGate : public ::testing::TestWithParam<StartGlideCase> {};

// A Chromium page without a scroll bar standing 1,000 rows down: the keys route's page.
void onAChromiumPageHalfwayDown(Harness& h) {
    h.page.offset = 1000;
    h.desktop->withBar = false;
    h.desktop->className = "Chromium";
    h.desktop->webPage = std::make_shared<FakeWebPage>(h.page, h.desktop->viewport.y);
}

// The "start_gate opened=… ms=…" line, when there is one.
std::optional<std::pair<std::string, long>> startGateLine(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        char how[16] = {};
        long ms = -1;
        if (std::sscanf(line.c_str(), "start_gate opened=%15s ms=%ld", how, &ms) == 2) return std::make_pair(std::string(how), ms);
    }
    return std::nullopt;
}
} // namespace

TEST_P(KeysStartGate, FirstFrameWaitsUntilThePageStandsStill) {
    const auto& c = GetParam();
    LogLines log;
    Harness h;
    onAChromiumPageHalfwayDown(h);
    h.page.offset = c.standsAt;
    h.desktop->glideFrames = c.glideFrames;
    h.desktop->lostHomes = c.lostHomes;
    if (c.readSeconds > 0)
        h.desktop->webPage->readTakes = [&h, s = c.readSeconds](std::function<void()> f) { h.clock->after(s, std::move(f)); };
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return h.controller->firstJoinAt().has_value(); }, 20)) << "no first frame";
    const auto& keys = h.desktop->keysPosted;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Control_L+Home"), 1 + c.lostHomes);
    EXPECT_EQ(h.controller->route(), "keys");
    const auto gate = startGateLine(log.lines);
    ASSERT_TRUE(gate) << "the gate's opening is not logged";
    EXPECT_EQ(gate->first, c.opened);
    EXPECT_GE(gate->second, c.atLeastMs);
    EXPECT_LT(gate->second, c.beforeMs);
    if (!c.wholePage) return;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
    EXPECT_TRUE(h.result->verified);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysStartGate,
    ::testing::Values(StartGlideCase{"pageJumpsToItsTop", 0, "still", 300, 500, true},
                      // 3 s of glide, 0.8 s of it before the wait begins: still from 2.2 s on.
                      StartGlideCase{"pageGlidesForThreeSeconds", 60, "still", 2500, 2700, true},
                      // Ctrl+Home moves nothing: the frames still since the press are the gate's
                      // still time (the wait counts from the press), no fixed wait before it.
                      StartGlideCase{"pageStandsAtItsTop", 0, "still", 300, 500, true, 0},
                      StartGlideCase{"pageGlidesPastTheDeadline", 120, "deadline", 3990, 4070, false},
                      // The browser drops Ctrl+Home: the frames stand still but the page's elements
                      // stand above the view, so it is pressed again (the image is still the page
                      // from its top, not from where it stood).
                      StartGlideCase{"ctrlHomeDroppedOnce", 0, "still", 300, 500, true, 1000, 1},
                      StartGlideCase{"ctrlHomeDroppedTwice", 0, "still", 300, 500, true, 1000, 2},
                      // A read of the page's elements that takes 0.12 s is begun while the frames
                      // stand still: the gate opens as its still time ends, not a read's length
                      // after it (after the second Ctrl+Home the page jumps, and its still time
                      // counts from the gate's first looks).
                      StartGlideCase{"pageStandsAtItsTopReadSlowly", 0, "still", 300, 400, true, 0, 0, 0.12},
                      StartGlideCase{"ctrlHomeDroppedOnceReadSlowly", 0, "still", 300, 450, true, 1000, 1, 0.12}),
    [](const auto& info) { return std::string(info.param.name); });

// The page still glides on from the gesture before (End pressed a moment earlier) and the browser
// drops Ctrl+Home meanwhile: the frames change, then stand still at the end of that glide. The
// page's elements, read once the gate opens, show it below its top: Ctrl+Home again, and the
// image is the page from its top.
TEST(KeysStartGate, CtrlHomeDroppedWhileTheGestureBeforeStillGlides) {
    LogLines log;
    Harness h;
    onAChromiumPageHalfwayDown(h);
    h.desktop->pageGlideFrames = 20;
    h.desktop->pageGlideFrom = 1000;
    h.desktop->pageGlideTo = std::min(1800, h.page.maxOffset());
    h.desktop->pageGlideLeft = 20;
    h.desktop->lostHomes = 1;
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const auto& keys = h.desktop->keysPosted;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Control_L+Home"), 2);
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const auto& l) { return l.find("keys_top_pressed_again") != std::string::npos; }));
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
    EXPECT_TRUE(h.result->verified);
}

// A page of tall paragraphs (an element every 120 rows) in a browser starved of the processor:
// its glide to the top stands still for 2 s some 150 rows short of it, longer than the gate's
// still time. One element stands above the view then: the page is below its top, so Ctrl+Home is
// pressed again, and the image is the page from its top (it began 150 rows down, verified).
TEST(KeysStartGate, AGlideThatStandsStillShortOfTheTopIsNotTakenForIt) {
    LogLines log;
    Harness h;
    onAChromiumPageHalfwayDown(h);
    h.desktop->webPage->elementEvery = 120;
    h.desktop->glideFrames = 20;
    h.desktop->glideStallAt = 3; // 1,000 × 3 / 20 = 150 rows down
    h.desktop->glideStallFrames = 40;
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const auto& l) { return l.find("keys_top_pressed_again") != std::string::npos; }));
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
}

TEST(KeysStartGate, EscapeWhileThePageGlidesEndsTheCaptureWithoutAFrame) {
    LogLines log;
    Harness h;
    onAChromiumPageHalfwayDown(h);
    h.desktop->glideFrames = 120;
    pickWebPage(h);
    const auto& keys = h.desktop->keysPosted;
    ASSERT_TRUE(h.runUntil([&] { return std::count(keys.begin(), keys.end(), "Control_L+Home") > 0; }, 10));
    h.runUntil([] { return false; }, 2.5); // the gate is waiting for the glide
    ASSERT_FALSE(h.controller->firstJoinAt());
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(false);
    EXPECT_EQ(h.cancelled, 1);
    h.runUntil([] { return false; }, 6);
    EXPECT_FALSE(h.controller->firstJoinAt());
    EXPECT_FALSE(startGateLine(log.lines));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Down"), 0);
    EXPECT_FALSE(h.result);
    EXPECT_EQ(h.cancelled, 1);
}

// The page's look-up and its focus go over the bus to a browser that may answer late: the owner's
// thread does not wait for them, and an answer that comes after Escape, or after the controller
// was let go, focuses nothing and presses nothing.
namespace {
// Answers of other threads, run when the test's loop drains them, as the app's event loop does.
struct Inbox {
    std::mutex lock;
    std::vector<std::function<void()>> posted;
    void post(std::function<void()> f) {
        std::lock_guard guard(lock);
        posted.push_back(std::move(f));
    }
    void drain() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard guard(lock);
            now.swap(posted);
        }
        for (auto& f : now) f();
    }
};

struct LookUpCase {
    const char* name;
    int missingLooks;  // looks that find no page before the one held at the Escape
    bool letGo;        // the controller is let go after the Escape, before the answer
};
void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }
class KeysLookUp : public ::testing::TestWithParam<LookUpCase> {};
} // namespace

TEST_P(KeysLookUp, EscapeWhileTheLookUpIsOnItsWayLeavesThePageAlone) {
    const auto& c = GetParam();
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    onAChromiumPageHalfwayDown(h);
    h.desktop->pageMissingLooks = c.missingLooks;
    h.desktop->holdPageLooks = true;
    pickWebPage(h);
    const auto answered = [&] {
        // The browser answers on a thread of its own.
        std::thread browser([&] { h.desktop->answerHeldLooks(); });
        browser.join();
    };
    for (int look = 0; look <= c.missingLooks; ++look) {
        ASSERT_TRUE(h.runUntil([&] {
            inbox->drain();
            return h.desktop->heldLookCount() > 0;
        }, 10)) << "look " << look << " was not asked";
        if (look < c.missingLooks) answered();
    }
    // The owner's clock goes on while the browser has not answered: the stage shows, the feed runs.
    const double asked = h.clock->now();
    ASSERT_TRUE(h.runUntil([&] {
        inbox->drain();
        return h.clock->now() - asked >= 1.0;
    }, 2));
    EXPECT_EQ(h.desktop->heldLookCount(), 1u);
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(false);
    inbox->drain(); // the key's press comes through the owner's queue
    EXPECT_EQ(h.cancelled, 1);
    if (c.letGo) h.controller.reset();
    answered();
    h.runUntil([&] {
        inbox->drain();
        return false;
    }, 3);
    inbox->drain();
    EXPECT_EQ(h.desktop->webPage->focused, 0) << "the page was focused after the Escape";
    const auto& keys = h.desktop->keysPosted;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Down"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Control_L+Home"), 0);
    EXPECT_EQ(h.page.offset, 1000);
    EXPECT_FALSE(h.result);
    EXPECT_EQ(h.cancelled, 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysLookUp,
                         ::testing::Values(LookUpCase{"firstLook", 0, false}, LookUpCase{"afterTwoMisses", 2, false},
                                           LookUpCase{"firstLookThenLetGo", 0, true}, LookUpCase{"afterFiveMissesThenLetGo", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first burst is lost, so the loop looks the page up again to give it the focus back before
// the next burst: Escape while that look-up is on its way, and the burst never comes.
TEST(KeysLookUp, EscapeWhileThePageIsFocusedAgainPressesNoMore) {
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    onAChromiumPageHalfwayDown(h);
    h.desktop->lostDowns = 2;
    h.desktop->holdPageLooks = true;
    pickWebPage(h);
    const auto answered = [&] {
        std::thread browser([&] { h.desktop->answerHeldLooks(); });
        browser.join();
    };
    const auto heldLook = [&] {
        return h.runUntil([&] {
            inbox->drain();
            return h.desktop->heldLookCount() > 0;
        }, 30);
    };
    ASSERT_TRUE(heldLook()) << "the page was not looked up";
    answered();
    ASSERT_TRUE(heldLook()) << "the page was not looked up again after the lost burst";
    const auto& keys = h.desktop->keysPosted;
    const auto downs = std::count(keys.begin(), keys.end(), "Down");
    EXPECT_GT(downs, 0);
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(false);
    inbox->drain();
    EXPECT_EQ(h.cancelled, 1);
    answered();
    h.runUntil([&] {
        inbox->drain();
        return false;
    }, 3);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Down"), downs) << "keys were pressed after the Escape";
    EXPECT_FALSE(h.result);
}

// A browser that takes its time over every look-up, answered from its own thread: the page is
// still found, focused and captured whole from its top.
TEST(KeysLookUp, LateAnswersFromAnotherThreadStillCaptureTheWholePage) {
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    onAChromiumPageHalfwayDown(h);
    h.desktop->pageMissingLooks = 2;
    h.desktop->holdPageLooks = true;
    pickWebPage(h);
    std::optional<double> heldSince;
    ASSERT_TRUE(h.runUntil([&] {
        inbox->drain();
        if (h.desktop->heldLookCount() == 0) heldSince.reset();
        else if (!heldSince) heldSince = h.clock->now();
        else if (h.clock->now() - *heldSince >= 0.7) {
            std::thread browser([&] { h.desktop->answerHeldLooks(); });
            browser.join();
            heldSince.reset();
        }
        return h.ended();
    }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), "keys");
    EXPECT_GT(h.desktop->webPage->focused, 0);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
}

// A burst that runs the page far past its count (the browser went on scrolling) leaves frames the
// last join cannot reach. Once the count too is a view past the joined rows, Up presses take the
// page back to where its elements stood at the join, and the capture goes on from there to the
// page's end: the whole page, verified, without a stop. Each case is one runaway of `presses`
// presses of `pixels` rows.

// A 6,000-row web page in Chromium, without a scroll bar: the keys route's page.
// A Chromium page `height` rows long in a view `view` rows tall.
void onAChromiumPage(Harness& h, int height = 6000, int view = 400) {
    h.page.height = height;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.page.viewHeight = view;
    h.desktop->viewport.height = view;
    h.desktop->window.frame.height = std::max(h.desktop->window.frame.height, view + 50.0);
    h.desktop->withBar = false;
    h.desktop->className = "Chromium";
    h.desktop->webPage = std::make_shared<FakeWebPage>(h.page, h.desktop->viewport.y);
}

// Picks the page, runs the capture to its end and checks it came out on the keys route as the
// whole page, verified (call inside ASSERT_NO_FATAL_FAILURE).
void captureWholePageByKeys(Harness& h) {
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), "keys");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    EXPECT_TRUE(h.result->verified);
}

// A browser on a busy machine may draw a large page late: its frames stand still long enough for
// the start while its view is still bare (or drawn only at its top), and the page's content shows
// only as the first keys reach it. The first step's frame then matches nothing of the first frame:
// the capture takes the page back to its top and its first frame again there, and comes out as the
// whole page, verified, where it refused every later frame, looped on "Waiting…" and stopped early
// with the one bare screen.
TEST(KeysStart, AFirstFrameTakenBeforeThePageDrewItselfIsTakenAgainAtItsTop) {
    struct Case {
        const char* name;
        int drawnRows; // the rows of the view drawn when the capture starts, from its top
    };
    for (const Case c : {Case{"bare", 0}, Case{"topDrawn", 60}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        Harness h;
        onAChromiumPage(h, 3000);
        PixelFrame view = h.page.view();
        std::vector<std::uint8_t> rows(view.rgba().begin(), view.rgba().end());
        std::fill(rows.begin() + static_cast<std::ptrdiff_t>(c.drawnRows) * h.page.width * 4, rows.end(), std::uint8_t{255});
        h.desktop->frozenView = PixelFrame(h.page.width, h.page.viewHeight, std::move(rows));
        // The page has drawn itself by the time the first Down press reaches it.
        h.desktop->onKey = [&h](const std::string& key) {
            if (key == "Down") h.desktop->frozenView.reset();
        };
        ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
        EXPECT_TRUE(log.has("keys_first_frame_retaken changed=true"));
        EXPECT_FALSE(log.has("finished_early"));
    }
}

struct RunAwayCase {
    const char* name;
    int afterPresses;
    int presses;
    int pixels;
    int pageDown = 0; // from 1: this Page Down runs away instead of the Down presses
};
void PrintTo(const RunAwayCase& c, std::ostream* os) { *os << c.name; }
class KeysRunAway : public ::testing::TestWithParam<RunAwayCase> {};

TEST_P(KeysRunAway, PageIsTakenBackToTheLastJoinAndCapturedWhole) {
    const auto& c = GetParam();
    LogLines captured;
    std::vector<std::string>& lines = captured.lines;
    Harness h;
    onAChromiumPage(h);
    // Where Down presses run away the page keeps Page Down for itself, so the steps stay bursts.
    h.desktop->pageKeyMoves = c.pageDown > 0;
    h.desktop->runAwayAfterPresses = c.pageDown > 0 ? 1 << 20 : c.afterPresses;
    h.desktop->runAwayPresses = c.presses;
    h.desktop->runAwayPixels = c.pixels;
    h.desktop->pageRunsAwayAt = c.pageDown;
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), "keys");
    if (c.pageDown > 0) ASSERT_GE(h.desktop->pageDowns, c.pageDown) << "the page never ran away";
    else ASSERT_GE(h.desktop->downs, c.afterPresses + c.presses) << "the page never ran away";
    const auto returns = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("returned_to_join", 0) == 0; });
    EXPECT_GE(returns, 1);
    EXPECT_LE(returns, 6);
    EXPECT_GT(std::count(h.desktop->keysPosted.begin(), h.desktop->keysPosted.end(), "Up"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "finished_early"), 0);
    EXPECT_TRUE(h.result->verified);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
}

INSTANTIATE_TEST_SUITE_P(Browsers, KeysRunAway,
                         ::testing::Values(RunAwayCase{"aViewAndAHalfInOneBurst", 20, 3, 200},
                                           RunAwayCase{"twoViewsInOneBurst", 30, 4, 200},
                                           RunAwayCase{"rightAfterTheFirstJoin", 2, 2, 400},
                                           // A Page Down runs the page two views instead of most of one.
                                           RunAwayCase{"aPageStepRunsTwoViews", 0, 0, 800, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A return to the last join takes the page back to where a burst of the usual size lands on a spot
// no join can take (its frames match nothing). The burst after the return is a different, shorter
// one, so the loop does not walk into the same refusal again: the first join after the return
// appends, and the capture comes out whole and verified.
TEST(KeysReturn, TheBurstAfterAReturnDoesNotLandOnTheSameSpot) {
    LogLines captured;
    const std::vector<std::string>& lines = captured.lines;
    Harness h;
    onAChromiumPage(h);
    // Bursts of 2, 2, 4 and 4 presses of 40 rows stand the page at 480, where the frames are noise;
    // after that refusal the bursts are short (2 presses) and join at 560. The next burst runs
    // away (2 presses of 400 rows) and the loop takes the page back to 560, from where a burst of
    // 2 presses would stand at 640: noise again.
    // The page keeps Page Down for itself, so the steps are bursts of Down from the start.
    h.desktop->pageKeyMoves = false;
    h.desktop->runAwayAfterPresses = 14;
    h.desktop->runAwayPresses = 2;
    h.desktop->runAwayPixels = 400;
    h.page.noise = {{475, 485}, {635, 645}};
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const auto back = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("returned_to_join", 0) == 0; });
    ASSERT_NE(back, lines.end()) << "the page was never taken back";
    const auto joined = std::find_if(back, lines.end(), [](const std::string& l) { return l.rfind("stitch result=appended", 0) == 0; });
    ASSERT_NE(joined, lines.end());
    const auto refused = std::find_if(back, joined, [](const std::string& l) { return l.rfind("stitch result=paused", 0) == 0; });
    EXPECT_EQ(refused, joined) << "after the return: " << *refused;
    EXPECT_TRUE(h.result->verified);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
}

// A browser's smooth scroll ends slowly: the last row or two of a burst reach the page after the
// join took its frame. Return while that join is on its way, so no burst follows it: the last
// screen then stands a row or two below the last join, a travel the frames cannot measure. It is
// not laid over the image's end as if the page stood there (nor are the rows above it cleared):
// the image is the page's top rows, each where it belongs.
TEST(KeysReturn, RowsThatCameAfterTheLastJoinAreNotLaidAsTheLastScreen) {
    for (const int late : {1, 2}) {
        SCOPED_TRACE("rows that come late: " + std::to_string(late));
        LogLines captured;
        Harness h;
        // Answers (the worker's, the page's elements and the finish keys) come 0.12 s after they
        // are asked.
        h.post = [&h](std::function<void()> f) { h.clock->after(0.12, std::move(f)); };
        onAChromiumPage(h);
        h.desktop->lateRows = late;
        h.desktop->lateFrames = 16;
        pickWebPage(h);
        // The fifth burst's join is asked for as its step is logged.
        const auto steps = [&] { return captured.count("keys_step"); };
        ASSERT_TRUE(h.runUntil([&] { return steps() >= 5; }, 120));
        ASSERT_EQ(h.controller->route(), "keys");
        h.desktop->keys(true);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_TRUE(captured.has("final_frame"));
        EXPECT_GT(h.result->image.height(), 700);
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page)) << "verified=" << h.result->verified;
    }
}

// A browser's smooth scroll ends slowly, and on a busy machine its last row or two come in after
// the capture has taken the end: the last screen stands that far below the last join. The last
// join measures those rows from the frames and lays them, so the image is the whole page and
// verified, whether the end was met by page steps or by bursts of Down. (Laid as nothing, the
// image came out a row short yet verified; refused, two rows short and not verified.)
TEST(KeysEnd, LastRowsThatCreepInAfterTheEndAreJoined) {
    struct Case {
        int creep;
        bool paging;
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{1, false}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE("rows that creep in: " + std::to_string(c.creep) + (c.paging ? ", page steps" : ", bursts"));
        LogLines captured;
        Harness h;
        onAChromiumPage(h);
        h.desktop->pageKeyMoves = c.paging;
        // The page's last rows are held back until the capture has taken the end.
        const int whole = h.page.height;
        h.page.height = whole - c.creep;
        pickWebPage(h);
        bool crept = false;
        ASSERT_TRUE(h.runUntil(
            [&] {
                const auto& states = h.controller->testStates();
                if (!crept && std::find(states.begin(), states.end(), "end_reached") != states.end()) {
                    h.page.height = whole;
                    h.page.scrollBy(c.creep);
                    crept = true;
                }
                return h.ended();
            },
            240))
            << "capture did not end";
        ASSERT_TRUE(crept);
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_EQ(h.controller->route(), "keys");
        EXPECT_EQ(h.result->image.height(), whole);
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "verified=" << h.result->verified;
        EXPECT_TRUE(h.result->verified);
        const std::string lastJoin = "delta=" + std::to_string(c.creep) + " ";
        EXPECT_TRUE(std::any_of(captured.lines.begin(), captured.lines.end(), [&](const std::string& l) {
            return l.rfind("stitch result=appended", 0) == 0 && l.find(lastJoin) != std::string::npos;
        })) << "no join of the rows that crept in";
    }
}

// After a page step met the page's end, the bursts that take the rows its Up presses gave back and
// show the end go without a read of the page's elements before or after them (each read is a walk
// of a large page's tree, and a browser's tree still shows the glide before): the frames judge
// them, and the image is the whole page, verified.
TEST(KeysEnd, BurstsAtTheEndGoWithoutReadsOfThePage) {
    LogLines captured;
    Harness h;
    onAChromiumPage(h);
    // The second Page Down lands where the view matches nothing: an Up press goes behind every
    // later one, and the last leaves its rows below it.
    h.page.noise = {{780, 781}};
    pickWebPage(h);
    std::optional<int> readsAtEnd;
    ASSERT_TRUE(h.runUntil(
        [&] {
            if (!readsAtEnd && captured.has("keys_end_near")) readsAtEnd = h.desktop->webPage->reads;
            return h.ended();
        },
        240))
        << "capture did not end";
    ASSERT_TRUE(readsAtEnd) << "no page step met the end";
    EXPECT_TRUE(captured.has("keys_end_probe stopped_short"));
    EXPECT_TRUE(captured.has("keys_end_confirmed"));
    EXPECT_EQ(h.desktop->webPage->reads, *readsAtEnd) << "the page's elements were read at its end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    EXPECT_TRUE(h.result->verified);
}

// The last Page Down meets the page's end short of the rows its Up presses take back, so they leave
// the page a few rows above the last join: that is the end near, not a step the join must refuse.
// Bursts take the rows the Page Down moved and show the end. Page lengths a few rows apart put the
// last Page Down at each place within its presses; each page comes out whole and verified, with
// no step refused. (Refused, the frame was joined again for 3 s before bursts took the rest.)
TEST(KeysEnd, APageDownThatMeetsTheEndWithinItsUpPressesIsTheEndNear) {
    // Joins at 80 and every 350 rows after it; the one at 5,330 has a blank foot, so the Page Down
    // from there has an Up press behind it, and the page ends `left` rows below that join's view.
    int metEnd = 0;
    for (const int left : {8, 20, 32, 60}) {
        SCOPED_TRACE(std::to_string(left) + " rows below the last join");
        LogLines captured;
        Harness h;
        onAChromiumPage(h);
        const int lastJoin = 80 + 15 * 350;
        h.page.height = lastJoin + left + h.page.viewHeight;
        h.page.pixels = generatePage(h.page.width, h.page.height);
        for (int y = lastJoin + 340; y < lastJoin + h.page.viewHeight; ++y)
            std::fill_n(h.page.pixels.begin() + static_cast<std::ptrdiff_t>(y) * h.page.width * 4, h.page.width * 4, std::uint8_t{255});
        pickWebPage(h);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
        if (left < 40) {
            EXPECT_TRUE(captured.has("keys_page_met_end"));
            metEnd += captured.has("keys_page_met_end") ? 1 : 0;
        }
        EXPECT_FALSE(captured.has("page_lag"));
        EXPECT_FALSE(captured.has("stitch result=paused"));
        EXPECT_TRUE(captured.has("keys_end_confirmed"));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
        EXPECT_TRUE(h.result->verified);
    }
    EXPECT_GE(metEnd, 1);
}

// The end is looked at again six times the slowest key of the capture after the last press of the
// burst that met it, at least half a second and at most a second: a browser that shows each key at
// once has its end taken half a second after that press, one that takes its keys late is given
// longer, and the image is the whole page either way.
TEST(KeysEnd, TheEndIsLookedAtAgainAfterSixTimesTheSlowestKey) {
    struct Case {
        double keysLate; // seconds from a press to its effect on the page
        double least, most;
    };
    for (const Case c : {Case{0, 0.5, 0.6}, Case{0.1, 0.6, 0.95}, Case{0.3, 1.0, 1.1}}) {
        SCOPED_TRACE("keys late by " + std::to_string(c.keysLate) + " s");
        LogLines captured;
        Harness h;
        onAChromiumPage(h);
        if (c.keysLate > 0)
            h.desktop->keyTakesEffect = [&h, late = c.keysLate](std::function<void()> f) { h.clock->after(late, std::move(f)); };
        const auto confirmed = [&] { return captured.has("keys_end_confirmed"); };
        double lastPress = -1, confirmedAt = -1;
        h.desktop->onKey = [&](const std::string&) {
            if (confirmedAt < 0) lastPress = h.clock->now();
        };
        pickWebPage(h);
        ASSERT_TRUE(h.runUntil(
            [&] {
                if (confirmedAt < 0 && confirmed()) confirmedAt = h.clock->now();
                return h.ended();
            },
            240))
            << "capture did not end";
        ASSERT_GE(confirmedAt, 0) << "the end was not confirmed";
        EXPECT_GE(confirmedAt - lastPress, c.least);
        EXPECT_LE(confirmedAt - lastPress, c.most);
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
        EXPECT_TRUE(h.result->verified);
    }
}

namespace {
// The keys as they reach the page: where it stood at each Page Down with the Up presses right
// behind it (any other key ends that run, as an entry at -1), and the Down presses.
struct PressesSeen {
    std::vector<std::pair<int, int>> pages;
    int downs = 0;
};
std::shared_ptr<PressesSeen> watchPresses(Harness& h) {
    auto seen = std::make_shared<PressesSeen>();
    h.desktop->onKey = [&h, seen](const std::string& key) {
        if (key == "Page_Down") seen->pages.emplace_back(h.page.offset, 0);
        else if (key == "Up" && !seen->pages.empty()) ++seen->pages.back().second;
        else if (key != "Up") seen->pages.emplace_back(-1, 0);
        if (key == "Down") ++seen->downs;
    };
    return seen;
}
} // namespace

// Before each Page Down the rows it would leave to join on, the foot of the last joined frame, are
// looked at: where they are blank (a margin, as a web page has between its blocks) Up presses go
// behind the Page Down so the step leaves rows of detail; where they hold detail, none do. No page
// step then goes without a proof and is taken back, and the page comes out whole.
TEST(KeysPaging, UpPressesGoBehindAPageDownOnlyWhereItsRowsWouldBeBlank) {
    LogLines log;
    Harness h;
    onAChromiumPage(h, 4000);
    // Bands of 100 blank rows every 700 rows, from row 400.
    auto blank = [](int row) { return row >= 400 && (row - 400) % 700 < 100; };
    for (int y = 0; y < h.page.height; ++y)
        if (blank(y)) std::fill_n(h.page.pixels.begin() + static_cast<std::ptrdiff_t>(y) * h.page.width * 4, h.page.width * 4, std::uint8_t{255});
    const auto presses = watchPresses(h);
    ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
    for (const auto& line : log.lines) EXPECT_EQ(line.find("keys_page_backed_off"), std::string::npos) << line;
    // A Page Down leaves the view's last 50 rows (it pages by 350 of 400) to join on.
    const int view = h.page.viewHeight, step = view * 7 / 8;
    int withUps = 0, without = 0;
    for (const auto& [at, ups] : presses->pages) {
        if (at < 0 || at + view >= h.page.height) continue; // not a Page Down, or the one that meets the end
        int blankRows = 0;
        for (int y = at + step; y < at + view; ++y) blankRows += blank(y) ? 1 : 0;
        SCOPED_TRACE("Page Down at " + std::to_string(at));
        if (blankRows == view - step) {
            EXPECT_GE(ups, 1) << "the rows left to join on were blank";
            ++withUps;
        } else if (blankRows == 0) {
            EXPECT_EQ(ups, 0) << "the rows left to join on held detail";
            ++without;
        }
    }
    EXPECT_GE(withUps, 1);
    EXPECT_GE(without, 2);
}

// A page whose moving box is shorter than the view the browser pages by (a header that stays put
// over it, as a whole window picked has the browser's bars): a Page Down alone leaves rows the
// matcher would reach, but travels further than a step may go and still be proved. An Up press
// goes behind each one until the step fits, and the page is paged to its end. (It was burst down
// instead, 45 of every 100 rows a burst: four times as long on a long page.)
TEST(KeysPaging, UpPressesKeepAPageStepInsideABoxShorterThanTheView) {
    LogLines log;
    Harness h;
    // A view of 1,200 rows pages by 1,050; with the header's rows the box is about 1,170 rows, of
    // which a step may travel nine tenths less 8.
    onAChromiumPage(h, 12000, 1200);
    h.page.stickyHeader = 5;
    const auto presses = watchPresses(h);
    ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
    int pages = 0;
    for (const auto& [at, ups] : presses->pages) {
        if (at < 0) continue; // not a Page Down
        ++pages;
        if (at + h.page.viewHeight < h.page.height) {
            EXPECT_EQ(ups, 1) << "Page Down at " << at;
        }
    }
    EXPECT_GE(pages, 10) << "the page was not paged";
    EXPECT_LE(presses->downs, 30) << "bursts took the page down";
    for (const auto& line : log.lines) EXPECT_EQ(line.find("keys_page_backed_off"), std::string::npos) << line;
}

// A burst of Down presses is judged once a frame shows its whole counted travel and stands a look
// of the feed's: a browser's line glide ends on its count, and the settle time the mover gives a
// burst is for one that moves later or further. Where a press moves more than counted (the first
// burst's count takes 40 pixels a press), no frame shows the count and the burst waits that time
// out; once the first join has measured the press, the bursts after it end early too. The page
// comes out whole either way.
TEST(KeysBursts, ABurstIsJudgedOnceAFrameShowsItsWholeCount) {
    for (const int press : {40, 53}) {
        SCOPED_TRACE("pixels a press: " + std::to_string(press));
        LogLines log;
        Harness h;
        onAChromiumPage(h);
        h.desktop->pageKeyMoves = false; // bursts of Down all the way
        h.desktop->keyPixels = press;
        ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
        // Each burst's settle as its timing line tells it, and whether it ended early.
        std::vector<long> settled;
        std::vector<bool> early;
        bool byTravel = false;
        for (const auto& line : log.lines) {
            if (line.rfind("keys_burst_settled by=travel", 0) == 0) byTravel = true;
            long ms = -1;
            const auto at = line.find(" settled=");
            if (line.rfind("keys_timing", 0) == 0 && at != std::string::npos && std::sscanf(line.c_str() + at, " settled=%ld", &ms) == 1) {
                settled.push_back(ms);
                early.push_back(byTravel);
                byTravel = false;
            }
        }
        ASSERT_GE(settled.size(), 4u);
        // The mover's own settle for the first burst of two presses: 0.35 s after its last.
        if (press == 40) {
            EXPECT_TRUE(early.front());
            EXPECT_LT(settled.front(), 300);
        } else {
            EXPECT_FALSE(early.front());
            EXPECT_GE(settled.front(), 370);
        }
        EXPECT_GE(std::count(early.begin() + 1, early.end(), true), 2) << "no later burst ended early";
    }
}

// A busy browser drops now and then a Page Down that reaches it as a glide ends, and takes the Up
// presses behind it: the page stands those presses above the last join (or where it stood,
// without them). The Page Down goes again, alone, and lands where the step was counted to: the
// capture pages on, no step is taken back and the page comes out whole.
TEST(KeysPaging, ADroppedPageDownIsSentAgain) {
    struct Case {
        const char* name;
        bool blankBands; // rows that ask for Up presses behind some Page Downs
        std::set<int> dropped;
    };
    for (const Case& c : {Case{"no Up presses", false, {3}}, Case{"Up presses behind some", true, {2, 4, 6}}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        Harness h;
        onAChromiumPage(h);
        if (c.blankBands) {
            h.page.height = 4000;
            h.page.pixels = generatePage(h.page.width, h.page.height);
            // Detail in one of three stretches of 10 rows (as the rows fall), blank between: the
            // rows a Page Down leaves to join on are mostly too few to prove it alone.
            for (int y = 400; y < h.page.height; ++y)
                if ((static_cast<unsigned>(y / 10) * 2654435761u >> 16) % 3 != 0)
                    std::fill_n(h.page.pixels.begin() + static_cast<std::ptrdiff_t>(y) * h.page.width * 4, h.page.width * 4, std::uint8_t{255});
        }
        h.desktop->dropPageDowns = c.dropped;
        // The Up presses that went behind each dropped Page Down.
        int upsBehindDropped = 0;
        bool afterDropped = false;
        h.desktop->onKey = [&](const std::string& key) {
            if (key == "Page_Down") afterDropped = c.dropped.count(h.desktop->pageDowns + 1) > 0;
            else if (key == "Up" && afterDropped) ++upsBehindDropped;
            else afterDropped = false;
        };
        ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
        EXPECT_EQ(log.count("keys_page_dropped"), static_cast<long>(c.dropped.size()));
        EXPECT_EQ(log.count("keys_page_backed_off"), 0);
        EXPECT_EQ(log.count("keys_paging_off reason=short_step"), log.count("keys_paging_off"));
        if (c.blankBands) {
            EXPECT_GE(upsBehindDropped, 1) << "no dropped Page Down had Up presses behind it";
        }
    }
}

// The user presses a shortcut of their own (the capture's, again) while the capture pages: a key
// posted while theirs are down reaches the page with their modifiers, or the shortcut's grab, and
// the page never takes it. The presses wait until the user lets go, and the page is captured
// whole. A key held for good (one the page ignores) holds the presses a second, once; then they go.
TEST(KeysPaging, PressesWaitWhileTheUserHoldsKeys) {
    struct Case {
        const char* name;
        double holdSeconds;
        bool heldForGood;
    };
    for (const Case& c : {Case{"a shortcut pressed", 0.3, false}, Case{"a key held for good", 0, true}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        Harness h;
        onAChromiumPage(h);
        h.desktop->heldKeysLetPressesThrough = c.heldForGood;
        // From the second Page Down the loop asks for on, for a while (or for good).
        std::optional<double> heldFrom;
        h.desktop->onKey = [&](const std::string& key) {
            if (key == "Page_Down" && h.desktop->pageDowns == 1 && !heldFrom) heldFrom = h.clock->now() + 0.1;
        };
        h.desktop->userHolds = [&] {
            const double now = h.clock->now();
            return heldFrom && now >= *heldFrom && (c.heldForGood || now < *heldFrom + c.holdSeconds);
        };
        ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
        ASSERT_TRUE(heldFrom) << "no page step";
        EXPECT_GE(log.count("keys_waited_for_user"), 1);
        if (c.heldForGood) {
            EXPECT_EQ(log.count("keys_held_by_user"), 1);
            EXPECT_GT(h.desktop->keysPostedWhileHeld, 0);
        } else {
            EXPECT_EQ(log.count("keys_held_by_user"), 0);
            EXPECT_EQ(h.desktop->keysPostedWhileHeld, 0);
        }
    }
}

// A page step lands where its frames cannot be joined and an Up press takes it back a little; the
// page never takes that press (a key the user pressed at the same moment went in its place). The
// frame, unchanged, is not joined against a count one press short: the press goes again once the
// time the page's keys take to show is up, and the page is captured whole, each join on its count.
// A press that waited for keys the user held has that time from when it went out: the page takes
// it, and it does not go twice.
TEST(KeysPaging, ABackOffUpPressThePageDidNotTakeIsSentAgain) {
    struct Case {
        const char* name;
        bool dropped;
        double userHolds; // seconds the user holds keys as the back-off's press is due
    };
    for (const Case& c : {Case{"dropped", true, 0}, Case{"waited for the user's keys", false, 0.7}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        Harness h;
        onAChromiumPage(h, 3000);
        // The second Page Down lands where the view matches nothing.
        h.page.noise = {{780, 781}};
        bool backedOff = false;
        std::optional<double> firstUpAt, secondUpAt;
        h.desktop->pageDrops = [&](const std::string& key) {
            if (key != "Up" || h.page.offset != 780 || secondUpAt) return false;
            if (firstUpAt) {
                secondUpAt = h.clock->now();
                return false;
            }
            backedOff = true;
            firstUpAt = h.clock->now();
            return c.dropped;
        };
        std::optional<double> heldFrom;
        h.desktop->userHolds = [&] {
            if (c.userHolds <= 0 || h.page.offset != 780 || firstUpAt) return false;
            if (!heldFrom) heldFrom = h.clock->now();
            return h.clock->now() < *heldFrom + c.userHolds;
        };
        ASSERT_NO_FATAL_FAILURE(captureWholePageByKeys(h));
        ASSERT_TRUE(backedOff) << "no back-off from the spot that matches nothing";
        if (c.dropped) {
            // Every key of this capture showed at once: the press goes again after half a
            // second, not a glide's 1.5 s.
            ASSERT_TRUE(secondUpAt);
            EXPECT_LT(*secondUpAt - *firstUpAt, 0.75);
            EXPECT_EQ(log.count("keys_back_off_resent"), 1);
        } else {
            EXPECT_GE(*firstUpAt - *heldFrom, c.userHolds - 0.05) << "the press did not wait for the user's keys";
            EXPECT_FALSE(secondUpAt) << "a press the page took went again";
            EXPECT_EQ(log.count("keys_back_off_resent"), 0);
        }
        // The join after the back-off lays the step less the one press, as counted.
        const auto backOff = std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& l) { return l.rfind("keys_page_backed_off", 0) == 0; });
        const auto joined = std::find_if(backOff, log.lines.end(), [](const std::string& l) { return l.rfind("stitch result=appended", 0) == 0; });
        ASSERT_NE(joined, log.lines.end());
        EXPECT_NE(joined->find("delta=310 requested=310"), std::string::npos) << *joined;
        EXPECT_EQ(log.count("keys_paging_off reason=ambiguousOverlap"), 0);
    }
}

// The user brings another app to the front while a page step is out and its frames are watched
// (the window is asked about less often then): the keys are theirs again within a look or two, no
// key goes to the page while they type elsewhere, and with the page in front again the capture
// goes on from the step and comes out whole.
TEST(KeysPaging, AnotherAppInFrontWhileAPageStepIsWatchedHoldsTheKeysAtOnce) {
    Harness h;
    onAChromiumPage(h);
    std::function<void()> heldEffect;
    std::optional<double> awayAt;
    std::size_t keysWhenAway = 0;
    int pageDowns = 0;
    h.desktop->keyTakesEffect = [&](std::function<void()> effect) {
        if (awayAt && !heldEffect) heldEffect = std::move(effect);
        else effect();
    };
    h.desktop->onKey = [&](const std::string& key) {
        if (key != "Page_Down" || ++pageDowns != 2) return;
        h.desktop->frontmost = 999;
        awayAt = h.clock->now();
        keysWhenAway = h.desktop->keysPosted.size();
    };
    pickWebPage(h);
    ASSERT_TRUE(h.runUntil([&] { return awayAt.has_value(); }, 60)) << "no second page step";
    ASSERT_TRUE(h.runUntil([&] { return h.stage && h.stage->status().words == "Switch back"; }, 0.15));
    EXPECT_FALSE(h.desktop->keysHeld);
    h.runUntil([] { return false; }, 1.0);
    EXPECT_EQ(h.desktop->keysPosted.size(), keysWhenAway) << "a key went to the page while another app was in front";
    h.desktop->frontmost = 4242;
    ASSERT_TRUE(heldEffect);
    heldEffect();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    EXPECT_TRUE(h.result->verified);
}

// A Page Down falls short mid-page (as it does at the page's end) and the page then stops showing
// its moves: the burst that takes the rows the Up presses behind it gave back moves the page and
// its elements, but the screen still shows the last join, a frame the join refuses (the count
// tells a travel the frames do not), and later bursts move nothing at all. The count and the
// refused frame say the page goes on, so that is no end: the page is taken back to the last join
// and the bursts tried again from there. A page that answers again is captured whole, verified;
// one that never does stops early, paused with "Can’t match", and its image is the page's top rows,
// not verified. (Taken for the end, it was saved verified, cut short mid-page.)
TEST(KeysEnd, AScreenThatStopsAfterAShortPageStepIsNoEnd) {
    for (const bool answersAgain : {false, true}) {
        SCOPED_TRACE(answersAgain ? "the page answers again after the return" : "the page never answers again");
        LogLines captured;
        const std::vector<std::string>& lines = captured.lines;
        Harness h;
        onAChromiumPage(h);
        // The second Page Down lands where the view matches nothing: an Up press goes behind every
        // later one. The fourth moves 300 rows where 350 were counted, mid-page.
        h.page.noise = {{780, 781}};
        h.desktop->pageRunsAwayAt = 4;
        h.desktop->runAwayPixels = 300;
        pickWebPage(h);
        // From the first Down after the short Page Down on, the screen shows what it showed then;
        // that press still moves the page (and its elements), none after it does.
        bool frozen = false, answered = false;
        h.desktop->onKey = [&](const std::string& key) {
            if (key != "Down" || h.desktop->pageDowns < 4 || answered) return;
            if (frozen) {
                h.desktop->keysMove = false;
                return;
            }
            frozen = true;
            h.desktop->frozenView = h.page.view();
        };
        ASSERT_TRUE(h.runUntil(
            [&] {
                if (answersAgain && !answered && captured.has("returned_to_join")) {
                    answered = true;
                    h.desktop->frozenView.reset();
                    h.desktop->keysMove = true;
                }
                return h.ended();
            },
            240))
            << "capture did not end";
        ASSERT_TRUE(frozen) << "no page step fell short";
        EXPECT_TRUE(captured.has("stitch result=paused_ambiguousOverlap")) << "the frame after the short step was not refused";
        EXPECT_TRUE(captured.has("keys_end_unproven")) << "the refused frame did not stop the end:\n" << [&] {
            std::string all;
            for (const auto& line : lines)
                if (line.rfind("keys_", 0) == 0 || line.rfind("stitch", 0) == 0 || line.rfind("page_lag", 0) == 0) all += line + "\n";
            return all;
        }();
        EXPECT_TRUE(captured.has("returned_to_join")) << "the page was not taken back to the last join";
        const auto& states = h.controller->testStates();
        if (!answersAgain) {
            EXPECT_EQ(std::find(states.begin(), states.end(), "end_reached"), states.end()) << "an end the screen did not prove";
            EXPECT_FALSE(captured.has("keys_end_confirmed"));
            EXPECT_NE(std::find(states.begin(), states.end(), "ambiguousOverlap"), states.end()) << "no pause for the refused join";
            EXPECT_TRUE(captured.has("finished_early"));
        }
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_EQ(h.controller->route(), "keys");
        if (answersAgain) {
            EXPECT_NE(std::find(states.begin(), states.end(), "end_reached"), states.end());
            EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
            EXPECT_TRUE(h.result->verified);
        } else {
            EXPECT_LT(h.result->image.height(), h.page.height);
            EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
            EXPECT_FALSE(h.result->verified) << "an image cut where the keys stopped is not verified";
        }
    }
}

// Return while the first burst settles, before any join: the last screen is the first join, with
// the presses' count as its known travel. On a page whose press moves more or less than it is
// counted at, the box is found at the travel the frames show, not at the count: the page has no
// fixed rows, and none are taken for a header or a footer.
TEST(KeysReturn, TheFirstJoinAtReturnFindsItsBoxAtTheFramesTravel) {
    for (const int pressRows : {33, 46}) {
        SCOPED_TRACE("a press moves " + std::to_string(pressRows) + " rows");
        LogLines captured;
        Harness h;
        h.post = [&h](std::function<void()> f) { h.clock->after(0.12, std::move(f)); };
        onAChromiumPage(h);
        h.desktop->keyPixels = pressRows;
        pickWebPage(h);
        const auto& keys = h.desktop->keysPosted;
        ASSERT_TRUE(h.runUntil([&] { return std::count(keys.begin(), keys.end(), "Down") >= 2; }, 120));
        h.desktop->keys(true);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_EQ(h.result->image.height(), h.page.viewHeight + 2 * pressRows);
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
        EXPECT_TRUE(h.result->verified);
        const auto finish = std::find_if(captured.lines.begin(), captured.lines.end(), [](const std::string& l) { return l.rfind("finish ", 0) == 0; });
        ASSERT_NE(finish, captured.lines.end());
        EXPECT_NE(finish->find("boxTop=0 boxBottom=" + std::to_string(h.page.viewHeight) + " "), std::string::npos) << *finish;
        EXPECT_NE(finish->find("footer=0 "), std::string::npos) << *finish;
    }
}

// The live stack starts with the first join and gets the rows it has not shown after every join,
// 400 pixels wide, in order without gaps or overlaps; the piece of the final step glides eased.
TEST(LiveStack, PiecesFollowTheJoinsAndTheLastIsEased) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    ASSERT_TRUE(h.stage);
    EXPECT_EQ(h.stage->begun, 1);
    EXPECT_FALSE(h.stage->upward);
    ASSERT_GE(h.stage->pieces.size(), 2u);
    std::int64_t next = 0;
    for (const auto& p : h.stage->pieces) {
        EXPECT_EQ(p.top, next);
        EXPECT_GT(p.bottom, p.top);
        EXPECT_EQ(p.width, 400);
        next = p.bottom;
    }
    const double rendition = 400.0 / h.result->image.width();
    EXPECT_NEAR(double(next), rendition * h.result->image.height(), 2.0) << "the stack shows the whole image";
    EXPECT_TRUE(h.stage->pieces.back().eased);
    EXPECT_FALSE(h.stage->pieces.front().eased);
}

// Another program takes the whole keyboard mid-capture: Return and Escape cannot reach the
// capture, so it stops moving the page and says "Use the buttons"; Save image still finishes.
// Keys lost while the image is made change nothing: the image comes.
TEST(Controller, FinishKeysTakenByAnotherProgramPauseWithUseTheButtons) {
    {
        Harness h;
        h.desktop->trusted = false;
        h.start();
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
        ASSERT_TRUE(h.desktop->keysOurs);
        h.desktop->keysOurs(false);
        ASSERT_TRUE(h.runUntil([&] { return !h.controller->automatic(); }, 5));
        EXPECT_EQ(h.stage->status().words, "Use the buttons");
        EXPECT_EQ(h.controller->testStates().back(), "key_tap_disabled");
        const int offset = h.page.offset;
        h.runUntil([] { return false; }, 2);
        EXPECT_EQ(h.page.offset, offset) << "the page kept being moved with the keys gone";
        // Rows the user scrolls meanwhile are joined, and the pill keeps asking for its buttons.
        const int joined = h.controller->joinedPixels();
        h.page.scrollBy(150);
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > joined; }, 10));
        h.runUntil([] { return false; }, 0.5);
        EXPECT_EQ(h.stage->status().words, "Use the buttons");
        // Back again: no second pause, and the buttons still act.
        h.desktop->keysOurs(true);
        h.runUntil([] { return false; }, 0.5);
        EXPECT_EQ(std::count(h.controller->testStates().begin(), h.controller->testStates().end(), "key_tap_disabled"), 1);
        EXPECT_EQ(h.stage->status().words, "Scroll by hand") << "the keys work again: the capture goes on by hand";
        ASSERT_TRUE(h.stage->save);
        h.stage->save();
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
    }
    {
        Harness h;
        h.desktop->trusted = false;
        h.start();
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
        h.desktop->keys(true);
        ASSERT_TRUE(h.desktop->keysOurs) << "the keys are kept (Escape) while the image is made";
        h.desktop->keysOurs(false);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_EQ(std::count(h.controller->testStates().begin(), h.controller->testStates().end(), "key_tap_disabled"), 0);
    }
}

TEST(Controller, EscapeCancelsWithNothingDeliveredAndGivesEverythingBack) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.page.offset > 200; }, 60));
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(false);
    EXPECT_EQ(h.cancelled, 1);
    EXPECT_FALSE(h.result);
    EXPECT_TRUE(h.stage == nullptr || h.controller->scrollStage() == nullptr);
    EXPECT_FALSE(h.desktop->keys);
    const int offset = h.page.offset;
    h.runUntil([] { return false; }, 3);
    EXPECT_EQ(h.page.offset, offset) << "the page kept moving after the cancel";
    EXPECT_EQ(h.desktop->pointerAt->x, 5);
    EXPECT_FALSE(h.result);
}

TEST(Controller, ReturnFinishesWithThePartJoinedSoFar) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 600; }, 60));
    h.desktop->keys(true);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
    ASSERT_TRUE(h.result);
    EXPECT_GE(h.result->image.height(), 1000);
    EXPECT_LT(h.result->image.height(), h.page.height);
}

// Return before the feed's first frame, as when a busy machine starts the stream late: the
// finish waits for that frame and saves the screen the user selected, not an error.
TEST(Controller, ReturnBeforeTheFirstFrameSavesTheFirstScreen) {
    Harness h;
    h.desktop->trusted = false;
    h.desktop->pushFrames = false;
    h.start();
    h.runUntil([] { return false; }, 0.3);
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(true);
    h.runUntil([&] { return h.ended(); }, 3.5);
    ASSERT_FALSE(h.ended()) << (h.message ? h.message->toStdString() : "ended before the stream gave a frame");
    h.desktop->pushFrames = true;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.result->image.height(), h.desktop->viewport.height);
    EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
}

// A join still on its way back from the worker when Return comes is counted before the last
// join measures the page's position against the rows joined: the image is the page's top rows,
// none repeated, whichever answer was in flight.
TEST(Controller, ReturnWhileAJoinIsOnItsWayRepeatsNoRows) {
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE("Return at the in-flight answer " + std::to_string(k));
        Harness h;
        int inFlight = 0;
        // A worker that takes 0.12 s to answer.
        h.post = [&h, &inFlight](std::function<void()> f) {
            ++inFlight;
            h.clock->after(0.12, [&inFlight, f = std::move(f)] {
                --inFlight;
                f();
            });
        };
        h.start();
        int seen = 0;
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 300 && inFlight > 0 && ++seen > 3 * k; }, 60));
        ASSERT_EQ(h.controller->route(), "position");
        h.desktop->keys(true);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
        EXPECT_GT(h.result->image.height(), 700);
    }
}

namespace {
struct JobInHandCase {
    const char* name;
    bool escapeFirst; // Escape cancels first and the owner lets the controller go after, as the app does
    bool saving;      // the job in hand is one of the final image's
};
void PrintTo(const JobInHandCase& c, std::ostream* os) { *os << c.name; }
class WorkerThread : public ::testing::TestWithParam<JobInHandCase> {};
} // namespace

// The engine on a thread of its own: a controller let go while a job runs there ends that thread
// from the owner's side (never from the thread itself), and the job's answer finds nobody.
TEST_P(WorkerThread, ControllerLetGoWhileAJobRunsEndsTheThreadCleanly) {
    const auto& c = GetParam();
    Harness h;
    h.owner = std::make_shared<OwnerQueue>();
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 400; }, 60));
    if (c.saving) {
        h.desktop->keys(true);
        h.owner->drain(); // the key's press comes through the owner's queue
        ASSERT_TRUE(h.controller->finishing());
        // Past the page's rest before the last frame: the next job is the last join's.
        h.runUntil([] { return false; }, 1.25);
    }
    h.owner->setGate(true);
    ASSERT_TRUE(h.runUntil([&] { return h.owner->workerAtGate(); }, 30)) << "no job came to the worker";
    if (c.escapeFirst) {
        ASSERT_TRUE(h.desktop->keys);
        h.desktop->keys(false);
        h.owner->drain();
        EXPECT_EQ(h.cancelled, 1);
    }
    h.controller.reset();
    h.owner->setGate(false);
    h.owner->drain();
    EXPECT_FALSE(h.result);
    EXPECT_FALSE(h.message);
    EXPECT_EQ(h.cancelled, c.escapeFirst ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cancel, WorkerThread,
                         ::testing::Values(JobInHandCase{"escapeWhileCapturing", true, false}, JobInHandCase{"letGoWhileCapturing", false, false},
                                           JobInHandCase{"escapeWhileSaving", true, true}, JobInHandCase{"letGoWhileSaving", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the page is made ready by the wheel its frames are compared on the worker: with that
// comparison held up the test's thread (the app's GUI thread) still answers, the pill's Cancel
// ends the capture at once, and the answer that comes back late moves nothing.
TEST(WorkerThread, PreparationComparesFramesOffTheOwnersThread) {
    for (bool document : {false, true}) {
        SCOPED_TRACE(document ? "wheeled to its top" : "wheeled to its end");
        LogLines log;
        Harness h;
        h.owner = std::make_shared<OwnerQueue>();
        h.desktop->trusted = false;
        h.page.offset = 600;
        h.make();
        h.controller->requestSelection();
        ASSERT_TRUE(h.receiver);
        cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
        pane.choice.kind = document ? cr::ScrollTargetChoice::Kind::page : cr::ScrollTargetChoice::Kind::pane;
        if (document) pane.choice.documentIndex = 0;
        pane.choice.rect = h.desktop->viewport;
        pane.scrollArea = h.desktop->viewport;
        h.receiver->targetChosen(h.desktop->viewport, pane);
        // The pick's look-up answers through the same queue: the gate closes once the stage is up.
        ASSERT_TRUE(h.runUntil([&] { return h.stage != nullptr; }, 10));
        h.owner->setGate(true);
        ASSERT_TRUE(h.runUntil([&] { return h.owner->workerAtGate(); }, 30)) << "no comparison came to the worker";
        EXPECT_EQ(h.stage->status().words, "Getting ready") << "the job held is not the preparation's";
        ASSERT_TRUE(h.stage->cancel);
        h.stage->cancel();
        EXPECT_EQ(h.cancelled, 1) << "the pill's Cancel waited for the comparison";
        const auto notchesAtCancel = h.desktop->wheelNotches;
        h.owner->setGate(false);
        // The late answer is in once the worker is idle (it posts before it goes idle).
        ASSERT_TRUE(h.runUntil([&] { return h.controller->workerIdle(); }, 30));
        h.runUntil([] { return false; }, 2);
        EXPECT_EQ(h.desktop->wheelNotches, notchesAtCancel) << "a late answer went on with the road after the cancel";
        EXPECT_FALSE(log.has("start_unproven")) << "a late answer went on with the road after the cancel";
        // The road to the end writes its line on every way out, once; the road to the top not
        // after a cancel.
        EXPECT_EQ(log.count("wheeled_to_top"), 0);
        EXPECT_EQ(log.count("wheeled_to_bottom"), document ? 0 : 1);
        EXPECT_FALSE(h.result);
        EXPECT_FALSE(h.message);
    }
}

// A controller let go while its worker's job is held up does not wait for that job: the owner's
// thread goes on at once, and the worker's thread is joined by the reaper once the job returns.
TEST(WorkerThread, LettingGoMidJobDoesNotWaitForTheJob) {
    Harness h;
    h.owner = std::make_shared<OwnerQueue>();
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 400; }, 60));
    h.owner->setGate(true);
    ASSERT_TRUE(h.runUntil([&] { return h.owner->workerAtGate(); }, 30)) << "no job came to the worker";
    h.controller.reset();
    EXPECT_TRUE(h.owner->workerAtGate()) << "letting the controller go waited for the job in hand";
    EXPECT_GE(h.reaper->running(), 1u);
    h.owner->setGate(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.reaper->running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(h.reaper->running(), 0u) << "the worker's thread was never joined";
    h.owner->drain();
    EXPECT_FALSE(h.result);
    EXPECT_FALSE(h.message);
}

namespace {
struct ReadInHandCase {
    const char* name;
    int way; // 0: the controller let go mid-capture, 1: Escape, 2: Return and the image made
};
void PrintTo(const ReadInHandCase& c, std::ostream* os) { *os << c.name; }
class FeedReadInHand : public ::testing::TestWithParam<ReadInHandCase> {};
} // namespace

// The live feed's thread in the middle of a screen read when the capture ends: the owner's thread
// goes on without waiting for that read, the feed is stopped and joined on the reaper once the
// read is done, and nothing the feed still hands in reaches the capture.
TEST_P(FeedReadInHand, EndingTheCaptureDoesNotWaitForTheRead) {
    const auto& c = GetParam();
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 400; }, 60));
    const std::shared_ptr<FeedSink> feed = h.desktop->sink;
    ASSERT_TRUE(feed);
    feed->holdRead(true);
    const auto before = std::chrono::steady_clock::now();
    if (c.way == 0) {
        h.controller.reset();
    } else if (c.way == 1) {
        h.desktop->keys(false);
        EXPECT_EQ(h.cancelled, 1);
    } else {
        h.desktop->keys(true);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the owner's thread waited for the read";
    EXPECT_TRUE(feed->await([&] { return feed->stopWaiting; })) << "the feed was never stopped";
    EXPECT_EQ(feed->stops, 0);
    EXPECT_GE(h.reaper->running(), 1u);
    feed->holdRead(false);
    EXPECT_TRUE(feed->await([&] { return feed->stops == 1; }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.reaper->running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(h.reaper->running(), 0u) << "the feed's thread was never joined";
    EXPECT_FALSE(feed->live());
}

INSTANTIATE_TEST_SUITE_P(Feed, FeedReadInHand,
                         ::testing::Values(ReadInHandCase{"letGo", 0}, ReadInHandCase{"escape", 1}, ReadInHandCase{"returnAndSave", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Captures with the engine on its own thread, each cancelled at a seeded moment by Escape, by the
// pill's Cancel or by Escape while the image is being made: each ends with one cancel, no image,
// no message, and the controller goes without harm whatever its worker was doing.
TEST(WorkerThread, CancelAtSeededMomentsOfManyCaptures) {
    std::mt19937 random(20261213);
    int cancelledRuns = 0;
    for (int run = 0; run < 30; ++run) {
        const double at = std::uniform_real_distribution<double>(0.05, 12)(random);
        const int way = run % 3;
        SCOPED_TRACE("run " + std::to_string(run) + " at " + std::to_string(at) + " way " + std::to_string(way));
        Harness h;
        h.owner = std::make_shared<OwnerQueue>();
        h.desktop->trusted = run % 2 == 0;
        h.start();
        if (h.runUntil([&] { return h.ended(); }, at)) continue; // it ended by itself first
        if (way == 0) {
            h.desktop->keys(false);
        } else if (way == 1) {
            h.controller->cancel();
        } else {
            h.desktop->keys(true);
            h.runUntil([&] { return h.ended(); }, std::uniform_real_distribution<double>(0, 1.1)(random));
            if (h.ended()) continue;
            ASSERT_TRUE(h.desktop->keys) << "Escape is not taken while the image is made";
            h.desktop->keys(false);
        }
        h.owner->drain(); // the keys' presses come through the owner's queue
        EXPECT_EQ(h.cancelled, 1);
        h.controller.reset();
        h.owner->drain();
        EXPECT_FALSE(h.result);
        EXPECT_FALSE(h.message);
        ++cancelledRuns;
    }
    EXPECT_GE(cancelledRuns, 15);
}

// While the image is made Return is no longer taken from the application in front (a second
// Return there is theirs); Escape still cancels and nothing is delivered.
TEST(Controller, WhileTheImageIsMadeReturnPassesOnAndEscapeCancels) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 300; }, 60));
    EXPECT_TRUE(h.desktop->returnTaken);
    h.desktop->keys(true);
    ASSERT_TRUE(h.controller->finishing());
    EXPECT_FALSE(h.desktop->returnTaken) << "Return is still swallowed while the image is made";
    ASSERT_TRUE(h.desktop->keys) << "Escape is not taken while the image is made";
    h.desktop->keys(false);
    EXPECT_EQ(h.cancelled, 1);
    h.runUntil([] { return false; }, 5);
    EXPECT_FALSE(h.result);
    EXPECT_FALSE(h.message);
}

// A dragged area over a box already at its end: the probes move it up but never down, so the
// capture ends with the screen it has instead of asking for the hand for ever.
TEST(Controller, DraggedAreaOverABoxAtItsEndEndsWithTheScreenItHas) {
    Harness h;
    h.desktop->trusted = false;
    h.page.offset = h.page.maxOffset();
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 60)) << "still " << (h.stage ? h.stage->status().words : "");
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const auto& states = h.controller->testStates();
    EXPECT_EQ(std::find(states.begin(), states.end(), "no_movement"), states.end());
    const QImage view(h.page.pixels.data() + static_cast<std::size_t>(h.page.maxOffset()) * h.page.width * 4, h.page.width, h.page.viewHeight,
                      h.page.width * 4, QImage::Format_RGBA8888);
    EXPECT_EQ(h.result->image.convertToFormat(QImage::Format_RGBA8888), view);
    EXPECT_EQ(h.page.offset, h.page.maxOffset());
}

// ---------------------------------------------------------------- what the final image adds

namespace {
// A window's shots as the helper takes them: the window `w` x `h` in a plain frame colour, opaque,
// inside a translucent shadow 6 pixels wide at the sides and bottom and 4 at the top.
cr::WindowShots shotsOf(int w, int h) {
    cr::WindowShots shots;
    shots.shape = quillora::platform::RgbaImage(w, h);
    shots.shadowed = quillora::platform::RgbaImage(w + 12, h + 10);
    for (int y = 0; y < shots.shadowed.height; ++y)
        for (int x = 0; x < shots.shadowed.width; ++x) {
            std::uint8_t* p = shots.shadowed.row(y) + x * 4;
            const bool window = x >= 6 && x < 6 + w && y >= 4 && y < 4 + h;
            const std::uint8_t v[4] = {window ? std::uint8_t(200) : std::uint8_t(0), window ? std::uint8_t(200) : std::uint8_t(0),
                                       window ? std::uint8_t(200) : std::uint8_t(0), window ? std::uint8_t(255) : std::uint8_t(40)};
            std::memcpy(p, v, 4);
            if (window) std::memcpy(shots.shape.row(y - 4) + (x - 6) * 4, v, 4);
        }
    return shots;
}

struct WindowFrameCase {
    const char* name;
    std::optional<int> shapeWidth; // none: the shots could not be taken
    bool framed;
};
void PrintTo(const WindowFrameCase& c, std::ostream* os) { *os << c.name; }
class WholeWindow : public ::testing::TestWithParam<WindowFrameCase> {};
} // namespace

// A whole window picked in the selector: its shots are taken before the stream starts, and the
// image comes back inside the window's own frame and shadow; shots that do not fit the image, or
// none at all, leave the plain image.
TEST_P(WholeWindow, ImageIsSavedWithTheWindowsFrameWhenItsShotsFit) {
    const auto& c = GetParam();
    Harness h;
    if (c.shapeWidth) h.desktop->shots = shotsOf(*c.shapeWidth, h.page.viewHeight);
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    h.receiver->targetChosen(h.desktop->viewport, cr::CaptureTarget::ofWindow(h.desktop->window));
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.desktop->shotsTaken, 1);
    const QImage image = h.result->image.convertToFormat(QImage::Format_RGBA8888);
    QImage fromPng;
    ASSERT_TRUE(fromPng.loadFromData(h.result->png, "PNG"));
    EXPECT_EQ(fromPng.convertToFormat(QImage::Format_RGBA8888), image) << "the PNG is the image delivered";
    if (!c.framed) {
        EXPECT_TRUE(imageEqualsPage(image, h.page));
        return;
    }
    // The shot's size around the page's height: the shadow's 12 columns and 10 rows added.
    ASSERT_EQ(image.width(), h.page.width + 12);
    ASSERT_EQ(image.height(), h.page.height + 10);
    EXPECT_LT(qAlpha(image.pixel(0, image.height() / 2)), 255) << "no shadow at the left edge";
    EXPECT_LT(qAlpha(image.pixel(image.width() / 2, image.height() - 1)), 255) << "no shadow at the foot";
    // The page itself sits inside the frame, row for row.
    for (int y : {0, 1500, h.page.height - 1})
        EXPECT_EQ(std::memcmp(image.constScanLine(4 + y) + 6 * 4, &h.page.pixels[static_cast<std::size_t>(y) * h.page.width * 4],
                              static_cast<std::size_t>(h.page.width - 40) * 4),
                  0)
            << "page row " << y;
}

INSTANTIATE_TEST_SUITE_P(Shots, WholeWindow,
                         ::testing::Values(WindowFrameCase{"shotsFit", 300, true}, WindowFrameCase{"shotsTooWide", 330, false},
                                           WindowFrameCase{"noShots", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
struct AreaRestCase {
    const char* name;
    bool endsByItself; // or Return halfway
    int restRows;      // expected below the image
};
void PrintTo(const AreaRestCase& c, std::ostream* os) { *os << c.name; }
class AreaRest : public ::testing::TestWithParam<AreaRestCase> {};
} // namespace

// A pane whose scroll area reaches 40 points below the area the user took (a bar fixed at its
// foot): a capture that ends by itself at the page's end keeps those rows below the image, and
// the live stack shows them last; one saved halfway ends with the page's rows alone.
TEST_P(AreaRest, RowsOfTheScrollAreaBelowTheCaptureAreaEndTheImage) {
    const auto& c = GetParam();
    Harness h;
    h.desktop->window.frame = {90, 60, 320, 500};
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
    pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
    pane.choice.rect = h.desktop->viewport;
    pane.scrollArea = cr::GRect{100, 100, 300, 440};
    h.receiver->targetChosen(h.desktop->viewport, pane);
    if (!c.endsByItself) {
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 800; }, 60));
        h.desktop->keys(true);
    }
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const QImage image = h.result->image.convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(image.width(), h.page.width);
    const int pageRows = image.height() - c.restRows;
    ASSERT_GT(pageRows, 0);
    EXPECT_TRUE(imageIsTopOfPage(image.copy(0, 0, image.width(), pageRows), h.page));
    if (c.endsByItself) {
        EXPECT_EQ(pageRows, h.page.height);
    }
    for (int y = pageRows; y < image.height(); ++y)
        ASSERT_EQ(std::memcmp(image.constScanLine(y) + (image.width() / 2) * 4, h.desktop->footColour.data(), 4), 0) << "row " << y;
    if (c.restRows > 0) {
        ASSERT_FALSE(h.stage->pieces.empty());
        const auto& last = h.stage->pieces.back();
        EXPECT_EQ(last.top, std::lround(400.0 / h.page.width * pageRows));
        EXPECT_EQ(last.bottom, std::lround(400.0 / h.page.width * image.height()));
        EXPECT_TRUE(last.eased);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, AreaRest,
                         ::testing::Values(AreaRestCase{"endsByItself", true, 40}, AreaRestCase{"savedHalfway", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the rest of the area lies: the scroll area's rows below the capture area, inside the
// window, when they come to 2 points or more.
TEST(AreaRestRows, BelowTheAreaInsideTheWindowAndAtLeastTwoPoints) {
    const cr::GRect window{0, 0, 400, 600}, area{10, 50, 300, 400};
    struct Case {
        const char* name;
        std::optional<cr::GRect> scrollArea;
        double scale;
        std::optional<int> rows;
    } cases[] = {
        {"footBar", cr::GRect{10, 50, 300, 440}, 1, 40},
        {"footBarAtTwice", cr::GRect{10, 50, 300, 440}, 2, 80},
        {"clippedByTheWindow", cr::GRect{10, 50, 300, 800}, 1, 150},
        {"justTwoPoints", cr::GRect{10, 50, 300, 402}, 1, 2},
        {"underTwoPoints", cr::GRect{10, 50, 300, 401.5}, 1, std::nullopt},
        {"endsWithTheArea", cr::GRect{10, 50, 300, 400}, 1, std::nullopt},
        {"endsAboveTheArea", cr::GRect{10, 50, 300, 300}, 1, std::nullopt},
        {"noScrollArea", std::nullopt, 1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(areaRestRows(c.scrollArea, window, area, c.scale), c.rows) << c.name;
}

// The page pulled past its end by the hand and joined there springs back before Save: the rows
// it gave back come off the image, so it ends with the page's last row, verified.
TEST(Controller, PageThatSprangBackAfterAHandScrollLosesTheRowsItGaveBack) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_TRUE(h.desktop->hand.foreignWheel);
    h.desktop->hand.foreignWheel();
    ASSERT_FALSE(h.controller->automatic());
    // By hand to the end, a screen's part at a time, then 60 rows past it.
    while (h.page.offset < h.page.maxOffset()) {
        h.page.scrollBy(150);
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() >= h.page.offset; }, 10)) << "at " << h.page.offset;
    }
    h.runUntil([] { return false; }, 0.5);
    h.page.overscroll = 60;
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() >= h.page.maxOffset() + 60; }, 20));
    // It springs back as Return is pressed.
    h.page.overscroll = 0;
    h.desktop->keys(true);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 20));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    EXPECT_TRUE(h.result->verified);
    EXPECT_EQ(h.controller->joinedPixels(), h.page.maxOffset());
}

// The result's note: an early stop's words win; else rows laid under moving content earn the
// remark about videos; else there is none.
TEST(ResultNote, EarlyStopThenEstimatedRowsThenNone) {
    struct Case {
        std::optional<std::string> finishNote;
        std::int64_t estimatedRows;
        std::optional<QString> note;
    } cases[] = {
        {"Stopped at the size limit", 120, QStringLiteral("Stopped at the size limit")},
        {"Stopped at the size limit", 0, QStringLiteral("Stopped at the size limit")},
        {std::nullopt, 1, QStringLiteral("A few rows may be off where videos were playing")},
        {std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resultNote(c.finishNote, c.estimatedRows), c.note) << c.finishNote.value_or("-") << " " << c.estimatedRows;
}

TEST(Controller, AreaOutsideOneWindowIsRefused) {
    Harness h;
    h.start(cr::GRect{0, 0, 900, 900});
    ASSERT_TRUE(h.message);
    EXPECT_EQ(h.message->toStdString(), "Select an area inside a single app window.");
    EXPECT_FALSE(h.controller->capturing());
}

TEST(Controller, FrameOverTheLimitIsRefused) {
    Harness h;
    h.desktop->window.frame = {0, 0, 6000, 5000};
    h.start(cr::GRect{0, 0, 5000, 4801});
    ASSERT_TRUE(h.message);
    EXPECT_EQ(h.message->toStdString(), "Select a smaller area. Each frame is limited to 24 million pixels.");
}

// Frames are pixels of the screen the area was picked on: that screen's scale sizes the area the
// feed reads and the 24-million-pixel limit (exactly 24 million passes), screen by screen.
TEST(Controller, ThePickedScreensScaleSizesTheFramesAndTheirLimit) {
    struct Case {
        const char* name;
        cr::GRect area;
        bool refused;
        int feedHeight; // the rows the feed was asked to read
    } cases[] = {
        {"exactly the limit on the screen at twice", {0, 0, 3000, 2000}, false, 4000},
        {"a row over it there", {0, 0, 3000, 2001}, true, 0},
        {"that area on the screen at one", {4000, 0, 3000, 2001}, false, 2001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.desktop->trusted = false;
        h.desktop->window.frame = {0, 0, 8000, 3000};
        // Two screens side by side: the left one at twice, the right one at one.
        h.screenScale = [](cr::GRect area) { return area.midX() < 3500 ? 2.0 : 1.0; };
        h.start(c.area);
        if (c.refused) {
            ASSERT_TRUE(h.message);
            EXPECT_EQ(h.message->toStdString(), "Select a smaller area. Each frame is limited to 24 million pixels.");
            EXPECT_FALSE(h.controller->capturing());
            continue;
        }
        EXPECT_FALSE(h.message) << h.message->toStdString();
        ASSERT_TRUE(h.controller->capturing());
        ASSERT_TRUE(h.desktop->feedHeight);
        EXPECT_EQ(*h.desktop->feedHeight, c.feedHeight);
        h.controller->cancel();
    }
}

// The target's application is made the active one whether or not it was in front; its window is
// raised only when it is not the window in front at the area's centre (a picked window that
// another window covers there).
TEST(Controller, TheTargetIsActivatedAndRaisedOnlyWhenAnotherWindowIsInFrontAtTheCentre) {
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "another window in front at the centre" : "the window at the centre");
        Harness h;
        h.desktop->trusted = false;
        if (covered) h.desktop->inFront = {{55, 5151, {0, 0, 800, 800}}};
        h.make();
        h.controller->requestSelection();
        ASSERT_TRUE(h.receiver);
        cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(h.desktop->window);
        pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
        pane.choice.rect = h.desktop->viewport;
        pane.scrollArea = h.desktop->viewport;
        h.receiver->targetChosen(h.desktop->viewport, pane);
        ASSERT_TRUE(h.controller->capturing()) << (h.message ? h.message->toStdString() : "");
        EXPECT_EQ(h.desktop->activations, std::vector<std::uint32_t>{h.desktop->window.id});
        EXPECT_EQ(h.desktop->raises, covered ? std::vector<std::uint32_t>{h.desktop->window.id} : std::vector<std::uint32_t>{});
        h.controller->cancel();
    }
}

// A selector that is not up 8 s after the request ends it with its message (not a moment
// before); one that is up waits for the pick as long as it takes.
TEST(Controller, SelectorNotUpWithinEightSecondsEndsTheRequest) {
    for (const bool up : {false, true}) {
        SCOPED_TRACE(up ? "selector up" : "no selector");
        Harness h;
        h.make();
        std::vector<std::string> messages;
        h.controller->onMessage = [&](const QString& m) { messages.push_back(m.toStdString()); };
        ControllerOptions o;
        if (!up) {
            // The harness's selector stands in for one that could not be made.
            h.controller.reset();
            o.desktop = h.desktop;
            o.clock = h.clock;
            o.workerThread = false;
            o.makeSelector = [](std::shared_ptr<ScrollTargetReceiver>) { return std::unique_ptr<PageSelector>(); };
            h.controller = std::make_unique<controller::ScrollingCaptureController>(o);
            h.controller->onMessage = [&](const QString& m) { messages.push_back(m.toStdString()); };
        }
        h.controller->requestSelection();
        h.clock->advance(7.99);
        const std::size_t early = messages.size();
        h.clock->advance(0.02);
        if (up) {
            EXPECT_TRUE(messages.empty());
            h.clock->advance(30);
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(early, 1u);
        EXPECT_EQ(messages[0], "Could not start screen capture. Check Screen Recording permission and try again.");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], "Screen capture did not become ready. Try again.");
    }
}

// A selector that was made but never came on screen counts as not up: the request ends at 8 s
// with its message, the selector is taken down, and a pick that comes later does nothing.
TEST(Controller, SelectorMadeButNeverShownEndsTheRequest) {
    Harness h;
    NoSelector* made = nullptr;
    h.make();
    ControllerOptions o;
    o.desktop = h.desktop;
    o.clock = h.clock;
    o.workerThread = false;
    o.makeSelector = [&](std::shared_ptr<ScrollTargetReceiver> r) {
        h.receiver = std::move(r);
        auto s = std::make_unique<NoSelector>();
        s->showing = false;
        made = s.get();
        return s;
    };
    h.controller = std::make_unique<controller::ScrollingCaptureController>(o);
    std::vector<std::string> messages;
    h.controller->onMessage = [&](const QString& m) { messages.push_back(m.toStdString()); };
    h.controller->requestSelection();
    ASSERT_TRUE(made);
    h.clock->advance(7.99);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(made->closes, 0);
    h.clock->advance(0.02);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Screen capture did not become ready. Try again.");
    ASSERT_TRUE(h.receiver);
    h.receiver->targetChosen(h.desktop->viewport, std::nullopt);
    h.clock->advance(5);
    EXPECT_FALSE(h.controller->capturing()) << "a pick after the request ended started a capture";
}

TEST(Controller, FeedThatDoesNotStartCancelsWithItsMessage) {
    LogLines log;
    Harness h;
    h.desktop->feedStarts = false;
    h.start();
    EXPECT_EQ(h.cancelled, 1);
    EXPECT_TRUE(log.has("stream_start_failed code=11")) << "the feed's own reason (EAGAIN here)";
    ASSERT_TRUE(h.message);
    EXPECT_EQ(h.message->toStdString(), "Could not start the live stream. Try selecting the area again.");
}

TEST(Controller, PageThatNeverMovesAsksToScrollByHand) {
    Harness h;
    h.desktop->trusted = false;
    h.page.wheelMoves = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return !h.controller->automatic(); }, 30));
    const auto& states = h.controller->testStates();
    EXPECT_NE(std::find(states.begin(), states.end(), "no_movement"), states.end());
    ASSERT_TRUE(h.stage);
    EXPECT_EQ(h.stage->status().words, "Scroll by hand");
    EXPECT_TRUE(h.controller->capturing());
}

TEST(Controller, WindowMovedPausesAndAnotherAppInFrontHolds) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    h.desktop->frontmost = 999;
    ASSERT_TRUE(h.runUntil([&] { return h.stage->status().words == "Switch back"; }, 5));
    EXPECT_TRUE(h.controller->automatic());
    EXPECT_FALSE(h.desktop->keysHeld) << "the page keys stay held while the user types elsewhere";
    h.desktop->frontmost = 4242;
    ASSERT_TRUE(h.runUntil([&] { return h.desktop->keysHeld; }, 5)) << "the keys are not held again with the target in front";
    h.desktop->window.frame.x += 1;
    ASSERT_TRUE(h.runUntil([&] { return !h.controller->automatic(); }, 5));
    EXPECT_EQ(h.controller->testStates().back(), "target_changed");
    EXPECT_EQ(h.stage->status().words, "Window moved");
}

// Right after the hold starts it gets a probe of ours; a hold that has still not seen it three
// seconds later is let go (it would withhold nothing), one that sees it late (a busy machine) or
// cannot tell is kept, and the capture goes on.
TEST(Controller, HoldThatMissesItsProbeIsDropped) {
    struct Case {
        const char* name;
        std::optional<bool> sees;
        bool seesAfterASecond;
        bool kept;
    };
    for (const Case& c : {Case{"sees it", true, false, true}, Case{"never sees it", false, false, false},
                          Case{"sees it late", false, true, true}, Case{"cannot tell", std::nullopt, false, true}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        Harness h;
        h.desktop->holdSeesEvents = c.sees;
        h.start();
        EXPECT_EQ(h.desktop->holdProbes, 1);
        EXPECT_TRUE(h.desktop->holding);
        h.clock->advance(1.0);
        EXPECT_TRUE(h.desktop->holding) << "let go while the probe may still be on its way";
        if (c.seesAfterASecond) h.desktop->holdSeesEvents = true;
        h.clock->advance(2.1);
        EXPECT_EQ(h.desktop->holding, c.kept);
        EXPECT_EQ(log.has("scroll_hold_dropped"), !c.kept);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
        EXPECT_TRUE(h.result) << "the capture goes on without its hold";
    }
}

TEST(Controller, ForeignWheelHandsThePageToTheUser) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_TRUE(h.desktop->hand.foreignWheel);
    ASSERT_TRUE(h.desktop->holding);
    h.desktop->hand.foreignWheel();
    EXPECT_FALSE(h.controller->automatic());
    EXPECT_EQ(h.stage->status().words, "Scroll by hand");
    EXPECT_EQ(h.controller->testStates().back(), "user_took_over") << "a pause like any other, with its state";
    EXPECT_FALSE(h.desktop->holding) << "the hold ends: the hand's own wheel must reach the page";
    // A second turn of the hand changes nothing.
    h.desktop->hand.foreignWheel();
    EXPECT_EQ(std::count(h.controller->testStates().begin(), h.controller->testStates().end(), "user_took_over"), 1);
    // By hand from here: the page moves, the capture keeps joining, Return finishes.
    const int joined = h.controller->joinedPixels();
    h.page.scrollBy(150);
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > joined; }, 10));
    h.desktop->keys(true);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 10));
    EXPECT_TRUE(h.result);
}

// ---------------------------------------------------------------- the hold and what the window does

// The hold reaches 16 points past the area (as far as the capture's own steps may land), lets the
// pointer through over the pill, and is made only while the capture moves the page by itself.
TEST(Hold, CoversTheAreaGrownBySixteenPointsAndLeavesThePillOut) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.desktop->heldArea);
    const cr::GRect v = h.desktop->viewport;
    EXPECT_EQ(*h.desktop->heldArea, (cr::GRect{v.x - 16, v.y - 16, v.width + 32, v.height + 32}));
    ASSERT_TRUE(h.desktop->exempt);
    EXPECT_EQ(*h.desktop->exempt, (cr::GRect{500, 700, 200, 40})) << "the pill";
    Harness byHand;
    byHand.desktop->canPost = false;
    byHand.start();
    EXPECT_FALSE(byHand.controller->automatic());
    EXPECT_EQ(byHand.desktop->holdsStarted, 0) << "nothing to hold the hand from where the capture cannot scroll";
}

namespace {
struct WindowChangeCase {
    const char* name;
    std::function<void(FakeDesktop&)> change, putBack;
    const char* words;
    const char* state;
    bool paused; // a pause (the rest by hand) rather than a hold (the capture goes on by itself)
};
void PrintTo(const WindowChangeCase& c, std::ostream* os) { *os << c.name; }
class WindowChanges : public ::testing::TestWithParam<WindowChangeCase> {};
} // namespace

// What the target window does mid-capture, each with its own words: moved or resized pauses (the
// hand goes on, the hold lets it), another desktop or minimised holds like another application in
// front. Put back where it was, the capture goes on: by itself after a hold, with the user's own
// scrolling after a pause.
TEST_P(WindowChanges, EachHasItsWordsAndPuttingItBackGoesOn) {
    const auto& c = GetParam();
    Harness h;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_TRUE(h.desktop->holding);
    c.change(*h.desktop);
    ASSERT_TRUE(h.runUntil([&] { return h.stage->status().words == c.words; }, 5)) << h.stage->status().words;
    EXPECT_EQ(h.controller->testStates().back(), c.state);
    EXPECT_EQ(h.controller->automatic(), !c.paused);
    EXPECT_EQ(h.desktop->holding, !c.paused) << "a pause hands the page to the user's own wheel";
    const int joined = h.controller->joinedPixels();
    c.putBack(*h.desktop);
    if (c.paused) {
        h.page.scrollBy(150); // the user scrolls on by hand
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > joined; }, 10)) << "no join after the window was put back";
        EXPECT_FALSE(h.controller->automatic());
        h.desktop->keys(true);
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 10));
        ASSERT_TRUE(h.result);
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
        return;
    }
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

INSTANTIATE_TEST_SUITE_P(
    Target, WindowChanges,
    ::testing::Values(
        WindowChangeCase{"moved", [](FakeDesktop& d) { d.window.frame.x += 30; }, [](FakeDesktop& d) { d.window.frame.x -= 30; }, "Window moved",
                         "target_changed", true},
        WindowChangeCase{"resized", [](FakeDesktop& d) { d.window.frame.width -= 40; }, [](FakeDesktop& d) { d.window.frame.width += 40; },
                         "Window resized", "target_changed", true},
        WindowChangeCase{"anotherDesktop", [](FakeDesktop& d) { d.windowHidden = true; }, [](FakeDesktop& d) { d.windowHidden = false; },
                         "Switch back", "target_unfocused", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A window back from another desktop or from being minimised glides into its place: on its way it
// is no moved window, and the capture goes on by itself once it is there.
TEST(WindowChanges, AWindowGlidingBackIntoPlaceIsNoMove) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    h.desktop->windowHidden = true;
    ASSERT_TRUE(h.runUntil([&] { return h.stage->status().words == "Switch back"; }, 5));
    h.runUntil([] { return false; }, 0.5);
    const cr::GRect place = h.desktop->window.frame;
    h.desktop->windowHidden = false;
    h.desktop->window.frame.y += 300;
    h.runUntil([] { return false; }, 0.2);
    h.desktop->window.frame.y -= 150;
    h.runUntil([] { return false; }, 0.2);
    h.desktop->window.frame = place;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    const auto& states = h.controller->testStates();
    EXPECT_EQ(std::find(states.begin(), states.end(), "target_changed"), states.end());
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

// The target window closes: the capture ends with what it has (its last screen not verified),
// also after a pause left it to the hand.
TEST(WindowChanges, AClosedWindowEndsTheCaptureWithWhatItHas) {
    for (const bool pausedFirst : {false, true}) {
        SCOPED_TRACE(pausedFirst ? "paused first" : "running");
        Harness h;
        h.start();
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
        if (pausedFirst) {
            h.desktop->window.frame.y += 10;
            ASSERT_TRUE(h.runUntil([&] { return !h.controller->automatic(); }, 5));
        }
        const int joined = h.controller->joinedPixels();
        h.desktop->windowGone = true;
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 10)) << "the capture waits for a window that is gone";
        ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
        EXPECT_FALSE(h.result->verified);
        ASSERT_TRUE(h.result->note);
        EXPECT_EQ(h.result->note->toStdString(), "Stopped, the content changed");
        EXPECT_GE(h.result->image.height(), joined);
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
    }
}

// A return to the last join that cannot be made keeps the spot the last return found the page at:
// a page that comes to stand there again, still off the joined rows, is waited for ("Waiting…")
// rather than written back once more.
TEST(ReturnToJoin, AFailedReturnKeepsTheLastReturnsSpot) {
    Harness h;
    h.page.height = 8000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_EQ(h.controller->route(), "position");
    LogLines log;
    // The application takes the bar's writes but leaves the page where it is: the first return
    // finds the thrown page and leaves it there, and the loop waits for it.
    h.desktop->bar->ignoresWrites = true;
    const int thrown = h.page.offset + 700;
    h.page.offset = thrown;
    ASSERT_TRUE(h.runUntil([&] { return log.count("returned_to_join") == 1; }, 10));
    ASSERT_TRUE(h.runUntil([&] { return h.stage->status().words == "Waiting\u2026"; }, 10));
    // The bar stops taking writes and the page is thrown further on: no return can be made, and
    // the frame is joined where it stands (refused, so the loop notes the page's lag).
    h.desktop->bar->settableBar = false;
    h.page.offset = thrown + 300;
    ASSERT_TRUE(h.runUntil([&] { return log.has("page_lag"); }, 10)) << "no join where the failed return left the page";
    // The bar takes writes again and the page stands at the first return's spot once more: the
    // loop waits for it to move from there instead of writing the bar again.
    h.desktop->bar->settableBar = true;
    h.page.offset = thrown + 2;
    h.runUntil([] { return false; }, 8);
    EXPECT_EQ(log.count("returned_to_join"), 1) << "the bar was written again at the spot the last return left the page";
    EXPECT_EQ(h.stage->status().words, "Waiting\u2026");
}

// A return that writes the bar while the page does not follow (an application that ignores the
// write) leaves the page where it was: the loop waits ("Waiting…", 0.3 s at a time) instead of
// writing the bar again.
TEST(ReturnToJoin, APageThatStaysWhereTheReturnFoundItIsWaitedFor) {
    Harness h;
    h.page.height = 8000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    LogLines log;
    h.desktop->bar->ignoresWrites = true;
    h.page.offset += 700;
    ASSERT_TRUE(h.runUntil([&] { return h.stage->status().words == "Waiting\u2026"; }, 10));
    h.runUntil([] { return false; }, 8);
    EXPECT_EQ(log.count("returned_to_join"), 1) << "the bar was written again while the page still stood there";
    EXPECT_EQ(h.stage->status().words, "Waiting\u2026");
    EXPECT_TRUE(h.controller->capturing());
}

namespace {
// A value of a key=value field of a log line.
std::optional<double> field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}
} // namespace

// The image reaches its size limit: the capture stops there, the pill says why and the image is
// saved with the note, not verified (it ends short of the page).
TEST(JoinOutcomes, TheSizeLimitStopsTheCaptureWithItsNote) {
    Harness h;
    h.imageRowLimit = 1000;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 120));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const auto& states = h.controller->testStates();
    EXPECT_NE(std::find(states.begin(), states.end(), "pixelLimit"), states.end());
    EXPECT_EQ(h.stage->status().words, "Saving");
    ASSERT_TRUE(h.result->note);
    EXPECT_EQ(h.result->note->toStdString(), "Stopped at the size limit");
    EXPECT_LE(h.result->image.height(), 1000);
    EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
    EXPECT_FALSE(h.result->verified) << "an image cut at the size limit does not reach the page's end";
}

// Joins that keep failing while the page's position is known (here the wheel moves the page and
// its bar tells where it stands, while the window's picture stays one of another size): "Waiting…"
// from 2 s on, a page_lag line at most once a second, and after 30 s (the mover idle) the capture
// stops early with its note.
TEST(JoinOutcomes, RefusedJoinsWithAKnownPositionWaitThenStopAtThirtySeconds) {
    Harness h;
    h.desktop->bar->settableBar = false; // the wheel moves the page; the bar only tells where it is
    h.page.height = 20000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_EQ(h.controller->route(), "wheel");
    const int joined = h.controller->joinedPixels();
    LogLines log;
    // From now on every frame is a picture of another width, which no join can take.
    std::vector<std::uint8_t> odd(static_cast<std::size_t>(h.page.width - 10) * 400 * 4, 90);
    h.desktop->frozenView = PixelFrame(h.page.width - 10, 400, std::move(odd));
    std::optional<double> firstRefusal, waitingShown;
    std::vector<double> lagAt;
    std::size_t seen = 0;
    const bool ended = h.runUntil([&] {
        for (; seen < log.lines.size(); ++seen) {
            if (log.lines[seen].rfind("stitch result=paused_", 0) == 0 && !firstRefusal) firstRefusal = h.clock->now();
            if (log.lines[seen].rfind("page_lag", 0) == 0) lagAt.push_back(h.clock->now());
        }
        if (!waitingShown && h.stage->status().words == "Waiting\u2026") waitingShown = h.clock->now();
        return h.ended();
    }, 120);
    std::string all;
    for (const auto& l : log.lines) all += l + "\n";
    ASSERT_TRUE(ended) << all;
    ASSERT_TRUE(firstRefusal) << all;
    ASSERT_TRUE(waitingShown) << all;
    EXPECT_GE(*waitingShown - *firstRefusal, 2.0 - 0.11) << "Waiting… came before two seconds of refusals";
    ASSERT_GE(lagAt.size(), 3u) << all;
    for (std::size_t i = 1; i < lagAt.size(); ++i) EXPECT_GE(lagAt[i] - lagAt[i - 1], 1.0 - 1e-9) << "page_lag twice within a second";
    ASSERT_TRUE(h.result) << all;
    ASSERT_TRUE(h.result->note);
    EXPECT_EQ(h.result->note->toStdString(), "Stopped early, the content kept changing");
    EXPECT_GE(h.clock->now() - *firstRefusal, 30.0);
    EXPECT_FALSE(h.result->verified);
    EXPECT_GE(h.result->image.height(), joined);
}


// The wheel's pace and the step's size answer how the joins go. Each join the wheel had to work
// for, with no bar to tell where the page stands, slows the pace by a fifth, never below 0.35 of
// the first (the stitch lines' speed). After joins were refused, the steps are small (a quarter
// of the box, not 45 %) until three joins have come after the one that ended the refusals.
TEST(JoinOutcomes, ThePaceSlowsWithJoinsAndStepsAreSmallAfterRefusals) {
    LogLines log;
    Harness h;
    h.desktop->trusted = false; // the wheel, and no bar
    h.page.height = 8000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.start();
    // The window draws what the page shows once every 1.2 s (the feed keeps reading the last
    // picture meanwhile), so a join takes the step the wheel made since the last one. Once the
    // page has passed 1,000 rows it draws noise for a second and a half: the joins of those frames
    // are refused; then it shows again where the page stands.
    std::vector<std::uint8_t> noise(static_cast<std::size_t>(h.page.width) * h.page.viewHeight * 4);
    std::uint32_t seed = 7;
    for (auto& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    std::optional<double> noiseFrom, drawnAt;
    std::optional<std::size_t> noiseLine;
    ASSERT_TRUE(h.runUntil(
        [&] {
            const double now = h.clock->now();
            if (!noiseFrom && h.page.offset >= 1000) {
                noiseFrom = now;
                noiseLine = log.lines.size();
            }
            const bool noisy = noiseFrom && now - *noiseFrom < 1.5;
            if (noisy) h.desktop->frozenView = PixelFrame(h.page.width, h.page.viewHeight, noise);
            else if (!drawnAt || now - *drawnAt >= 1.2 || (noiseFrom && *drawnAt < *noiseFrom + 1.5)) {
                h.desktop->frozenView = h.page.view();
                drawnAt = now;
            }
            return h.ended();
        },
        600));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    ASSERT_EQ(h.controller->route(), "wheel");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    ASSERT_TRUE(noiseLine);
    std::string all;
    for (const auto& l : log.lines)
        if (l.rfind("stitch", 0) == 0) all += l + "\n";
    // Each join's line tells the pace of the step it took, and the rows it laid.
    std::vector<double> speeds;
    std::vector<std::int64_t> deltas;
    std::optional<std::size_t> firstAfterNoise; // the first join after the noise's refusals
    bool refused = false;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        const std::string& l = log.lines[i];
        if (i >= *noiseLine && l.rfind("stitch result=paused_", 0) == 0) refused = true;
        if (l.rfind("stitch result=appended", 0) != 0) continue;
        speeds.push_back(field(l, "speed").value_or(-1));
        deltas.push_back(static_cast<std::int64_t>(field(l, "delta").value_or(-1)));
        if (refused && !firstAfterNoise) firstAfterNoise = deltas.size() - 1;
    }
    ASSERT_GE(speeds.size(), 10u) << all;
    EXPECT_DOUBLE_EQ(speeds.front(), 1.0);
    int slowed = 0;
    for (std::size_t i = 1; i < speeds.size(); ++i) {
        const double slower = std::max(0.35, speeds[i - 1] * 0.8);
        if (std::abs(speeds[i] - speeds[i - 1]) > 1e-6) ++slowed;
        EXPECT_TRUE(std::abs(speeds[i] - speeds[i - 1]) < 1e-6 || std::abs(speeds[i] - slower) < 1e-6)
            << "join " << i << ": " << speeds[i - 1] << " then " << speeds[i] << "\n" << all;
    }
    EXPECT_GE(slowed, 1) << "the pace never slowed\n" << all;
    // The steps: the box is 400 rows and a notch moves the page 40, so a quarter step lays 120
    // rows at most, a step of 45 % 160 or more.
    ASSERT_TRUE(firstAfterNoise) << "no join was refused on the noise\n" << all;
    const std::size_t f = *firstAfterNoise;
    ASSERT_GE(deltas.size(), f + 6) << all;
    for (std::size_t i = f + 1; i <= f + 3; ++i) EXPECT_LE(deltas[i], 120) << "join " << i << " after the refusals\n" << all;
    EXPECT_TRUE(std::any_of(deltas.begin() + 1, deltas.begin() + static_cast<std::ptrdiff_t>(f), [](std::int64_t d) { return d >= 160; }))
        << "no full step before the noise\n" << all;
    EXPECT_TRUE(std::any_of(deltas.begin() + static_cast<std::ptrdiff_t>(f + 4), deltas.end(), [](std::int64_t d) { return d >= 160; }))
        << "the steps stayed small after three joins\n" << all;
}

// The live stream never leads to a running loop within 8 s (here the window's own shots take
// that long): the capture is cancelled, then the user is told.
TEST(Watchdog, AStreamThatDoesNotStartInEightSecondsIsCancelledWithItsMessage) {
    // The shots wait at a gate of the test's, declared first: the worker may still stand there
    // while the harness goes.
    std::mutex lock;
    std::condition_variable released;
    bool let = false;
    Harness h;
    h.owner = std::make_shared<OwnerQueue>();
    h.desktop->shotsTake = [&] {
        std::unique_lock guard(lock);
        released.wait_for(guard, std::chrono::seconds(20), [&] { return let; });
    };
    h.make();
    std::vector<std::string> order;
    h.controller->onCancelled = [&] { order.push_back("cancelled"); };
    h.controller->onMessage = [&](const QString& m) { order.push_back(m.toStdString()); };
    h.controller->requestSelection();
    cr::CaptureTarget whole = cr::CaptureTarget::ofWindow(h.desktop->window);
    h.receiver->targetChosen(h.desktop->window.frame, whole);
    // The start's look-up answers from its own thread; then the shots hold the start up.
    ASSERT_TRUE(quillora::testing::waitUntil([&] {
        h.owner->drain();
        return h.controller->capturing();
    }, std::chrono::seconds(10)));
    h.clock->runUntil([&] {
        h.owner->drain();
        return !order.empty();
    }, 9, 0.1);
    {
        std::lock_guard guard(lock);
        let = true;
    }
    released.notify_all();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "cancelled");
    EXPECT_EQ(order[1], "The live stream did not start. No capture was saved.");
    EXPECT_FALSE(h.controller->capturing());
}

// ---------------------------------------------------------------- the picker's neighbours

// A new pick tells whoever asked, before the selector comes up.
TEST(Request, ANewPickIsAnnounced) {
    Harness h;
    h.make();
    int told = 0;
    bool selectorUpWhenTold = true;
    h.controller->onSelectionWillStart = [&] {
        ++told;
        selectorUpWhenTold = h.receiver != nullptr;
    };
    h.controller->requestSelection();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(selectorUpWhenTold);
}

// The window at the area's centre is an ordinary window: one kept above the others (or a panel)
// over the centre is passed over for the page's window beneath it.
TEST(Request, TheWindowAtTheCentreIsAnOrdinaryOne) {
    Harness h;
    h.desktop->inFront = {{55, 5151, {0, 0, 800, 800}}};
    h.desktop->aboveTheOthers = {55};
    h.desktop->trusted = false;
    h.start();
    EXPECT_TRUE(h.controller->capturing()) << (h.message ? h.message->toStdString() : "");
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

// A whole window's stage is ringed with the window's own corners: measured while the user picks,
// given to the stage as it is made, or handed on once it is read after that; a page's stage stays
// square.
TEST(Corners, AWholeWindowsStageTakesItsWindowsRadius) {
    struct CornerCase {
        const char* name;
        bool wholeWindow;
        bool readFirst;
        std::vector<double> expected;
    } cases[] = {{"readBeforeThePick", true, true, {12}}, {"readAfterThePick", true, false, {0, 12}}, {"aPageStaysSquare", false, true, {0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The measure waits at a gate of the test's (a window slow to read) while it is closed.
        std::mutex lock;
        std::condition_variable opened;
        bool open = c.readFirst;
        Harness h;
        h.desktop->cornerRadii = {{h.desktop->window.id, 12}};
        h.desktop->cornerTake = [&] {
            std::unique_lock guard(lock);
            opened.wait_for(guard, std::chrono::seconds(10), [&] { return open; });
        };
        std::mutex laterLock;
        std::vector<std::function<void()>> later;
        h.post = [&](std::function<void()> f) {
            std::lock_guard guard(laterLock);
            later.push_back(std::move(f));
        };
        auto answer = [&] {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard guard(laterLock);
                now.swap(later);
            }
            for (auto& f : now) f();
        };
        h.make();
        h.controller->requestSelection();
        if (c.readFirst) {
            ASSERT_TRUE(quillora::testing::waitUntil([&] { return h.reaper->running() == 0; }, std::chrono::seconds(10)));
            answer();
        }
        cr::CaptureTarget target = cr::CaptureTarget::ofWindow(h.desktop->window);
        if (!c.wholeWindow) {
            target.choice.kind = cr::ScrollTargetChoice::Kind::page;
            target.choice.rect = h.desktop->viewport;
        }
        h.receiver->targetChosen(c.wholeWindow ? h.desktop->window.frame : h.desktop->viewport, target);
        answer(); // the start's look-up
        ASSERT_TRUE(h.stage);
        if (!c.readFirst) {
            {
                std::lock_guard guard(lock);
                open = true;
            }
            opened.notify_all();
            ASSERT_TRUE(quillora::testing::waitUntil([&] { return h.reaper->running() == 0; }, std::chrono::seconds(10)));
            answer();
        }
        EXPECT_EQ(h.stage->corners, c.expected);
        h.controller->cancel();
        answer();
    }
}

// ---------------------------------------------------------------- the live feed's own account

namespace {
quillora::platform::x11::FeedFrame feedFrame(int width, int height, std::uint8_t shade) {
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, shade)};
}
} // namespace

// The feed tells its life in the log: its start, its first frame (once), each change of what it
// last reported (a frame, or a look that found nothing new), and its counts when it is stopped;
// a stopped feed holds no frame and counts as failed.
TEST(Feed, ItsLinesTellItsLifeAndAStoppedFeedHoldsNoFrame) {
    LogLines log;
    auto clock = std::make_shared<VirtualClock>();
    auto made = std::make_unique<FakeFeed>();
    auto sink = made->sink;
    ScrollFrameSource source(std::move(made), clock);
    // The area is cut from the window where it stands on the screen.
    ASSERT_TRUE(source.start({0, 0, 30, 20}, 7, 0, quillora::platform::x11::Rect{-5, -10, 50, 60}));
    ASSERT_TRUE(log.has("stream_start "));
    EXPECT_EQ(*std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& l) { return l.rfind("stream_start ", 0) == 0; }),
              "stream_start width=50 height=60 cropWidth=30.000000 cropHeight=20.000000 byScreen=true");
    EXPECT_TRUE(log.has("stream_started"));
    EXPECT_FALSE(source.latestFrame());
    EXPECT_TRUE(std::isinf(source.secondsSinceLastFrame()));
    // A look that found nothing new shows the feed alive before its first frame.
    source.idle();
    clock->advance(0.25);
    EXPECT_DOUBLE_EQ(source.secondsSinceLastFrame(), 0.25);
    EXPECT_FALSE(source.latestFrame());
    sink->push(feedFrame(30, 20, 1));
    sink->push(feedFrame(30, 20, 2));
    source.idle();
    clock->advance(0.25);
    sink->push(feedFrame(30, 20, 3));
    EXPECT_EQ(log.count("first_frame width=30 height=20"), 1);
    EXPECT_EQ(log.count("frame_status value=0"), 2) << "a frame after an idle look";
    EXPECT_EQ(log.count("frame_status value=1"), 2) << "the look before the first frame, and the one between";
    ASSERT_TRUE(source.latestFrame());
    source.stop();
    EXPECT_TRUE(log.has("stream_stop_requested"));
    EXPECT_TRUE(log.has("mailbox samples=5 converted=3 status=0 failed=false ageMs=0"));
    EXPECT_FALSE(source.latestFrame());
    EXPECT_TRUE(source.failed());
    EXPECT_FALSE(log.has("stream_stop_unanswered"));
}

// Without the window's place the start line tells the area alone; a feed stopped before it ever
// started tells its stop and its (empty) counts all the same, answers at once and has failed;
// each stop is told, and a feed let go after its stop tells nothing more.
TEST(Feed, EveryStopIsToldAlsoOfAFeedThatNeverStarted) {
    LogLines log;
    auto clock = std::make_shared<VirtualClock>();
    auto reaper = std::make_shared<quillora::platform::OwnedThreads>();
    {
        ScrollFrameSource idle(std::make_unique<FakeFeed>(), clock, reaper);
        idle.stop();
        EXPECT_EQ(log.count("stream_stop_requested"), 1);
        EXPECT_TRUE(log.has("mailbox samples=0 converted=0 status=-1 failed=false ageMs=-1"));
        EXPECT_TRUE(idle.failed());
        EXPECT_FALSE(idle.latestFrame());
        clock->advance(2.1);
        EXPECT_FALSE(log.has("stream_stop_unanswered"));
        EXPECT_FALSE(log.has("feed_stopped")) << "a feed that never ran has no rate to tell";
    }
    EXPECT_EQ(log.count("stream_stop_requested"), 1) << "letting the stopped feed go told a stop again";
    {
        ScrollFrameSource source(std::make_unique<FakeFeed>(), clock, reaper);
        ASSERT_TRUE(source.start({0, 0, 30, 20}, 7, 6));
        EXPECT_TRUE(log.has("stream_start width=30 height=26 cropWidth=30.000000 cropHeight=26.000000 byScreen=false"));
        source.stop();
        source.stop();
        EXPECT_EQ(log.count("stream_stop_requested"), 3);
        EXPECT_EQ(log.count("mailbox"), 3);
    }
    EXPECT_EQ(log.count("stream_stop_requested"), 3);
    reaper->stopAndJoin();
}

// A stream that ends with an error, and a frame that cannot be made into a picture, each say so
// and leave the feed failed for good.
TEST(Feed, AFailedStreamAndAFrameThatCannotBeMadeAreLogged) {
    for (const bool conversion : {false, true}) {
        SCOPED_TRACE(conversion ? "conversion" : "stream");
        LogLines log;
        auto clock = std::make_shared<VirtualClock>();
        auto made = std::make_unique<FakeFeed>();
        auto sink = made->sink;
        ScrollFrameSource source(std::move(made), clock);
        ASSERT_TRUE(source.start({0, 0, 30, 20}, 7));
        sink->push(feedFrame(30, 20, 1));
        if (conversion) {
            quillora::platform::x11::FeedFrame broken = feedFrame(30, 20, 2);
            broken.rgba.resize(17); // not a frame's bytes
            sink->push(std::move(broken));
            EXPECT_TRUE(log.has("frame_conversion_failed"));
        } else {
            sink->onFailed(9); // BadDrawable: the window's pixmap is gone
            EXPECT_TRUE(log.has("stream_failed code=9"));
        }
        EXPECT_TRUE(source.failed());
        EXPECT_FALSE(source.latestFrame());
        sink->push(feedFrame(30, 20, 3));
        EXPECT_TRUE(source.failed()) << "a failed feed stays failed";
    }
}

// A stop that the feed does not answer within 2 s (its thread stuck in a read) is noted; the
// source has let the feed go at once all the same.
TEST(Feed, AStopThatIsNotAnsweredInTwoSecondsIsNoted) {
    LogLines log;
    auto clock = std::make_shared<VirtualClock>();
    auto reaper = std::make_shared<quillora::platform::OwnedThreads>();
    auto made = std::make_unique<FakeFeed>();
    auto sink = made->sink;
    {
        ScrollFrameSource source(std::move(made), clock, reaper);
        ASSERT_TRUE(source.start({0, 0, 30, 20}, 7));
        sink->push(feedFrame(30, 20, 1));
        sink->holdRead(true);
        source.stop();
        EXPECT_TRUE(source.failed());
        ASSERT_TRUE(sink->await([&] { return sink->stopWaiting; })) << "the feed was never asked to stop";
        clock->advance(2.1);
        EXPECT_TRUE(log.has("stream_stop_unanswered"));
        sink->holdRead(false);
    }
    reaper->stopAndJoin();
    EXPECT_EQ(sink->stops, 1);
}


// ---------------------------------------------------------------- the hand on the pointer

TEST(HandTracker, RestsAtTheFirstMoveAndTakesOverAtOneHundredTwentyPoints) {
    HandTracker hand;
    EXPECT_FALSE(hand.moved({100, 100}, 10)) << "the first move only sets where the pointer rests";
    EXPECT_FALSE(hand.moved({219, 100}, 10.1)) << "119 points away";
    EXPECT_FALSE(hand.tookOver());
    const auto distance = hand.moved({220, 100}, 10.2);
    ASSERT_TRUE(distance) << "120 points away";
    EXPECT_EQ(*distance, 120);
    EXPECT_TRUE(hand.tookOver());
    EXPECT_FALSE(hand.moved({400, 400}, 10.3)) << "the take-over is reported once";
    hand.rearm();
    EXPECT_FALSE(hand.tookOver());
    EXPECT_FALSE(hand.moved({400, 400}, 10.4)) << "after rearming, a new rest point first";
}

TEST(HandTracker, MovesRightAfterOursAreNotTheHands) {
    HandTracker hand;
    hand.moved({0, 0}, 5);
    hand.ownMove(10);
    EXPECT_FALSE(hand.moved({500, 500}, 10.19)) << "within 0.2 s of our own move";
    EXPECT_TRUE(hand.stillFor(5, 10.19)) << "nor does it count as the hand moving";
    EXPECT_FALSE(hand.moved({500, 500}, 10.2)) << "the first move after it sets a new rest point";
    EXPECT_TRUE(hand.moved({500, 620}, 10.3));
}

struct HandTimeCase {
    double after;
    bool movedRecently;
    bool stillForOneAndAHalf;
};

TEST(HandTracker, RecentAndStillFollowTheLastMove) {
    const HandTimeCase cases[] = {{0.4, true, false}, {0.6, false, false}, {1.4, false, false}, {1.5, false, true}, {3, false, true}};
    for (const auto& c : cases) {
        HandTracker hand;
        EXPECT_TRUE(hand.stillFor(1.5, 0)) << "a hand that never moved has been still";
        hand.moved({10, 10}, 4);
        EXPECT_EQ(hand.movedRecently(4 + c.after), c.movedRecently) << c.after;
        EXPECT_EQ(hand.stillFor(1.5, 4 + c.after), c.stillForOneAndAHalf) << c.after;
    }
}

// Outside the area's park spot (centre x of the area's left 80 points, above it) the hand keeps the
// pointer moving: the loop waits instead of taking the pointer, and takes it once the hand is gone.
TEST(HandOnThePointer, LoopLeavesAPointerTheHandMovesNearTheParkSpot) {
    Harness h;
    h.desktop->trusted = false;
    h.make();
    h.start();
    const cr::GRect area = h.desktop->viewport;
    const cr::GPoint spot{area.x + 40, area.y - 12};
    auto placedInArea = [&](std::size_t from) {
        for (std::size_t i = from; i < h.desktop->moves.size(); ++i)
            if (area.contains(h.desktop->moves[i])) return true;
        return false;
    };
    // The hand circles a few points around the park spot for four seconds, a move every 0.05 s.
    const double until = h.clock->now() + 4;
    int tick = 0;
    const std::size_t movesBefore = h.desktop->moves.size();
    h.runUntil([&] {
        if (h.clock->now() >= until) return true;
        if (++tick % 5 == 0) {
            const cr::GPoint p{spot.x + (tick / 5 % 2 ? 6 : -6), spot.y + (tick / 10 % 2 ? 4 : -4)};
            h.desktop->pointerAt = p;
            if (h.desktop->hand.handMoved) h.desktop->hand.handMoved(p);
        }
        return false;
    }, 5);
    EXPECT_TRUE(h.controller->firstJoinAt()) << "the first frame was joined meanwhile";
    EXPECT_FALSE(placedInArea(movesBefore)) << "the pointer was taken from the hand";
    EXPECT_EQ(h.controller->joinedPixels(), 0) << "no step while the hand was busy";
    // The hand lets go: the pointer is placed and the capture goes on to the end.
    const std::size_t movesAtRest = h.desktop->moves.size();
    ASSERT_TRUE(h.runUntil([&] { return placedInArea(movesAtRest); }, 2));
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

// On the wheel route a pointer resting on the pill pauses the stepping ("Paused", auto-scroll still
// on) and the live status comes back once it leaves; on the bar's route the pill is no place the
// wheel needs, and nothing pauses.
TEST(PointerWatch, APointerOnThePillPausesOnlyTheWheel) {
    for (const bool wheel : {true, false}) {
        SCOPED_TRACE(wheel ? "wheel" : "bar");
        Harness h;
        h.desktop->trusted = !wheel;
        h.start();
        ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
        const cr::GPoint rest = *h.desktop->pointerAt;
        h.desktop->pointerAt = cr::GPoint{600, 720}; // on the pill
        h.runUntil([] { return false; }, 0.5);
        const int notches = h.desktop->wheelNotches, joined = h.controller->joinedPixels();
        bool pausedShown = false;
        h.runUntil([&] {
            pausedShown = pausedShown || h.stage->status().words == "Paused";
            return false;
        }, 2);
        EXPECT_EQ(pausedShown, wheel);
        EXPECT_TRUE(h.controller->automatic());
        if (wheel) {
            EXPECT_EQ(h.desktop->wheelNotches, notches) << "the wheel turned while the pointer rested on the pill";
            EXPECT_EQ(h.controller->joinedPixels(), joined);
            h.desktop->pointerAt = rest;
            ASSERT_TRUE(h.runUntil([&] { return h.stage->status().tone == CaptureStatus::Tone::live; }, 1)) << "the live status did not come back";
        }
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
        ASSERT_TRUE(h.result);
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    }
}

// The hand carries the pointer out of the area and keeps it moving: the capture shows "Paused" and
// waits; 1.5 s after the hand last moved it, the pointer is taken back to its rest point and the
// capture goes on to the end.
TEST(PointerWatch, APointerOutOfTheAreaIsTakenBackOnceTheHandRests) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    const cr::GPoint rest = *h.desktop->pointerAt;
    const std::size_t movesBefore = h.desktop->moves.size();
    double lastHandMove = 0;
    bool onlyPaused = true;
    for (int i = 0; i < 20; ++i) {
        const cr::GPoint p{700.0 + 5 * (i % 2), 300.0 + i};
        h.desktop->pointerAt = p;
        h.desktop->hand.handMoved(p);
        lastHandMove = h.clock->now();
        h.runUntil([&] {
            if (h.clock->now() - lastHandMove > 0.2) onlyPaused = onlyPaused && h.stage->status().words == "Paused";
            return false;
        }, 0.1);
    }
    EXPECT_TRUE(onlyPaused) << "the status while the hand moved it outside";
    EXPECT_EQ(h.desktop->moves.size(), movesBefore) << "the pointer was taken while the hand still moved it";
    ASSERT_TRUE(h.runUntil([&] { return h.desktop->moves.size() > movesBefore; }, 3));
    EXPECT_EQ(h.desktop->moves.back(), rest) << "back to its rest point";
    EXPECT_GE(h.clock->now() - lastHandMove, 1.5) << "taken back before the hand had rested for 1.5 s";
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
}

// The hand carries the pointer across the area (120 points or more from where it rested): the
// capture leaves the pointer where the hand put it, and a page that does not move is held as
// "Not scrolling" (the user is at work) instead of asking to scroll by hand.
TEST(HandOnThePointer, PointerCarriedAwayIsTheUsersAndAStillPageIsNotAskedFor) {
    Harness h;
    h.desktop->trusted = false;
    h.desktop->bar->settableBar = false;
    h.page.wheelMoves = false;
    h.make();
    h.start();
    const cr::GRect area = h.desktop->viewport;
    ASSERT_TRUE(h.runUntil([&] {
        return std::any_of(h.desktop->moves.begin(), h.desktop->moves.end(), [&](const cr::GPoint& m) { return area.contains(m); });
    }, 10));
    h.runUntil([] { return false; }, 0.3);
    const cr::GPoint from{area.x + 50, area.y + 50}, to{area.x + 250, area.y + 350};
    h.desktop->pointerAt = from;
    h.desktop->hand.handMoved(from);
    h.clock->advance(0.05);
    h.desktop->pointerAt = to;
    h.desktop->hand.handMoved(to);
    const std::size_t movesAtTakeOver = h.desktop->moves.size();
    ASSERT_TRUE(h.runUntil([&] { return !h.controller->testStates().empty(); }, 30));
    EXPECT_EQ(h.controller->testStates().front(), "stopped_before_end");
    EXPECT_EQ(h.stage->status().words, "Not scrolling");
    EXPECT_EQ(h.desktop->moves.size(), movesAtTakeOver) << "the capture moved the pointer the hand had taken";
    EXPECT_TRUE(h.desktop->pointerAt && *h.desktop->pointerAt == to);
}

// While the capture moves the page by its bar, something else (the user dragging the bar) throws
// the page far past the last joined row: the bar is put back to that row, six times a capture; the
// seventh throw is left where it is. The image stays the page's own rows.
TEST(Controller, PageThrownPastTheJoinIsPutBackSixTimes) {
    Harness h;
    h.page.height = 12000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_EQ(h.controller->route(), "position");
    int returned = 0;
    for (int throwNo = 0; throwNo < 7; ++throwNo) {
        // Each throw lands somewhere else (a page left at the place a return found it waits).
        const int thrown = std::min(h.page.maxOffset(), h.page.offset + 700 + 20 * throwNo);
        h.page.offset = thrown;
        if (h.runUntil([&] { return h.page.offset < thrown; }, 3)) {
            ++returned;
            EXPECT_EQ(h.page.offset, h.controller->joinedPixels()) << "throw " << throwNo << " was not put back to the last joined row";
        }
        h.runUntil([] { return false; }, 0.5);
    }
    EXPECT_EQ(returned, 6);
    EXPECT_TRUE(h.controller->capturing());
    h.desktop->keys(true);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 10));
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
}

// Once the page's content keeps changing under the view (every frame another picture), the joins
// keep pausing; two seconds of that with the page settled ends the capture early with what it has
// and says so.
TEST(Controller, ContentThatKeepsChangingStopsTheCaptureEarly) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 200; }, 60));
    const int joined = h.controller->joinedPixels();
    std::uint8_t tick = 0;
    const double began = h.clock->now();
    ASSERT_TRUE(h.runUntil([&] {
        // The whole page is redrawn in another colour between frames.
        if (++tick % 5 == 0)
            for (std::size_t i = 0; i < h.page.pixels.size(); i += 4) h.page.pixels[i + 1] ^= static_cast<std::uint8_t>(tick * 37);
        return h.ended();
    }, 60));
    ASSERT_TRUE(h.result);
    ASSERT_TRUE(h.result->note);
    EXPECT_EQ(h.result->note->toStdString(), "Stopped early, the content kept changing");
    EXPECT_GE(h.clock->now() - began, 2);
    EXPECT_GE(h.result->image.height(), joined);
}

// ---------------------------------------------------------------- the last, steady frame

namespace {
struct FinalWaitCase {
    const char* name;
    bool pageFlickers;
    bool windowMovesAtFinish;
    double resultAfter; // seconds from the finish request to the delivered image
};
void PrintTo(const FinalWaitCase& c, std::ostream* os) { *os << c.name; }

class FinalWait : public ::testing::TestWithParam<FinalWaitCase> {};
} // namespace

TEST_P(FinalWait, LastFrameWaitsForTwoAgreeingReadsAtMostTwoSeconds) {
    const auto& c = GetParam();
    Harness h;
    h.desktop->trusted = false;
    h.make();
    std::optional<double> deliveredAt;
    h.controller->onFinished = [&](const ScrollingCaptureResult& r) {
        h.result = r;
        deliveredAt = h.clock->now();
    };
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 600; }, 60));
    h.page.flickers = c.pageFlickers;
    h.runUntil([] { return false; }, 0.2); // a frame or two of the page as it now is
    const double finishedAt = h.clock->now();
    h.desktop->keys(true);
    if (c.windowMovesAtFinish) h.desktop->window.frame.x += 5;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    ASSERT_TRUE(deliveredAt);
    EXPECT_NEAR(*deliveredAt - finishedAt, c.resultAfter, 0.03);
    EXPECT_GE(h.result->image.height(), 1000) << "the part joined so far is kept";
}

// A still page: 1.2 s of rest and one 0.15 s read. A page that never agrees with itself: the
// 2 s wait runs out at its first read past the deadline (14 reads). A moved window: at once.
INSTANTIATE_TEST_SUITE_P(Finish, FinalWait,
                         ::testing::Values(FinalWaitCase{"stillPage", false, false, 1.35},
                                           FinalWaitCase{"flickeringPage", true, false, 1.2 + 14 * 0.15},
                                           FinalWaitCase{"windowMoved", false, true, 1.2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FinalWait, EscapeDuringTheWaitDeliversNothing) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 600; }, 60));
    h.page.flickers = true;
    h.desktop->keys(true);
    h.runUntil([] { return false; }, 1.5); // inside the steady-frame wait
    ASSERT_TRUE(h.desktop->keys) << "Escape still cancels while the image is made";
    h.desktop->keys(false);
    EXPECT_EQ(h.cancelled, 1);
    h.runUntil([] { return false; }, 5);
    EXPECT_FALSE(h.result);
    EXPECT_FALSE(h.message);
}

TEST(Controller, CanvasThatCannotBeAllocatedEndsWithTheMessageNotACrash) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 1600; }, 120));
    h.desktop->keys(true);
    // Frames (480 KB) still come and join; the canvas of 2000 rows and more (2.4 MB) cannot be had.
    failAllocationsAbove = 2'000'000;
    const bool ended = h.runUntil([&] { return h.ended(); }, 30);
    failAllocationsAbove = 0;
    ASSERT_TRUE(ended);
    EXPECT_FALSE(h.result);
    EXPECT_EQ(h.cancelled, 0);
    ASSERT_TRUE(h.message);
    EXPECT_EQ(h.message->toStdString(), "Could not build the image from this capture. Select an area and try again.");
    EXPECT_TRUE(h.stage == nullptr || h.stage->closed || h.controller->scrollStage() == nullptr) << "the stage is closed";
    EXPECT_FALSE(h.desktop->keys) << "Return and Escape are given back";
    EXPECT_FALSE(h.desktop->holding) << "the wheel over the area is given back";
    ASSERT_TRUE(h.desktop->pointerAt);
    EXPECT_EQ(h.desktop->pointerAt->x, 5) << "the pointer goes back where it was";
    EXPECT_FALSE(h.controller->capturing());
    // A new capture can start after the failure.
    h.result.reset();
    h.message.reset();
    h.page.offset = 0;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    EXPECT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
}

TEST(LoopTiming, FiveMinutesAfterTheLoopBeganTheCapturePausesAndReturnStillSaves) {
    Harness h;
    h.desktop->trusted = false;
    const double began = h.clock->now();
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    ASSERT_TRUE(h.desktop->hand.foreignWheel);
    h.desktop->hand.foreignWheel(); // by hand from here, so the page's end does not come first
    auto timeLimited = [&] {
        const auto& states = h.controller->testStates();
        return std::find(states.begin(), states.end(), "time_limit") != states.end();
    };
    // The loop began after the choice, so 299 s after the choice it has not run 300 s.
    h.runUntil([] { return false; }, began + 299 - h.clock->now());
    EXPECT_FALSE(timeLimited());
    EXPECT_EQ(h.stage->status().words, "Scroll by hand");
    ASSERT_TRUE(h.runUntil(timeLimited, 15));
    EXPECT_EQ(h.stage->status().words, "5-minute limit");
    EXPECT_TRUE(h.controller->capturing()) << "the limit pauses; it does not end the capture";
    h.desktop->keys(true);
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 10));
    EXPECT_TRUE(h.result);
}

// ---------------------------------------------------------------- timing rules of the loop

TEST(LoopTiming, BarAlreadyAtTheEndFinishesAfterSevenTenths) {
    Harness h;
    h.desktop->bar->settableBar = false; // the wheel route, with a bar to read
    h.page.offset = h.page.maxOffset();
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 30));
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.controller->route(), "wheel");
    EXPECT_EQ(h.controller->testStates().front(), "end_reached");
    EXPECT_EQ(h.result->image.height(), h.page.viewHeight);
}

namespace {
struct RestCase {
    const char* name;
    int notchPixels;
    int startOffset;
    enum class Pick { dragged, pane, document } pick;
    int paneWidth; // a narrow pane at the left that the wheel moves above 20 % of the area
    bool frames;
    const char* chosen; // the chooser's log line from "tried="
};
void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }
class RestPoints : public ::testing::TestWithParam<RestCase> {};
} // namespace

// The rest point is chosen by probing the candidates down the area (15 %, 30 %, 50 %) with one
// probe step each way until the page moves as a whole by most of the step; a pick that can be
// positioned is wheeled toward its top first and probed downward only. The probes leave the
// image whole.
TEST_P(RestPoints, CandidatesAreProbedUntilThePageMovesAsAWhole) {
    const auto& c = GetParam();
    LogLines captured;
    std::vector<std::string>& lines = captured.lines;
    Harness h;
    h.desktop->trusted = false;
    h.page.pixelsPerNotch = c.notchPixels;
    h.page.offset = c.startOffset;
    h.page.paneWidth = c.paneWidth;
    h.page.paneUntil = 0.2;
    h.desktop->pushFrames = c.frames;
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    if (c.pick == RestCase::Pick::dragged) {
        h.receiver->targetChosen(h.desktop->viewport, std::nullopt);
    } else {
        cr::CaptureTarget pick = cr::CaptureTarget::ofWindow(h.desktop->window);
        pick.choice.kind = cr::ScrollTargetChoice::Kind::pane;
        pick.choice.rect = h.desktop->viewport;
        pick.scrollArea = h.desktop->viewport;
        if (c.pick == RestCase::Pick::document) {
            pick.choice.kind = cr::ScrollTargetChoice::Kind::page;
            pick.choice.documentIndex = 0;
        }
        h.receiver->targetChosen(h.desktop->viewport, pick);
    }
    auto chosen = [&]() -> std::optional<std::string> {
        for (const auto& l : lines)
            if (l.rfind("rest_point_chosen ", 0) == 0) return l.substr(std::strlen("rest_point_chosen "));
        return std::nullopt;
    };
    ASSERT_TRUE(h.runUntil([&] { return chosen().has_value(); }, 60)) << "no rest point was chosen";
    auto logText = [&] {
        std::string all;
        for (const auto& l : lines)
            if (l.find("result=appended") == std::string::npos) all += l + "\n";
        return all;
    };
    EXPECT_EQ(*chosen(), c.chosen) << logText();
    if (!c.frames) return;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("rest_point_chosen", 0) == 0; }), 1)
        << "the rest point is chosen once a capture";
    if (c.paneWidth > 0) return; // the pane at the left moved on its own; the page's columns are what counts
    if (c.pick == RestCase::Pick::dragged) {
        const QImage rest(h.page.pixels.data() + static_cast<std::size_t>(c.startOffset) * h.page.width * 4, h.page.width,
                          h.page.height - c.startOffset, h.page.width * 4, QImage::Format_RGBA8888);
        EXPECT_EQ(h.result->image.convertToFormat(QImage::Format_RGBA8888), rest) << "the image differs from the page below where it stood";
    } else {
        EXPECT_TRUE(imageEqualsPage(h.result->image, h.page));
    }
    EXPECT_DOUBLE_EQ(h.controller->pixelsPerNotch(), c.notchPixels) << "a probe that moved the page as a whole measured the notch";
}

INSTANTIATE_TEST_SUITE_P(
    Choice, RestPoints,
    ::testing::Values(
        RestCase{"pageMovesAtTheFirstPoint", 60, 1000, RestCase::Pick::dragged, 0, true, "tried=1 wide=1 narrow=0 index=0 direction=1"},
        RestCase{"atItsTopOnlyDownMoves", 60, 0, RestCase::Pick::dragged, 0, true, "tried=1 wide=1 narrow=0 index=0 direction=1"},
        // A notch of 40 pixels falls short of the step; the next point is probed with the notches
        // the first probe measured.
        RestCase{"notchShorterThanTheStep", 40, 1000, RestCase::Pick::dragged, 0, true, "tried=2 wide=1 narrow=0 index=1 direction=1"},
        RestCase{"onlyANarrowPaneMovesAtTheFirstPoint", 60, 1000, RestCase::Pick::dragged, 60, true, "tried=2 wide=1 narrow=0 index=1 direction=1"},
        // Wheeled to its end first: from there only the wheel up moves it.
        RestCase{"pickedPaneAtItsEndMovesOnlyUp", 60, 1000, RestCase::Pick::pane, 0, true, "tried=1 wide=1 narrow=0 index=0 direction=-1"},
        RestCase{"pickedDocumentIsWheeledTowardItsTopAndProbedDown", 60, 1000, RestCase::Pick::document, 0, true,
                 "tried=1 wide=1 narrow=0 index=0 direction=1"},
        RestCase{"noFramesTriesEveryPoint", 60, 1000, RestCase::Pick::pane, 0, false, "tried=3 wide=0 narrow=0 index=2 direction=1"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
struct ParkCase {
    const char* name;
    double gap;       // how far the area starts below the window's top
    double areaWidth; // of an area at x 100, 400 high
    cr::GPoint spot;
};
void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.name; }
class Parking : public ::testing::TestWithParam<ParkCase> {};
} // namespace

// When the loop starts and before the last frame the pointer leaves the picture: into the
// window's strip above the area when it is at least 24 points high (half of it, at most 16 points
// up; at most 40 points in), else beside the pill; afterwards it goes back where the user had it.
TEST_P(Parking, ThePointerLeavesThePictureBeforeTheLastFrame) {
    const auto& c = GetParam();
    Harness h;
    h.desktop->trusted = false;
    h.page.pixelsPerNotch = 60;
    h.desktop->window.frame = cr::GRect{90, 100 - c.gap, 320, 420 + c.gap};
    h.start(cr::GRect{100, 100, c.areaWidth, 400});
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    const auto& moves = h.desktop->moves;
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves.front(), c.spot) << "the loop's first move out of the way goes to the same spot";
    EXPECT_EQ(moves.back(), (cr::GPoint{5, 5})) << "the pointer goes back where it was";
    EXPECT_EQ(moves[moves.size() - 2], c.spot);
}

INSTANTIATE_TEST_SUITE_P(Spots, Parking,
                         ::testing::Values(ParkCase{"gapOf24", 24, 300, {140, 88}}, ParkCase{"gapOf23BesideThePill", 23, 300, {560, 720}},
                                           ParkCase{"gapOf40", 40, 300, {140, 84}}, ParkCase{"areaSixtyWide", 40, 60, {130, 84}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PassCase {
    const char* name;
    bool wide;
    std::optional<std::int64_t> offset;
    double scale;
    bool passes;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
class RestProbe : public ::testing::TestWithParam<PassCase> {};

TEST_P(RestProbe, PassesWhenThePageMovedAsAWholeByMostOfTheStep) {
    const auto& c = GetParam();
    EXPECT_EQ(restProbePasses(c.wide, c.offset, c.scale), c.passes);
}

INSTANTIATE_TEST_SUITE_P(Rule, RestProbe,
                         ::testing::Values(PassCase{"scale2Rows84", true, 84, 2, true}, PassCase{"scale2Rows83", true, 83, 2, false},
                                           PassCase{"scale2Up84", true, -84, 2, true}, PassCase{"scale1Rows42", true, 42, 1, true},
                                           PassCase{"scale1Rows41", true, 41, 1, false}, PassCase{"notWide", false, 120, 2, false},
                                           PassCase{"noOffset", true, std::nullopt, 2, false},
                                           // 1.5 × 60 = 90 pixels expected: 63 passes, 62 does not.
                                           PassCase{"scale1_5Rows63", true, 63, 1.5, true}, PassCase{"scale1_5Rows62", true, 62, 1.5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopTiming, StillPageTriesEachRestPointThenAsksForTheHand) {
    Harness h;
    h.desktop->bar->settableBar = false;
    h.page.offset = h.page.maxOffset() / 2;
    h.page.wheelMoves = false;
    h.start();
    const double began = h.clock->now();
    ASSERT_TRUE(h.runUntil([&] { return !h.controller->automatic(); }, 30));
    const double took = h.clock->now() - began;
    // Three rest points (15 %, 30 %, 50 % of the area's height), each probed both ways, then
    // 2.5 s without movement. A point placed again where the pointer already is counts once.
    std::vector<double> heights;
    for (const auto& m : h.desktop->moves)
        if (h.desktop->viewport.contains(m)) {
            const double at = (m.y - h.desktop->viewport.y) / h.desktop->viewport.height;
            if (heights.empty() || heights.back() != at) heights.push_back(at);
        }
    ASSERT_GE(heights.size(), 3u);
    EXPECT_NEAR(heights[heights.size() - 3], 0.15, 1e-9);
    EXPECT_NEAR(heights[heights.size() - 2], 0.30, 1e-9);
    EXPECT_NEAR(heights[heights.size() - 1], 0.50, 1e-9);
    EXPECT_EQ(h.controller->testStates().back(), "no_movement");
    EXPECT_GT(took, 1 + 1 + 2.5);
    EXPECT_LT(took, 10);
}

TEST(LoopTiming, StopBeforeTheBarsEndHoldsWithNotScrolling) {
    Harness h;
    h.desktop->bar->settableBar = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 300; }, 60));
    h.page.wheelMoves = false; // the page sticks halfway
    ASSERT_TRUE(h.runUntil([&] { return !h.controller->testStates().empty(); }, 30));
    EXPECT_EQ(h.controller->testStates().front(), "stopped_before_end");
    EXPECT_EQ(h.stage->status().words, "Not scrolling");
    EXPECT_TRUE(h.controller->automatic()) << "a hold keeps auto-scroll on";
}

struct GateCase {
    const char* name;
    bool pageKeepsChanging;
    bool targetInFront;
    double opensAfterAtLeast;
    double opensBefore;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class StartWait : public ::testing::TestWithParam<GateCase> {};

TEST_P(StartWait, FirstFrameWaitsForQuietOrOneAndAHalfSeconds) {
    Harness h;
    h.desktop->trusted = false;
    h.desktop->frontmost = GetParam().targetInFront ? 4242 : 999;
    h.make();
    const double began = h.clock->now();
    h.start();
    int flicker = 0;
    ASSERT_TRUE(h.runUntil([&] {
        if (GetParam().pageKeepsChanging) h.page.pixels[0] = static_cast<std::uint8_t>(++flicker);
        return h.controller->firstJoinAt().has_value();
    }, 10));
    const double waited = *h.controller->firstJoinAt() - began;
    EXPECT_GE(waited, GetParam().opensAfterAtLeast);
    EXPECT_LT(waited, GetParam().opensBefore);
}

INSTANTIATE_TEST_SUITE_P(Timing, StartWait,
                         ::testing::Values(GateCase{"quietPageInFront", false, true, 0.3, 0.5},
                                           GateCase{"changingPage", true, true, 1.5, 1.7},
                                           // the activation wait (twelve 0.05 s tries) comes first
                                           GateCase{"targetNotInFront", false, false, 2.1, 2.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The gate alone, poll by poll (1/16 s apart, near the loop's 0.06 s and exact in binary): each
// row is a run of polls and the moment from which the gate must answer open.
struct GateRun {
    const char* name;
    std::vector<std::pair<bool, bool>> inputs; // (changed, frontmost) per poll, the last repeated
    double opensAt;                            // seconds after the gate began
};

TEST(StartGateValue, OpensOnQuietInFrontOrAtOneAndAHalfSeconds) {
    const GateRun runs[] = {
        {"changing every poll", {{true, true}}, 1.5},
        {"quiet in front from the start", {{false, true}}, 0.3},
        {"quiet but behind another app", {{false, false}}, 1.5},
        {"changes, then quiet", {{true, true}, {true, true}, {true, true}, {false, true}}, 3 / 16.0 + 0.3},
        {"in front only after a while", {{false, false}, {false, false}, {false, true}}, 2 / 16.0 + 0.3},
    };
    const double step = 1 / 16.0;
    for (const auto& run : runs) {
        controller::StartGate gate(0);
        std::optional<double> opened;
        for (int i = 1; i <= 48 && !opened; ++i) {
            const auto& in = run.inputs[std::min<std::size_t>(static_cast<std::size_t>(i - 1), run.inputs.size() - 1)];
            if (gate.update(in.first, in.second, i * step)) opened = i * step;
        }
        ASSERT_TRUE(opened) << run.name;
        // The first poll at or after that moment opens it, not the one before.
        EXPECT_GE(*opened, run.opensAt) << run.name;
        EXPECT_LT(*opened, run.opensAt + step) << run.name;
    }
}

TEST(StartGateValue, OnceOpenStaysOpenWhateverFollows) {
    controller::StartGate gate(0);
    EXPECT_FALSE(gate.update(false, true, 0.29));
    EXPECT_TRUE(gate.update(false, true, 0.3));
    EXPECT_TRUE(gate.update(true, false, 0.31));
    EXPECT_TRUE(gate.open());
    controller::StartGate late(0);
    EXPECT_FALSE(late.update(true, true, 1.49));
    EXPECT_TRUE(late.update(true, true, 1.5));
}

struct CoverCase {
    const char* name;
    double coveredFor;
    bool held;
};
void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class Covering : public ::testing::TestWithParam<CoverCase> {};

TEST_P(Covering, HoldsOnlyAfterOneAndAHalfSeconds) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    h.desktop->covered = true;
    h.runUntil([] { return false; }, GetParam().coveredFor);
    h.desktop->covered = false;
    h.runUntil([] { return false; }, 0.3);
    const auto& states = h.controller->testStates();
    EXPECT_EQ(std::find(states.begin(), states.end(), "target_obstructed") != states.end(), GetParam().held);
    EXPECT_TRUE(h.controller->automatic());
}

INSTANTIATE_TEST_SUITE_P(Timing, Covering,
                         ::testing::Values(CoverCase{"briefly", 1.3, false}, CoverCase{"longer", 1.8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopTiming, FeedSilentForASecondShowsWaiting) {
    Harness h;
    h.desktop->trusted = false;
    h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller->joinedPixels() > 0; }, 60));
    h.desktop->pushFrames = false;
    ASSERT_TRUE(h.runUntil([&] { return h.stage->status().words == "Waiting\u2026"; }, 3));
    EXPECT_EQ(h.stage->status().tone, CaptureStatus::Tone::held) << "a stall keeps Save image on";
    EXPECT_TRUE(stage::CapturePillModel::saveEnabled(h.stage->status()));
    EXPECT_TRUE(h.controller->automatic());
    h.desktop->pushFrames = true;
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
    EXPECT_TRUE(h.result);
}

// ---------------------------------------------------------------- movers

TEST(SmoothScroller, FollowsItsRulesTickByTick) {
    auto clock = std::make_shared<VirtualClock>();
    std::vector<int> posted;
    SmoothScroller s(clock, [&](int p) {
        posted.push_back(p);
        return double(p);
    });
    s.move(300, 2.9);
    clock->advance(0.5);
    EXPECT_TRUE(posted.empty()) << "fewer than 3 points remaining posts nothing";
    EXPECT_EQ(s.current, 0);

    s.stop();
    s.move(300, 1000);
    clock->advance(1.0);
    double sum = 0;
    for (int p : posted) sum += p;
    EXPECT_GT(sum, 100);
    EXPECT_DOUBLE_EQ(s.drainMoved(), sum);
    EXPECT_DOUBLE_EQ(s.room, 1000 - sum);
    EXPECT_DOUBLE_EQ(s.drainMoved(), 0);

    // A late tick counts at most 0.05 s.
    SmoothScroller late(clock, [](int p) { return double(p); });
    late.target = 100;
    late.current = 100;
    late.lastTick = clock->now() - 0.5;
    late.tick();
    EXPECT_NEAR(late.remainder + late.postedSinceDrain, 5, 1e-9);

    // Easing out below 1 point a second stops.
    SmoothScroller ease(clock, [](int p) { return double(p); });
    ease.target = 0;
    ease.current = 0.9;
    ease.room = 100;
    ease.lastTick = clock->now();
    ease.tick();
    EXPECT_EQ(ease.current, 0);
}

TEST(PositionMover, WritesInCappedStepsAndWaitsForTheBar) {
    FakePage page;
    page.height = 10400;
    page.pixels = generatePage(page.width, page.height);
    auto bar = std::make_shared<FakeBar>(page);
    auto clock = std::make_shared<VirtualClock>();
    PositionMover m(bar, page.maxOffset(), 1, clock);
    m.move(0, 500);
    EXPECT_EQ(page.offset, 80) << "first write at most 80 points";
    EXPECT_TRUE(m.isBusy());
    clock->advance(0.31);
    EXPECT_FALSE(m.isBusy());
    for (int i = 0; i < 7; ++i) {
        m.move(0, 500);
        clock->advance(0.31);
        ASSERT_FALSE(m.isBusy());
    }
    EXPECT_EQ(page.offset, 80 + 80 + 6 * 160);
    const int before = page.offset;
    m.move(0, 500);
    EXPECT_EQ(page.offset, before + 500) << "from the ninth write on, the whole distance";
    EXPECT_DOUBLE_EQ(m.drainMoved(), page.offset);

    // A bar stuck short of the target is busy until 0.3 + 1.2 s.
    clock->advance(0.31);
    m.move(0, 100);
    page.offset -= 5;
    clock->advance(1.0);
    EXPECT_TRUE(m.isBusy());
    clock->advance(0.55);
    EXPECT_FALSE(m.isBusy());

    // At the end nothing is written.
    page.offset = page.maxOffset();
    const int steps = m.steps;
    m.move(0, 100);
    EXPECT_EQ(m.steps, steps);
    EXPECT_TRUE(m.endConfirmed() || m.lastWritten < 0.9999);
}

// ---- a bus that answers slowly

namespace {
// The scroll bar of an application slow to answer the bus. A read or write waited for on the test's
// thread (the GUI thread) holds it as long as the bus would let it (1.2 s, never answered sooner);
// the non-waiting reads and writes are queued until the test hands their answers out, from a
// thread of the application's own.
class SlowBar final : public ScrollPosition {
public:
    explicit SlowBar(std::shared_ptr<FakeBar> bar) : bar_(std::move(bar)) {}
    std::optional<double> value() override {
        waitOnBus(waitedReads);
        return bar_->value();
    }
    std::optional<double> scrollableHeight() override {
        waitOnBus(waitedReads);
        return bar_->scrollableHeight();
    }
    bool settable() override {
        waitOnBus(waitedReads);
        return bar_->settable();
    }
    bool setValue(double v) override {
        waitOnBus(waitedWrites);
        return bar_->setValue(v);
    }
    bool gone() override {
        waitOnBus(waitedReads);
        return bar_->gone();
    }
    std::optional<cr::GRect> frame() override { return bar_->frame(); }
    void valueLater(std::function<void(std::optional<double>)> done) override {
        std::lock_guard guard(lock_);
        ++readsAsked;
        held_.push_back({true, [this, done = std::move(done)] { done(bar_->value()); }});
    }
    void setValueLater(double v, std::function<void(bool)> done) override {
        std::lock_guard guard(lock_);
        ++writesAsked;
        held_.push_back({false, [this, v, done = std::move(done)] { done(bar_->setValue(v)); }});
    }
    void readLater(std::function<void(BarReading)> done) override {
        std::lock_guard guard(lock_);
        ++readsAsked;
        held_.push_back({true, [this, done = std::move(done)] {
                             done({bar_->value(), bar_->scrollableHeight(), bar_->settable(), bar_->gone()});
                         }});
    }
    // Answers what was asked so far (reads only, writes only, or both) on a thread of its own.
    void answer(bool reads = true, bool writes = true) {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard guard(lock_);
            for (auto it = held_.begin(); it != held_.end();) {
                if ((it->first && reads) || (!it->first && writes)) {
                    now.push_back(std::move(it->second));
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::thread application([&] {
            for (auto& f : now) f();
        });
        application.join();
    }
    std::size_t held(bool reads) {
        std::lock_guard guard(lock_);
        return std::count_if(held_.begin(), held_.end(), [reads](const auto& h) { return h.first == reads; });
    }
    int waitedWrites = 0;
    int waitedReads = 0;
    int readsAsked = 0;
    int writesAsked = 0;

private:
    void waitOnBus(int& waited) {
        if (std::this_thread::get_id() != gui_) return;
        std::unique_lock guard(lock_);
        ++waited;
        never_.wait_for(guard, std::chrono::milliseconds(1200), [] { return false; });
    }

    const std::thread::id gui_ = std::this_thread::get_id();
    std::shared_ptr<FakeBar> bar_;
    std::mutex lock_;
    std::condition_variable never_;
    std::list<std::pair<bool, std::function<void()>>> held_; // (is a read, its answer)
};

// The longest turn of the test's thread, which stands for the GUI thread: the time between two
// looks of a wait's condition.
struct TurnMeter {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double longest = 0;
    // Call once a turn; true once a turn took a second or more.
    bool stalled() {
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, std::chrono::duration<double>(now - last).count());
        last = now;
        return longest >= 1.0;
    }
};
} // namespace

// The position route over a bar whose application answers late: the GUI thread never waits on
// it, and the page is still captured whole.
TEST(SlowBus, PositionRouteNeverWaitsOnTheBarAndCapturesTheWholePage) {
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    auto slow = std::make_shared<SlowBar>(h.desktop->bar);
    h.desktop->barShown = slow;
    TurnMeter turns;
    h.start();
    h.runUntil([&] {
        if (turns.stalled()) return true;
        slow->answer();
        inbox->drain();
        return h.ended();
    }, 240);
    EXPECT_LT(turns.longest, 1.0) << "the GUI thread waited on the bar";
    EXPECT_EQ(slow->waitedWrites, 0);
    EXPECT_EQ(slow->waitedReads, 0);
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "not ended");
    EXPECT_EQ(h.controller->route(), "position");
    EXPECT_GT(slow->writesAsked, 0);
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
}

namespace {
cr::CaptureTarget chosenPane(const FakeDesktop& desktop) {
    cr::CaptureTarget pane = cr::CaptureTarget::ofWindow(desktop.window);
    pane.choice.kind = cr::ScrollTargetChoice::Kind::pane;
    pane.choice.rect = desktop.viewport;
    pane.scrollArea = desktop.viewport;
    return pane;
}
} // namespace

// A picked pane over a bar whose application answers late, from the preparation (the glide to its
// end and the jump to its top) through the loop, its end and the pane put back: the GUI thread
// never waits on the bar, and the page is captured whole and left where the user had it.
TEST(SlowBus, PickedPaneIsPreparedCapturedAndPutBackWithoutWaitingOnTheBar) {
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    h.page.offset = 1000;
    auto slow = std::make_shared<SlowBar>(h.desktop->bar);
    h.desktop->barShown = slow;
    h.make();
    h.controller->requestSelection();
    ASSERT_TRUE(h.receiver);
    h.receiver->targetChosen(h.desktop->viewport, chosenPane(*h.desktop));
    TurnMeter turns;
    auto answering = [&] {
        if (turns.stalled()) return true;
        slow->answer();
        inbox->drain();
        return false;
    };
    h.runUntil([&] { return answering() || h.ended(); }, 240);
    // The pane is put back once its application takes the write.
    h.runUntil([&] { return answering() || h.page.offset == 1000; }, 5);
    EXPECT_LT(turns.longest, 1.0) << "the GUI thread waited on the bar";
    EXPECT_EQ(slow->waitedReads, 0);
    EXPECT_EQ(slow->waitedWrites, 0);
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "not ended");
    EXPECT_EQ(h.controller->preparationGlides(), 1);
    EXPECT_EQ(h.controller->route(), "position");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
    EXPECT_EQ(h.page.offset, 1000) << "the pane is put back where the user had it";
}

// The page goes away under a slow bar mid-capture: the loop still notices (from a reading that
// came late) and stops early with what it joined, without waiting on the bar.
TEST(SlowBus, ABarGoneMidCaptureIsStillNoticed) {
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    auto slow = std::make_shared<SlowBar>(h.desktop->bar);
    h.desktop->barShown = slow;
    TurnMeter turns;
    h.start();
    auto answering = [&] {
        if (turns.stalled()) return true;
        slow->answer();
        inbox->drain();
        return false;
    };
    ASSERT_TRUE(h.runUntil([&] { return answering() || h.controller->joinedPixels() > 0; }, 60)) << "nothing was joined";
    h.desktop->bar->goneBar = true;
    h.runUntil([&] { return answering() || h.ended(); }, 60);
    EXPECT_LT(turns.longest, 1.0) << "the GUI thread waited on the bar";
    EXPECT_EQ(slow->waitedReads, 0);
    ASSERT_TRUE(h.ended()) << "the capture did not end";
    const auto& states = h.controller->testStates();
    EXPECT_NE(std::find(states.begin(), states.end(), "page_gone"), states.end()) << "the gone bar was not noticed";
}

// The page is thrown far past the last join while the bar's application answers late: the return
// to the join is written without waiting, the page lands on the last joined row, and the image
// stays the page's own rows. (A step's write asked before a throw may still land after it and
// undo it: the page is thrown again until a return is made.)
TEST(SlowBus, APageThrownPastTheJoinIsPutBackWithoutWaitingOnTheBar) {
    LogLines captured;
    const auto returns = [&] {
        return std::count_if(captured.lines.begin(), captured.lines.end(), [](const std::string& l) { return l.rfind("returned_to_join", 0) == 0; });
    };
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    h.page.height = 12000;
    h.page.pixels = generatePage(h.page.width, h.page.height);
    auto slow = std::make_shared<SlowBar>(h.desktop->bar);
    h.desktop->barShown = slow;
    TurnMeter turns;
    h.start();
    auto answering = [&] {
        if (turns.stalled()) return true;
        slow->answer();
        inbox->drain();
        return false;
    };
    ASSERT_TRUE(h.runUntil([&] { return answering() || h.controller->joinedPixels() > 0; }, 60)) << "nothing was joined";
    for (int throwNo = 0; throwNo < 5 && returns() == 0; ++throwNo) {
        h.page.offset = std::min(h.page.maxOffset(), h.page.offset + 700 + 20 * throwNo);
        h.runUntil([&] { return answering() || returns() > 0; }, 3);
    }
    ASSERT_GT(returns(), 0) << "the page was never put back";
    EXPECT_TRUE(h.runUntil([&] { return answering() || h.page.offset == h.controller->joinedPixels(); }, 2))
        << "not put back to the last joined row";
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(true);
    h.runUntil([&] { return answering() || h.ended(); }, 10);
    EXPECT_LT(turns.longest, 1.0) << "the GUI thread waited on the bar";
    EXPECT_EQ(slow->waitedReads, 0);
    EXPECT_EQ(slow->waitedWrites, 0);
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "not ended");
    EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
}

namespace {
struct HeldBarCase {
    const char* name;
    bool holdReads;  // the bar's reads go unanswered until after the Escape
    bool holdWrites; // the same for its writes
    bool letGo;      // the controller is let go after the Escape, before the answers
    bool picked = false; // a pane picked in the selector: its preparation reads and writes the bar
    int restores = 0;    // writes the Escape asks to put the pane back where it stood
};
void PrintTo(const HeldBarCase& c, std::ostream* os) { *os << c.name; }
class HeldBar : public ::testing::TestWithParam<HeldBarCase> {};
} // namespace

// Escape while the bar's answer is on its way: the capture ends at once, and the late answer
// writes nothing more to the bar.
TEST_P(HeldBar, EscapeWhileTheBarsAnswerIsOnItsWayWritesNothingMore) {
    const auto& c = GetParam();
    auto inbox = std::make_shared<Inbox>();
    Harness h;
    h.post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
    auto slow = std::make_shared<SlowBar>(h.desktop->bar);
    h.desktop->barShown = slow;
    TurnMeter turns;
    const int startOffset = c.picked ? 1000 : 0;
    h.page.offset = startOffset;
    if (c.picked) {
        h.make();
        h.controller->requestSelection();
        ASSERT_TRUE(h.receiver);
        h.receiver->targetChosen(h.desktop->viewport, chosenPane(*h.desktop));
    } else {
        h.start();
    }
    // A dragged area's bar answers everything until the route is chosen: what is held then is
    // the mover's. A picked pane's is held from the start: its preparation's.
    const bool held = h.runUntil([&] {
        if (turns.stalled()) return true;
        const bool holding = c.picked || !h.controller->route().empty();
        slow->answer(!(holding && c.holdReads), !(holding && c.holdWrites));
        inbox->drain();
        return slow->held(c.holdReads) > 0;
    }, 60);
    EXPECT_LT(turns.longest, 1.0) << "the GUI thread waited on the bar";
    ASSERT_TRUE(held && slow->held(c.holdReads) > 0) << "no answer of the bar was left on its way";
    // The GUI thread goes on while the answer does not come: the feed runs, the timers fire.
    const double asked = h.clock->now();
    ASSERT_TRUE(h.runUntil([&] {
        turns.stalled();
        inbox->drain();
        return h.clock->now() - asked >= 1.0;
    }, 2));
    EXPECT_LT(turns.longest, 1.0);
    const int writes = slow->writesAsked;
    const int offset = h.page.offset;
    ASSERT_TRUE(h.desktop->keys);
    h.desktop->keys(false);
    inbox->drain();
    EXPECT_EQ(h.cancelled, 1);
    if (c.letGo) h.controller.reset();
    slow->answer();
    h.runUntil([&] {
        slow->answer();
        inbox->drain();
        return false;
    }, 3);
    EXPECT_EQ(slow->writesAsked, writes + c.restores) << "the bar was written after the Escape";
    EXPECT_EQ(slow->waitedWrites, 0);
    EXPECT_EQ(slow->waitedReads, 0);
    // A write asked before the Escape may land; nothing moves the page after it but the put back.
    if (c.restores > 0) {
        EXPECT_EQ(h.page.offset, startOffset) << "the pane is not where the user had it";
    } else if (!c.holdWrites) {
        EXPECT_EQ(h.page.offset, offset);
    }
    EXPECT_FALSE(h.result);
    EXPECT_EQ(h.cancelled, 1);
}

INSTANTIATE_TEST_SUITE_P(SlowBus, HeldBar,
                         ::testing::Values(HeldBarCase{"readOnItsWay", true, false, false}, HeldBarCase{"writeOnItsWay", false, true, false},
                                           HeldBarCase{"readOnItsWayThenLetGo", true, false, true},
                                           HeldBarCase{"pickedPanesFirstReadOnItsWay", true, false, false, true, 0},
                                           HeldBarCase{"pickedPanesGlideOnItsWay", false, true, false, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
struct SlowLookUpCase {
    const char* name;
    bool escape; // Escape while the look-up is on its way; else the look-up answers and the capture runs
};
void PrintTo(const SlowLookUpCase& c, std::ostream* os) { *os << c.name; }
class SlowLookUp : public ::testing::TestWithParam<SlowLookUpCase> {};
} // namespace

// A dragged area's scroll area is looked up over the bus: the pick returns at once and the GUI
// thread goes on while the application takes its time; Escape meanwhile cancels and the late
// answer starts nothing, else the capture starts from the answer and runs to the page's end.
TEST_P(SlowLookUp, TheLookUpOfADraggedAreaRunsOffTheGuiThread) {
    const auto& c = GetParam();
    Harness h;
    h.owner = std::make_shared<OwnerQueue>();
    h.desktop->setResolveGate(true);
    TurnMeter turns;
    h.start();
    EXPECT_FALSE(turns.stalled()) << "the pick waited for the look-up";
    ASSERT_TRUE(h.desktop->awaitResolveAsked());
    // A second of the clock while the application has not answered.
    for (int i = 0; i < 100; ++i) {
        h.clock->advance(0.01);
        h.owner->drain();
        turns.stalled();
    }
    EXPECT_LT(turns.longest, 1.0) << "the GUI thread waited for the look-up";
    EXPECT_FALSE(h.desktop->sink) << "the feed started before the look-up answered";
    if (c.escape) {
        ASSERT_TRUE(h.desktop->keys) << "Escape is not taken while the look-up runs";
        EXPECT_FALSE(h.desktop->returnTaken) << "Return is taken before the capture runs";
        h.desktop->keys(false);
        h.owner->drain();
        EXPECT_EQ(h.cancelled, 1);
        EXPECT_FALSE(h.desktop->keys) << "Escape is still taken";
    }
    h.desktop->setResolveGate(false);
    if (c.escape) {
        h.runUntil([] { return false; }, 3);
        EXPECT_FALSE(h.desktop->sink) << "the late answer started the feed";
        EXPECT_EQ(h.stage, nullptr);
        EXPECT_DOUBLE_EQ(h.desktop->bar->highest, 0) << "the bar was written after the Escape";
        EXPECT_FALSE(h.result);
        EXPECT_EQ(h.cancelled, 1);
        return;
    }
    ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240)) << "capture did not end";
    ASSERT_TRUE(h.result) << (h.message ? h.message->toStdString() : "cancelled");
    EXPECT_EQ(h.controller->route(), "position");
    EXPECT_TRUE(imageEqualsPage(h.result->image, h.page)) << "the image differs from the page";
}

INSTANTIATE_TEST_SUITE_P(SlowBus, SlowLookUp, ::testing::Values(SlowLookUpCase{"escapeMeanwhile", true}, SlowLookUpCase{"answerThenCapture", false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
struct KeyMoverRig {
    FakePage page;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(page);
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    KeyMover mover{4242, desktop->viewport, desktop, clock};
    long downs() const { return std::count(desktop->keysPosted.begin(), desktop->keysPosted.end(), "Down"); }
};
} // namespace

// Bursts grow with the steps taken: 2 presses on the first two, 4 up to the eighth, then the
// whole distance at 40 points a press; no burst while one is sent or settling.
TEST(KeyMover, BurstsAreCappedByTheStepsTakenAndSettleAfterTheLastPress) {
    KeyMoverRig r;
    r.mover.move(300, 39);
    EXPECT_EQ(r.downs(), 0) << "less than one press";
    std::vector<long> bursts;
    for (int i = 0; i < 9; ++i) {
        const long before = r.downs();
        r.mover.move(300, 400);
        r.clock->advance(0.001);
        EXPECT_TRUE(r.mover.isBusy());
        r.mover.move(300, 400);
        ASSERT_TRUE(r.clock->runUntil([&] { return !r.mover.isSettling(); }, 5));
        bursts.push_back(r.downs() - before);
    }
    // The first two bursts measure a press; from the third on a burst takes the whole distance.
    EXPECT_EQ(bursts, (std::vector<long>{2, 2, 10, 10, 10, 10, 10, 10, 10}));
    EXPECT_DOUBLE_EQ(r.mover.travelled, 74 * 40);
    EXPECT_DOUBLE_EQ(r.mover.drainMoved(), 74 * 40);
    EXPECT_DOUBLE_EQ(r.mover.drainMoved(), 0);

    // Three presses 12 ms apart: sent within 0.036 s, settled 0.386 s after the burst began.
    KeyMoverRig t;
    const double began = t.clock->now();
    t.mover.sendKeys(3);
    EXPECT_TRUE(t.mover.sending);
    t.clock->advance(0.037);
    EXPECT_FALSE(t.mover.sending);
    EXPECT_TRUE(t.mover.isSettling());
    t.clock->advance(began + 0.385 - t.clock->now());
    EXPECT_TRUE(t.mover.isSettling());
    t.clock->advance(0.002);
    EXPECT_FALSE(t.mover.isSettling());
}

namespace {

// A page whose elements are read only off the owner's thread: each read waits until the test
// answers it with `elements` elements 50 points apart, the page's top at `top`.
class HeldPage final : public WebPage {
public:
    bool focus() override { return true; }
    std::vector<std::pair<std::string, double>> positions() override {
        ADD_FAILURE() << "a read that waits";
        return {};
    }
    void positionsLater(std::function<void(std::vector<std::pair<std::string, double>>)> done) override {
        ++reads;
        pending = std::move(done);
    }
    void answer(double top, int elements) {
        auto done = std::move(pending);
        pending = nullptr;
        std::vector<std::pair<std::string, double>> tree;
        for (int i = 0; i < elements; ++i) tree.emplace_back("/e" + std::to_string(i), top + 50 * i);
        done(tree);
    }
    int reads = 0;
    std::function<void(std::vector<std::pair<std::string, double>>)> pending;
};

} // namespace

// The page's elements are read without holding the owner's thread: a burst waits for the read
// of where it starts (settling meanwhile, no key sent), the answer comes through the owner's
// queue, and the read after a burst settles is the next burst's start, so a burst in a row costs
// one read, not two.
TEST(KeyMover, ElementsAreReadOffTheOwnersThreadOnceABurst) {
    FakePage pageModel;
    auto desktop = std::make_shared<FakeDesktop>(pageModel);
    auto clock = std::make_shared<VirtualClock>();
    std::deque<std::function<void()>> owner;
    KeyMover mover{4242, desktop->viewport, desktop, clock, [&owner](std::function<void()> f) { owner.push_back(std::move(f)); }};
    auto page = std::make_shared<HeldPage>();
    mover.webArea = page;
    auto downs = [&] { return std::count(desktop->keysPosted.begin(), desktop->keysPosted.end(), "Down"); };

    mover.move(300, 80);
    EXPECT_EQ(page->reads, 1);
    EXPECT_EQ(downs(), 0) << "keys sent before the page's start was read";
    EXPECT_TRUE(mover.isBusy());
    page->answer(100, 3);
    EXPECT_EQ(downs(), 0) << "the answer ran on the reader's thread";
    ASSERT_EQ(owner.size(), 1u);
    owner.front()();
    owner.pop_front();
    ASSERT_TRUE(clock->runUntil([&] { return !mover.isSettling(); }, 5));
    EXPECT_EQ(downs(), 2);

    bool judged = false;
    mover.readTree([&] { judged = true; });
    EXPECT_TRUE(mover.isSettling()) << "settling while the read is out";
    page->answer(20, 3);
    owner.front()();
    owner.pop_front();
    EXPECT_TRUE(judged);
    EXPECT_EQ(mover.measureTravel(), 80.0);
    EXPECT_TRUE(mover.pageMoved());

    mover.move(300, 80);
    EXPECT_EQ(page->reads, 2) << "the read after the last burst is where this one starts";
    ASSERT_TRUE(clock->runUntil([&] { return !mover.isSettling(); }, 5));
    EXPECT_EQ(downs(), 4);
    EXPECT_EQ(mover.treeBefore, mover.treeNow);
}

// A page step is judged by its frames: the Page Down goes at once, without a read of the
// page's elements (a large page's walk takes longer than its join). A way back to the last join
// is then measured from the elements of the last join that read them, less the rows joined since;
// a burst of Down presses still reads where it starts first.
TEST(KeyMover, PageStepsGoWithoutAReadOfTheElements) {
    KeyMoverRig r;
    auto page = std::make_shared<HeldPage>();
    r.mover.webArea = page;
    auto pageDowns = [&] { return std::count(r.desktop->keysPosted.begin(), r.desktop->keysPosted.end(), "Page_Down"); };
    // A burst from a join at 0: read first, then sent; its join proves 80 points.
    r.mover.setTravelled(0);
    r.mover.move(300, 80);
    EXPECT_EQ(r.downs(), 0);
    page->answer(100, 40);
    ASSERT_TRUE(r.clock->runUntil([&] { return !r.mover.isSettling(); }, 5));
    EXPECT_EQ(r.downs(), 2);
    r.mover.readTree([] {});
    page->answer(20, 40);
    r.mover.setTravelled(80);

    // Two page steps of 350 points joined: no read before or after either.
    r.mover.paging = true;
    r.mover.pointsPerPage = 350;
    for (const double joined : {430.0, 780.0}) {
        const int reads = page->reads;
        r.mover.move(300, 350);
        EXPECT_EQ(page->reads, reads) << "the page step waited for a read";
        ASSERT_TRUE(r.clock->runUntil([&] { return !r.mover.isSettling(); }, 5));
        r.mover.setTravelled(joined);
    }
    EXPECT_EQ(pageDowns(), 2);
    // The third runs away 700 points past its join: the elements read now tell it.
    r.mover.move(300, 350);
    ASSERT_TRUE(r.clock->runUntil([&] { return !r.mover.isSettling(); }, 5));
    r.mover.readTree([] {});
    page->answer(100 - 780 - 700, 40);
    EXPECT_EQ(r.mover.travelSinceJoin(), 700.0);

    // A burst right after a page step reads where it starts first.
    r.mover.move(300, 350);
    ASSERT_TRUE(r.clock->runUntil([&] { return !r.mover.isSettling(); }, 5));
    EXPECT_EQ(pageDowns(), 4);
    r.mover.paging = false;
    const int reads = page->reads;
    r.mover.move(300, 80);
    EXPECT_EQ(page->reads, reads + 1);
    EXPECT_EQ(r.downs(), 2) << "a burst went before the read of where it starts";
}

// A Page Down asked for before the time the loop set (the glide before may still be ending) is
// held until then, the mover settling meanwhile; one stopped meanwhile is never sent.
TEST(KeyMover, APageDownWaitsUntilTheTimeTheLoopSet) {
    for (const bool stop : {false, true}) {
        KeyMoverRig r;
        auto pageDowns = [&] { return std::count(r.desktop->keysPosted.begin(), r.desktop->keysPosted.end(), "Page_Down"); };
        std::optional<double> sentAt;
        r.desktop->onKey = [&](const std::string& key) {
            if (key == "Page_Down") sentAt = r.clock->now();
        };
        r.mover.paging = true;
        r.mover.pointsPerPage = 350;
        const double notBefore = r.clock->now() + 0.03;
        r.mover.pageNotBefore = notBefore;
        r.mover.move(300, 350);
        EXPECT_EQ(pageDowns(), 0);
        EXPECT_TRUE(r.mover.isSettling());
        r.mover.move(300, 350);
        if (stop) r.mover.stop();
        r.clock->advance(0.1);
        ASSERT_TRUE(r.clock->runUntil([&] { return !r.mover.isSettling(); }, 5));
        if (stop) {
            EXPECT_EQ(pageDowns(), 0);
            continue;
        }
        EXPECT_EQ(pageDowns(), 1) << "one Page Down for the two asks";
        ASSERT_TRUE(sentAt);
        EXPECT_GE(*sentAt, notBefore);
        // Once the time has passed, a Page Down goes at once.
        r.mover.move(300, 350);
        EXPECT_EQ(pageDowns(), 2);
    }
}

struct MovedCase {
    const char* name;
    std::vector<double> shifts; // how far each element moved up, in points
    bool moved;
    std::optional<double> travel;
};
void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class PageMovedCases : public ::testing::TestWithParam<MovedCase> {};

// The page moved when more than two elements moved by 8 points or more; the travel is the shift
// most elements agree on (the first met wins a tie), none when the page went up.
TEST_P(PageMovedCases, ElementsTellWhetherAndHowFarThePageMoved) {
    const auto& c = GetParam();
    class ListedPage final : public WebPage {
    public:
        bool focus() override { return true; }
        std::vector<std::pair<std::string, double>> positions() override { return list; }
        std::vector<std::pair<std::string, double>> list;
    };
    KeyMoverRig r;
    auto page = std::make_shared<ListedPage>();
    for (std::size_t i = 0; i < c.shifts.size() + 2; ++i) page->list.emplace_back("/e" + std::to_string(i), 100.0 * i);
    r.mover.webArea = page;
    r.mover.treeBefore = page->list;
    for (std::size_t i = 0; i < c.shifts.size(); ++i) page->list[i].second -= c.shifts[i];
    bool read = false;
    r.mover.readTree([&] { read = true; });
    ASSERT_TRUE(read);
    EXPECT_EQ(r.mover.pageMoved(), c.moved);
    EXPECT_EQ(r.mover.measureTravel(), c.travel);
}

INSTANTIATE_TEST_SUITE_P(KeyMover, PageMovedCases,
                         ::testing::Values(MovedCase{"twoMovedIsNotEnough", {8, 8}, false, 8.0},
                                           MovedCase{"threeMoved", {8, 8, 8}, true, 8.0},
                                           MovedCase{"mostAgreeingShiftWins", {80, 120, 120, 119.6}, true, 120.0},
                                           MovedCase{"tieGoesToTheFirstMet", {80, 120, 80, 120}, true, 80.0},
                                           MovedCase{"underOnePointIsNoVote", {0.6, 0.4}, false, std::nullopt},
                                           MovedCase{"pageWentUp", {-40, -40, -40}, true, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyMover, BrowsersByWindowClass) {
    for (const char* c : {"Chromium", "chromium", "Google-chrome", "Brave-browser", "Microsoft-edge", "Opera", "Vivaldi", "firefox", "Firefox-esr"})
        EXPECT_TRUE(isKeysRouteBrowser(c)) << c;
    for (const char* c : {"", "XTerm", "Navigator", "safari", "chromium-extra", "konqueror"}) EXPECT_FALSE(isKeysRouteBrowser(c)) << c;
}

TEST(EventLedger, OnlyWhatWasPostedIsClaimedAndOnlyOnce) {
    using Kind = quillora::platform::x11::EventLedger::Kind;
    quillora::platform::x11::EventLedger ledger;
    ledger.note(Kind::wheelDown, 2);
    ledger.note(Kind::motion);
    EXPECT_FALSE(ledger.claim(Kind::wheelUp)) << "a turn the other way is not ours";
    EXPECT_TRUE(ledger.claim(Kind::wheelDown));
    EXPECT_TRUE(ledger.claim(Kind::wheelDown));
    EXPECT_FALSE(ledger.claim(Kind::wheelDown)) << "a third turn is someone else's";
    EXPECT_TRUE(ledger.claim(Kind::motion));
    EXPECT_FALSE(ledger.claim(Kind::key));
    // Keys by their code: a press of another key is not ours.
    ledger.noteKey(116);
    EXPECT_FALSE(ledger.claimKey(111)) << "another key is someone else's";
    EXPECT_TRUE(ledger.claimKey(116));
    EXPECT_FALSE(ledger.claimKey(116));
}

TEST(PauseReasonTitle, EachReasonHasItsWords) {
    const std::pair<PauseReason, const char*> titles[] = {
        {PauseReason::dimensionsChanged, "Window resized"},      {PauseReason::ambiguousOverlap, "Can\u2019t match"},
        {PauseReason::insufficientContent, "Can\u2019t match"}, {PauseReason::contentChanged, "Back to last spot"},
        {PauseReason::directionChanged, "Back to last spot"},   {PauseReason::pixelLimit, "Image size limit"}};
    for (const auto& [reason, words] : titles) EXPECT_EQ(pauseTitle(reason), words) << rawValue(reason);
}

TEST(CaptureStatus, CapturingRoundsHalfAwayAndClamps) {
    EXPECT_EQ(CaptureStatus::capturing(0.425).words, "Capturing 43%");
    EXPECT_EQ(CaptureStatus::capturing(1.7).words, "Capturing 100%");
    EXPECT_EQ(CaptureStatus::capturing(-1).words, "Capturing 0%");
    EXPECT_EQ(CaptureStatus::capturing(0.5).tone, CaptureStatus::Tone::live);
}

// The wheel's last step meets the page's end, where the screen matches nothing the capture joined
// (the last screen changed all over as it came): the rows an estimate lays for it are no proven
// rows, so the image ends with the last rows the frames proved, in order, and is not called
// verified. Several page heights, so the last step falls short of the step asked for by different
// amounts.
TEST(UnprovenEnd, AnImageWhoseLastRowsTheFramesDidNotProveIsNotVerified) {
    for (const int height : {3000, 3013, 3026, 3039}) {
        SCOPED_TRACE(height);
        Harness h;
        h.desktop->trusted = false;
        h.page.height = height;
        h.page.pixels = generatePage(h.page.width, height);
        h.page.noise = {{h.page.maxOffset(), h.page.maxOffset() + 1}};
        h.start();
        ASSERT_TRUE(h.runUntil([&] { return h.ended(); }, 240));
        ASSERT_TRUE(h.result);
        EXPECT_FALSE(h.result->verified) << "image " << h.result->image.height() << " rows of a page of " << height;
        EXPECT_GE(h.result->image.height(), h.page.maxOffset());
        EXPECT_TRUE(imageIsTopOfPage(h.result->image, h.page));
    }
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
