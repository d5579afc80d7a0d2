/*
 * Checks the date text in capture file names and the choice of a free name in a folder. One fixed
 * instant feeds every case, so the expected strings are exact to the millisecond. Zone and locale
 * come in as arguments in the table test and through TZ and LC_ALL in the others.
 */
#include "quillora/capture/CaptureFileName.h"
#include "quillora/platform/AtomicFile.h"

#include <gtest/gtest.h>

using namespace quillora::capture;
namespace fs = std::filesystem;

namespace {
// 7 March 2026, 16:05:09.123 UTC
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772899509123LL));

// Scratch directory that lives as long as the test's scope. The process id keeps parallel runs
// apart, as an unseeded rand() gives the same numbers in each process.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("names-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
    void touch(const std::string& name) const { quillora::platform::writeFileAtomically(path / name, std::string_view("x")); }
};
} // namespace

struct LocaleCase {
    const char* locale;
    const char* zone;
    const char* text;
};

// A failing row names itself in the log.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.locale << " in " << c.zone; }

class CaptureDate : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(CaptureDate, FollowsThePatternInTheLocale) {
    auto c = GetParam();
    EXPECT_EQ(captureDateText(kWhen, c.locale, c.zone), c.text);
}

// The instant is 16:05 UTC. Berlin is one hour ahead in March, giving 5 PM; Tokyo is nine ahead,
// giving 1 AM on the 8th, so the date moves too. The Japanese row changes only the half-day word.
INSTANTIATE_TEST_SUITE_P(Locales, CaptureDate,
                         ::testing::Values(LocaleCase{"en_US", "UTC", "2026-03-07 at 4.05.09.123 PM"},
                                           LocaleCase{"en_US", "Europe/Berlin", "2026-03-07 at 5.05.09.123 PM"},
                                           LocaleCase{"en_US", "Asia/Tokyo", "2026-03-08 at 1.05.09.123 AM"},
                                           LocaleCase{"de_DE", "UTC", "2026-03-07 at 4.05.09.123 PM"},
                                           LocaleCase{"ja_JP", "UTC", "2026-03-07 at 4.05.09.123 午後"}));

TEST(UniqueCaptureFileName, PlainNameThenNumberedOnClash) {
    Folder folder;
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    const std::string plain = "Quillora 2026-03-07 at 4.05.09.123 PM.png";
    EXPECT_EQ(uniqueCaptureFileName(folder.path, "Quillora", "png", kWhen), plain);
    // Each name is occupied before the next call, so numbering must go from none to 2 and then 3.
    folder.touch(plain);
    EXPECT_EQ(uniqueCaptureFileName(folder.path, "Quillora", "png", kWhen), "Quillora 2026-03-07 at 4.05.09.123 PM 2.png");
    folder.touch("Quillora 2026-03-07 at 4.05.09.123 PM 2.png");
    EXPECT_EQ(uniqueCaptureFileName(folder.path, "Quillora", "png", kWhen), "Quillora 2026-03-07 at 4.05.09.123 PM 3.png");
}

TEST(UniqueCaptureFileName, FreePlainNameWinsOverFreeNumberedOne) {
    Folder folder;
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    folder.touch("Quillora 2026-03-07 at 4.05.09.123 PM 2.png");
    // The numbered file does not push the count on: the plain name is free and is taken.
    EXPECT_EQ(uniqueCaptureFileName(folder.path, "Quillora", "jpg", kWhen), "Quillora 2026-03-07 at 4.05.09.123 PM.jpg");
}

TEST(UniqueCaptureFileName, CLocaleStillNamesHalfOfDay) {
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(captureDateText(kWhen), "2026-03-07 at 4.05.09.123 PM");
}
