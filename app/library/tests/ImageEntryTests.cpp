#include "LibraryTestSupport.h"
#include "quillora/library/ImageEntry.h"

#include <gtest/gtest.h>

using namespace quillora::library;
using namespace quillora::library::testing;

struct CandidateCase {
    const char* name;
    bool candidate;
};

// A failing row names itself in the log.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class CaptureFileNames : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CaptureFileNames, OnlyPngAndJpegInAnyCase) {
    EXPECT_EQ(isCaptureFileName(QString::fromUtf8(GetParam().name)), GetParam().candidate) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, CaptureFileNames,
                         ::testing::Values(CandidateCase{"photo.PNG", true}, CandidateCase{"x.JPEG", true},
                                           CandidateCase{"a.jpg", true}, CandidateCase{"x.gif", false},
                                           CandidateCase{"x.heic", false}, CandidateCase{"x.mov", false},
                                           CandidateCase{"x.recording.json", false}, CandidateCase{"png", false}));

TEST(Stem, DropsOnlyTheLastExtension) {
    EXPECT_EQ(stemOf("Shot 1.png"), "Shot 1");
    EXPECT_EQ(stemOf("a.b.png"), "a.b");
    EXPECT_EQ(stemOf("Shot"), "Shot");
    EXPECT_EQ(extensionOf("Talk.mp4"), "mp4");
    EXPECT_EQ(extensionOf("Name"), "");
}

class EntryFiles : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString at(const QString& name) const { return dir.path() + "/" + name; }
};

TEST_F(EntryFiles, ReadsNameSizeDateAndFileNumber) {
    writeText(at("Shot.png"), "12345");
    setModified(at("Shot.png"), 1'700'000'000);
    const auto entry = ImageEntry::fromFile(at("Shot.png"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "Shot.png");
    EXPECT_EQ(entry->filename, "Shot.png");
    EXPECT_EQ(entry->fileSize, 5);
    EXPECT_EQ(entry->modified, 1'700'000'000.0);
    EXPECT_NE(entry->fileIdentity, 0u);
    EXPECT_FALSE(ImageEntry::fromFile(at("missing.png")));
}

TEST_F(EntryFiles, RecordingIsDecidedByTheDescriptorOfTheSameStem) {
    writeText(at("a.b.png"));
    writeText(at("a.b.recording.json"), "{}");
    writeText(at("a.png"));
    EXPECT_TRUE(ImageEntry::fromFile(at("a.b.png"))->hasRecordingSidecar());
    EXPECT_FALSE(ImageEntry::fromFile(at("a.png"))->hasRecordingSidecar());
    QFile::remove(at("a.b.recording.json"));
    EXPECT_FALSE(ImageEntry::fromFile(at("a.b.png"))->hasRecordingSidecar());
}

TEST_F(EntryFiles, RecordingMediaFollowsTheMovieLinkAndFallsBackToThePoster) {
    QDir().mkpath(at("rec/Talk"));
    writeText(at("rec/Talk/video.mp4"), "movie");
    writeText(at("Talk.jpg"));
    writeText(at("Talk.recording.json"), "{}");
    ASSERT_TRUE(QFile::link(at("rec/Talk/video.mp4"), at("Talk.mov")));
    const auto entry = ImageEntry::fromFile(at("Talk.jpg"));
    EXPECT_EQ(entry->mediaURL(), QFileInfo(at("rec/Talk/video.mp4")).canonicalFilePath());
    EXPECT_EQ(entry->suggestedFileName(), "Talk.mp4");
    QFile::remove(at("rec/Talk/video.mp4")); // the link now dangles
    EXPECT_EQ(entry->mediaURL(), at("Talk.jpg"));
    EXPECT_EQ(entry->suggestedFileName(), "Talk.jpg");
}

TEST_F(EntryFiles, EqualityIgnoresPathButSeesRewrites) {
    writeText(at("Shot.png"), "1");
    auto before = *ImageEntry::fromFile(at("Shot.png"));
    auto samePlaceElsewhere = before;
    samePlaceElsewhere.path = "/elsewhere/Shot.png";
    EXPECT_EQ(before, samePlaceElsewhere);
    writeText(at("Shot.png"), "1234");
    EXPECT_FALSE(before == *ImageEntry::fromFile(at("Shot.png")));
}
