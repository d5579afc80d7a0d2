// The app's own card is hidden before a grab and the grab waits for the screen beneath it to be
// drawn again, on a private X server: what is beneath decides who draws (the server for a window
// with a background, the client for one without), and a capture still happens when nobody draws.
#include "quillora/capture/OutOfCaptures.h"
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <xcb/composite.h>
#include <xcb/xcb.h>

using namespace quillora::capture;
namespace x11 = quillora::platform::x11;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

quillora::testing::Xvfb* server = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new quillora::testing::Xvfb({.width = 400, .height = 300});
        server->exportDisplay();
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "capture-settle-x11-tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    void TearDown() override { delete server; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

constexpr std::uint32_t kBeneath = 0x2a7f3c, kCard = 0xd04090;
const QRect kBeneathArea(60, 60, 240, 160), kCardArea(100, 100, 120, 60);

enum class Beneath {
    serverFills,      // a window with a background colour: the server paints it at the unmap
    clientRepaints,   // no background: its client paints it on the exposure
    clientRepaintsLate, // the same, 80 ms after the exposure (a busy client): a grab that does
                        // not wait for it holds the card's stale pixels
    nobodyRepaints,   // no background and a client that never paints again
};

// A window of another client under the card, painted as `Beneath` says, by a thread of its own.
class WindowBeneath {
public:
    explicit WindowBeneath(Beneath kind) : kind_(kind), c_(server->display()) {
        xcb_connection_t* c = c_.get();
        window_ = xcb_generate_id(c);
        const bool background = kind == Beneath::serverFills;
        const std::uint32_t values[] = {background ? kBeneath : std::uint32_t(XCB_BACK_PIXMAP_NONE), 1, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, c_.rootWindow(), kBeneathArea.x(), kBeneathArea.y(),
                          kBeneathArea.width(), kBeneathArea.height(), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          c_.screen()->root_visual,
                          (background ? XCB_CW_BACK_PIXEL : XCB_CW_BACK_PIXMAP) | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        gc_ = xcb_generate_id(c);
        const std::uint32_t colour = kBeneath;
        xcb_create_gc(c, gc_, window_, XCB_GC_FOREGROUND, &colour);
        xcb_map_window(c, window_);
        xcb_flush(c);
        painter_ = std::thread([this] { run(); });
    }
    ~WindowBeneath() {
        stop_ = true;
        painter_.join();
        xcb_destroy_window(c_.get(), window_);
        std::free(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
    }

private:
    void run() {
        xcb_connection_t* c = c_.get();
        bool first = true;
        while (!stop_) {
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, 20);
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const bool repaints = kind_ == Beneath::clientRepaints || kind_ == Beneath::clientRepaintsLate;
                if ((e->response_type & 0x7f) == XCB_EXPOSE && (first || repaints)) {
                    if (!first && kind_ == Beneath::clientRepaintsLate) std::this_thread::sleep_for(80ms);
                    first = false;
                    const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(kBeneathArea.width()),
                                              static_cast<uint16_t>(kBeneathArea.height())};
                    xcb_poly_fill_rectangle(c, window_, gc_, 1, &all);
                    xcb_flush(c);
                }
                std::free(e);
            }
        }
    }

    Beneath kind_;
    x11::X11Connection c_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread painter_;
};

std::uint32_t rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xffffff; }

bool screenShows(QPoint at, std::uint32_t colour) {
    return qt::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return rgb(ScreenCaptureManager::captureFullScreen(false), at.x(), at.y()) == colour;
        },
        20s);
}

// Our card: a frameless window above everything, one colour.
std::unique_ptr<QWidget> showCard() {
    auto card = std::make_unique<QWidget>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    card->setGeometry(kCardArea);
    card->setAutoFillBackground(true);
    QPalette palette = card->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(kCard));
    card->setPalette(palette);
    card->show();
    return card;
}

// Every pixel where the card was, and around it where a compositor draws its shadow, shows what is
// beneath it.
int cardPixelsLeft(const QImage& image) {
    const QRect around = kCardArea.adjusted(-20, -20, 20, 20);
    int left = 0;
    for (int y = around.top(); y <= around.bottom(); ++y)
        for (int x = around.left(); x <= around.right(); ++x) left += rgb(image, x, y) != kBeneath;
    return left;
}

bool compositorRuns(const x11::X11Connection& c) {
    const std::string name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c.get(), xcb_intern_atom(c.get(), 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), atom->atom), nullptr);
    const bool runs = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return runs;
}

// A window of the given kind on screen, our card over it, then a capture with the card
// registered as ours: the image, how the wait for the screen ended, and whether the card came back.
struct CardCapture {
    QImage image;
    ScreenSettle::Outcome settle;
    bool cardBack;
};
CardCapture captureWithTheCardOver(Beneath kind) {
    WindowBeneath beneath(kind);
    EXPECT_TRUE(screenShows(kBeneathArea.topLeft() + QPoint(5, 5), kBeneath));
    auto card = showCard();
    EXPECT_TRUE(screenShows(kCardArea.center(), kCard));
    OutOfCaptures out;
    out.registerWindow(card.get());
    QImage image = out.captureFullScreenHidden();
    return {std::move(image), out.lastSettle(), card->isVisible()};
}

struct SettleCase {
    const char* name;
    Beneath beneath;
    ScreenSettle::Outcome outcome;
    bool exact; // whether what is beneath is drawn again (and so must be in the capture)
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class CardOverAWindow : public ::testing::TestWithParam<SettleCase> {};

} // namespace

TEST_P(CardOverAWindow, IsHiddenAndTheGrabWaitsForTheScreenBeneath) {
    const auto& row = GetParam();
    const CardCapture capture = captureWithTheCardOver(row.beneath);
    ASSERT_FALSE(HasFailure()) << "the window beneath or the card never showed";
    EXPECT_EQ(capture.settle, row.outcome) << toString(capture.settle);
    // The capture happens in every case, even when nothing draws the screen again.
    ASSERT_EQ(capture.image.size(), QSize(400, 300));
    if (row.exact) {
        EXPECT_EQ(cardPixelsLeft(capture.image), 0) << "the card shows in the capture";
    }
    EXPECT_TRUE(capture.cardBack) << "the card is back after the capture";
}

INSTANTIATE_TEST_SUITE_P(
    Beneath, CardOverAWindow,
    ::testing::Values(SettleCase{"serverFillsTheBackground", Beneath::serverFills, ScreenSettle::Outcome::redrawn, true},
                      SettleCase{"clientRepaintsOnExposure", Beneath::clientRepaints, ScreenSettle::Outcome::redrawn, true},
                      SettleCase{"busyClientRepaintsLate", Beneath::clientRepaintsLate, ScreenSettle::Outcome::redrawn, true},
                      SettleCase{"nobodyRepaintsSoTheDeadlineEndsTheWait", Beneath::nobodyRepaints,
                                 ScreenSettle::Outcome::deadline, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With a compositing manager the screen changes only when it draws its next picture: the grab waits
// for that picture, not for a fixed time.
TEST(CardUnderACompositor, IsHiddenAndTheGrabWaitsForTheCompositorsPicture) {
    x11::X11Connection c(server->display());
    const pid_t picom = qt::startProcess({"picom", "--backend", "xrender", "--config", "/dev/null"}, "/dev/null",
                                         {"DISPLAY=" + server->display()});
    struct Stop {
        pid_t pid;
        ~Stop() { qt::stopProcess(pid); }
    } stop{picom};
    ASSERT_TRUE(qt::waitUntil([&] { return compositorRuns(c); }, 20s)) << "picom did not start";
    const CardCapture capture = captureWithTheCardOver(Beneath::serverFills);
    ASSERT_FALSE(HasFailure()) << "the window beneath or the card never showed";
    EXPECT_EQ(capture.settle, ScreenSettle::Outcome::redrawn) << toString(capture.settle);
    EXPECT_EQ(cardPixelsLeft(capture.image), 0) << "the card shows in the capture";
}

// A compositing manager that takes the windows off the screen and then never draws again (hung,
// or drawing nowhere): nothing reports, so the deadline ends the wait and the capture still
// happens.
TEST(CardUnderACompositor, ThatNeverDrawsTheDeadlineEndsTheWaitAndTheCaptureHappens) {
    WindowBeneath beneath(Beneath::serverFills);
    ASSERT_TRUE(screenShows(kBeneathArea.topLeft() + QPoint(5, 5), kBeneath));
    auto card = showCard();
    ASSERT_TRUE(screenShows(kCardArea.center(), kCard));

    x11::X11Connection hung(server->display());
    xcb_connection_t* c = hung.get();
    const std::string name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    ASSERT_NE(atom, nullptr);
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, 0, owner, hung.rootWindow(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    xcb_composite_redirect_subwindows(c, hung.rootWindow(), XCB_COMPOSITE_REDIRECT_MANUAL);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(compositorRuns(hung));

    OutOfCaptures out;
    out.registerWindow(card.get());
    const QImage image = out.captureFullScreenHidden();
    EXPECT_EQ(out.lastSettle(), ScreenSettle::Outcome::deadline) << toString(out.lastSettle());
    EXPECT_EQ(image.size(), QSize(400, 300));
}

// The area picker hides its panels itself and asks only afterwards: drawing from then on counts,
// and without a compositor the screen stands once nothing more is drawn.
TEST(SettleAfterHiding, WaitsForTheClientBeneathToRepaint) {
    WindowBeneath beneath(Beneath::clientRepaints);
    ASSERT_TRUE(screenShows(kBeneathArea.topLeft() + QPoint(5, 5), kBeneath));
    auto card = showCard();
    ASSERT_TRUE(screenShows(kCardArea.center(), kCard));
    card->hide();
    OutOfCaptures::settleScreen();
    const auto outcome = OutOfCaptures::shared().lastSettle();
    EXPECT_TRUE(outcome == ScreenSettle::Outcome::quiet || outcome == ScreenSettle::Outcome::redrawn) << toString(outcome);
    EXPECT_EQ(cardPixelsLeft(ScreenCaptureManager::captureFullScreen(false)), 0);
}

// A watch that a capture armed but did not need (nothing was hidden) ends without waiting out its
// deadline, and a watch on a window closed meanwhile ends too.
TEST(ScreenSettleWatch, EndsForAClosedWindowAndWhenCancelled) {
    ScreenSettle settle(server->display(), ScreenSettle::Options{.deadline = 30s});
    ASSERT_TRUE(settle.available());
    auto card = showCard();
    ASSERT_TRUE(screenShows(kCardArea.center(), kCard));
    settle.arm({static_cast<std::uint32_t>(card->windowHandle()->winId())});
    settle.cancel();
    EXPECT_EQ(settle.wait(), ScreenSettle::Outcome::redrawn) << "a cancelled watch has nothing to wait for";

    settle.arm({static_cast<std::uint32_t>(card->windowHandle()->winId())});
    card.reset(); // destroys the X window: its area is drawn again by the server (root background)
    QCoreApplication::processEvents();
    EXPECT_EQ(settle.wait(), ScreenSettle::Outcome::redrawn);
}
