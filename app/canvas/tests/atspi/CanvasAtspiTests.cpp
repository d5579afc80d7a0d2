// The canvas as assistive technology reads it over AT-SPI: a private session bus with its own
// accessibility bus (at-spi-bus-launcher) and a private X display; a separate
// reader process walks the tree with libatspi while this process answers on its event loop.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

// A private session bus for this process; its address goes into the environment before Qt starts.
class SessionBus {
public:
    SessionBus() {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive a crashed test
            close(out[0]);
            if (out[1] != 3) {
                dup2(out[1], 3);
                close(out[1]);
            }
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string address;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') address += c; // printed once the bus listens
        close(out[0]);
        address_ = address;
    }
    // The accessibility bus launcher on this session bus; Qt's bridge connects when it sees the
    // launcher's name appear.
    void startAccessibilityBus() {
        launcher_ = fork();
        if (launcher_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
            execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately", nullptr);
            _exit(127);
        }
    }
    ~SessionBus() {
        if (launcher_ > 0) {
            kill(launcher_, SIGTERM);
            waitpid(launcher_, nullptr, 0);
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    pid_t launcher_ = -1;
    std::string address_;
};

// Runs the reader with extra arguments (none: list the canvas; "do INDEX ACTION": perform an action).
QStringList runAtspiReader(const QStringList& extra = {}) {
    QProcess reader;
    QEventLoop loop;
    QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&reader, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard; // a reader that never finishes fails the test instead of hanging it
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    reader.start(QUILLORA_ATSPI_READER, QStringList{QString::number(QCoreApplication::applicationPid())} + extra);
    guard.start(60000);
    loop.exec();
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished();
        return {"reader did not finish"};
    }
    if (reader.exitCode() != 0) return {QString("reader exit %1").arg(reader.exitCode())};
    return QString::fromUtf8(reader.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QStringList readCanvasOverAtspi() { return runAtspiReader(); }

// Field i of a "role|name|selected|actions" line.
QString field(const QString& line, int i) { return line.section('|', i, i); }

void waitForBridge() {
    // The bridge connects to the accessibility bus from the event loop; the reader starts once it has.
    QEventLoop ready;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &ready, [&] {
        if (QAccessible::isActive()) ready.quit();
    });
    tick.start(0);
    QTimer::singleShot(30000, &ready, &QEventLoop::quit);
    ready.exec();
}

TEST(CanvasAtspi, CanvasAndAnnotationNamesReachAssistiveClients) {
    auto state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    AnnotationCanvasWidget canvas(state);
    canvas.setImage(nullptr, Size{600, 400});
    auto& c = canvas.controller();
    c.appendAnnotation(std::make_shared<RectAnnotation>(Point{20, 20}, Size{80, 60}, Color::black(), 4, 0, std::nullopt));
    c.appendAnnotation(std::make_shared<CalloutAnnotation>(Point{200, 40}, Size{120, 50}, "Buy milk", 16,
                                                           Color::srgb(0.9, 0.8, 0.1), std::nullopt, std::vector<Point>{},
                                                           TailStyle::straight, CalloutShape::rounded));
    c.appendAnnotation(std::make_shared<BlurAnnotation>(Rect(20, 200, 60, 40)));
    canvas.resize(640, 440);
    canvas.show();

    waitForBridge();
    ASSERT_TRUE(QAccessible::isActive()) << "no accessibility bridge";
    auto lines = readCanvasOverAtspi();
    // The annotation elements come first, then the widget's own children (viewport, scroll bars).
    ASSERT_GE(lines.size(), 4) << lines.join(" / ").toStdString();
    EXPECT_EQ(lines[0], "Whiteboard canvas");
    EXPECT_EQ(field(lines[1], 0) + "|" + field(lines[1], 1), "push button|Rectangle");
    EXPECT_EQ(field(lines[2], 0) + "|" + field(lines[2], 1), "push button|Note: Buy milk");
    EXPECT_EQ(field(lines[3], 1), "Blur");
    EXPECT_NE(field(lines[3], 0), "push button") << "a blur is not selectable";

    // The identifier travels as the element's object name (Qt 6.4 has no identifier text role).
    auto* iface = QAccessible::queryAccessibleInterface(&canvas);
    ASSERT_TRUE(iface && iface->child(0) && iface->child(0)->object());
    std::string id = c.annotations().front()->id().toString();
    for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(iface->child(0)->object()->objectName().toStdString(), "annotation-" + id);
    EXPECT_EQ(iface->child(0), iface->child(0)) << "elements are reused while their annotation exists";
}

// The selection reaches the client as the selected state of the children, and an action the
// client performs through AT-SPI runs on the canvas: "Duplicate" on the note copies it and selects
// the copy alone.
TEST(CanvasAtspi, SelectionAndActionsThroughAssistiveClients) {
    auto state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    AnnotationCanvasWidget canvas(state);
    canvas.setImage(nullptr, Size{600, 400});
    auto& c = canvas.controller();
    auto rect = std::make_shared<RectAnnotation>(Point{20, 20}, Size{80, 60}, Color::black(), 4, 0, std::nullopt);
    c.appendAnnotation(rect);
    c.appendAnnotation(std::make_shared<CalloutAnnotation>(Point{200, 40}, Size{120, 50}, "Buy milk", 16,
                                                           Color::srgb(0.9, 0.8, 0.1), std::nullopt, std::vector<Point>{},
                                                           TailStyle::straight, CalloutShape::rounded));
    c.appendAnnotation(std::make_shared<BlurAnnotation>(Rect(20, 200, 60, 40)));
    c.selectAnnotation(rect);
    canvas.resize(640, 440);
    canvas.show();
    waitForBridge();
    ASSERT_TRUE(QAccessible::isActive()) << "no accessibility bridge";

    auto lines = readCanvasOverAtspi();
    ASSERT_GE(lines.size(), 4) << lines.join(" / ").toStdString();
    EXPECT_EQ(field(lines[1], 2), "selected") << lines[1].toStdString();
    EXPECT_EQ(field(lines[2], 2), "") << lines[2].toStdString();
    EXPECT_EQ(field(lines[1], 3), "Press,Select,Duplicate,Delete");
    EXPECT_EQ(field(lines[2], 3), "Press,Select,Edit text,Duplicate,Delete");
    EXPECT_EQ(field(lines[3], 3), "") << "a blur offers no actions";

    auto done = runAtspiReader({"do", "1", "Duplicate"});
    ASSERT_EQ(done, QStringList{"done|1"}) << done.join(" / ").toStdString();
    ASSERT_EQ(c.annotations().size(), 4u);
    auto copy = as<CalloutAnnotation>(c.annotations().back());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text, "Buy milk");
    EXPECT_EQ(copy->bubbleOrigin, Point(220, 60)) << "duplicates are offset by (20, 20)";
    EXPECT_EQ(c.selectedAnnotation(), copy);

    lines = readCanvasOverAtspi();
    ASSERT_GE(lines.size(), 5) << lines.join(" / ").toStdString();
    EXPECT_EQ(field(lines[1], 2), "") << "the rectangle left the selection";
    EXPECT_EQ(field(lines[2], 2), "");
    EXPECT_EQ(field(lines[4], 1), "Note: Buy milk");
    EXPECT_EQ(field(lines[4], 2), "selected");
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    auto xvfb = std::make_unique<quillora::testing::Xvfb>();
    xvfb->exportDisplay();
    SessionBus bus;
    if (bus.address().empty()) {
        std::fprintf(stderr, "no private session bus\n");
        return 1;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    bus.startAccessibilityBus();
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("NO_AT_BRIDGE", "0", 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return rc;
}
