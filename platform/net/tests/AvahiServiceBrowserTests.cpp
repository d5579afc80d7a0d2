// The Avahi backend against a daemon this test starts itself: a private D-Bus bus in a temporary
// folder and avahi-daemon in its own mount and network namespaces (its pid file lands on a private
// /run, its multicast stays on a private loopback; unshare execs it in place, so the pid the test
// holds is the daemon's own). Nothing of the machine's own is used or changed.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quillora/platform/net/ServiceBrowser.h"

// Runs the browser from makeAvahiServiceBrowser twice: once with no avahi-daemon on the bus, once
// with a daemon and two real advertisements. Suite set-up starts the bus and exports its address
// before a test creates a client. The browser's callbacks append to a Recorder under its lock, and
// the test bodies wait on predicates over that history. Child runs the two daemons and collects
// their output, which serves both as the start-up signal and as text for skip messages. Missing
// programs or privileges lead to skips, not failures.
extern char** environ;

using namespace quillora::platform::net;
using namespace std::chrono_literals;

namespace {

// Shared by the browser and Advertisement; if the two used different types, the browse would never
// report the services.
const std::string kType = "_qlora-pair._tcp";

// Looks in fixed folders and ignores PATH, so the sbin tools are found even when the caller's PATH
// lacks them. The first executable match wins, and nullopt lets callers skip.
std::optional<std::string> findProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const auto path = std::filesystem::path(dir) / name;
        if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return std::nullopt;
}

// A child process whose standard output and error come back through one pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
    // Keeps all output read so far, so a marker split across two reads is still found and one read
    // earlier matches at once.
    std::string seen;

    bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the spawned program; the dup2 copies on 1 and
        // 2 lose that flag and stay open there.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
        envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
        // Pointers are taken only after envStrings is complete, because a later insertion could
        // move the strings and leave them dangling.
        std::vector<char*> env;
        for (auto& e : envStrings) env.push_back(e.data());
        env.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a full path, as findProgram
        // returns. It reports failure through its return value.
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // With the parent's write end closed, a read sees end of output once the child side has
        // closed its copies.
        output = fds[0];
        // A failed spawn leaves pid unspecified, so it is reset to keep the destructor from
        // signalling an unrelated process.
        if (rc != 0) pid = -1;
        return rc == 0;
    }

    // Reads output until `marker` shows, the child ends its output, or the deadline passes.
    bool waitFor(const std::string& marker, std::chrono::steady_clock::time_point deadline) {
        while (seen.find(marker) == std::string::npos) {
            // Recomputed on each pass, so a child that keeps printing cannot stretch the deadline.
            // Less than one millisecond left rounds down to 0 and counts as expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    ~Child() {
        // The guard matters because kill with -1 would signal every process the caller may signal.
        // After SIGTERM the child is reaped, so destruction lasts until it has exited.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }
};

// Keeps the full history of both callbacks, guarded by lock. The handlers capture this, so a
// Recorder has to outlive the backend using it; the tests declare it first so that it is destroyed
// last.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<BrowserState, std::string>> states;
    std::vector<std::vector<BrowseEndpoint>> results;

    ServiceBrowserBackend::Handlers handlers() {
        return {[this](BrowserState s, const std::string& e) {
                    {
                        std::lock_guard guard(lock);
                        states.emplace_back(s, e);
                    }
                    // Notifies after the lock is released, so a woken waiter does not block on it
                    // straight away.
                    changed.notify_all();
                },
                [this](const std::vector<BrowseEndpoint>& r) {
                    {
                        std::lock_guard guard(lock);
                        results.push_back(r);
                    }
                    changed.notify_all();
                }};
    }
    template <typename Predicate>
    bool waitUntil(Predicate predicate) {
        // The predicate runs with the lock held and must not take it again. It is checked before
        // sleeping, so an event that arrived earlier is not missed; after 20 seconds the result is
        // its final value.
        std::unique_lock guard(lock);
        return changed.wait_until(guard, std::chrono::steady_clock::now() + 20s, [&] { return predicate(); });
    }
};

// libdbus reads the system bus address once per process, so every test here shares one private
// bus; each test decides whether an avahi-daemon joins it.
class PrivateBus : public ::testing::Test {
protected:
    // Failures here only fill skipReason_, which SetUp turns into a skip for each test.
    static void SetUpTestSuite() {
        const auto dbus = findProgram("dbus-daemon");
        if (!dbus) {
            skipReason_ = "needs dbus-daemon";
            return;
        }
        // mkdtemp replaces the X characters in place, hence a writable array and not a string
        // literal.
        char pattern[] = "/tmp/quillora-avahi.XXXXXX";
        if (!::mkdtemp(pattern)) {
            skipReason_ = "no temporary folder";
            return;
        }
        folder_ = pattern;
        const auto socket = folder_ / "system_bus_socket";
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before dbus-daemon reads it. The open policy lets avahi-daemon claim its bus
        // name.
        std::ofstream(folder_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" << socket.string() << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
               "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
               "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
        bus_ = new Child;
        // The printed address contains the socket path, so seeing that path in the output shows
        // the bus has come up.
        if (!bus_->spawn({*dbus, "--config-file=" + (folder_ / "bus.conf").string(), "--nofork", "--print-address"}) ||
            !bus_->waitFor(socket.string(), std::chrono::steady_clock::now() + 20s)) {
            skipReason_ = "the private D-Bus bus did not start: " + bus_->seen;
            return;
        }
        // Must be exported before the first system bus connection in this process. Child::spawn
        // copies the environment, so avahi-daemon receives the same address.
        address_ = "unix:path=" + socket.string();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }

    static void TearDownTestSuite() {
        // The bus is stopped before its folder is removed. After a skipped set-up bus_ may be
        // null, which delete accepts.
        delete bus_;
        bus_ = nullptr;
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    }

    // avahi-daemon for this test alone, or the reason it cannot run here.
    std::optional<std::string> startDaemon() {
        if (::geteuid() != 0) return "a private avahi-daemon needs root for its own mount and network namespaces";
        const auto avahi = findProgram("avahi-daemon");
        const auto unshare = findProgram("unshare");
        const auto ip = findProgram("ip");
        if (!avahi || !unshare || !ip) return "needs avahi-daemon, unshare and ip (packages avahi-daemon, util-linux, iproute2)";
        const auto config = folder_ / ("avahi-daemon-" + std::to_string(::getpid()) + ".conf");
        // Only loopback and IPv4 are enabled, which is why the browse test can expect the
        // interface name "lo".
        std::ofstream(config) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                 "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        // A new network namespace starts with lo down, so it is raised first. The steps are joined
        // by &&, so a failing one ends the shell and its output, and waitFor returns early with
        // the error text in seen.
        const std::string script = *ip + " link set lo up && mount -t tmpfs quillora-avahi /run && exec " + *avahi +
                                   " --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " + config.string();
        if (!daemon_.spawn({*unshare, "--mount", "--net", "/bin/sh", "-c", script}) ||
            !daemon_.waitFor("Server startup complete", std::chrono::steady_clock::now() + 20s))
            return "the private avahi-daemon did not start (mount and network namespaces unavailable?): " + daemon_.seen;
        return std::nullopt;
    }

    static inline std::filesystem::path folder_;
    static inline std::string address_;
    static inline std::string skipReason_;
    static inline Child* bus_ = nullptr;
    // Not static: each test gets its own fixture object, so the daemon ends with its test and
    // before the shared bus is torn down.
    Child daemon_;
};

// Publishes one service through the private daemon for as long as it lives.
struct Advertisement {
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    int error = 0;

    Advertisement(const std::string& name, std::uint16_t port) {
        client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client) return;
        // The poll thread is not running yet, so the client and group can be used here without
        // taking the poll lock.
        group = avahi_entry_group_new(client, nullptr, nullptr);
        // Null domain and host select the daemon's defaults. A zero error means the request was
        // accepted, not that the service is already visible to browsers.
        if (!group || avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), name.c_str(),
                                                    kType.c_str(), nullptr, nullptr, port, nullptr) < 0 ||
            avahi_entry_group_commit(group) < 0)
            error = avahi_client_errno(client);
        avahi_threaded_poll_start(poll);
    }
    ~Advertisement() {
        // The thread stops first so no callback runs during the frees. The group goes before its
        // client, and the poll last because the client uses it.
        avahi_threaded_poll_stop(poll);
        if (group) avahi_entry_group_free(group);
        if (client) avahi_client_free(client);
        avahi_threaded_poll_free(poll);
    }
};

// Endpoints that hold something other than a ServiceEndpoint are passed over.
bool contains(const std::vector<BrowseEndpoint>& set, const std::string& name) {
    return std::any_of(set.begin(), set.end(), [&](const BrowseEndpoint& e) {
        const auto* s = std::get_if<ServiceEndpoint>(&e);
        return s && s->name == name;
    });
}

} // namespace

TEST_F(PrivateBus, WithoutADaemonStartReportsFailedWithAvahisReason) {
    Recorder recorder;
    auto backend = makeAvahiServiceBrowser(kType);
    backend->start(recorder.handlers());
    ASSERT_TRUE(recorder.waitUntil([&] {
        return !recorder.states.empty() && recorder.states.back().first == BrowserState::failed;
    }));
    EXPECT_EQ(recorder.states.front().first, BrowserState::setup);
    EXPECT_EQ(recorder.states.back().second, avahi_strerror(AVAHI_ERR_NO_DAEMON));
    backend->cancel();
    // The repeated call must add no second cancelled state; the count below expects exactly 1.
    backend->cancel();
    EXPECT_EQ(recorder.states.back().first, BrowserState::cancelled);
    EXPECT_EQ(std::count_if(recorder.states.begin(), recorder.states.end(),
                            [](const auto& s) { return s.first == BrowserState::cancelled; }), 1);
}

TEST_F(PrivateBus, BrowsesAdvertisedServicesAndFollowsTheirWithdrawal) {
    if (const auto reason = startDaemon()) GTEST_SKIP() << *reason;
    Recorder recorder;
    auto backend = makeAvahiServiceBrowser(kType);
    backend->start(recorder.handlers());
    ASSERT_TRUE(recorder.waitUntil([&] {
        // Searches the whole history, since another state may have followed ready by the time the
        // predicate runs.
        return std::any_of(recorder.states.begin(), recorder.states.end(), [](const auto& s) { return s.first == BrowserState::ready; });
    })) << "no ready state; last: " << (recorder.states.empty() ? std::string("none") : std::string(describe(recorder.states.back().first)) + " " + recorder.states.back().second);

    {
        // The enclosing block sets the lifetime: leaving it destroys both advertisements, and that
        // is the withdrawal awaited below.
        Advertisement mac1("MAC-1", 4000);
        ASSERT_EQ(mac1.error, 0) << avahi_strerror(mac1.error);
        Advertisement other("MAC-2", 4001);
        ASSERT_EQ(other.error, 0) << avahi_strerror(other.error);
        ASSERT_TRUE(recorder.waitUntil([&] {
            return !recorder.results.empty() && contains(recorder.results.back(), "MAC-1") && contains(recorder.results.back(), "MAC-2");
        })) << daemon_.seen;
        // Keeps a callback from growing results during the loop. Declared after the
        // advertisements, it is released before they are destroyed.
        std::lock_guard guard(recorder.lock);
        for (const auto& endpoint : recorder.results.back()) {
            const auto* service = std::get_if<ServiceEndpoint>(&endpoint);
            ASSERT_NE(service, nullptr);
            EXPECT_EQ(service->type, kType);
            EXPECT_EQ(service->domain, "local");
            EXPECT_EQ(service->interfaceName, "lo");
        }
        // Rules out duplicates: one service reported twice would pass the contains checks but give
        // 3.
        EXPECT_EQ(recorder.results.back().size(), 2u);
    }
    // Both withdrawn: the last reported set no longer holds them.
    ASSERT_TRUE(recorder.waitUntil([&] { return !recorder.results.empty() && recorder.results.back().empty(); }));

    // Called before taking the lock, because the handler that records cancelled needs that same
    // lock.
    backend->cancel();
    std::lock_guard guard(recorder.lock);
    EXPECT_EQ(recorder.states.back().first, BrowserState::cancelled);
}
