#pragma once
// Fingers on the touch screen of a TouchDisplay, sent through the X server's input-test driver the
// way a real touch screen's contacts arrive: a contact begins, moves and ends at points of the
// output the touch screen is mapped onto (the left one, in its own pixels).
#include <chrono>
#include <filesystem>

namespace quillora::testing {

class TouchScreenInput {
public:
    // Connects to the driver's socket (TouchDisplay::touchScreenSocket); throws when it cannot.
    explicit TouchScreenInput(const std::filesystem::path& socket);
    ~TouchScreenInput();
    TouchScreenInput(const TouchScreenInput&) = delete;
    TouchScreenInput& operator=(const TouchScreenInput&) = delete;

    void begin(unsigned contact, double x, double y);
    void move(unsigned contact, double x, double y);
    void end(unsigned contact, double x, double y);
    // Returns once the server has handled every contact sent so far; throws after the deadline.
    void sync(std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
    void touch(unsigned contact, unsigned type, double x, double y);
    void send(const void* data, std::size_t size);
    void receive(void* data, std::size_t size, std::chrono::milliseconds deadline);
    int fd_ = -1;
};

} // namespace quillora::testing
