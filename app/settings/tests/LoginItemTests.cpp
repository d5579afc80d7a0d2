// Launch at login through the autostart folder: the entry the desktop reads, its Exec quoting,
// on and off, Hidden=true, and a folder that cannot be written.
#include "quillora/settings/LoginItem.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using quillora::settings::LoginItem;
namespace fs = std::filesystem;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

struct QuoteCase {
    const char* name;
    std::string argument;
    std::string expected;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ExecQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecQuoting, FollowsTheDesktopEntryRules) {
    EXPECT_EQ(LoginItem::quoteExecArgument(GetParam().argument), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecQuoting,
                         ::testing::Values(QuoteCase{"plain", "/usr/bin/quillora", "/usr/bin/quillora"},
                                           QuoteCase{"space", "/home/a b/quillora", "\"/home/a b/quillora\""},
                                           QuoteCase{"dollar", "/opt/$x/q", "\"/opt/\\\\$x/q\""},
                                           QuoteCase{"quote", "/opt/\"q\"", "\"/opt/\\\\\"q\\\\\"\""},
                                           QuoteCase{"backslash", "/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
                                           QuoteCase{"percent", "/opt/100%/q", "/opt/100%%/q"}),
                         [](const auto& info) { return std::string(info.param.name); });

class LoginItemFiles : public ::testing::Test {
protected:
    qt::TempHome home;
    fs::path folder = home.path() / "cfg" / "autostart";
    LoginItem item{home.path() / "my apps" / "bin" / "quillora"};
    void SetUp() override { item.setAutostartFolder(folder); }
};

TEST_F(LoginItemFiles, OnWritesAnEntryTheDesktopAcceptsAndOffRemovesIt) {
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
    const std::string text = quillora::platform::readFile(folder / "quillora.desktop");
    EXPECT_NE(text.find("Exec=\"" + (home.path() / "my apps" / "bin" / "quillora").string() + "\"\n"), std::string::npos) << text;
    auto validate = qt::runProcess({"desktop-file-validate", (folder / "quillora.desktop").string()}, 30s);
    EXPECT_EQ(validate.exitCode, 0) << validate.output;
    EXPECT_TRUE(validate.output.empty()) << validate.output;
    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(fs::exists(folder / "quillora.desktop"));
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(LoginItemFiles, HiddenEntryCountsAsOff) {
    fs::create_directories(folder);
    quillora::platform::writeFileAtomically(folder / "quillora.desktop",
                                            std::string_view("[Desktop Entry]\nType=Application\nName=Q\nExec=q\nHidden=true\n"));
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
}

TEST_F(LoginItemFiles, UnwritableFolderFailsAndChangesNothing) {
    // A file where the configuration folder should be: no folder can be made below it (this
    // holds for root too, which a permission bit would not stop).
    quillora::platform::writeFileAtomically(home.path() / "cfg", std::string_view("not a folder"));
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(quillora::platform::readFile(home.path() / "cfg"), "not a folder");
}

TEST_F(LoginItemFiles, InstalledCopyStartsTheCurrentLink) {
    const fs::path root = home.path() / "root";
    fs::create_directories(root / "versions" / "1.2" / "bin");
    fs::create_symlink("versions/1.2", root / "current");
    LoginItem installed(root / "versions" / "1.2" / "bin" / "quillora");
    EXPECT_EQ(installed.launchTarget(), root / "current" / "bin" / "quillora");
    LoginItem loose(root / "elsewhere" / "bin" / "quillora");
    EXPECT_EQ(loose.launchTarget(), root / "elsewhere" / "bin" / "quillora");
}

TEST(LoginItemFolder, FollowsXdgConfigHome) {
    qt::TempHome home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / "x").c_str(), 1);
    EXPECT_EQ(LoginItem::defaultAutostartFolder(), home.path() / "x" / "autostart");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(LoginItem::defaultAutostartFolder(), home.path() / ".config" / "autostart");
}
