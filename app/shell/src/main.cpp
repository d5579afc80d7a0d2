// Quillora: starts one copy per user, builds the delegate and runs the event loop.
#include "quillora/shell/AppDelegate.h"
#include "quillora/shell/DeferredIconStyle.h"
#include "quillora/shell/MenuKeyStyle.h"
#include "quillora/shell/QuitSteps.h"
#include "quillora/shell/SingleInstance.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/recording/RecogniserProcess.h"

#include <QApplication>
#include <QImageReader>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// What the handler passes to the event loop: which signal came and from which process, so the log
// can tell a logout from a stray kill.
struct SignalNote {
    int signal;
    pid_t sender;
};

void onTerminationSignal(int signal, siginfo_t* info, void*) {
    const SignalNote note{signal, info ? info->si_pid : 0};
    [[maybe_unused]] auto n = ::write(signalPipe[1], &note, sizeof note);
}

// Takes the handler's notes on a thread of its own, so a quit starts the moment its signal comes:
// the GUI thread may be held in a round trip to a display server that a busy machine starves (a
// second or more), and a note waiting for it to come back to its loop would wait as long. The
// watcher starts the quit's clock and logs its reason at once, then asks the GUI thread to end
// its loop. Its owner (main) joins it on the way out.
class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void(SignalNote)> onSignal) : onSignal_(std::move(onSignal)) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~SignalWatcher() {
        if (thread_.joinable()) {
            [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void run() {
        pthread_setname_np(pthread_self(), "quillora-signal");
        for (;;) {
            pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            // Read what is waiting, so the same signals are not taken again.
            SignalNote note{0, 0}, last{0, 0};
            while (::read(signalPipe[0], &note, sizeof note) == ssize_t(sizeof note)) last = note;
            if (last.signal) onSignal_(last);
        }
    }

    std::function<void(SignalNote)> onSignal_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    // A narration recogniser the running app started: no window, no event loop, just the stream.
    if (argc == 3 && std::strcmp(argv[1], quillora::recording::kRecogniserArgument) == 0)
        return quillora::recording::serveRecogniser(argv[2], STDIN_FILENO, STDOUT_FILENO);
    // Text recognition runs on OpenMP, whose idle threads spin for seconds on a busy machine; the
    // runtime reads its thread limit only when it loads, so the limit is set by starting afresh.
    if (!std::getenv("OMP_THREAD_LIMIT")) {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
        // Carry on with the default when the program cannot be started again.
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Quillora " << QUILLORA_VERSION << "\n";
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << "Usage: quillora [--version] [--pair-ipad] [--check-for-updates]\n"
                         "Starts Quillora in the system tray. Shift+Super+1 captures the whole screen.\n"
                         "--pair-ipad asks the running copy to show its iPad pairing code and prints the pairing URL.\n"
                         "--check-for-updates asks the running copy to check for updates now.\n";
            return 0;
        }
        if (std::strcmp(argv[i], "--check-for-updates") == 0) {
            // Like the settings row: the running copy checks; this process starts none.
            QCoreApplication core(argc, argv);
            if (quillora::shell::SingleInstance::requestUpdateCheck()) return 0;
            std::cerr << "Quillora is not running; start it first.\n";
            return 1;
        }
        if (std::strcmp(argv[i], "--pair-ipad") == 0) {
            // Never starts a copy of its own: only a running copy can hold a pairing window.
            QCoreApplication core(argc, argv);
            QString url;
            switch (quillora::shell::SingleInstance::requestPairingURL(url)) {
            case quillora::shell::SingleInstance::PairingRequest::answered: std::cout << url.toStdString() << std::endl; return 0;
            case quillora::shell::SingleInstance::PairingRequest::noRunningCopy:
                std::cerr << "Quillora is not running; start it first.\n";
                return 1;
            case quillora::shell::SingleInstance::PairingRequest::noSheet:
                std::cerr << "Quillora did not open its pairing window within 10 seconds.\n";
                return 1;
            }
        }
    }
    // Pictures come and go in large blocks (screen grabs, encoded files, canvases). A fixed mmap
    // threshold keeps every such block in its own mapping, handed back to the system when freed;
    // glibc's default raises the threshold after the first large free and then keeps the memory
    // of every later picture in its heap, so a day of captures only ever grew. Few arenas keep the
    // worker threads' leftovers from multiplying.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_ARENA_MAX, 2);
    // The program's static objects go after main returns, in the reverse order of their making:
    // this handler, set before nearly all of them, runs when they are gone.
    std::atexit([] { quillora::shell::quitsteps::reachedAtExit("static_objects_destroyed"); });
    quillora::shell::quitsteps::StepOnLeaving applicationGone{"application_destroyed"};
    // Captures need the X11 server's pixels; under a Wayland session the app runs through XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillora");
    QApplication::setApplicationVersion(QUILLORA_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(new quillora::shell::MenuKeyStyle(new quillora::shell::DeferredIconStyle));
    // Qt refuses pictures above 128 MB by default, which a tall scrolling capture (2,560 x 14,000
    // pixels is 143 MB) passes; the library must open every capture it can list.
    QImageReader::setAllocationLimit(1024);

    quillora::shell::SingleInstance instance(QStringLiteral(QUILLORA_VERSION));
    quillora::shell::quitsteps::StepOnLeaving delegateGone{"delegate_destroyed"};
    switch (instance.claim()) {
    case quillora::shell::SingleInstance::Outcome::handedToRunningCopy: return 0;
    case quillora::shell::SingleInstance::Outcome::runningCopyRefused:
        std::cerr << "Quillora is already running with unsaved changes; close them there first.\n";
        return 1;
    case quillora::shell::SingleInstance::Outcome::primary: break;
    }

    // The accessibility thread (the pickers' and the scrolling capture's look-ups in other programs)
    // is ended and joined on every way out. It goes after the delegate, whose teardown still talks
    // to the bus (a scrolling capture switches accessibility back off). Declared in this order, the
    // step is noted after the join.
    quillora::shell::quitsteps::StepOnLeaving accessibilityJoined{"accessibility_thread_joined"};
    quillora::platform::atspi::AccessibilityThreadOwner accessibilityThread;
    // The first reading of the accessibility switch starts now, in the background, so the windows
    // and the scrolling capture find it answered instead of waiting on the bus for it.
    (void)quillora::platform::atspi::knownTrust();
    quillora::shell::AppDelegate delegate;
    instance.onReopen = [&delegate] { delegate.applicationShouldHandleReopen(); };
    instance.onQuitRequested = [] {
        quillora::shell::quitsteps::asked();
        QApplication::quit();
    };
    instance.onPairIPad = [&delegate](std::function<void(std::optional<QString>)> reply) {
        delegate.openPairingSheetForCommandLine(std::move(reply));
    };
    delegate.neighbours.permissionsOnboarding->releaseSingleInstance = [&instance] { instance.release(); };
    instance.onCheckForUpdates = [&delegate] { delegate.checkForUpdatesByUser(); };
    // An update installed at once starts the new version; it must find no running copy to hand to.
    delegate.neighbours.updaterController->beforeRelaunch = [&instance] { instance.release(); };

    // Logout and shut-down arrive as SIGTERM, a closed terminal as SIGHUP, Ctrl+C in it as SIGINT:
    // each is a quit with a reason, which terminates at once whatever window is open.
    std::optional<SignalWatcher> signalWatcher;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) == 0) {
        QPointer<quillora::shell::AppDelegate> target(&delegate);
        signalWatcher.emplace([&app, target](SignalNote note) {
            quillora::shell::AppDelegate::noteTerminationSignal(note.signal, note.sender);
            QMetaObject::invokeMethod(
                &app,
                [target, note] {
                    if (target) target->terminateWithReason(note.signal, note.sender);
                },
                Qt::QueuedConnection);
        });
        struct sigaction action {};
        action.sa_sigaction = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_SIGINFO;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }
    QObject::connect(&app, &QApplication::aboutToQuit, &delegate, [&delegate] {
        quillora::shell::quitsteps::reached("event_loop_ended");
        delegate.applicationWillTerminate();
        quillora::shell::quitsteps::reached("will_terminate_done");
    });

    delegate.didFinishLaunching();
    // What the start-up allocated and let go (fonts, icons, settings, the first scan) goes back to
    // the system once the app has settled into waiting.
    QTimer::singleShot(10 * 1000, [] { ::malloc_trim(0); });
    const int code = app.exec();
    // The way out frees everything at once (the speech recogniser alone is many thousand blocks);
    // handing memory back to the system after each of those frees would make quitting take
    // seconds, and the system takes all of it back a moment later anyway.
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    quillora::shell::quitsteps::reached("main_returns");
    return code;
}
