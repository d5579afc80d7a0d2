#pragma once
// A private D-Bus session with its own accessibility bus (at-spi-bus-launcher, which brings up the
// registry daemon), for tests that read other programs through AT-SPI. It points this process's
// environment at them, turns accessibility on, and stops every process it started when destroyed.
// The launcher names its bus's socket after the display (at-spi/bus_<display> in XDG_RUNTIME_DIR), so
// it gets a runtime folder of its own: otherwise it would take over the socket of the desktop's own
// accessibility bus, or of another test's on the same display, and leave it gone when it stops.
#include <optional>
#include <string>
#include <sys/types.h>

namespace quillora::platform::atspi::testing {

class TestBus {
public:
    TestBus(); // throws std::runtime_error when the buses do not come up
    ~TestBus();
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    const std::string& address() const { return address_; }
    // Sets the bus's IsEnabled property (what "trusted" reads).
    bool setEnabled(bool enabled);
    // The accessibility switch as the bus reports it; none when the bus does not answer.
    std::optional<bool> enabled();

private:
    std::string address_;
    pid_t session_ = -1;
    pid_t launcher_ = -1;
    void removeRuntimeDir();
    std::string runtimeDir_;
};

} // namespace quillora::platform::atspi::testing
