#include "quillora/capture/CaptureError.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/shell/FailureWording.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <system_error>

using namespace quillora::shell;
using quillora::capture::CaptureError;

namespace {

// A chain of `depth` errors whose innermost one carries `innermost` as a system error number.
std::exception_ptr chain(int depth, int innermost) {
    try {
        try {
            throw std::system_error(innermost, std::generic_category(), "bottom");
        } catch (...) {
            std::exception_ptr inner = std::current_exception();
            for (int i = 1; i < depth; ++i) {
                try {
                    try {
                        std::rethrow_exception(inner);
                    } catch (...) {
                        std::throw_with_nested(std::runtime_error("level"));
                    }
                } catch (...) {
                    inner = std::current_exception();
                }
            }
            std::rethrow_exception(inner);
        }
    } catch (...) {
        return std::current_exception();
    }
}

class Unnamed : public std::runtime_error, public quillora::capture::ShownToPeople {
public:
    Unnamed() : std::runtime_error("internal") {}
    std::optional<std::string> errorDescription() const override { return std::nullopt; }
};

} // namespace

TEST(FailureWording, ShownToPeopleTextIsUsedAsItStands) {
    EXPECT_EQ(FailureWording::message(std::make_exception_ptr(CaptureError(CaptureError::Code::clipboardFailed))),
              "Screenshot saved, but the clipboard is unavailable. Copy it again from the gallery.");
}

TEST(FailureWording, ShownToPeopleWithoutTextFallsThroughToTheChain) {
    EXPECT_EQ(FailureWording::message(std::make_exception_ptr(Unnamed())), FailureWording::tryAgainText);
}

struct ChainCase {
    int depth;
    int innermost;
    const std::string* expected;
};

// A failing row names itself in the log.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << "errno " << c.innermost << " at depth " << c.depth; }
class Chains : public ::testing::TestWithParam<ChainCase> {};
TEST_P(Chains, FirstMatchWithinEightLevels) {
    EXPECT_EQ(FailureWording::message(chain(GetParam().depth, GetParam().innermost)), *GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Depths, Chains,
                         ::testing::Values(ChainCase{1, ENOSPC, &FailureWording::diskFullText},
                                           ChainCase{2, ENOSPC, &FailureWording::diskFullText},
                                           ChainCase{8, ENOSPC, &FailureWording::diskFullText},
                                           ChainCase{9, ENOSPC, &FailureWording::tryAgainText},
                                           ChainCase{3, EDQUOT, &FailureWording::diskFullText},
                                           ChainCase{1, EACCES, &FailureWording::noPermissionText},
                                           ChainCase{4, EPERM, &FailureWording::noPermissionText},
                                           ChainCase{1, EIO, &FailureWording::tryAgainText}));

TEST(FailureWording, FileWriteErrorsCarryTheirSystemError) {
    EXPECT_EQ(FailureWording::message(std::make_exception_ptr(quillora::platform::FileWriteError("x", ENOSPC))),
              FailureWording::diskFullText);
    EXPECT_EQ(FailureWording::message(std::make_exception_ptr(quillora::platform::FileWriteError("x"))),
              FailureWording::tryAgainText);
}

TEST(FailureWording, DomainsDecideTheCodes) {
    EXPECT_TRUE(FailureWording::isDiskFull({PlatformError::fileDomain, 640, nullptr}));
    EXPECT_FALSE(FailureWording::isDiskFull({PlatformError::posixDomain, 640, nullptr}));
    EXPECT_TRUE(FailureWording::isNoPermission({PlatformError::fileDomain, 257, nullptr}));
    EXPECT_FALSE(FailureWording::isNoPermission({"other", 13, nullptr}));
}
