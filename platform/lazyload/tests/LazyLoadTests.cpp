// The stand-ins of a library loaded on first use: nothing is loaded until a function is called,
// and the first call (the one that loads it) reaches the function with every argument intact.
// Each case runs in a freshly started copy of this program (gtest's "threadsafe" death-test
// style re-executes it), since only a process's first call goes through the loading path.
#include "LazyProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool probeMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libquillora_lazy_probe") != std::string::npos) return true;
    return false;
}

// Runs in the fresh process: fails with a message unless `call` returns true, the library was
// absent before it and present after it.
[[noreturn]] void firstCallIn(const std::function<bool()>& call) {
    if (probeMapped()) {
        std::fprintf(stderr, "loaded before the first call\n");
        std::_Exit(2);
    }
    const bool right = call();
    if (!probeMapped()) {
        std::fprintf(stderr, "not loaded after the first call\n");
        std::_Exit(3);
    }
    if (!right) {
        std::fprintf(stderr, "wrong result\n");
        std::_Exit(4);
    }
    std::_Exit(0);
}

struct Shape {
    const char* name;
    std::function<bool()> call;
};

const Shape shapes[] = {
    {"IntegersPastTheRegisters", [] { return lazy_probe_integers(1, 2, 3, 4, 5, 6, 7, 8) == 87654321; }},
    {"EveryVectorRegisterAndTheStack",
     [] {
         return lazy_probe_doubles(1, 1, 1, 1, 1, 1, 1, 1, 1, 1.0f) == 1023.0 &&
                lazy_probe_doubles(0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0.25f) == 128.5;
     }},
    {"VariableArgumentList", [] { return lazy_probe_variadic(3, 1.5, 2.0, 4.0) == 1.5 + 4.0 + 12.0; }},
    {"StructureReturnedThroughMemory",
     [] {
         const LazyProbeTriple t = lazy_probe_structure(7, 3);
         return t.values[0] == 7 && t.values[5] == 22;
     }},
    {"MixedIntegerFloatAndPointer", [] { return lazy_probe_mixed(1, 0.2, 3, 0.004f, "abcde", 0.6) == 1 + 2 + 300 + 4 + 50000 + 60000; }},
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class FirstCall : public ::testing::TestWithParam<Shape> {};

TEST_P(FirstCall, LoadsTheLibraryAndPassesEveryArgument) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstCallIn(GetParam().call), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FirstCall, ::testing::ValuesIn(shapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Many threads make their first call at once: the library is loaded once and every caller gets
// its own right answer.
TEST(LazyLoad, ConcurrentFirstCallsAllReachTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstCallIn([] {
                    constexpr int threads = 16;
                    std::atomic<int> ready{0}, right{0};
                    std::vector<std::thread> pool;
                    for (int t = 0; t < threads; ++t)
                        pool.emplace_back([&, t] {
                            ready++;
                            while (ready.load() < threads) std::this_thread::yield();
                            if (lazy_probe_integers(t, 0, 0, 0, 0, 0, 0, t) == t + 10000000L * t &&
                                lazy_probe_variadic(1, double(t)) == double(t))
                                right++;
                        });
                    for (auto& thread : pool) thread.join();
                    return right.load() == threads;
                }),
                ::testing::ExitedWithCode(0), "");
}

// A clean-up that only undoes earlier calls (as a TLS library's at the program's end) loads
// nothing while the library was never used; once it is loaded, the same call reaches it.
TEST(LazyLoad, ACleanUpBeforeAnyUseLoadsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lazy_probe_undo();
            if (probeMapped()) {
                std::fprintf(stderr, "the clean-up loaded the library\n");
                std::_Exit(2);
            }
            firstCallIn([] {
                const long before = lazy_probe_undo_count();
                lazy_probe_undo();
                return before == 0 && lazy_probe_undo_count() == 1;
            });
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
