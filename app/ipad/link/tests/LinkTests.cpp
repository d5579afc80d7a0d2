// The link's parts on a temporary home: the send queue on disk, the paired-tablet list, the legacy
// identity and its migration, images received from the tablet, and sending the queue over a
// session whose other end is an in-process tablet.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "LinkTestSupport.h"
#include "quillora/handshake/InMemoryHandshakeChannel.h"
#include "quillora/ipad/link/NetworkManager.h"
#include "quillora/ipad/link/PrivateFiles.h"
#include "quillora/pairing/Encoding.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/testing/TempHome.h"

using namespace quillora;
using namespace quillora::ipad::link;
using namespace quillora::ipad::link::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(platform::readFile(file)); }

SigningKeyStoreFactory memoryStore(std::shared_ptr<pairing::InMemoryKeyBlobStore> store) {
    return [store](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) { return store; };
}

// A queue of main-thread work that the test runs itself.
struct Main {
    std::vector<std::function<void()>> work;
    std::mutex lock;
    ipad::listeners::MainQueue queue() {
        return [this](std::function<void()> w) {
            std::lock_guard guard(lock);
            work.push_back(std::move(w));
        };
    }
    bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard guard(lock);
                now.swap(work);
            }
            for (auto& w : now) w();
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

struct LinkRig {
    quillora::testing::TempHome home;
    Main main;
    std::shared_ptr<pairing::InMemoryKeyBlobStore> keys = std::make_shared<pairing::InMemoryKeyBlobStore>();
    std::shared_ptr<session::TransferSession> live;
    std::vector<std::string> forgotten;
    std::vector<QString> marked, selected;
    int reloads = 0, acknowledged = 0;

    LinkEnvironment environment() {
        LinkEnvironment e;
        e.homeFolder = home.path();
        e.mainQueue = main.queue();
        e.liveSession = [this] { return live; };
        e.sourceAppDeviceId = "MAC-ID";
        e.forgetV6 = [this](const std::string& id) { forgotten.push_back(id); };
        e.signingKeyStore = memoryStore(keys);
        e.displayName = "Desk";
        e.writeClipboard = false;
        e.markReceivedFromIPad = [this](const QString& n) { marked.push_back(n); };
        e.selectImage = [this](const QString& n) { selected.push_back(n); };
        e.reloadLibrary = [this] { ++reloads; };
        e.onTransferAcknowledged = [this] { ++acknowledged; };
        return e;
    }
};

} // namespace

TEST(ImageQueue, KeepsTheTwentyNewestInOrderAndSurvivesARestart) {
    quillora::testing::TempHome home;
    std::vector<std::string> names;
    {
        ImageQueue queue(home.path(), 20);
        EXPECT_EQ(modeOf(queue.directory()), 0700u);
        EXPECT_FALSE(fs::exists(queue.directory() / "manifest.json"));
        for (int i = 0; i < 21; ++i) queue.enqueue("capture " + std::to_string(i));
        names = queue.manifest();
        ASSERT_EQ(names.size(), 20u);
        EXPECT_EQ(platform::readFile(queue.directory() / names.front()), "capture 1");
        EXPECT_EQ(modeOf(queue.directory() / names.front()), 0600u);
        EXPECT_EQ(modeOf(queue.directory() / "manifest.json"), 0600u);
        EXPECT_EQ(readJson(queue.directory() / "manifest.json").get<std::vector<std::string>>(), names);
        EXPECT_TRUE(queue.remove(names.front()));
        EXPECT_FALSE(queue.remove("not-there.img"));
    }
    ImageQueue again(home.path(), 20);
    EXPECT_EQ(again.manifest(), std::vector<std::string>(names.begin() + 1, names.end()));
}

TEST(ImageQueue, ADamagedManifestIsRebuiltFromTheImageFilesInNameOrder) {
    quillora::testing::TempHome home;
    const fs::path folder = home.path() / ".quillora" / "ipad-queue";
    createPrivateDirectory(folder);
    for (const char* name : {"1700000000002-BBBBBBBB.img", "1700000000001-AAAAAAAA.img", "1700000000003-CCCCCCCC.img", "notes.txt"})
        writePrivateFile("x", folder / name);
    for (const char* manifest : {"{\"not\":\"an array\"}", "[1,2]", "not json"}) {
        writePrivateFile(manifest, folder / "manifest.json");
        ImageQueue queue(home.path(), 20);
        EXPECT_EQ(queue.manifest(), (std::vector<std::string>{"1700000000001-AAAAAAAA.img", "1700000000002-BBBBBBBB.img",
                                                              "1700000000003-CCCCCCCC.img"}))
            << manifest;
    }
    // A manifest naming a file that is gone, or a path outside the folder, drops that name.
    writePrivateFile("[\"1700000000003-CCCCCCCC.img\",\"gone.img\",\"../../escape.img\",\"1700000000001-AAAAAAAA.img\"]",
                     folder / "manifest.json");
    ImageQueue queue(home.path(), 20);
    EXPECT_EQ(queue.manifest(), (std::vector<std::string>{"1700000000003-CCCCCCCC.img", "1700000000001-AAAAAAAA.img"}));
}

TEST(DeviceIdentity, AFreshAccountGetsAPrivateFileWithTheDesktopSection) {
    quillora::testing::TempHome home;
    auto keys = std::make_shared<pairing::InMemoryKeyBlobStore>();
    const auto identity = DeviceIdentity::loadOrCreate(home.path(), memoryStore(keys), "Desk");
    const fs::path file = home.path() / ".quillora" / "pairing.json";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(home.path() / ".quillora"), 0700u);
    const auto root = readJson(file);
    EXPECT_EQ(root["desktop"]["device_id"], identity->deviceId());
    EXPECT_EQ(identity->deviceId().size(), 36u);
    EXPECT_EQ(root["desktop"]["display_name"], "Desk");
    EXPECT_EQ(root["desktop"]["public_key"], identity->publicKeyBase64());
    EXPECT_FALSE(root["desktop"].contains("private_key"));
    EXPECT_EQ(root["protocol_version"], 1);
    EXPECT_TRUE(root["trusted_ipads"].is_array());
    EXPECT_TRUE(keys->read().has_value());
    // A second launch finds the key and changes nothing.
    const auto before = platform::readFile(file);
    const auto again = DeviceIdentity::loadOrCreate(home.path(), memoryStore(keys), "Desk");
    EXPECT_EQ(again->publicKeyBase64(), identity->publicKeyBase64());
    EXPECT_EQ(platform::readFile(file), before);
}

TEST(DeviceIdentity, APrivateKeyInTheFileMovesToTheKeyStoreAndIsStripped) {
    quillora::testing::TempHome home;
    const auto raw = pairing::randomBytes(32);
    createPrivateDirectory(home.path() / ".quillora");
    const fs::path file = home.path() / ".quillora" / "pairing.json";
    nlohmann::json root = {{"desktop", {{"device_id", "legacy-id"}, {"display_name", "Desk"}, {"private_key", pairing::base64Encode(raw)}}},
                           {"trusted_ipads", nlohmann::json::array()},
                           {"extra", 7}};
    platform::writeFileAtomically(file, root.dump(), {.mode = 0644});
    auto keys = std::make_shared<pairing::InMemoryKeyBlobStore>();
    const auto identity = DeviceIdentity::loadOrCreate(home.path(), memoryStore(keys), "Desk");
    EXPECT_EQ(identity->deviceId(), "legacy-id");
    ASSERT_TRUE(keys->read().has_value());
    EXPECT_EQ(*keys->read(), raw);
    const auto after = readJson(file);
    EXPECT_FALSE(after["desktop"].contains("private_key"));
    EXPECT_EQ(after["extra"], 7);
    // The start-up sweep made the file owner-only.
    EXPECT_EQ(modeOf(file), 0600u);
}

// A keyring that holds the key but does not answer its read (timed out, left locked, or the
// question cancelled as the app quits): the identity fails and nothing is replaced. A new key
// here would have removed the stored one and rewritten the file's public key.
TEST(DeviceIdentity, AStoreThatCannotBeReadFailsTheIdentityAndKeepsItsKey) {
    struct Unreadable : pairing::KeyBlobStore {
        int writes = 0, removals = 0;
        std::optional<pairing::Bytes> read() override { throw pairing::KeychainKeyBlobStoreError("timed out"); }
        void write(pairing::ByteView) override { ++writes; }
        void remove() override { ++removals; }
    };
    quillora::testing::TempHome home;
    createPrivateDirectory(home.path() / ".quillora");
    const fs::path file = home.path() / ".quillora" / "pairing.json";
    const nlohmann::json root = {{"desktop", {{"device_id", "kept-id"}, {"display_name", "Desk"}, {"public_key", "KEPT"}}},
                                 {"trusted_ipads", nlohmann::json::array()}};
    platform::writeFileAtomically(file, root.dump(), {.mode = 0600});
    auto store = std::make_shared<Unreadable>();
    auto factory = [store](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) { return store; };
    EXPECT_THROW(DeviceIdentity::loadOrCreate(home.path(), factory, "Other name"), DeviceIdentityError);
    EXPECT_EQ(store->writes, 0);
    EXPECT_EQ(store->removals, 0);
    EXPECT_EQ(readJson(file), root);

    // A question cancelled before the store is chosen fails the same way and writes nothing.
    auto cancelled = std::make_shared<pairing::KeyringCancellation>();
    cancelled->cancel();
    auto keys = std::make_shared<pairing::InMemoryKeyBlobStore>();
    EXPECT_THROW(DeviceIdentity::loadOrCreate(home.path(), memoryStore(keys), "Desk", true, cancelled), DeviceIdentityError);
    EXPECT_FALSE(keys->read().has_value());
    EXPECT_EQ(readJson(file), root);
}

// The identity is made on the list's own worker: while its key store waits, the main thread runs
// and the list says "pending"; the news comes once on the main thread. A list that goes while the
// store still waits cancels the wait and ends; a failure reads as failed.
TEST(PairingManagerIdentity, IsMadeOnTheWorkerAndAGoingListCancelsTheWait) {
    quillora::testing::TempHome home;
    Main main;
    std::mutex lock;
    std::condition_variable wake;
    bool release = false, asked = false;
    auto waitingMaker = [&](bool succeed) {
        return [&, succeed](const std::shared_ptr<pairing::KeyringCancellation>& cancellation) -> std::shared_ptr<DeviceIdentity> {
            std::unique_lock guard(lock);
            asked = true;
            wake.notify_all();
            // The stand-in for a keyring call: it ends when answered or cancelled.
            while (!release && !cancellation->cancelled()) wake.wait_for(guard, 20ms);
            if (cancellation->cancelled()) throw DeviceIdentityError("cancelled");
            if (!succeed) throw DeviceIdentityError("keyring refused");
            return DeviceIdentity::loadOrCreate(home.path(), memoryStore(std::make_shared<pairing::InMemoryKeyBlobStore>()), "Desk");
        };
    };
    using State = PairingManager::IdentityState;
    {
        PairingManager list(home.path(), waitingMaker(true), nullptr, main.queue());
        int told = 0;
        auto connection = list.identityChanged.connect([&] { ++told; });
        EXPECT_EQ(list.identityState(), State::pending);
        list.prepareIdentity();
        list.prepareIdentity();
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(wake.wait_for(guard, 30s, [&] { return asked; }));
        }
        bool ran = false;
        main.queue()([&] { ran = true; });
        ASSERT_TRUE(main.waitFor([&] { return ran; }));
        EXPECT_EQ(list.identityState(), State::pending);
        EXPECT_EQ(list.identity(), nullptr);
        {
            std::lock_guard guard(lock);
            release = true;
        }
        wake.notify_all();
        ASSERT_TRUE(main.waitFor([&] { return told == 1; }));
        EXPECT_EQ(list.identityState(), State::ready);
        ASSERT_NE(list.identity(), nullptr);
        EXPECT_EQ(list.identity()->displayName(), "Desk");
        connection.disconnect();
    }
    // The identity's error lines, from whichever thread wrote them.
    std::mutex logLock;
    std::vector<std::string> errors;
    platform::Logger::setSink([&](platform::LogLevel level, const std::string&, const std::string&, const std::string& line) {
        if (level < platform::LogLevel::error || line.find("Device identity") == std::string::npos) return;
        std::lock_guard guard(logLock);
        errors.push_back(line);
    });
    struct SinkReset {
        ~SinkReset() { platform::Logger::setSink(nullptr); }
    } sinkReset;
    const auto errorLines = [&] {
        std::lock_guard guard(logLock);
        return errors;
    };
    {
        release = false;
        asked = false;
        auto list = std::make_unique<PairingManager>(home.path(), waitingMaker(true), nullptr, main.queue());
        list->prepareIdentity();
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(wake.wait_for(guard, 30s, [&] { return asked; }));
        }
        // Never answered: the list's end (the app quitting) cancels the wait and joins its worker;
        // nothing went wrong, so no error is logged.
        list.reset();
        EXPECT_TRUE(errorLines().empty()) << errorLines().front();
    }
    {
        release = true;
        PairingManager list(home.path(), waitingMaker(false), nullptr, main.queue());
        int told = 0;
        auto connection = list.identityChanged.connect([&] { ++told; });
        list.prepareIdentity();
        ASSERT_TRUE(main.waitFor([&] { return told == 1; }));
        EXPECT_EQ(list.identityState(), State::failed);
        EXPECT_EQ(list.identity(), nullptr);
        // A keyring that refuses is an error, and says so.
        EXPECT_EQ(errorLines(), std::vector<std::string>{"Device identity unavailable: keyring refused"});
        connection.disconnect();
    }
}

// An earlier version's file with the private key and a paired tablet: the identity, made at
// launch, waits on the keyring; meanwhile the user forgets the tablet. When the keyring answers,
// the key moves out of the file and the forget stays (the strip must not write back the file as
// it was when the identity's making began).
TEST(PairingManagerIdentity, AForgetWhileTheKeyringWaitsSurvivesTheKeysMoveOutOfTheFile) {
    struct HeldKeyring : pairing::KeyBlobStore {
        std::mutex lock;
        std::condition_variable wake;
        bool reading = false, answer = false, firstRead = true;
        std::optional<pairing::Bytes> stored;
        std::optional<pairing::Bytes> read() override {
            std::unique_lock guard(lock);
            if (firstRead) {
                firstRead = false;
                reading = true;
                wake.notify_all();
                // The keyring holds its answer (an unlock prompt) until the test lets it go.
                if (!wake.wait_for(guard, 30s, [&] { return answer; })) throw pairing::KeychainKeyBlobStoreError("timed out");
            }
            return stored;
        }
        void write(pairing::ByteView bytes) override {
            std::lock_guard guard(lock);
            stored = pairing::Bytes(bytes.begin(), bytes.end());
        }
        void remove() override {
            std::lock_guard guard(lock);
            stored.reset();
        }
    };
    quillora::testing::TempHome home;
    createPrivateDirectory(home.path() / ".quillora");
    const fs::path file = home.path() / ".quillora" / "pairing.json";
    const auto raw = pairing::randomBytes(32);
    nlohmann::json root = {{"desktop", {{"device_id", "legacy-id"}, {"display_name", "Desk"}, {"private_key", pairing::base64Encode(raw)}}},
                           {"trusted_ipads", nlohmann::json::array()}};
    root["trusted_ipads"].push_back({{"device_id", "TABLET-A"}, {"public_key", "KEYA"}, {"device_name", "Kitchen"}});
    root["trusted_ipads"].push_back({{"device_id", "TABLET-B"}, {"public_key", "KEYB"}, {"device_name", "Desk tablet"}});
    platform::writeFileAtomically(file, root.dump(), {.mode = 0600});

    auto keyring = std::make_shared<HeldKeyring>();
    auto maker = [&](const std::shared_ptr<pairing::KeyringCancellation>& cancellation) {
        auto factory = [keyring](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) { return keyring; };
        return DeviceIdentity::loadOrCreate(home.path(), factory, "Desk", false, cancellation);
    };
    Main main;
    std::vector<QString> forgets;
    PairingManager list(home.path(), maker, [&](const QString& id) { forgets.push_back(id); }, main.queue());
    ASSERT_EQ(list.trustedIPads().size(), 2u);
    list.prepareIdentity();
    {
        std::unique_lock guard(keyring->lock);
        ASSERT_TRUE(keyring->wake.wait_for(guard, 30s, [&] { return keyring->reading; }));
    }
    list.removeTrustedIPad("TABLET-A");
    ASSERT_EQ(readJson(file)["trusted_ipads"].size(), 1u);
    {
        std::lock_guard guard(keyring->lock);
        keyring->answer = true;
    }
    keyring->wake.notify_all();
    ASSERT_TRUE(main.waitFor([&] { return list.identityState() != PairingManager::IdentityState::pending; }));
    ASSERT_EQ(list.identityState(), PairingManager::IdentityState::ready);
    {
        std::lock_guard guard(keyring->lock);
        ASSERT_TRUE(keyring->stored.has_value());
        EXPECT_EQ(*keyring->stored, raw);
    }
    const auto after = readJson(file);
    EXPECT_FALSE(after["desktop"].contains("private_key"));
    ASSERT_EQ(after["trusted_ipads"].size(), 1u) << after.dump();
    EXPECT_EQ(after["trusted_ipads"][0]["device_id"], "TABLET-B");
    // The next launch reads the list the user left.
    PairingManager again(home.path(), std::shared_ptr<DeviceIdentity>(), nullptr);
    ASSERT_EQ(again.trustedIPads().size(), 1u);
    EXPECT_EQ(again.trustedIPads()[0].deviceId, "TABLET-B");
}

// The link reads the legacy signing key (keyring, crypto library) at launch only when something
// needs it then; otherwise the QR sheet's first look at the identity makes it.
struct LaunchCase {
    const char* name;
    bool pairedTablet;
    bool keyInFile;
    bool madeAtLaunch;
};
void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class IdentityAtLaunch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(IdentityAtLaunch, IsMadeAtLaunchOnlyWhenATabletIsPairedOrAKeyWaitsToMove) {
    const LaunchCase& c = GetParam();
    LinkRig rig;
    const fs::path file = rig.home.path() / ".quillora" / "pairing.json";
    const auto raw = pairing::randomBytes(32);
    if (c.pairedTablet || c.keyInFile) {
        createPrivateDirectory(rig.home.path() / ".quillora");
        nlohmann::json root = {{"trusted_ipads", nlohmann::json::array()}};
        if (c.pairedTablet)
            root["trusted_ipads"].push_back({{"device_id", "TABLET"}, {"public_key", "KEY"}, {"device_name", "Tab"}});
        if (c.keyInFile)
            root["desktop"] = {{"device_id", "legacy-id"}, {"display_name", "Desk"}, {"private_key", pairing::base64Encode(raw)}};
        platform::writeFileAtomically(file, root.dump(), {.mode = 0644});
    }
    // Something of the library's under ".quillora", left readable by others.
    createPrivateDirectory(rig.home.path() / ".quillora" / "images");
    platform::writeFileAtomically(rig.home.path() / ".quillora" / "images" / "shot.png", std::string_view("x"), {.mode = 0644});

    NetworkManager link(rig.environment());
    // The permission sweep runs at every launch.
    EXPECT_EQ(modeOf(rig.home.path() / ".quillora" / "images" / "shot.png"), 0600u);
    using State = PairingManager::IdentityState;
    // Made on the list's worker, told on the main thread.
    if (c.madeAtLaunch) {
        EXPECT_TRUE(rig.main.waitFor([&] { return link.link().identityState() != State::pending; }));
    }
    EXPECT_EQ(link.link().hasIdentity(), c.madeAtLaunch);
    EXPECT_EQ(rig.keys->read().has_value(), c.madeAtLaunch);
    if (c.keyInFile) {
        EXPECT_EQ(*rig.keys->read(), raw);
        EXPECT_FALSE(readJson(file)["desktop"].contains("private_key"));
    }
    if (!c.madeAtLaunch) {
        EXPECT_FALSE(fs::exists(file) && readJson(file).contains("desktop"));
    }

    // The QR sheet asks for the computer's name: the identity is there, with its key and section.
    link.link().prepareIdentity();
    ASSERT_TRUE(rig.main.waitFor([&] { return link.link().identityState() == State::ready; }));
    const auto identity = link.link().identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->displayName(), "Desk");
    ASSERT_TRUE(rig.keys->read().has_value());
    const auto root = readJson(file);
    EXPECT_EQ(root["desktop"]["device_id"], identity->deviceId());
    // A section written now carries the public key (an earlier version's keeps what it had).
    if (!c.keyInFile) {
        EXPECT_EQ(root["desktop"]["public_key"], identity->publicKeyBase64());
    }
    EXPECT_EQ(link.pairingManager().trustedIPads().size(), c.pairedTablet ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(NetworkManager, IdentityAtLaunch,
                         ::testing::Values(LaunchCase{"noPairing", false, false, false},
                                           LaunchCase{"pairedTablet", true, false, true},
                                           LaunchCase{"legacyKeyInTheFile", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PairingManager, NamesStayUniqueTheListStopsAtFiveAndRemovalStartsTheRevocation) {
    quillora::testing::TempHome home;
    std::vector<QString> forgets;
    auto identity = DeviceIdentity::loadOrCreate(home.path(), memoryStore(std::make_shared<pairing::InMemoryKeyBlobStore>()), "Desk");
    PairingManager list(home.path(), identity, [&](const QString& id) { forgets.push_back(id); });
    EXPECT_TRUE(list.upsertTrustedIPad("a", "iPad", "ka", std::nullopt));
    EXPECT_TRUE(list.upsertTrustedIPad("b", "iPad", "kb", std::nullopt));
    EXPECT_EQ(list.trustedIPads()[1].deviceName, "iPad (2)");
    // An update keeps the given name as it is.
    EXPECT_TRUE(list.upsertTrustedIPad("b", "iPad", "other", std::nullopt));
    EXPECT_EQ(list.trustedIPads()[1].deviceName, "iPad");
    EXPECT_EQ(list.trustedIPads()[1].publicKey, "kb");
    EXPECT_NE(list.trustedIPads()[1].lastSeenAtMs, 0);
    for (const char* id : {"c", "d", "e"}) EXPECT_TRUE(list.upsertTrustedIPad(id, "iPad", "k", std::nullopt));
    EXPECT_FALSE(list.upsertTrustedIPad("f", "Sixth", "k", std::nullopt));
    EXPECT_FALSE(list.generatePairingToken().has_value());
    EXPECT_EQ(list.trustedIPads().size(), 5u);
    list.removeTrustedIPad("c");
    EXPECT_EQ(forgets, std::vector<QString>{"c"});
    const auto token = list.generatePairingToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 44);
    // The file keeps the list in order, with sorted keys and without absent fields.
    const auto saved = readJson(home.path() / ".quillora" / "pairing.json")["trusted_ipads"];
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[0]["device_id"], "a");
    EXPECT_FALSE(saved[0].contains("last_seen_at_ms"));
    EXPECT_FALSE(saved[0].contains("cert_fingerprint"));
    PairingManager reloaded(home.path(), identity, nullptr);
    EXPECT_EQ(reloaded.trustedIPads(), list.trustedIPads());
}

TEST(PairingManager, ElementsWithoutRequiredKeysAreSkippedAndOddNamesBecomeIPad) {
    quillora::testing::TempHome home;
    auto identity = DeviceIdentity::loadOrCreate(home.path(), memoryStore(std::make_shared<pairing::InMemoryKeyBlobStore>()), "Desk");
    const fs::path file = home.path() / ".quillora" / "pairing.json";
    auto root = readJson(file);
    root["trusted_ipads"] = nlohmann::json::parse(
        R"([{"device_id":"x","public_key":"k","device_name":42},{"public_key":"k"},7,{"device_id":"y","public_key":"k2","paired_at_ms":5},)"
        R"({"device_id":"z","public_key":"k3","paired_at_ms":9223372036854775808,"last_seen_at_ms":18446744073709551615}])");
    writePrivateFile(root.dump(), file);
    PairingManager list(home.path(), identity, nullptr);
    ASSERT_EQ(list.trustedIPads().size(), 3u);
    EXPECT_EQ(list.trustedIPads()[0].deviceName, "iPad");
    EXPECT_EQ(list.trustedIPads()[1].pairedAtMs, 5);
    // Times past the signed 64-bit range read as missing, not as negative numbers.
    EXPECT_EQ(list.trustedIPads()[2].pairedAtMs, 0);
    EXPECT_EQ(list.trustedIPads()[2].lastSeenAtMs, 0);
}

TEST(NetworkManager, AReceivedJpegIsSavedWithoutExifUnderACaptureNameAndSelected) {
    LinkRig rig;
    NetworkManager link(rig.environment());
    std::vector<fs::path> announced;
    link.onImageReceived = [&](const fs::path& file) { announced.push_back(file); };
    const std::string jpeg = jpegWithExif(patternImage(64, 32), 1, "GPS-SECRET");
    const auto saved = link.handleIncomingImageFromIPad(QByteArray::fromStdString(jpeg));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->parent_path(), rig.home.path() / ".quillora" / "images");
    const std::string name = saved->filename().string();
    EXPECT_EQ(name.rfind("Quillora ", 0), 0u);
    EXPECT_EQ(saved->extension(), ".jpg");
    const std::string bytes = platform::readFile(*saved);
    EXPECT_EQ(bytes.find("GPS-SECRET"), std::string::npos);
    EXPECT_EQ(rig.marked, std::vector<QString>{QString::fromStdString(name)});
    EXPECT_EQ(rig.selected, rig.marked);
    EXPECT_EQ(rig.reloads, 1);
    EXPECT_EQ(announced, std::vector<fs::path>{*saved});
    // A PNG keeps its extension; empty and undecodable bytes save nothing.
    const auto png = link.handleIncomingImageFromIPad(QByteArray::fromStdString(pngOf(patternImage(8, 8))));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->extension(), ".png");
    EXPECT_FALSE(link.handleIncomingImageFromIPad(QByteArray()));
    EXPECT_FALSE(link.handleIncomingImageFromIPad(QByteArray("\x89PNG broken", 11)));
    EXPECT_EQ(announced.size(), 2u);
}

TEST(NetworkManager, SendsTheQueueOldestFirstOverTheLiveSessionAndKeepsItWhileNoneIsLive) {
    LinkRig rig;
    auto channels = handshake::InMemoryHandshakeChannel::pair();
    pairing::SymmetricKey key;
    key.bytes.fill(7);
    session::TransferSession::Configuration config;
    config.pairId = pairing::Uuid::random();
    config.sessionId = pairing::Uuid::random();
    config.receiveDirectory = rig.home.path() / "tablet";
    auto mac = session::TransferSession::create(config, channels.a, key, std::make_shared<session::ReceiverState>(300));
    auto tablet = session::TransferSession::create(config, channels.b, key, std::make_shared<session::ReceiverState>(300));
    {
        NetworkManager link(rig.environment());
        link.queueImageForIPad(QByteArray::fromStdString(pngOf(patternImage(16, 16))));
        link.queueImageForIPad(QByteArray::fromStdString(pngOf(patternImage(32, 16))));
        EXPECT_EQ(link.imageQueue().manifest().size(), 2u);
        EXPECT_FALSE(link.inFlightSend().has_value());
    }
    // A later run finds the queue and sends it, oldest first, once a session is live.
    rig.live = mac;
    NetworkManager link(rig.environment());
    ASSERT_EQ(link.imageQueue().manifest().size(), 2u);
    std::vector<std::string> names;
    std::thread receiver([&] {
        for (int i = 0; i < 2; ++i) names.push_back(tablet->receiveTransfer([] { return pairing::Clock::now(); }).metadata.filename);
    });
    const auto expected = link.imageQueue().manifest();
    link.drainQueue();
    EXPECT_TRUE(rig.main.waitFor([&] { return link.imageQueue().manifest().empty() && !link.inFlightSend(); }));
    receiver.join();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(rig.acknowledged, 2);
    channels.a->close();
    channels.b->close();
}

namespace {

// The computer's end of a channel that notes, for every message it sends, how many it had received
// by then: a capture streamed before the one ahead of it was acknowledged shows as a send that saw
// no more received messages than the send before it.
class RecordingChannel final : public pairing::HandshakeChannel {
public:
    explicit RecordingChannel(std::shared_ptr<pairing::HandshakeChannel> inner) : inner_(std::move(inner)) {}
    void send(pairing::ByteView message) override {
        {
            std::lock_guard guard(lock_);
            receivedAtSend.push_back(received_);
        }
        inner_->send(message);
    }
    pairing::Bytes receive() override {
        pairing::Bytes message = inner_->receive();
        std::lock_guard guard(lock_);
        ++received_;
        return message;
    }
    std::vector<int> sends() {
        std::lock_guard guard(lock_);
        return receivedAtSend;
    }

private:
    std::shared_ptr<pairing::HandshakeChannel> inner_;
    std::mutex lock_;
    int received_ = 0;
    std::vector<int> receivedAtSend;
};

} // namespace

// Captures go one at a time: the next is streamed only once the tablet has settled the one before
// (acknowledged or refused). When the tablet refuses one, it and every capture after it stay
// queued, and what the tablet took is gone from the queue.
TEST(NetworkManager, SendsOneAtATimeAndARefusalKeepsItAndTheRestQueued) {
    LinkRig rig;
    auto channels = handshake::InMemoryHandshakeChannel::pair();
    auto recording = std::make_shared<RecordingChannel>(channels.a);
    pairing::SymmetricKey key;
    key.bytes.fill(9);
    session::TransferSession::Configuration config;
    config.pairId = pairing::Uuid::random();
    config.sessionId = pairing::Uuid::random();
    config.chunkSize = 1024;
    config.receiveDirectory = rig.home.path() / "tablet";
    const std::string photo = jpegOf(patternImage(24, 16));
    const std::string second = pngOf(patternImage(40, 40));
    const std::string large = pngOf(patternImage(300, 300));
    const std::string small = pngOf(patternImage(16, 16));
    session::TransferSession::Configuration tabletConfig = config;
    tabletConfig.maxFileSize = static_cast<std::int64_t>(std::max({photo.size(), second.size(), small.size()}));
    ASSERT_GT(large.size(), static_cast<std::size_t>(tabletConfig.maxFileSize));
    auto mac = session::TransferSession::create(config, recording, key, std::make_shared<session::ReceiverState>(300));
    auto tablet = session::TransferSession::create(tabletConfig, channels.b, key, std::make_shared<session::ReceiverState>(300));

    NetworkManager link(rig.environment());
    for (const auto* bytes : {&photo, &second, &large, &small}) link.queueImageForIPad(QByteArray::fromStdString(*bytes));
    const auto queued = link.imageQueue().manifest();
    ASSERT_EQ(queued.size(), 4u);
    std::vector<session::ReceivedTransfer> taken;
    bool refused = false;
    std::atomic<bool> receiverDone{false};
    std::thread receiver([&] {
        for (int i = 0; i < 2; ++i) taken.push_back(tablet->receiveTransfer([] { return pairing::Clock::now(); }));
        try {
            tablet->receiveTransfer([] { return pairing::Clock::now(); });
        } catch (const session::TransferSessionError&) {
            refused = true;
        }
        receiverDone = true;
    });
    rig.live = mac;
    link.drainQueue();
    // Each next capture goes once the main thread has settled the one before.
    EXPECT_TRUE(rig.main.waitFor([&] { return receiverDone && !link.inFlightSend() && rig.acknowledged == 2; }));
    receiver.join();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(refused);
    EXPECT_EQ(taken[0].metadata.filename, queued[0]);
    EXPECT_EQ(taken[0].metadata.contentType, "image/jpeg");
    EXPECT_EQ(taken[0].fileURL.extension(), ".jpg");
    EXPECT_EQ(platform::readFile(taken[0].fileURL), photo);
    EXPECT_EQ(taken[1].metadata.filename, queued[1]);
    EXPECT_EQ(link.imageQueue().manifest(), (std::vector<std::string>{queued[2], queued[3]}));
    // Each capture's frames (announcement, chunks, completion) went out only after the answer to
    // the capture before it had come back: one transfer was open at a time.
    const std::vector<int> sends = recording->sends();
    const auto framesOf = [&](const std::string& bytes) { return static_cast<int>((bytes.size() + 1023) / 1024) + 2; };
    const int firstFrames = framesOf(photo), secondFrames = framesOf(second);
    ASSERT_GE(sends.size(), static_cast<std::size_t>(firstFrames + secondFrames + 1));
    for (int i = 0; i < firstFrames; ++i) EXPECT_EQ(sends[i], 0) << "frame " << i;
    for (int i = firstFrames; i < firstFrames + secondFrames; ++i) EXPECT_EQ(sends[i], 1) << "frame " << i;
    EXPECT_EQ(sends[firstFrames + secondFrames], 2) << "the refused capture went out before the second was acknowledged";
    channels.a->close();
    channels.b->close();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
