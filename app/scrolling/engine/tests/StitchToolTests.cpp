// The command-line tool, run as a process over PNG frames cut from a generated page.
#include "FrameSynthesizer.h"

#include "quillora/platform/PngCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillora;
using namespace quillora::scrolling;
using namespace quillora::scrolling::testing;

extern char** environ;

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& folder, long* peakKilobytes = nullptr) {
    const std::filesystem::path outFile = folder / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{QUILLORA_STITCH_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, QUILLORA_STITCH_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        if (peakKilobytes) *peakKilobytes = usage.ru_maxrss;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(outFile);
    run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/quillora-stitch-test.XXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
}

void writePng(const CaptureFrame& f, const std::filesystem::path& path) {
    platform::RgbaView view{f.pixels.data(), static_cast<int>(f.width), static_cast<int>(f.height), static_cast<std::size_t>(f.width * 4), false, false};
    const auto png = platform::encodePng(view);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

} // namespace

TEST(StitchTool, StitchesFramesIntoThePage) {
    const auto folder = freshFolder();
    FrameSynthesizer synth(PageStyle{.width = 800, .viewportHeight = 600, .pageHeight = 2400});
    std::vector<std::string> args{"--scale", "1", "-o", (folder / "out.png").string()};
    std::vector<std::int64_t> offsets;
    for (std::int64_t o = 0; o < synth.maxOffset(); o += 230) offsets.push_back(o);
    offsets.push_back(synth.maxOffset());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const auto path = folder / ("frame" + std::to_string(i) + ".png");
        writePng(synth.frame(offsets[i]), path);
        args.push_back(path.string());
    }
    const ToolRun run = runTool(args, folder);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("1 " + (folder / "frame0.png").string() + " started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("appended pixels=230"), std::string::npos) << run.out;
    const auto image = platform::decodePngFile(folder / "out.png");
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    ASSERT_EQ(image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(synth.style().width * 4));
    std::int64_t bad = 0;
    for (std::int64_t y = 0; y < pageRows; ++y) {
        synth.pageRow(y, row.data());
        const std::uint8_t* got = image.row(static_cast<int>(synth.style().headerHeight + y));
        if (std::memcmp(got + synth.contentLeft() * 4, row.data() + synth.contentLeft() * 4,
                        static_cast<std::size_t>((synth.contentRight() - synth.contentLeft()) * 4)) != 0)
            ++bad;
    }
    EXPECT_EQ(bad, 0);
    std::filesystem::remove_all(folder);
}

TEST(StitchTool, RefusesBadArgumentsAndUnreadableFrames) {
    const auto folder = freshFolder();
    EXPECT_EQ(runTool({"-o"}, folder).status, 2);
    EXPECT_EQ(runTool({"--scale", "-1", "-o", (folder / "o.png").string(), "x.png"}, folder).status, 2);
    EXPECT_EQ(runTool({"-o", (folder / "o.png").string(), (folder / "missing.png").string()}, folder).status, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / "o.png"));
    // One frame: the image is that frame.
    writePng(FrameSynthesizer(PageStyle{.width = 200, .viewportHeight = 100, .pageHeight = 400}).frame(0), folder / "one.png");
    const ToolRun one = runTool({"-o", (folder / "o.png").string(), (folder / "one.png").string()}, folder);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(platform::decodePngFile(folder / "o.png").height, 100);
    std::filesystem::remove_all(folder);
}

// Frames that declare far more than they hold, or hide compressed text and a colour profile that
// inflate to 256 MB: the tool refuses or reads them without inflating anything, each run ending
// on its own (no signal) and staying small.
TEST(StitchTool, HostileFramesAreReadCheaplyOrRefused) {
    const std::filesystem::path fixtures = std::filesystem::path(QUILLORA_FIXTURES) / "hostile";
    const auto folder = freshFolder();
    struct Case {
        const char* frame;
        bool readable;
    };
    for (const Case& c : {Case{"png-width-2147483647.png", false}, Case{"png-width-268435456.png", false},
                          Case{"png-ancillary-bomb.png", true}}) {
        long peak = 0;
        const ToolRun run = runTool({"-o", (folder / "o.png").string(), (fixtures / c.frame).string(),
                                     (fixtures / c.frame).string()},
                                    folder, &peak);
        EXPECT_NE(run.status, -1) << c.frame << ": the tool ended on a signal";
        if (!c.readable) {
            EXPECT_EQ(run.status, 1) << c.frame;
            EXPECT_EQ(run.out.find("1 "), std::string::npos) << c.frame << ": no frame was added";
        } else {
            EXPECT_NE(run.out.find("1 "), std::string::npos) << c.frame << ": the 4 x 1 frame itself was read";
        }
        EXPECT_LT(peak, 50 * 1024) << c.frame << ": peak resident kilobytes";
    }
    std::filesystem::remove_all(folder);
}
