#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillora::platform;
namespace fs = std::filesystem;

namespace {
struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("atomic-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
} // namespace

TEST(AtomicFile, WritesPrivateFileAndReplacesWhole) {
    TempFolder dir;
    auto file = dir.path / "a.json";
    writeFileAtomically(file, std::string_view("first"));
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    writeFileAtomically(file, std::string_view("second, longer"));
    EXPECT_EQ(readFile(file), "second, longer");
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, ExclusiveRefusesExistingNameAndKeepsIt) {
    TempFolder dir;
    auto file = dir.path / "shot.png";
    writeFileAtomically(file, std::string_view("one"), {.mode = 0600, .exclusive = true});
    try {
        writeFileAtomically(file, std::string_view("two"), {.mode = 0600, .exclusive = true});
        FAIL() << "an existing name was replaced";
    } catch (const FileWriteError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(readFile(file), "one");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureInMissingFolderThrowsAndWritesNothing) {
    TempFolder dir;
    EXPECT_THROW(writeFileAtomically(dir.path / "missing" / "x", std::string_view("x")), FileWriteError);
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

TEST(AtomicFile, PrivateDirectoryGetsOwnerOnlyMode) {
    TempFolder dir;
    auto folder = dir.path / "a" / "b";
    createPrivateDirectory(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(Paths, UniquePrivateFoldersDiffer) {
    auto a = makeUniquePrivateFolder("test");
    auto b = makeUniquePrivateFolder("test");
    EXPECT_NE(a, b);
    EXPECT_EQ(modeOf(a), 0700u);
    fs::remove_all(a);
    fs::remove_all(b);
}
