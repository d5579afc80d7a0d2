#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <set>
#include <thread>

using namespace quillora::capture;
namespace fs = std::filesystem;

namespace {
struct Folder {
    fs::path path = fs::temp_directory_path() / ("save-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    ~Folder() { fs::remove_all(path); }
};
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772899509123LL));

QImage sample() {
    QImage image(64, 40, QImage::Format_RGB32);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) image.setPixel(x, y, qRgb(x * 4, y * 6, 77));
    return image;
}
} // namespace

TEST(SaveToImages, WritesPrivatePngWithThePixelsAndCountsIt) {
    Folder folder;
    ScreenCaptureManager manager(folder.path / "images");
    struct stat st {};
    ::stat(manager.imagesDir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> events;
    manager.recordUsage = [&](const std::string& e) { events.push_back(e); };
    auto url = manager.saveToImages(sample());
    ::stat(url.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto decoded = quillora::platform::decodePngFile(url);
    EXPECT_EQ(decoded.width, 64);
    const auto* p = decoded.row(10) + 20 * 4;
    EXPECT_EQ(p[0], 80);
    EXPECT_EQ(p[1], 60);
    EXPECT_EQ(p[2], 77);
    EXPECT_EQ(events, (std::vector<std::string>{"captures"}));
}

TEST(SaveToImages, SavesInTheSameMillisecondKeepEveryFile) {
    Folder folder;
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    ScreenCaptureManager manager(folder.path);
    manager.now = [] { return kWhen; };
    std::vector<std::thread> savers;
    for (int i = 0; i < 4; ++i) savers.emplace_back([&] { manager.saveToImages(sample()); });
    for (auto& t : savers) t.join();
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder.path)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Quillora 2026-03-07 at 4.05.09.123 PM.png",
                                            "Quillora 2026-03-07 at 4.05.09.123 PM 2.png",
                                            "Quillora 2026-03-07 at 4.05.09.123 PM 3.png",
                                            "Quillora 2026-03-07 at 4.05.09.123 PM 4.png"}));
}

TEST(SaveToImages, DocumentWriterStoresTheImageAndCountsAnnotations) {
    Folder folder;
    ScreenCaptureManager manager(folder.path);
    std::vector<std::string> events;
    manager.recordUsage = [&](const std::string& e) { events.push_back(e); };
    fs::path written;
    auto url = manager.saveToImages(sample(), [&](const QImage&, const fs::path& to) {
        written = to;
        quillora::platform::writeFileAtomically(to, std::string_view("doc+image"));
    }, true);
    EXPECT_EQ(url, written);
    EXPECT_EQ(quillora::platform::readFile(url), "doc+image");
    EXPECT_EQ(events, (std::vector<std::string>{"captures", "annotationSaves"}));
}

TEST(SaveToImages, FailedDocumentWriteLeavesNoFileAndCountsNothing) {
    Folder folder;
    ScreenCaptureManager manager(folder.path);
    int counted = 0;
    manager.recordUsage = [&](const std::string&) { ++counted; };
    EXPECT_THROW(manager.saveToImages(sample(), [](const QImage&, const fs::path&) { throw std::runtime_error("disk"); }),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_empty(folder.path));
    EXPECT_EQ(counted, 0);
}

TEST(SaveToImages, UnwritableFolderReportsTheSystemError) {
    Folder folder;
    fs::create_directories(folder.path);
    quillora::platform::writeFileAtomically(folder.path / "images", std::string_view("a file, not a folder"));
    ScreenCaptureManager manager(folder.path / "images");
    try {
        manager.saveToImages(sample());
        FAIL();
    } catch (const quillora::platform::FileWriteError& e) {
        EXPECT_EQ(e.code(), ENOTDIR);
    }
}

TEST(SavePNGData, WritesTheBytesAsGiven) {
    Folder folder;
    ScreenCaptureManager manager(folder.path);
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    auto url = manager.savePNGData(bytes);
    EXPECT_EQ(quillora::platform::readFile(url), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(url.extension(), ".png");
}

TEST(VolumeSpace, FiftyMillionBytesIsTheLine) {
    EXPECT_TRUE(ScreenCaptureManager::isLowAvailableCapacity(49'999'999));
    EXPECT_FALSE(ScreenCaptureManager::isLowAvailableCapacity(50'000'000));
}
