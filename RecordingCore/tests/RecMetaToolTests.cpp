// quillora-recmeta as a user runs it: arguments, files, standard output and exit status.
#include "quillora/platform/AtomicFile.h"

#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The exit code stays -1 when the tool did not start, did not finish in time or crashed, so it
// can't be mistaken for one of the statuses 0, 1 and 2 that the tests expect.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the built tool as a separate process and waits up to 120 seconds. On a failed wait it
// returns the untouched defaults, with no output, and the caller's exit code check fails.
ToolRun recmeta(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(QUILLORA_RECMETA_PATH), arguments);
    ToolRun run;
    if (!process.waitForFinished(120000))
        return run;
    // QProcess gives a meaningful exitCode only after a normal exit, so a crash is mapped to -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// Gives each test its own temporary directory, which is deleted with the fixture. The file helper
// writes an input there and returns its full path, ready to be passed as an argument.
class RecMetaTool : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file(const std::string& name, const std::string& content) {
        const std::string path = (std::filesystem::path(dir.path().toStdString()) / name).string();
        quillora::platform::writeFileAtomically(path, content);
        return QString::fromStdString(path);
    }
};

} // namespace

// The output has to match byte for byte. Both paths are relative, and the child process inherits
// the working directory, so the test must run from the directory that holds tests/data.
TEST_F(RecMetaTool, ManifestPrintsTheGoldenFile) {
    const ToolRun run = recmeta({"manifest", "tests/data/scripted-recording.json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, quillora::platform::readFile("tests/data/golden-manifest.json"));
}

// Bad content is a failure of the input, status 1, not of the usage, status 2. Standard output
// must stay empty, so that a script piping it never receives half a manifest; the message goes to
// standard error behind the tool's name.
TEST_F(RecMetaTool, ManifestRefusesBadInputWithAMessage) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The rows go from broken JSON, over a missing and an unparsable start date, to single members
    // of the wrong kind: an annotation tool that isn't accepted, a backdrop that is a number and a
    // duration that is a string.
    for (const Case& c : {Case{"notJson", "{"}, Case{"noStart", R"({"recordingID": "r"})"},
                          Case{"badDate", R"({"recordingID": "r", "recordingStart": "yesterday"})"},
                          Case{"badTool", R"({"recordingID": "r", "recordingStart": "2026-01-01T00:00:00Z",
                                 "annotations": [{"tool": "laser", "color": [1,0,0], "lineWidth": 4, "points": [], "t": 1}]})"},
                          Case{"badBackdrop", R"({"recordingID": "r", "recordingStart": "2026-01-01T00:00:00Z", "backdrop": 3})"},
                          Case{"stringDuration", R"({"recordingID": "r", "recordingStart": "2026-01-01T00:00:00Z", "duration": "5"})"}}) {
        const ToolRun run = recmeta({"manifest", file(std::string(c.name) + ".json", c.content)});
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_TRUE(run.out.empty()) << c.name;
        EXPECT_NE(run.err.find("quillora-recmeta: "), std::string::npos) << c.name;
    }
    EXPECT_EQ(recmeta({"manifest", "/nonexistent/in.json"}).exitCode, 1);
}

TEST_F(RecMetaTool, MinimalManifestWithAnOpenPause) {
    const ToolRun run = recmeta({"manifest", file("in.json", R"({"recordingID": "r", "recordingStart": "2026-01-01T00:00:00Z",
        "duration": 2, "pausePeriods": [{"start": 1, "end": null}], "now": 3.456})")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto m = nlohmann::json::parse(run.out);
    EXPECT_EQ(m["pausePeriods"][0]["end"], 3.46);
    EXPECT_EQ(m["timeline"].size(), 2u);
    EXPECT_EQ(m["chapters"][0]["title"], "Recording");
}

// The words lie 0.1 s apart except between "four.", which ends at 2, and "Five", which starts at
// 4. That one pause splits the text into two paragraphs and is the one gap reported.
TEST_F(RecMetaTool, ParagraphsAndGaps) {
    const std::string words = R"([{"text":"One","start":0,"end":0.5},{"text":"two","start":0.6,"end":1},
        {"text":"three","start":1.1,"end":1.5},{"text":"four.","start":1.6,"end":2},
        {"text":"Five","start":4,"end":4.5},{"text":"six","start":4.6,"end":5},
        {"text":"seven","start":5.1,"end":5.5},{"text":"eight","start":5.6,"end":6}])";
    const QString path = file("words.json", words);
    ToolRun run = recmeta({"paragraphs", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto out = nlohmann::json::parse(run.out);
    ASSERT_EQ(out["paragraphs"].size(), 2u);
    EXPECT_EQ(out["paragraphs"][0]["text"], "One two three four.");
    ASSERT_EQ(out["gaps"].size(), 1u);
    EXPECT_EQ(out["gaps"][0], nlohmann::json::parse(R"({"id":0,"startTime":2,"endTime":4})"));
    // The pause is exactly 2 s long, and with a limit of 2 it no longer counts: a gap has to be
    // longer than the limit.
    run = recmeta({"paragraphs", path, "--gap", "2"});
    EXPECT_TRUE(nlohmann::json::parse(run.out)["gaps"].empty());
    // An empty word list is an error with status 1, as is a word without times. A limit that isn't
    // a number is a usage error with status 2.
    EXPECT_EQ(recmeta({"paragraphs", file("none.json", "[]")}).exitCode, 1);
    EXPECT_EQ(recmeta({"paragraphs", file("bad.json", R"([{"text":"x"}])")}).exitCode, 1);
    EXPECT_EQ(recmeta({"paragraphs", path, "--gap", "soon"}).exitCode, 2);
}

// The reply is parsed leniently: list numbers, dashes of either kind and curly quotes are
// stripped. 02:15 becomes 2 * 60 + 15 = 135 seconds, and the second line for 00:00 is dropped in
// favour of the first.
TEST_F(RecMetaTool, ChaptersAndTitles) {
    ToolRun run = recmeta({"chapters", file("reply.txt", "1. 00:00 - Intro\n- 02:15 \u2013 \u201CSetting up\u201D\n00:00 - Again\n"),
                       "--duration", "600"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(R"([{"t":0,"title":"Intro"},{"t":135,"title":"Setting up"}])"));
    // 10:00 is 600 s, past the 60 s duration, so no chapter remains and the tool fails with status
    // 1. Leaving --duration out is a usage error instead.
    EXPECT_EQ(recmeta({"chapters", file("late.txt", "10:00 - Late"), "--duration", "60"}).exitCode, 1);
    EXPECT_EQ(recmeta({"chapters", file("x.txt", "00:00 - X")}).exitCode, 2);
    run = recmeta({"title", file("title.txt", "Title: \u201CMy Demo\u201D\n")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "My Demo\n");
    // Nothing usable is left of a reply made up of dots, and that is a failure, not an empty
    // title.
    EXPECT_EQ(recmeta({"title", file("empty.txt", "...")}).exitCode, 1);
}

// Asking for help succeeds and prints to standard output. No command, an unknown command, and too
// few or too many arguments each give status 2.
TEST_F(RecMetaTool, UsageAndHelp) {
    const ToolRun help = recmeta({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* command : {"manifest IN.json", "paragraphs WORDS.json", "chapters REPLY.txt", "title REPLY.txt"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    EXPECT_EQ(recmeta({}).exitCode, 2);
    EXPECT_EQ(recmeta({"frobnicate"}).exitCode, 2);
    EXPECT_EQ(recmeta({"manifest"}).exitCode, 2);
    EXPECT_EQ(recmeta({"title", "a", "b"}).exitCode, 2);
}
