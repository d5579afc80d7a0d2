// Hostile recording descriptors opened the way the app opens them (the manifest reader on the
// file): refused or read, never a crash, and cheap in memory.
#include <quillora/recordingcore/RecordingManifestReader.h>
#include <quillora/testing/PeakMemory.h>

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <unistd.h>

namespace quillora::recordingcore {
namespace {

namespace fs = std::filesystem;
using quillora::testing::measureWork;

const fs::path fixtures = fs::path(QUILLORA_FIXTURES) / "hostile";
constexpr std::size_t budget = 50u << 20;

struct HostileCase {
    const char* name;
    const char* file;
    bool accepted;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileDescriptor : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDescriptor, IsHandledCheaply) {
    const fs::path file = fixtures / GetParam().file;
    ASSERT_TRUE(fs::exists(file)) << file;
    std::optional<RecordingManifestReader> reader;
    const auto cost = measureWork([&] { reader = RecordingManifestReader::read(file); });
    EXPECT_EQ(reader.has_value(), GetParam().accepted);
    EXPECT_LT(cost.peakGrowthBytes, budget);
    if (reader) {
        // What the viewer derives from an accepted file stays finite and in range.
        const auto& m = reader->manifest();
        const double trimmed = RecordingManifestReader::trimmedDuration(m);
        EXPECT_GE(trimmed, 0);
        EXPECT_FALSE(std::isnan(trimmed));
        EXPECT_FALSE(RecordingManifestReader::timeLabel(m.duration).empty());
        (void)RecordingManifestReader::chapterAt(m.chapters, 1e308);
        (void)RecordingManifestReader::timelineEntryAt(m.timeline, -1e308);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostileDescriptor,
    ::testing::Values(HostileCase{"DeepNesting", "recording-nesting.recording.json", false},
                      HostileCase{"NumbersPastEveryLimit", "recording-numbers.recording.json", false},
                      HostileCase{"OverflowingNumbers", "recording-overflow.recording.json", false},
                      HostileCase{"BrokenEncoding", "recording-encoding.recording.json", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A descriptor larger than any recording writes is refused before it is read: a sparse gigabyte
// costs nothing.
TEST(HostileDescriptorSize, AnOversizedFileIsRefusedUnread) {
    const fs::path file = fs::temp_directory_path() / ("quillora-huge-" + std::to_string(::getpid()) + ".recording.json");
    {
        std::ofstream out(file, std::ios::binary);
        out << "{\"schema\":1";
    }
    fs::resize_file(file, std::uintmax_t(1) << 30);
    std::optional<RecordingManifestReader> reader;
    const auto cost = measureWork([&] { reader = RecordingManifestReader::read(file); });
    fs::remove(file);
    EXPECT_FALSE(reader.has_value());
    EXPECT_LT(cost.peakGrowthBytes, budget);
}

} // namespace
} // namespace quillora::recordingcore
