// The region capture end to end on a private X display with a window manager: an area dragged
// with XTest gives exactly those pixels; Escape cancels and saves nothing; holding Space and
// clicking a window gives that window and types no space into it.
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Paths.h"
#include "quillora/shell/region/RegionCaptureFlow.h"
#include "quillora/testing/Process.h"
#include "X11TestInput.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QWindow>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

using namespace quillora;
using namespace std::chrono_literals;

namespace {

using shell::region::testing::XTest;

bool spin(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 15s) {
    return shell::region::testing::spin(condition, deadline);
}

// A window of four coloured quadrants and a text field.
class Pattern : public QWidget {
public:
    Pattern() {
        auto* layout = new QVBoxLayout(this);
        field = new QLineEdit;
        layout->addWidget(field);
        layout->addStretch();
        setWindowTitle("pattern");
        resize(400, 300);
    }
    QLineEdit* field;
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = width() / 2, h = height() / 2;
        p.fillRect(0, 0, w, h, QColor(200, 30, 30));
        p.fillRect(w, 0, width() - w, h, QColor(30, 200, 30));
        p.fillRect(0, h, w, height() - h, QColor(30, 30, 200));
        p.fillRect(w, h, width() - w, height() - h, QColor(220, 220, 40));
    }
};

struct Harness {
    std::filesystem::path images = platform::makeUniquePrivateFolder("region-test-images");
    library::ImageStore store{library::ImageStoreOptions{QString::fromStdString(images.string())}};
    capture::ScreenCaptureManager manager{images};
    shell::ThumbnailToast toast;
    bool capturing = false;
    shell::region::RegionCaptureFlow flow{{store, manager, toast, [this] { return capturing; }, [this](bool c) { capturing = c; },
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, QUILLORA_PICKER}};
    bool ready = false;
    std::vector<std::string> lines;
    QString endReason, endFile;
    Harness() {
        flow.onToolLine = [this](const std::string& l) {
            lines.push_back(l);
            if (l == "ready") ready = true;
        };
        QObject::connect(&flow, &shell::region::RegionCaptureFlow::captureEnded, [this](QString r, QString f) {
            endReason = r;
            endFile = f;
        });
    }
    void start() {
        ready = false;
        flow.startRegionCapture();
        ASSERT_TRUE(spin([&] { return ready; }));
    }
};

} // namespace

class RegionFlow : public ::testing::Test {
protected:
    void SetUp() override {
        pattern.move(100, 100);
        pattern.show();
        // On a busy machine the window manager can be slow to map a new window: show it again while waiting.
        ASSERT_TRUE(spin([&] {
            if (!pattern.windowHandle() || !pattern.windowHandle()->isExposed()) {
                pattern.show();
                pattern.raise();
            }
            return pattern.isVisible() && pattern.windowHandle()->isExposed();
        }, 30s));
        spin([] { return false; }, 300ms); // let the window manager place and paint it
        origin = pattern.mapToGlobal(QPoint(0, 0));
    }
    Pattern pattern;
    QPoint origin;
    XTest x;
    Harness h;
};

TEST_F(RegionFlow, DraggedAreaGivesExactlyThosePixels) {
    h.start();
    const QPoint a = origin + QPoint(150, 100), b = origin + QPoint(250, 200);
    x.move(a.x(), a.y());
    x.send(XCB_BUTTON_PRESS, 1);
    x.move(a.x() + 20, a.y() + 20);
    x.move(b.x(), b.y());
    x.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "saved");
    QImage saved(h.endFile);
    ASSERT_EQ(saved.size(), QSize(100, 100));
    // Quadrant colours: the area straddles all four around the window's centre (200, 150).
    EXPECT_EQ(QColor(saved.pixel(10, 10)), QColor(200, 30, 30));
    EXPECT_EQ(QColor(saved.pixel(90, 10)), QColor(30, 200, 30));
    EXPECT_EQ(QColor(saved.pixel(10, 90)), QColor(30, 30, 200));
    EXPECT_EQ(QColor(saved.pixel(90, 90)), QColor(220, 220, 40));
    EXPECT_EQ(std::filesystem::status(h.endFile.toStdString()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(h.capturing);
}

TEST_F(RegionFlow, EscapeCancelsAndSavesNothing) {
    h.start();
    const uint8_t esc = x.keycode(0xff1b);
    x.send(XCB_KEY_PRESS, esc);
    x.send(XCB_KEY_RELEASE, esc);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "cancelled");
    EXPECT_TRUE(!std::filesystem::exists(h.images) || std::filesystem::is_empty(h.images));
}

TEST_F(RegionFlow, HoldingSpaceAndClickingAWindowTakesThatWindow) {
    pattern.activateWindow();
    pattern.field->setFocus();
    spin([&] { return pattern.field->hasFocus(); }, 2s);
    h.start();
    const QPoint inside = origin + QPoint(200, 150);
    x.move(inside.x(), inside.y());
    const uint8_t space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(spin([&] { return h.flow.areaSelection() && h.flow.areaSelection()->isShowing(); }))
        << ::testing::PrintToString(h.lines);
    // The helper lets go of the pointer when it ends; click after that.
    auto tool = h.flow.regionCapture()->crosshair;
    ASSERT_TRUE(spin([&] { return !tool->isToolRunning(); }));
    ASSERT_TRUE(spin([&] {
        auto* view = h.flow.areaSelection() ? h.flow.areaSelection()->keyPanel() : nullptr;
        return view && view->windowHandle() && view->windowHandle()->isExposed();
    }));
    x.move(inside.x() + 1, inside.y());
    x.send(XCB_BUTTON_PRESS, 1);
    x.send(XCB_BUTTON_RELEASE, 1);
    // The pick closes the picker while Space is still held; its release is swallowed by the drain.
    ASSERT_TRUE(spin([&] { return h.flow.areaSelection() == nullptr; }));
    x.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "saved");
    QImage saved(h.endFile);
    EXPECT_GE(saved.width(), pattern.width());
    EXPECT_GE(saved.height(), pattern.height());
    spin([] { return false; }, 200ms);
    EXPECT_EQ(pattern.field->text(), QString());
}
