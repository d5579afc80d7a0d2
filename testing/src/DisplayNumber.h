#pragma once
// An X server started with -displayfd writes the display number it chose, then a newline, to
// that descriptor once it accepts clients.
#include <poll.h>
#include <string>
#include <unistd.h>

namespace quillora::testing::detail {

// The number the server wrote to `fd` (its read end), or "" when it wrote none within
// `timeoutMs` of each byte. Closes `fd`.
inline std::string readDisplayNumber(int fd, int timeoutMs) {
    std::string number;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
        char ch;
        if (::read(fd, &ch, 1) != 1 || ch == '\n') break;
        number.push_back(ch);
    }
    ::close(fd);
    return number;
}

} // namespace quillora::testing::detail
