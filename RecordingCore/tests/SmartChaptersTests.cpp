#include "quillora/recordingcore/RecordingManifestWriter.h"
#include "quillora/recordingcore/SmartChapters.h"

#include "quillora/platform/Logger.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace quillora::recordingcore;
using quillora::platform::Logger;

struct TitleCase {
    const char* name;
    std::string reply;
    std::optional<std::string> title;
};
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class CleanSmartTitle : public ::testing::TestWithParam<TitleCase> {};
TEST_P(CleanSmartTitle, CleansTheModelsReply) { EXPECT_EQ(cleanSmartTitle(GetParam().reply), GetParam().title); }
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanSmartTitle,
    ::testing::Values(
        TitleCase{"prefixAndCurlyQuotes", "Title: \u201CMy Demo\u201D", "My Demo"},
        TitleCase{"quotesBeforeTrailingPeriod", "Title: \u201CMy Demo\u201D.", "\u201CMy Demo\u201D"},
        TitleCase{"prefixInsideQuotes", "\u201CTitle: My Demo\u201D", "Title: My Demo"},
        TitleCase{"slashBecomesDash", "Build/Deploy", "Build-Deploy"},
        TitleCase{"onlyPunctuation", "...!?", std::nullopt},
        TitleCase{"onlyQuotes", "\"\"", std::nullopt},
        TitleCase{"spaceBeforePeriodKept", "My title .", "My title "},
        TitleCase{"newlinesAndDoubleSpaces", "  Fixing\nthe   login  bug!\n", "Fixing the login bug"},
        TitleCase{"upperPrefix", "TITLE:\tShip it", "Ship it"},
        TitleCase{"mismatchedMarks", "'Quoted\u201D", "Quoted"},
        TitleCase{"cutTo60ThenTrimmed",
                  std::string(59, 'a') + " bcdef", std::string(59, 'a')},
        TitleCase{"sixtyOneCharacters", std::string(61, 'x'), std::string(60, 'x')},
        TitleCase{"graphemesCountAsOne", std::string(61 * 0, 'x') + [] {
                      std::string s;
                      for (int i = 0; i < 61; ++i)
                          s += "e\xCC\x81"; // e + combining acute: one character
                      return s;
                  }(),
                  [] {
                      std::string s;
                      for (int i = 0; i < 60; ++i)
                          s += "e\xCC\x81";
                      return s;
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TitleExcerpt, TakesSegmentsStartingWithinThirtySeconds) {
    const std::vector<TranscriptSegment> segments{{"Hello", 0, 1}, {"there", 30, 31}, {"late", 30.01, 31},
                                                  {"nan", std::nan(""), 1}};
    EXPECT_EQ(titleExcerpt(segments), "Hello there");
    EXPECT_EQ(titleExcerpt({{"late", 31, 32}}), "");
}

TEST(TimestampedTranscript, StampsMinutesAndSeconds) {
    const std::vector<TranscriptSegment> segments{{"intro", 5.9, 6}, {"neg", -3, 0}, {"long", 6005, 6006},
                                                  {"skipped", std::nan(""), 0}};
    EXPECT_EQ(timestampedTranscript(segments), "00:05  intro\n00:00  neg\n100:05  long");
}

struct LineCase {
    const char* name;
    std::string line;
    std::optional<std::pair<double, std::string>> chapter;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ParseLine : public ::testing::TestWithParam<LineCase> {};
TEST_P(ParseLine, ReadsTimestampAndLabel) { EXPECT_EQ(SmartChapterParser::parseLine(GetParam().line), GetParam().chapter); }
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLine,
    ::testing::Values(LineCase{"hours", "1:05:30 - Wrap up", std::pair{3930.0, std::string("Wrap up")}},
                      LineCase{"secondsAbove59", "12:60 - X", std::nullopt},
                      LineCase{"noColon", "5 - X", std::nullopt},
                      LineCase{"numberedList", "10. 01:00 - Demo", std::pair{60.0, std::string("Demo")}},
                      LineCase{"bulletAndDash", "- 02:15 \u2013 \u201CSetting up\u201D", std::pair{135.0, std::string("Setting up")}},
                      LineCase{"bulletPoint", "\u2022 00:10: Start", std::pair{10.0, std::string("Start")}},
                      LineCase{"parenthesisList", "3) 75:00 Long", std::pair{4500.0, std::string("Long")}},
                      LineCase{"emptyPieceDropped", "1::30 - X", std::pair{90.0, std::string("X")}},
                      LineCase{"minutesOver59InHours", "1:60:00 - X", std::nullopt},
                      LineCase{"fourPieces", "1:2:3:4 - X", std::nullopt},
                      LineCase{"arabicIndicDigits", "\u0661\u0662:\u0663\u0664 - X", std::nullopt},
                      LineCase{"overflow", "99999999999999999999:00 - X", std::nullopt},
                      LineCase{"emptyLabel", "00:30 - ...", std::nullopt},
                      LineCase{"quotedLabelWithPeriod", "00:30 - \"Intro\".", std::pair{30.0, std::string("\"Intro\"")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmartChapterParser, ParsesTheExampleReply) {
    const auto chapters = SmartChapterParser::parse("1. 00:00 - Intro\r\n- 02:15 \u2013 \u201CSetting up\u201D\n\n00:00 - Again", 600);
    EXPECT_EQ(chapters, (std::vector<SmartChapterParser::Chapter>{{0, "Intro"}, {135, "Setting up"}}));
}

TEST(SmartChapterParser, KeepsTheSevenEarliestBeforeTheDuration) {
    std::string reply;
    for (int m : {8, 3, 1, 7, 5, 2, 6, 4, 0})
        reply += "0" + std::to_string(m) + ":00 - Part " + std::to_string(m) + "\n";
    const auto chapters = SmartChapterParser::parse(reply, 3600);
    ASSERT_EQ(chapters.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(chapters[i].t, 60.0 * double(i));
    EXPECT_TRUE(SmartChapterParser::parse("05:00 - Late\n06:00 - Later", 300).empty());
    EXPECT_EQ(SmartChapterParser::parse("04:59 - Last", 300).size(), 1u);
}

TEST(SmartChapterParser, CleanLabelSteps) {
    // Quotation marks are tested before trailing punctuation goes, so these stay.
    EXPECT_EQ(SmartChapterParser::cleanLabel("  \u2014 : \u201CHello  there\u201D!! "), "\u201CHello there\u201D");
    EXPECT_EQ(SmartChapterParser::cleanLabel(" : \u201CHello  there\u201D "), "Hello there");
    EXPECT_EQ(SmartChapterParser::cleanLabel("- - Double  dash ."), "Double dash");
}

namespace {
std::vector<TranscriptSegment> narration(double seconds, int words = 60) {
    std::vector<TranscriptSegment> segments;
    for (int i = 0; i < words; ++i)
        segments.push_back({"word" + std::to_string(i), seconds * i / words, seconds * i / words + 0.3});
    return segments;
}

struct CapturedLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    CapturedLog() {
        Logger::setSink([this](quillora::platform::LogLevel, const std::string&, const std::string& category,
                               const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(category + ": " + line);
        });
    }
    ~CapturedLog() { Logger::setSink({}); }
};
} // namespace

TEST(SmartTitleStream, YieldsEachDistinctCleanedTitle) {
    ScriptedLanguageModel model;
    model.titleSnapshots = {"A", "A", "\"A", "A b", "Title: A b c."};
    std::vector<std::string> titles;
    smartTitleStream(model, {{"Setting up the project today", 1, 2}}, [&](const std::string& t) { titles.push_back(t); });
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "\"A", "A b", "A b c"}));
    ASSERT_EQ(model.prompts.size(), 1u);
    EXPECT_EQ(model.prompts[0],
              "Generate a short, descriptive title (3-7 words) for a screen recording based on this transcript. Return "
              "ONLY the title, no quotes, no prefix like \"Title:\". Transcript:\n\nSetting up the project today");
}

TEST(SmartTitleStream, FinishesEmptyWhenUnavailableOrTooShort) {
    SystemLanguageModel thisComputer;
    std::vector<std::string> titles;
    auto collect = [&](const std::string& t) { titles.push_back(t); };
    smartTitleStream(thisComputer, {{"Setting up the project today", 1, 2}}, collect);
    ScriptedLanguageModel scripted;
    scripted.titleSnapshots = {"Never"};
    smartTitleStream(scripted, {{"Too short", 1, 2}}, collect);           // 9 characters
    smartTitleStream(scripted, {{"Narration that starts late", 31, 32}}, collect); // empty excerpt
    EXPECT_TRUE(titles.empty());
    EXPECT_TRUE(scripted.prompts.empty());
    scripted.titleFails = true;
    smartTitleStream(scripted, {{"Ten chars!", 1, 2}}, collect); // exactly 10: asked, fails after its snapshot
    EXPECT_EQ(titles, (std::vector<std::string>{"Never"}));
}

TEST(SmartTitleStream, StopsWhenTheConsumerStops) {
    ScriptedLanguageModel model;
    model.titleSnapshots = {"One", "One two", "One two three"};
    std::stop_source stop;
    std::vector<std::string> titles;
    smartTitleStream(model, {{"Setting up the project today", 1, 2}}, [&](const std::string& t) {
        titles.push_back(t);
        stop.request_stop();
    }, stop.get_token());
    EXPECT_EQ(titles, (std::vector<std::string>{"One"}));
}

TEST(GenerateSmartChapters, UnavailableModelGivesNothingAndLogsNothing) {
    CapturedLog log;
    SystemLanguageModel thisComputer;
    EXPECT_TRUE(generateSmartChapters(thisComputer, narration(120), 120, smartChaptersLogger()).empty());
    std::lock_guard lock(log.mutex);
    EXPECT_TRUE(log.lines.empty());
}

TEST(GenerateSmartChapters, EligibilityByDurationAndTranscriptLength) {
    ScriptedLanguageModel model;
    model.chapterReplies = {{std::string("00:00 - Intro\n00:10 - Next"), {}}};
    EXPECT_TRUE(generateSmartChapters(model, narration(29.9), 29.9, smartChaptersLogger()).empty());
    EXPECT_TRUE(generateSmartChapters(model, narration(60, 5), 60, smartChaptersLogger()).empty()); // < 200 chars
    EXPECT_TRUE(model.prompts.empty());
    EXPECT_EQ(generateSmartChapters(model, narration(30), 30, smartChaptersLogger()),
              (std::vector<SmartChapterParser::Chapter>{{0, "Intro"}, {10, "Next"}}));
    ASSERT_EQ(model.prompts.size(), 1u);
    EXPECT_EQ(model.prompts[0].rfind(std::string(detailedChapterPrompt) + "\n\n00:00  word0", 0), 0u);
}

TEST(GenerateSmartChapters, FallsBackOnceAndLogsEachFailure) {
    CapturedLog log;
    ScriptedLanguageModel model;
    using E = LanguageModel::GenerationError;
    model.chapterReplies = {{std::nullopt, {E::exceededContextWindowSize, {}}},
                            {std::string("09:00 - Beyond the end"), {}}};
    EXPECT_TRUE(generateSmartChapters(model, narration(120), 120, smartChaptersLogger()).empty());
    ASSERT_EQ(model.prompts.size(), 2u);
    EXPECT_EQ(model.prompts[1].rfind(std::string(fallbackChapterPrompt) + "\n\n", 0), 0u);
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"smart-chapters: Chapters skipped: transcript exceeded context window"}));
        log.lines.clear();
    }
    model.prompts.clear();
    model.chapterReplies = {{std::nullopt, {E::guardrailViolation, {}}}, {std::nullopt, {E::rateLimited, {}}}};
    generateSmartChapters(model, narration(120), 120, smartChaptersLogger());
    model.chapterReplies = {{std::nullopt, {E::assetsUnavailable, {}}}, {std::string("00:00 - Saved"), {}}};
    EXPECT_EQ(generateSmartChapters(model, narration(120), 120, smartChaptersLogger()).size(), 1u);
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"smart-chapters: Chapters skipped: model guardrails refused the prompt",
                                                   "smart-chapters: Chapters skipped: model rate limited",
                                                   "smart-chapters: Chapters skipped: model assets unavailable"}));
}

TEST(SmartMetadata, WithTheLinuxModelTheManifestSaysNoTitle) {
    SystemLanguageModel thisComputer;
    RecordingManifestWriter writer("/tmp/Quillora Recording", std::chrono::system_clock::now(), std::nullopt);
    writer.duration = 120;
    writer.transcriptSegments = narration(120);
    smartTitleStream(thisComputer, writer.transcriptSegments, [&](const std::string& t) { writer.smartTitle = t; });
    const auto chapters = generateSmartChapters(thisComputer, writer.transcriptSegments, writer.duration, smartChaptersLogger());
    if (!chapters.empty())
        writer.smartChapters = chapters;
    const auto manifest = nlohmann::json::parse(writer.encodedManifest(std::chrono::system_clock::now()));
    EXPECT_TRUE(manifest["title"].is_null());
    EXPECT_EQ(manifest["titleSource"], "none");
    EXPECT_EQ(manifest["chapters"][0]["kind"], "start");
}
