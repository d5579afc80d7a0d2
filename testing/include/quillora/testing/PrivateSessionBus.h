#pragma once
// A session message bus of the test's own (dbus-daemon), so stand-in services on it are the only
// ones a test talks to. The daemon prints its address into a file in `folder`; `address` is empty
// when it did not start within ten seconds. The daemon is stopped when the object goes.
#include "quillora/testing/Process.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quillora::testing {

class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::filesystem::path& folder) {
        static int serial = 0;
        const std::string log =
            (folder / ("session-bus-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".address")).string();
        std::remove(log.c_str());
        pid_ = startProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, log);
        waitUntil(
            [&] {
                FILE* f = std::fopen(log.c_str(), "r");
                if (!f) return false;
                char line[512] = {};
                const bool got = std::fgets(line, sizeof line, f) && std::strchr(line, '\n');
                std::fclose(f);
                if (got) {
                    address = line;
                    address.pop_back();
                }
                return got;
            },
            std::chrono::seconds(10));
    }
    ~PrivateSessionBus() { stopProcess(pid_); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    std::string address;

private:
    pid_t pid_ = -1;
};

} // namespace quillora::testing
