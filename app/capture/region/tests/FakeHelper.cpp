// Stand-in for the picker helper in process tests: sleeps, fails, writes, or obeys a cancel line.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit-now") return 0;
    if (mode == "fail") return 3;
    if (mode == "write" && argc > 2) {
        std::ofstream(argv[2]) << "not really a picture";
        return 0;
    }
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
        std::puts("ready");
        std::fflush(stdout);
    }
    if (mode == "lines") {
        std::puts("ready");
        std::puts("space down");
        std::puts("space up");
        std::fflush(stdout);
    }
    if (mode == "sleep" || mode == "ignore-term") {
        for (;;) pause();
    }
    // obey / lines: wait for "cancel" or the end of standard input.
    std::string line;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') {
            if (line == "cancel") return 1;
            line.clear();
        } else {
            line += c;
        }
    }
    return 1;
}
