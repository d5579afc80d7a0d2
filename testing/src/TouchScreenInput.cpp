#include "quillora/testing/TouchScreenInput.h"

#include "quillora/testing/TouchDisplay.h"

#include <cstdint>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillora::testing {

namespace {

// The driver's messages (its protocol version 1.1): a length and a type, then the body. Lengths
// count the whole message.
struct Header {
    std::uint32_t length;
    std::uint32_t type;
};
enum : std::uint32_t { clientVersion = 0, waitForSync = 1, touchEvent = 6 };
enum : std::uint32_t { serverVersion = 0, syncFinished = 1 };

struct Version {
    Header header;
    std::uint16_t major;
    std::uint16_t minor;
};

struct Valuators {
    std::uint32_t hasUnaccelerated;
    std::uint8_t mask[8];
    double values[64];
    double unaccelerated[64];
};

struct Touch {
    Header header;
    std::uint32_t contact;
    std::uint32_t type; // the XI2 event type: 18 begin, 19 update, 20 end
    Valuators valuators;
};

// The driver's axes run from 0 to 65535 over the device, which covers the left output.
constexpr double axisMaximum = 65535;

} // namespace

TouchScreenInput::TouchScreenInput(const std::filesystem::path& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) throw std::runtime_error("touch screen: no socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("touch screen: cannot connect to " + path);
    }
    const Version hello{{sizeof(Version), clientVersion}, 1, 1};
    send(&hello, sizeof(hello));
    Version answer{};
    receive(&answer, sizeof(answer), std::chrono::seconds(10));
    if (answer.header.type != serverVersion || answer.major != 1 || answer.minor < 1)
        throw std::runtime_error("touch screen: the driver speaks another protocol");
}

TouchScreenInput::~TouchScreenInput() {
    if (fd_ >= 0) ::close(fd_);
}

void TouchScreenInput::begin(unsigned contact, double x, double y) { touch(contact, 18, x, y); }
void TouchScreenInput::move(unsigned contact, double x, double y) { touch(contact, 19, x, y); }
void TouchScreenInput::end(unsigned contact, double x, double y) { touch(contact, 20, x, y); }

void TouchScreenInput::touch(unsigned contact, unsigned type, double x, double y) {
    Touch event{};
    event.header = {sizeof(Touch), touchEvent};
    event.contact = contact;
    event.type = type;
    event.valuators.mask[0] = 0x3; // x and y
    event.valuators.values[0] = (x + 0.5) * axisMaximum / TouchDisplay::outputWidth;
    event.valuators.values[1] = (y + 0.5) * axisMaximum / TouchDisplay::outputHeight;
    send(&event, sizeof(event));
}

void TouchScreenInput::sync(std::chrono::milliseconds deadline) {
    const Header request{sizeof(Header), waitForSync};
    send(&request, sizeof(request));
    Header done{};
    receive(&done, sizeof(done), deadline);
    if (done.type != syncFinished) throw std::runtime_error("touch screen: no sync answer");
}

void TouchScreenInput::send(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("touch screen: the driver went away");
        bytes += n;
        size -= std::size_t(n);
    }
}

void TouchScreenInput::receive(void* data, std::size_t size, std::chrono::milliseconds deadline) {
    auto* bytes = static_cast<char*>(data);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            throw std::runtime_error("touch screen: no answer from the driver");
        const ssize_t n = ::recv(fd_, bytes, size, 0);
        if (n <= 0) throw std::runtime_error("touch screen: the driver went away");
        bytes += n;
        size -= std::size_t(n);
    }
}

} // namespace quillora::testing
