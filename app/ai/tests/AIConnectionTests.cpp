// The AI app connection with the real helper of the build: session files, helper install, the
// setup runner, check and connect per AI app against doubles of `codex` and `corvel` and a
// desktop handler for cursor: links, all in a temporary home; the desktop extension package.
#include "quillora/ai/AIConnection.h"
#include "quillora/testing/FakeFileManager.h"
#include "quillora/testing/PrivateSessionBus.h"
#include "quillora/testing/Process.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUrl>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::ai;
using nlohmann::json;
using State = AIConfigurationState;

namespace {

void ensureApp() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "ai_connection_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

bool waitFor(const std::function<bool()>& condition, int ms = 420000) {
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string sessionJSON(double updatedAt, int pid = int(::getpid()), const std::string& client = "cursor") {
    return json{{"schema", 1}, {"client", client}, {"version", "1.2.0"}, {"pid", pid}, {"updatedAt", updatedAt}}.dump();
}

// One support folder for the suite: the helper (about 125 MB) is copied into it once, and the
// folder goes when the test program ends.
fs::path sharedSupport() {
    static QTemporaryDir dir;
    return fs::path(dir.path().toStdString()) / "AI";
}

class AIHome : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        home_ = fs::path(dir_.path().toStdString());
        qputenv("HOME", dir_.path().toUtf8());
        qputenv("XDG_DATA_HOME", (dir_.path() + "/.local/share").toUtf8());
        qputenv("XDG_CONFIG_HOME", (dir_.path() + "/.config").toUtf8());
        qputenv("PATH", (dir_.path() + "/.local/bin:/usr/bin:/bin").toUtf8());
        qunsetenv("CORVEL_CONFIG_DIR");
        qunsetenv("FAKE_CODEX_MODE");
        fs::create_directories(home_ / ".local/bin");
    }
    void TearDown() override { qputenv("PATH", savedPath_); }
    void installDouble(const std::string& name) {
        fs::copy_file(fs::path(QUILLORA_AI_TEST_DATA) / name, home_ / ".local/bin" / name,
                      fs::copy_options::overwrite_existing);
    }
    std::unique_ptr<AIConnection> connection() {
        return std::make_unique<AIConnection>(sharedSupport(), fs::path(QUILLORA_AI_HELPER));
    }
    static void checkAndWait(AIConnection& c, AIClient client, bool verify) {
        bool done = false;
        c.check(client, verify, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    static void connectAndWait(AIConnection& c, AIClient client) {
        bool done = false;
        c.connect(client, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    std::string message(AIConnection& c, AIClient client) {
        auto it = c.messages().find(client);
        return it == c.messages().end() ? std::string() : it->second;
    }
    std::string error(AIConnection& c, AIClient client) {
        auto it = c.errors().find(client);
        return it == c.errors().end() ? std::string() : it->second;
    }

    QByteArray savedPath_ = qgetenv("PATH");
    QTemporaryDir dir_;
    fs::path home_;
};

// ---------------------------------------------------------------- sessions

struct SessionCase {
    const char* name;
    std::function<void(const fs::path& file)> make;
    bool live;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
class AISessionFiles : public ::testing::TestWithParam<SessionCase> {};
TEST_P(AISessionFiles, AreReadByTheRulesForALiveHelper) {
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "s.json";
    GetParam().make(file);
    EXPECT_EQ(readAISession(file).has_value(), GetParam().live);
}
INSTANTIATE_TEST_SUITE_P(
    Rules, AISessionFiles,
    ::testing::Values(
        SessionCase{"fresh", [](const fs::path& f) { writeText(f, sessionJSON(now())); }, true},
        SessionCase{"44.5 s old", [](const fs::path& f) { writeText(f, sessionJSON(now() - 44.5)); }, true},
        SessionCase{"45.5 s old", [](const fs::path& f) { writeText(f, sessionJSON(now() - 45.5)); }, false},
        SessionCase{"4.5 s ahead", [](const fs::path& f) { writeText(f, sessionJSON(now() + 4.5)); }, true},
        SessionCase{"5.5 s ahead", [](const fs::path& f) { writeText(f, sessionJSON(now() + 5.5)); }, false},
        SessionCase{"empty", [](const fs::path& f) { writeText(f, ""); }, false},
        SessionCase{"2047 bytes", [](const fs::path& f) {
            std::string s = sessionJSON(now());
            writeText(f, s + std::string(2047 - s.size(), ' '));
        }, true},
        SessionCase{"2048 bytes", [](const fs::path& f) {
            std::string s = sessionJSON(now());
            writeText(f, s + std::string(2048 - s.size(), ' '));
        }, false},
        SessionCase{"through a link", [](const fs::path& f) {
            writeText(f.string() + ".real", sessionJSON(now()));
            fs::create_symlink(f.string() + ".real", f);
        }, false},
        SessionCase{"two hard links", [](const fs::path& f) {
            writeText(f, sessionJSON(now()));
            fs::create_hard_link(f, f.string() + ".second");
        }, false},
        SessionCase{"exited process", [](const fs::path& f) {
            auto r = quillora::testing::runProcess({"/bin/sh", "-c", "echo $$"});
            writeText(f, sessionJSON(now(), std::stoi(r.output)));
        }, false},
        SessionCase{"unknown client", [](const fs::path& f) { writeText(f, sessionJSON(now(), int(::getpid()), "vim")); }, false},
        SessionCase{"other schema", [](const fs::path& f) {
            auto j = json::parse(sessionJSON(now()));
            j["schema"] = 2;
            writeText(f, j.dump());
        }, false},
        SessionCase{"missing key", [](const fs::path& f) {
            auto j = json::parse(sessionJSON(now()));
            j.erase("version");
            writeText(f, j.dump());
        }, false}));

// The prepared package is shown selected by the file manager over the session bus, without
// waiting for it; with no file manager on the bus its folder opens through the connection's URL
// opener instead.
TEST(RevealPackage, SelectsTheFileInTheFileManagerElseOpensItsFolder) {
    QTemporaryDir dir;
    const quillora::testing::PrivateSessionBus bus(dir.path().toStdString());
    ASSERT_FALSE(bus.address.empty());
    const std::string& address = bus.address;
    // The connection reveals over the session bus: this process's is the private one (each test
    // runs in a process of its own, and nothing has connected to a session bus yet).
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));
    ensureApp();
    {
        QDBusConnection manager = QDBusConnection::connectToBus(QString::fromStdString(address), "reveal-manager");
        ASSERT_TRUE(manager.isConnected());
        const QString file = dir.filePath("installers/Quillora.mcpb");
        AIConnection connection(fs::path(dir.filePath("support").toStdString()), std::nullopt);
        std::vector<QString> opened;
        connection.openURL = [&](const std::string& url) {
            opened.push_back(QString::fromStdString(url));
            return true;
        };
        {
            quillora::testing::FakeFileManager fileManager(manager);
            ASSERT_TRUE(fileManager.registered);
            connection.revealFile(file);
            ASSERT_TRUE(waitFor([&] { return fileManager.asked() > 0; }, 10000));
            EXPECT_EQ(fileManager.shown()[0], QStringList{QUrl::fromLocalFile(file).toString()});
            QCoreApplication::processEvents();
            EXPECT_TRUE(opened.empty());
        }
        connection.revealFile(file);
        ASSERT_TRUE(waitFor([&] { return !opened.empty(); }, 10000));
        EXPECT_EQ(opened[0], QUrl::fromLocalFile(dir.filePath("installers")).toString());
    }
    QDBusConnection::disconnectFromBus("reveal-manager");
}

// The one lookup of the helper, used by the gallery's AI pill and the settings' AI tab alike.
TEST(AIHelperLookup, NeedsAnExecutableNodeAndABuildId) {
    QTemporaryDir dir;
    const fs::path helper = fs::path(dir.path().toStdString()) / "AIHelper";
    EXPECT_FALSE(AIConnection::isHelperPresentAt(std::nullopt));
    EXPECT_FALSE(AIConnection::isHelperPresentAt(helper));
    writeText(helper / "bin" / "node", "#!/bin/sh\n");
    writeText(helper / "build-id", "1");
    ::chmod((helper / "bin" / "node").c_str(), 0644);
    EXPECT_FALSE(AIConnection::isHelperPresentAt(helper)) << "node is not executable";
    ::chmod((helper / "bin" / "node").c_str(), 0755);
    EXPECT_TRUE(AIConnection::isHelperPresentAt(helper));
    fs::remove(helper / "build-id");
    EXPECT_FALSE(AIConnection::isHelperPresentAt(helper));
}

TEST_F(AIHome, SessionFolderMustBePrivateAndAtMostAHundredFilesAreRead) {
    const fs::path support = home_ / "support";
    const fs::path sessions = support / "sessions";
    fs::create_directories(sessions);
    for (int i = 0; i < 150; ++i) writeText(sessions / ("s" + std::to_string(i) + ".json"), sessionJSON(now()));
    AIConnection c(support, std::nullopt);
    fs::permissions(sessions, fs::perms(0755), fs::perm_options::replace);
    c.reloadSessions();
    EXPECT_TRUE(c.sessions().empty());
    fs::permissions(sessions, fs::perms(0700), fs::perm_options::replace);
    int found = 0;
    c.onLiveSessionFound = [&] { ++found; };
    c.reloadSessions();
    EXPECT_EQ(c.sessions().size(), 100u);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(c.hasSession(AIClient::cursor));
    EXPECT_FALSE(c.hasSession(AIClient::codex));
    EXPECT_EQ(c.state(AIClient::codex), State::checking);
}

// ---------------------------------------------------------------- install

TEST_F(AIHome, InstallChecksTheBuildIdAndCopiesOncePerBuild) {
    const fs::path source = home_ / "AIHelper";
    fs::create_directories(source / "bin");
    fs::create_directories(source / "dist");
    writeText(source / "bin/node", "#!/bin/sh\n");
    fs::permissions(source / "bin/node", fs::perms(0755), fs::perm_options::replace);
    writeText(source / "dist/index.js", "");
    const std::string id(64, 'a');
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        writeText(source / "build-id", bad);
        EXPECT_THROW(AIConnection::installHelper(source, home_ / "support"), AISetupError) << bad;
    }
    writeText(source / "build-id", id + "\n");
    const fs::path dest = AIConnection::installHelper(source, home_ / "support");
    EXPECT_EQ(dest, home_ / "support/helpers" / id);
    EXPECT_EQ(fs::status(home_ / "support/helpers").permissions() & fs::perms::all, fs::perms(0700));
    writeText(dest / "marker", "kept");
    EXPECT_EQ(AIConnection::installHelper(source, home_ / "support"), dest);
    EXPECT_EQ(readText(dest / "marker"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "support/helpers"), fs::directory_iterator()), 1);
    AIConnection none(home_ / "support", std::nullopt);
    EXPECT_THROW(none.helperConfiguration(AIClient::codex), AISetupError);
    EXPECT_EQ(AIConnection::defaultSupportFolder(true).filename(), "AI");
    EXPECT_EQ(AIConnection::defaultSupportFolder(true).parent_path().filename(), "quillora-review");
}

// ---------------------------------------------------------------- runner

TEST_F(AIHome, RunnerEdgeCases) {
    auto r = runAISetupProcess("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, 15);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.output, "out");
    EXPECT_EQ(r.errorOutput, "err");
    r = runAISetupProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero"}, {}, 15);
    EXPECT_EQ(r.output.size(), 262144u);
    r = runAISetupProcess("/bin/sh", {"-c", "printf %s \"$PATH\"; printf ' %s' \"$QX\""}, {{"PATH", "/nowhere"}, {"QX", "1"}}, 15);
    EXPECT_EQ(r.output.rfind("/bin:", 0), 0u) << r.output;
    EXPECT_EQ(r.output.find("/nowhere"), std::string::npos);
    EXPECT_NE(r.output.find(" 1"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    try {
        runAISetupProcess("/bin/sh", {"-c", "trap '' TERM; while :; do sleep 1; done"}, {}, 1);
        ADD_FAILURE() << "no time-out";
    } catch (const AISetupError& e) {
        EXPECT_EQ(e.kind, AISetupError::Kind::timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    try {
        runAISetupProcess("/bin/sh", {"-c", "head -c 2000000 /dev/zero >&2; sleep 30"}, {}, 60);
        ADD_FAILURE() << "no output cap";
    } catch (const AISetupError& e) {
        EXPECT_EQ(e.kind, AISetupError::Kind::failed);
    }
    EXPECT_THROW(runAISetupProcess(home_ / "missing-tool", {}, {}, 5), std::exception);
    // No output file survives.
    const char* tmp = std::getenv("TMPDIR");
    for (const auto& e : fs::directory_iterator(tmp && *tmp ? tmp : "/tmp"))
        EXPECT_EQ(e.path().extension() == ".stderr" && readText(e.path()) == "err", false) << e.path();
}

TEST_F(AIHome, SearchFoldersAndToolDiscovery) {
    qputenv("PATH", "bin:/usr/bin::/usr/bin");
    for (const char* v : {"18.20.4", "20.9.0", "20.11.1"}) fs::create_directories(home_ / ".nvm/versions/node" / v / "bin");
    const auto dirs = nodeSearchDirectories();
    const std::vector<std::string> expected = {"/usr/bin", "/usr/bin", (home_ / ".local/bin").string(), "/opt/homebrew/bin",
                                               "/usr/local/bin", "/usr/bin", "/bin",
                                               (home_ / ".nvm/versions/node/20.11.1/bin").string(),
                                               (home_ / ".nvm/versions/node/20.9.0/bin").string(),
                                               (home_ / ".nvm/versions/node/18.20.4/bin").string()};
    EXPECT_EQ(dirs, expected);
    // A tool whose --version fails is passed over for the next candidate.
    writeText(home_ / ".local/bin/corvel", "#!/bin/sh\nexit 1\n");
    fs::permissions(home_ / ".local/bin/corvel", fs::perms(0755), fs::perm_options::replace);
    writeText(home_ / ".nvm/versions/node/20.11.1/bin/corvel", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_ / ".nvm/versions/node/20.11.1/bin/corvel", fs::perms(0755), fs::perm_options::replace);
    EXPECT_EQ(findCommandLineTool("corvel"), home_ / ".nvm/versions/node/20.11.1/bin/corvel");
    EXPECT_FALSE(findCommandLineTool("codex"));
}

TEST_F(AIHome, VerifyHelperStartsTheRealHelper) {
    auto c = connection();
    const auto config = c->helperConfiguration(AIClient::cursor);
    EXPECT_TRUE(verifyHelper(config));
    // A node that exits with status 1 is a failed verification, not an error.
    AIHelperConfiguration broken{home_ / "broken", config.sessions, AIClient::cursor};
    fs::create_directories(broken.root / "bin");
    writeText(broken.root / "bin/node", "#!/bin/sh\nexit 1\n");
    fs::permissions(broken.root / "bin/node", fs::perms(0755), fs::perm_options::replace);
    EXPECT_FALSE(verifyHelper(broken));
}

// ---------------------------------------------------------------- check and connect

TEST_F(AIHome, CodexCheckConnectAndExistingEntries) {
    auto c = connection();
    connectAndWait(*c, AIClient::codex);
    EXPECT_EQ(error(*c, AIClient::codex),
              "The Codex command-line tool was not found. If you use the app or editor extension, use Manual setup below.");
    checkAndWait(*c, AIClient::codex, true);
    EXPECT_EQ(c->state(AIClient::codex), State::unavailable);

    installDouble("codex");
    checkAndWait(*c, AIClient::codex, true);
    EXPECT_EQ(c->state(AIClient::codex), State::notConfigured);
    connectAndWait(*c, AIClient::codex);
    EXPECT_EQ(message(*c, AIClient::codex), "Setup complete. Reopen Codex to load Quillora.");
    EXPECT_EQ(error(*c, AIClient::codex), "");
    EXPECT_EQ(c->state(AIClient::codex), State::configured);
    EXPECT_EQ(c->helperChecks().at(AIClient::codex), true);
    EXPECT_FALSE(c->busyClient());
    checkAndWait(*c, AIClient::codex, true);
    EXPECT_EQ(c->state(AIClient::codex), State::configured);

    // Switched off in Codex: disabled, and a connect adds nothing.
    auto servers = json::parse(readText(home_ / "codex-servers.json"));
    servers[0]["enabled"] = false;
    writeText(home_ / "codex-servers.json", servers.dump());
    checkAndWait(*c, AIClient::codex, true);
    EXPECT_EQ(c->state(AIClient::codex), State::disabled);
    fs::remove(home_ / "codex-calls.log");
    connectAndWait(*c, AIClient::codex);
    EXPECT_EQ(error(*c, AIClient::codex).rfind("Quillora is already configured in this app.", 0), 0u);
    EXPECT_EQ(readText(home_ / "codex-calls.log").find("\"add\""), std::string::npos);

    servers[0].erase("transport");
    writeText(home_ / "codex-servers.json", servers.dump());
    checkAndWait(*c, AIClient::codex, true);
    EXPECT_EQ(c->state(AIClient::codex), State::unavailable);
    qputenv("FAKE_CODEX_MODE", "garbage");
    checkAndWait(*c, AIClient::codex, false);
    EXPECT_EQ(c->state(AIClient::codex), State::unavailable);
}

TEST_F(AIHome, CorvelCodeUsesItsConfigFolderAndKeepsAnEqualEntry) {
    installDouble("corvel");
    const fs::path configDir = home_ / "corvel-config";
    fs::create_directories(configDir);
    qputenv("CORVEL_CONFIG_DIR", QByteArray::fromStdString(configDir.string()));
    auto c = connection();
    checkAndWait(*c, AIClient::corvelCode, true);
    EXPECT_EQ(c->state(AIClient::corvelCode), State::notConfigured);
    connectAndWait(*c, AIClient::corvelCode);
    EXPECT_EQ(message(*c, AIClient::corvelCode), "Setup complete. Reopen Corvel Code to load Quillora.");
    ASSERT_TRUE(fs::exists(configDir / ".corvel.json"));
    EXPECT_FALSE(fs::exists(home_ / ".corvel.json"));
    checkAndWait(*c, AIClient::corvelCode, true);
    EXPECT_EQ(c->state(AIClient::corvelCode), State::configured);
    EXPECT_EQ(c->helperChecks().at(AIClient::corvelCode), true);
    // An equal entry is kept: no second add, the success text again, the helper verified again.
    fs::remove(home_ / "corvel-calls.log");
    connectAndWait(*c, AIClient::corvelCode);
    EXPECT_EQ(message(*c, AIClient::corvelCode), "Setup complete. Reopen Corvel Code to load Quillora.");
    EXPECT_EQ(readText(home_ / "corvel-calls.log").find("add-json"), std::string::npos);
    // A different entry: the connect refuses to change it.
    auto doc = json::parse(readText(configDir / ".corvel.json"));
    doc["mcpServers"]["quillora"]["command"] = "/old/bin/node";
    writeText(configDir / ".corvel.json", doc.dump());
    checkAndWait(*c, AIClient::corvelCode, false);
    EXPECT_EQ(c->state(AIClient::corvelCode), State::different);
    connectAndWait(*c, AIClient::corvelCode);
    EXPECT_EQ(error(*c, AIClient::corvelCode).rfind("Quillora is already configured", 0), 0u);
}

TEST_F(AIHome, CursorOpensTheInstallLinkThroughTheDesktopHandler) {
    // The desktop's handler for cursor: links, as GIO finds it.
    const fs::path apps = home_ / ".local/share/applications";
    fs::create_directories(apps);
    writeText(apps / "fake-cursor.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake Cursor\nExec=" + std::string(QUILLORA_AI_TEST_DATA) +
                  "/cursor-handler %u\nMimeType=x-scheme-handler/cursor;\nNoDisplay=true\n");
    writeText(home_ / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/cursor=fake-cursor.desktop\n");
    auto c = connection();
    connectAndWait(*c, AIClient::cursor);
    EXPECT_EQ(error(*c, AIClient::cursor), "");
    EXPECT_EQ(message(*c, AIClient::cursor), "Approve Quillora in Cursor. The connection will appear here when Cursor starts it.");
    ASSERT_TRUE(waitFor([&] { return fs::exists(home_ / "cursor-links.log"); }, 30000));
    const auto config = c->helperConfiguration(AIClient::cursor);
    EXPECT_EQ(readText(home_ / "cursor-links.log"), recordingcore::aiCursorInstallURL(config) + "\n");
    checkAndWait(*c, AIClient::cursor, true);
    EXPECT_EQ(c->state(AIClient::cursor), State::awaitingApproval);
    writeText(home_ / ".cursor/mcp.json", recordingcore::aiServerJSON(config, true));
    checkAndWait(*c, AIClient::cursor, true);
    EXPECT_EQ(c->state(AIClient::cursor), State::configured);
    EXPECT_EQ(c->helperChecks().at(AIClient::cursor), true);
    // Without a handler: Cursor is missing.
    c->hasHandlerForScheme = [](const std::string&) { return false; };
    connectAndWait(*c, AIClient::cursor);
    EXPECT_EQ(error(*c, AIClient::cursor), "Install Cursor first, then return here to connect.");
    EXPECT_EQ(message(*c, AIClient::cursor), "");
}

TEST_F(AIHome, OnlyOneConnectAtATimeAndOtherDoesNothing) {
    installDouble("codex");
    qputenv("FAKE_CODEX_MODE", "slow");
    auto c = connection();
    bool first = false, second = false;
    c->connect(AIClient::codex, [&] { first = true; });
    c->connect(AIClient::corvelDesktop, [&] { second = true; });
    EXPECT_EQ(c->busyClient(), AIClient::codex);
    ASSERT_TRUE(waitFor([&] { return first; }));
    EXPECT_FALSE(second);
    connectAndWait(*c, AIClient::other);
    EXPECT_EQ(message(*c, AIClient::other), "");
    EXPECT_EQ(error(*c, AIClient::other), "");
    checkAndWait(*c, AIClient::other, true);
    EXPECT_EQ(c->state(AIClient::other), State::notConfigured);
}

// A helper that cannot be had (not in this build) makes every app's check unavailable, Corvel
// Desktop and Other apps included; with the helper, those two read from what waits for them.
TEST_F(AIHome, ABrokenHelperMakesEveryAppsCheckUnavailable) {
    AIConnection broken(home_ / "support", std::nullopt);
    for (const AIClient client : {AIClient::corvelCode, AIClient::codex, AIClient::cursor, AIClient::corvelDesktop, AIClient::other}) {
        checkAndWait(broken, client, false);
        EXPECT_EQ(broken.state(client), State::unavailable) << recordingcore::aiClientName(client);
    }
    auto working = connection();
    for (const AIClient client : {AIClient::corvelDesktop, AIClient::other}) {
        checkAndWait(*working, client, true);
        EXPECT_EQ(working->state(client), State::notConfigured) << recordingcore::aiClientName(client);
    }
}

TEST_F(AIHome, DesktopExtensionPackageUnzipsWithModesAndStartsPerItsConfig) {
    auto c = connection();
    QString revealed;
    c->revealFile = [&](const QString& f) { revealed = f; };
    connectAndWait(*c, AIClient::corvelDesktop);
    EXPECT_EQ(error(*c, AIClient::corvelDesktop), "");
    const fs::path package = sharedSupport() / "installers/Quillora.mcpb";
    EXPECT_EQ(revealed.toStdString(), package.string());
    checkAndWait(*c, AIClient::corvelDesktop, true);
    EXPECT_EQ(c->state(AIClient::corvelDesktop), State::awaitingApproval);
    // Built twice: one package, no work folder.
    connectAndWait(*c, AIClient::corvelDesktop);
    EXPECT_EQ(std::distance(fs::directory_iterator(sharedSupport() / "installers"), fs::directory_iterator()), 1);

    auto listing = quillora::testing::runProcess({"unzip", "-Z", package.string()}, std::chrono::seconds(60));
    ASSERT_EQ(listing.exitCode, 0);
    std::istringstream lines(listing.output);
    std::string line, nodeLine;
    while (std::getline(lines, line))
        if (line.size() > 9 && line.substr(line.size() - 9) == " bin/node") nodeLine = line;
    EXPECT_EQ(nodeLine.rfind("-rwxr-xr-x", 0), 0u) << nodeLine;

    const fs::path unpacked = home_ / "unpacked";
    ASSERT_EQ(quillora::testing::runProcess({"unzip", "-q", package.string(), "-d", unpacked.string()},
                                            std::chrono::seconds(120)).exitCode, 0);
    const auto manifest = json::parse(readText(unpacked / "manifest.json"));
    EXPECT_EQ(manifest["compatibility"]["platforms"], json::array({"linux"}));
    EXPECT_EQ(manifest["server"]["mcp_config"]["env"]["QUILLORA_CLIENT"], "corvelDesktop");
    EXPECT_EQ(manifest["server"]["mcp_config"]["env"]["QUILLORA_SESSION_DIR"], (sharedSupport() / "sessions").string());
    EXPECT_NE(readText(unpacked / "manifest.json").find("${__dirname}\\/bin\\/node"), std::string::npos);
    // Start it as Corvel Desktop would, with the package's own SDK client.
    auto resolve = [&](std::string s) {
        const std::string token = "${__dirname}";
        for (size_t at; (at = s.find(token)) != std::string::npos;) s.replace(at, token.size(), unpacked.string());
        return s;
    };
    const std::string command = resolve(manifest["server"]["mcp_config"]["command"]);
    const std::string arg = resolve(manifest["server"]["mcp_config"]["args"][0]);
    const std::string sdk = (unpacked / "node_modules/@modelcontextprotocol/sdk/dist/esm/client").string();
    const std::string script =
        "const {Client} = await import('file://" + sdk + "/index.js');\n"
        "const {StdioClientTransport} = await import('file://" + sdk + "/stdio.js');\n"
        "const t = new StdioClientTransport({command: " + json(command).dump() + ", args: [" + json(arg).dump() + "], stderr: 'ignore'});\n"
        "const c = new Client({name: 'package-check', version: '1'});\n"
        "await c.connect(t); const r = await c.listTools(); console.log(r.tools.map(x => x.name).sort().join(',')); await c.close();";
    auto run = quillora::testing::runProcess({command, "--input-type=module", "-e", script}, std::chrono::seconds(60));
    EXPECT_EQ(run.output, "get_event_crop,get_frame,get_latest_captures,get_latest_drawing,list_recordings,open_recording\n");
}

TEST_F(AIHome, APackageFromAnUnreadableHelperFileLeavesNoWorkFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    auto c = connection();
    auto config = c->helperConfiguration(AIClient::corvelDesktop);
    AIHelperConfiguration copy{home_ / "helper", config.sessions, AIClient::corvelDesktop};
    fs::create_directories(copy.root);
    writeText(copy.root / "secret", "x");
    fs::permissions(copy.root / "secret", fs::perms::none, fs::perm_options::replace);
    AIConnection local(home_ / "support", std::nullopt);
    EXPECT_THROW(local.buildDesktopExtension(copy), std::exception);
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "support/installers"), fs::directory_iterator()), 0);
}

} // namespace
