// A recording's export that cannot be written, told to people as the app tells it: the real exporter
// writing into a folder the app may not write to, and onto a disk that is full. Each export runs in a
// child process of its own: the full disk is a small memory file system mounted in a private mount
// namespace, and a test run as root gives up its right to write anywhere first.
#include "quillora/export/RecordingExporter.h"
#include "quillora/shell/FailureWording.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;
using namespace std::chrono_literals;

namespace {

enum class Place { lockedFolder, fullDisk };

struct WordingCase {
    const char* name;
    Place place;
    const std::string* expected;
};

void PrintTo(const WordingCase& c, std::ostream* os) { *os << c.name; }

bool writeText(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Root passes every permission check; without these two rights it is held to the owner's bits.
bool dropOverridingRights() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A private mount namespace (through a user namespace, so no rights are needed) with a file system
// of `bytes` over `folder`.
bool mountSmallDisk(const fs::path& folder, const char* size) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!writeText("/proc/self/setgroups", "deny")) return false;
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
    if (!writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return ::mount("quillora-test", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

bool hasScratch(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().find(".partial-") != std::string::npos) return true;
    return false;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The child's account, one line each: "skip <why>" or the text people read, then whether the
// previous file is whole and whether nothing of the failed export is left.
std::string exportInChild(Place place, const fs::path& source, const fs::path& folder) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "skip no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "skip no fork";
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::ostringstream report;
        const fs::path destination = folder / "Rec.mp4";
        const std::string previous = "previous export";
        bool ready = true;
        if (place == Place::fullDisk) {
            // Two pages: the previous file takes one, the export does not fit in the other.
            ready = mountSmallDisk(folder, "8k");
            if (!ready) report << "skip user namespaces are not available here\n";
            else std::ofstream(destination) << previous;
        } else {
            std::ofstream(destination) << previous;
            ::chmod(folder.c_str(), 0555);
            ready = dropOverridingRights();
            if (!ready) report << "skip cannot give up the rights of root\n";
        }
        if (ready) {
            exporting::ExportRequest request;
            request.source = source;
            request.manifest.duration = 1;
            request.plan.speedMultiplier = 2; // every frame rendered anew
            request.destination = destination;
            request.threads = 1;
            try {
                exporting::RecordingExporter::exportRecording(request);
                report << "the export succeeded\n";
            } catch (...) {
                report << shell::FailureWording::message(std::current_exception()) << "\n";
            }
            report << (readAll(destination) == previous ? "whole" : "changed") << "\n"
                   << (hasScratch(folder) ? "scratch left" : "clean") << "\n";
        }
        const std::string text = report.str();
        [[maybe_unused]] const auto written = ::write(pipeFds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            text = "the export did not end";
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

class ExportFailureWording : public ::testing::TestWithParam<WordingCase> {
protected:
    static void SetUpTestSuite() {
        home_ = new quillora::testing::TempHome();
        source_ = home_->path() / "video.mp4";
        const auto made = quillora::testing::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                               "testsrc=size=320x180:rate=30:duration=1", "-c:v", "libx265", "-x265-params",
                                               "log-level=error", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-y", source_.string()},
                                              120s);
        made_ = made.exitCode == 0;
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    static quillora::testing::TempHome* home_;
    static fs::path source_;
    static bool made_;
};
quillora::testing::TempHome* ExportFailureWording::home_ = nullptr;
fs::path ExportFailureWording::source_;
bool ExportFailureWording::made_ = false;

TEST_P(ExportFailureWording, TellsWhyAndLeavesThePreviousFileWhole) {
    ASSERT_TRUE(made_) << "ffmpeg could not make the source movie";
    const WordingCase& c = GetParam();
    const fs::path folder = home_->path() / c.name;
    fs::create_directories(folder);
    const std::string report = exportInChild(c.place, source_, folder);
    ::chmod(folder.c_str(), 0755); // the temporary home is removed after the test
    if (report.rfind("skip ", 0) == 0) GTEST_SKIP() << report;
    std::istringstream lines(report);
    std::string text, previous, scratch;
    std::getline(lines, text);
    std::getline(lines, previous);
    std::getline(lines, scratch);
    EXPECT_EQ(text, *c.expected);
    EXPECT_EQ(previous, "whole");
    EXPECT_EQ(scratch, "clean");
}

INSTANTIATE_TEST_SUITE_P(RealExporter, ExportFailureWording,
                         ::testing::Values(WordingCase{"lockedFolder", Place::lockedFolder, &shell::FailureWording::noPermissionText},
                                           WordingCase{"fullDisk", Place::fullDisk, &shell::FailureWording::diskFullText}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
