// The updater under the coordinator, against a feed address on loopback whose connections the test
// holds open and then drops: a check the user asks for while a look of the app's own runs is not
// lost - it takes over a look that downloads, and follows one that only reads the feed - and its
// outcome is told to the user.
#include "quillora/updates/LinuxUpdaterController.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace quillora;
using namespace quillora::updates;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

struct QtEnvironment : ::testing::Environment {
    void SetUp() override {
        static int argc = 1;
        static char name[] = "updates_controller_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A listener on 127.0.0.1 that takes connections and answers nothing until told to drop them.
class SilentFeed {
public:
    SilentFeed() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("no loopback listener");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentFeed() {
        dropAll();
        ::close(fd_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }
    // Takes the connections waiting; how many were taken so far.
    int take() {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            open_.push_back(c);
            ++taken_;
        }
        return taken_;
    }
    void dropAll() {
        for (int c : open_) ::close(c);
        open_.clear();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int taken_ = 0;
    std::vector<int> open_;
};

struct UserCheckCase {
    const char* name;
    bool runningLookDownloads;
};
void PrintTo(const UserCheckCase& c, std::ostream* os) { *os << c.name; }

struct UserCheckDuringALook : ::testing::TestWithParam<UserCheckCase> {};

TEST_P(UserCheckDuringALook, IsNotLostAndItsOutcomeIsTold) {
    qt::TempHome home;
    platform::Settings settings(QString::fromStdString((home.path() / "quillora.ini").string()));
    SilentFeed feed;
    settings.setValue("Updater.feedURL", QString::fromStdString(feed.url()));
    std::vector<QString> told;
    LinuxUpdaterController::Options options;
    options.runningVersion = "1.0";
    options.showUserCheckOutcome = [&told](const QString& message) { told.push_back(message); };
    LinuxUpdaterController updater(settings, std::move(options));
    const auto pump = [] { QCoreApplication::processEvents(); };

    if (GetParam().runningLookDownloads) updater.checkForUpdatesInBackground();
    else updater.checkForUpdateInformation();
    ASSERT_TRUE(qt::waitUntil([&] { return feed.take() >= 1; }, 30s)) << "the app's own look never reached the feed";
    const int beforeTheUser = feed.take();
    updater.checkForUpdates(); // the user's, while the look waits for the feed

    // Every connection is dropped as it comes: each check fails on the network.
    ASSERT_TRUE(qt::waitUntil([&] {
        pump();
        feed.take();
        feed.dropAll();
        return !told.empty();
    }, 60s)) << "the user's check was dropped without a word";
    EXPECT_EQ(told.front(), "The update check did not succeed. Try again later.");
    if (!GetParam().runningLookDownloads) {
        EXPECT_GT(feed.take(), beforeTheUser) << "the look that only reads the feed was taken for the user's check";
    }
    // Told once: the look and the user's check are one outcome.
    ASSERT_TRUE(qt::waitUntil([&] {
        pump();
        feed.take();
        feed.dropAll();
        return !updater.sessionInProgress();
    }, 60s));
    pump();
    EXPECT_EQ(told.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Updater, UserCheckDuringALook,
                         ::testing::Values(UserCheckCase{"ALookThatDownloadsBecomesTheUsers", true},
                                           UserCheckCase{"ALookThatOnlyReadsIsFollowedByTheUsers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
