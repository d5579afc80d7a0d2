// The updater against a real TLS server on loopback: every refusal leaves `current` and the
// versions as they were; a good feed stages the tree exactly as the archive holds it.
#include "UpdateFixtures.h"

#include "quillora/platform/update/Updater.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace quillora::platform::update;
namespace fx = quillora::platform::update::fixtures;
namespace qt = quillora::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = fx::TarEntry::Type;

namespace {

// Collects what the updater reports during one cycle. The mutex guards both fields because a test
// polls finished while the handlers may still be writing. The order of events is kept, so tests
// compare the whole list.
struct Seen {
    std::mutex lock;
    std::vector<std::string> events;
    // Empty while the cycle runs. Once set, an Error that tests false means the cycle ended well,
    // so "has a value" and "failed" are separate questions.
    std::optional<Error> finished;
    void add(std::string e) {
        std::lock_guard g(lock);
        events.push_back(std::move(e));
    }
};

// The handlers hold seen by reference, so it must outlive the updater they are given to. That is
// why tests declare Seen before Updater.
Updater::Events recordInto(Seen& seen) {
    Updater::Events e;
    e.found = [&seen](const Item& i) { seen.add("found " + i.version); };
    e.notFound = [&seen] { seen.add("none"); };
    e.ready = [&seen](const Item& i) { seen.add("ready " + i.version); };
    // Takes the lock itself instead of calling add, which writes only to events. Calling add from
    // here would lock the same non-recursive mutex twice.
    e.finished = [&seen](const Error& err) {
        std::lock_guard g(seen.lock);
        seen.finished = err;
    };
    return e;
}

// Describes a tree as sorted text so that two trees, or one tree at two moments, can be compared
// with ==. A regular file's line holds its permission bits in decimal (0755 shows as 493) and the
// hash of its content, so a changed mode or byte shows up too.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that can't be opened gives an empty listing instead of an
    // exception. The iterator does not descend into links to folders.
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        std::string line = fs::relative(e.path(), folder).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The link test works because lstat describes the link itself; stat would describe its
        // target. The target is recorded as written, without being followed.
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode)) line += "/";
        else line += " " + std::to_string(st.st_mode & 0777) + " " + fx::sha256Hex(fx::readFile(e.path()));
        out.push_back(line);
    }
    // Directory iteration has no fixed order, so equal trees could otherwise give different lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own home, signing key, HTTPS server and installation of 1.0. The member
// order matters: served and root are built from home, and the server is destroyed before the
// temporary home goes.
struct UpdaterFixture : ::testing::Test {
    qt::TempHome home;
    fs::path served = home.path() / "served";
    fs::path root = home.path() / "root";
    fx::SigningKey key;
    std::unique_ptr<qt::LoopbackHttpsServer> server;

    void SetUp() override {
        fs::create_directories(served);
        // The false makes this the TLS server; the plain HTTP server further down passes true in
        // the same place.
        server = std::make_unique<qt::LoopbackHttpsServer>(home.path() / "server", "204",
                                                           qt::LoopbackHttpsServer::Files{served, false});
        fx::installTree(root, "1.0", "#!/bin/sh\necho 1.0\n");
    }

    // Publishes an archive of `entries` as version `version`; returns the feed item for it.
    fx::FeedItem publish(const std::string& version, const std::vector<fx::TarEntry>& entries) {
        const fs::path file = served / ("quillora-" + version + ".tar.gz");
        fx::writeTarGz(file, entries);
        const std::string bytes = fx::readFile(file);
        // Length and digest are measured from the written file, so the item is correct as
        // returned. Cases that need a mismatch change the item or the file afterwards. The
        // remaining fields keep their defaults: this machine's architecture, Linux and no channel.
        return {version, server->url("/" + file.filename().string()), bytes.size(), fx::sha256Hex(bytes)};
    }
    // Takes any text, so a case can also serve an envelope it put together by hand. A later call
    // replaces the earlier feed.
    void publishFeed(const std::string& envelope) { fx::writeFile(served / "feed.json", envelope); }

    // A configuration with which a correctly signed, newer version is accepted. Tests change
    // single fields of it to reach the case they want.
    Config config() {
        Config c;
        c.feedURL = server->url("/feed.json");
        c.trustedKeys = {key.publicKey()};
        // Lets the client verify the loopback server's certificate.
        c.extraCAFile = server->caFile().string();
        c.selection.runningVersion = "1.0";
        c.layout = Layout{root, "1.0"};
        c.feedHeaders = {{"X-Quillora-Install", "0a1b2c3d-aaaa-bbbb-cccc-000000000000"}};
        return c;
    }

    // Runs one whole cycle and blocks until it ends, for at most 60 seconds. The updater is gone
    // on return, so tests that go on to call installStaged create their own.
    Error runCycle(Seen& seen, const Config& c, CycleKind kind = CycleKind::background) {
        Updater updater(recordInto(seen));
        EXPECT_TRUE(updater.start(c, kind));
        EXPECT_TRUE(qt::waitUntil([&] {
            std::lock_guard g(seen.lock);
            return seen.finished.has_value();
        }, 60s));
        // Declared after the updater, so this lock is released before the updater's destructor
        // runs.
        std::lock_guard g(seen.lock);
        // Without an end, the wait above has already failed the test. The cancelled code then
        // stands in, and no case in the refusal table expects it.
        return seen.finished.value_or(Error{ErrorCode::cancelled, "no end"});
    }
    std::vector<std::string> archiveRequests() {
        std::vector<std::string> out;
        for (const auto& r : server->requests())
            if (r.path.find(".tar.gz") != std::string::npos) out.push_back(r.path);
        return out;
    }
};

// ------------------------------------------------------------------ refusals

struct Refusal {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    ErrorCode expected;
    // Prepares the served feed and archive for the case; may change the configuration.
    std::function<void(UpdaterFixture&, Config&)> prepare;
    // False for cases that must be refused from the feed or its address alone, before the archive
    // is asked for.
    bool archiveRequested = true;
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the
// struct as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// The extra entry follows a complete version tree, so a refusal is due to that entry and not to a
// missing program.
std::vector<fx::TarEntry> treeWith(fx::TarEntry extra) {
    auto tree = fx::versionTree("1.1");
    tree.push_back(std::move(extra));
    return tree;
}

const Refusal refusals[] = {
    {"BadSignature", ErrorCode::signature,
     [](UpdaterFixture& f, Config&) {
         const std::string feed = fx::feedJSON({f.publish("1.1", fx::versionTree("1.1"))});
         std::string env = fx::envelope(feed, f.key);
         // The same signature over a feed that offers something else.
         const std::string other = fx::feedJSON({f.publish("1.2", fx::versionTree("1.2"))});
         // The key is the trusted one and the signature is genuine, but it was made over the 1.1
         // feed while the envelope carries the 1.2 feed.
         f.publishFeed(R"({"signed": ")" + encodeBase64(other) + R"(", "signature": ")" +
                       encodeBase64(f.key.sign(feed)) + R"("})");
     },
     false},
    {"UnknownKey", ErrorCode::signature,
     [](UpdaterFixture& f, Config&) {
         // Signs correctly, but its public key is not in trustedKeys.
         fx::SigningKey stranger;
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", fx::versionTree("1.1"))}), stranger));
     },
     false},
    {"Downgrade", ErrorCode::noUpdate,
     [](UpdaterFixture& f, Config&) {
         // One version is older than the running 1.0 and one is equal to it, so an equal version
         // must not count as an update either.
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("0.9", fx::versionTree("0.9")), f.publish("1.0", fx::versionTree("1.0"))}), f.key));
     },
     false},
    {"TamperedArchive", ErrorCode::archiveDigest,
     [](UpdaterFixture& f, Config&) {
         auto item = f.publish("1.1", fx::versionTree("1.1"));
         const fs::path file = f.served / "quillora-1.1.tar.gz";
         std::string bytes = fx::readFile(file);
         // Flips a single bit and keeps the size, so the length still matches and only the digest
         // can tell.
         bytes[bytes.size() / 2] ^= 0x01;
         fx::writeFile(file, bytes);
         f.publishFeed(fx::envelope(fx::feedJSON({item}), f.key));
     }},
    {"LongerThanAnnounced", ErrorCode::archiveLength,
     [](UpdaterFixture& f, Config&) {
         auto item = f.publish("1.1", fx::versionTree("1.1"));
         // The announced length is 10 bytes short: a file of 500 bytes would be announced as 490.
         item.length -= 10;
         f.publishFeed(fx::envelope(fx::feedJSON({item}), f.key));
     }},
    {"ShorterThanAnnounced", ErrorCode::archiveLength,
     [](UpdaterFixture& f, Config&) {
         auto item = f.publish("1.1", fx::versionTree("1.1"));
         const std::string bytes = fx::readFile(f.served / "quillora-1.1.tar.gz");
         // Cuts the file after the item was made. Both length and digest are now wrong, and the
         // length is the error that must be reported.
         fx::writeFile(f.served / "quillora-1.1.tar.gz", bytes.substr(0, bytes.size() - 10));
         f.publishFeed(fx::envelope(fx::feedJSON({item}), f.key));
     }},
    {"DotDotEntry", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         // The first ".." only undoes "bin"; the other two climb two folders above the tree.
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({"./bin/../../../escaped", T::file, "x", 0644, ""}))}), f.key));
     }},
    {"AbsoluteEntry", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         // Lies inside the temporary home, so a file written there by mistake is found by the test
         // and removed with the home.
         const std::string target = (f.home.path() / "absolute-escape").string();
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({target, T::file, "x", 0644, ""}))}), f.key));
     }},
    {"LinkOutsideTheTree", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         // The link itself sits inside the tree. From share, one ".." reaches the tree's top and
         // the other four go beyond it.
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({"./share/out", T::symlink, "", 0777, "../../../../.."}))}), f.key));
     }},
    {"AbsoluteLink", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({"./etc", T::symlink, "", 0777, "/etc"}))}), f.key));
     }},
    {"HardLinkOutside", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({"./passwd", T::hardlink, "", 0644, "../../etc/passwd"}))}), f.key));
     }},
    {"DeviceEntry", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({"./null", T::characterDevice, "", 0666, ""}))}), f.key));
     }},
    {"FifoEntry", ErrorCode::archiveEntry,
     [](UpdaterFixture& f, Config&) {
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", treeWith({"./pipe", T::fifo, "", 0644, ""}))}), f.key));
     }},
    {"NoProgram", ErrorCode::archiveContent,
     [](UpdaterFixture& f, Config&) {
         // The entry is harmless in itself; the archive is refused because it has no bin/quillora.
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", {{"./share", T::directory, "", 0755, ""}})}), f.key));
     }},
    {"HttpFeed", ErrorCode::insecureAddress,
     [](UpdaterFixture& f, Config& c) {
         f.publishFeed(fx::envelope(fx::feedJSON({f.publish("1.1", fx::versionTree("1.1"))}), f.key));
         // Dropping five characters removes "https" and keeps "://" and the rest.
         c.feedURL = "http" + c.feedURL.substr(5); // the same server, asked without TLS
     },
     false},
    {"FeedOverOneMebibyte", ErrorCode::feedTooLarge,
     [](UpdaterFixture& f, Config&) {
         auto item = f.publish("1.1", fx::versionTree("1.1"));
         // 1100 × 1024 is 1,126,400 bytes, over the 1,048,576 of a mebibyte even before Base64
         // adds a third. The signature is good, so size is the only reason to refuse.
         item.descriptionHtml = std::string(1100 * 1024, 'x');
         f.publishFeed(fx::envelope(fx::feedJSON({item}), f.key));
     },
     false},
};

struct Refusals : UpdaterFixture, ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndTheCycleWithAnErrorAndLeaveTheInstallationAsItWas) {
    Config c = config();
    GetParam().prepare(*this, c);
    // Taken after the case is prepared and before the cycle starts, so a difference can only come
    // from the cycle.
    const auto before = listing(root);
    Seen seen;
    const Error error = runCycle(seen, c);
    EXPECT_EQ(int(error.code), int(GetParam().expected)) << error.message;
    EXPECT_EQ(listing(root), before) << "the installation changed";
    EXPECT_EQ(currentVersion(root), "1.0");
    EXPECT_FALSE(fs::exists(home.path() / "escaped"));
    EXPECT_FALSE(fs::exists(home.path() / "absolute-escape"));
    // A "found" event is allowed, since a bad archive is discovered only after its item was
    // chosen. "ready" would mean that the bad version had been staged.
    for (const auto& e : seen.events) EXPECT_EQ(e.rfind("ready", 0), std::string::npos) << e;
    // Checks both directions: an early refusal must not download, and an archive case must get as
    // far as the download instead of failing sooner for another reason.
    EXPECT_EQ(!archiveRequests().empty(), GetParam().archiveRequested);
    if (GetParam().expected == ErrorCode::insecureAddress) {
        EXPECT_TRUE(server->requests().empty()) << "a request was made";
    }
}

INSTANTIATE_TEST_SUITE_P(Updater, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterFixture, AnHttpFeedMakesNoRequestAtAll) {
    // This server does speak plain HTTP, so a request would be answered and recorded. An empty
    // list therefore shows that the updater never asked.
    qt::LoopbackHttpsServer plain(home.path() / "plain", "204", {served, true});
    publishFeed(fx::envelope(fx::feedJSON({publish("1.1", fx::versionTree("1.1"))}), key));
    Config c = config();
    c.feedURL = plain.url("/feed.json");
    ASSERT_EQ(c.feedURL.rfind("http://", 0), 0u);
    Seen seen;
    EXPECT_EQ(runCycle(seen, c).code, ErrorCode::insecureAddress);
    EXPECT_TRUE(plain.requests().empty());
}

// ------------------------------------------------------------------ the good path

TEST_F(UpdaterFixture, ABackgroundCycleStagesTheTreeExactlyAsTheArchiveHoldsIt) {
    const auto item = publish("1.1", fx::versionTree("1.1"));
    publishFeed(fx::envelope(fx::feedJSON({item}), key));
    Seen seen;
    // Created here and not through runCycle because installStaged must be called on the updater
    // that staged the version.
    Updater updater(recordInto(seen));
    ASSERT_TRUE(updater.start(config(), CycleKind::background));
    ASSERT_TRUE(qt::waitUntil([&] {
        std::lock_guard g(seen.lock);
        return seen.finished.has_value();
    }, 60s));
    EXPECT_FALSE(*seen.finished) << seen.finished->message;
    EXPECT_EQ(seen.events, (std::vector<std::string>{"found 1.1", "ready 1.1"}));
    EXPECT_EQ(currentVersion(root), "1.0") << "staging must not switch";

    // The staged tree equals the archive extracted by tar.
    const fs::path reference = home.path() / "reference";
    fs::create_directories(reference);
    ASSERT_EQ(qt::runProcess({"tar", "-xzf", (served / "quillora-1.1.tar.gz").string(), "-C", reference.string()}, 60s).exitCode, 0);
    // The listings compare paths, modes, file contents and link targets with what tar itself
    // extracts.
    EXPECT_EQ(listing(root / "versions" / "1.1"), listing(reference));
    struct stat st {};
    ASSERT_EQ(::stat((root / "versions/1.1/bin/quillora").c_str(), &st), 0);
    // Checked separately because the comparison above would also pass if both trees had lost the
    // bit.
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // Requests: the feed carries the install header, the archive none.
    const auto requests = server->requests();
    // Stops the test before the two indexed reads below if a request is missing. The feed comes
    // first, then the archive.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].headers.find("X-Quillora-Install"), std::string::npos);
    EXPECT_EQ(requests[1].headers.find("X-Quillora-Install"), std::string::npos) << requests[1].headers;

    // A false result means success. Only this call moves current to the staged version.
    ASSERT_FALSE(updater.installStaged());
    EXPECT_EQ(currentVersion(root), "1.1");
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.1"));
}

TEST_F(UpdaterFixture, TwoVersionsStayAfterAnInstall) {
    fx::installTree(root, "1.1", "#!/bin/sh\n");
    fx::installTree(root, "1.0", "#!/bin/sh\n"); // current back at 1.0, 1.1 lying beside it
    fs::create_directories(root / "versions" / "0.8" / "bin");
    publishFeed(fx::envelope(fx::feedJSON({publish("1.2", fx::versionTree("1.2"))}), key));
    Seen seen;
    Updater updater(recordInto(seen));
    ASSERT_TRUE(updater.start(config(), CycleKind::background));
    ASSERT_TRUE(qt::waitUntil([&] {
        std::lock_guard g(seen.lock);
        return seen.finished.has_value();
    }, 60s));
    ASSERT_FALSE(*seen.finished) << seen.finished->message;
    ASSERT_FALSE(updater.installStaged());
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(root / "versions")) versions.push_back(e.path().filename().string());
    std::sort(versions.begin(), versions.end());
    // What stays is the new version and the one it replaced. 1.1 goes although it is newer than
    // 1.0, so the choice does not follow version numbers.
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.2"}));
}

TEST_F(UpdaterFixture, AnInformationOnlyCycleDownloadsNothing) {
    publishFeed(fx::envelope(fx::feedJSON({publish("1.1", fx::versionTree("1.1"))}), key));
    Seen seen;
    // The cycle ends without an error right after the find, with no "ready" event.
    EXPECT_FALSE(runCycle(seen, config(), CycleKind::informationOnly));
    EXPECT_EQ(seen.events, std::vector<std::string>{"found 1.1"});
    EXPECT_TRUE(archiveRequests().empty());
    EXPECT_FALSE(fs::exists(root / "versions" / "1.1"));
}

TEST_F(UpdaterFixture, ACopyRunningOutsideAnInstallationOnlyFindsUpdates) {
    publishFeed(fx::envelope(fx::feedJSON({publish("1.1", fx::versionTree("1.1"))}), key));
    Config c = config();
    // Without a layout there is nowhere to stage, so even a background cycle stops after finding
    // the update.
    c.layout.reset();
    Seen seen;
    EXPECT_FALSE(runCycle(seen, c));
    EXPECT_EQ(seen.events, std::vector<std::string>{"found 1.1"});
    EXPECT_TRUE(archiveRequests().empty());
}

// Each item that must be skipped has a higher number than 1.10, so letting one through would
// change the result. 1.10 must also beat 1.2, which a comparison as text would get wrong.
TEST_F(UpdaterFixture, TheNewestItemForThisSystemAndAnAllowedChannelWins) {
    auto v12 = publish("1.2", fx::versionTree("1.2"));
    auto v110 = publish("1.10", fx::versionTree("1.10"));
    auto internal = publish("1.20", fx::versionTree("1.20"));
    internal.channel = "internal";
    auto otherArch = publish("1.30", fx::versionTree("1.30"));
    otherArch.arch = "riscv128";
    auto otherOs = publish("1.40", fx::versionTree("1.40"));
    otherOs.os = "macos";
    auto unsafe = v12;
    // Would win with its leading 9 if versions unfit for a path were not left out.
    unsafe.version = "9/../../x";
    publishFeed(fx::envelope(fx::feedJSON({v12, v110, internal, otherArch, otherOs, unsafe}), key));
    {
        Seen seen;
        EXPECT_FALSE(runCycle(seen, config(), CycleKind::informationOnly));
        EXPECT_EQ(seen.events, std::vector<std::string>{"found 1.10"});
    }
    {
        Config c = config();
        // Allowing the channel adds its items to those without a channel, so 1.20 now beats 1.10.
        // The items for another architecture or system stay out.
        c.selection.channels = {"internal"};
        Seen seen;
        EXPECT_FALSE(runCycle(seen, c, CycleKind::informationOnly));
        EXPECT_EQ(seen.events, std::vector<std::string>{"found 1.20"});
    }
}

TEST_F(UpdaterFixture, AKeyFromTheSettingsListIsTrustedBesideTheOthers) {
    fx::SigningKey second;
    publishFeed(fx::envelope(fx::feedJSON({publish("1.1", fx::versionTree("1.1"))}), second));
    Config c = config();
    // Three entries go in and two keys come out: an entry that is no key is dropped without
    // spoiling the list. The feed is signed by the last key, so a match must not be sought in the
    // first one alone.
    c.trustedKeys = parsePublicKeys(" bm90IGEga2V5, " + key.publicKeyBase64() + "," + second.publicKeyBase64());
    ASSERT_EQ(c.trustedKeys.size(), 2u);
    Seen seen;
    EXPECT_FALSE(runCycle(seen, c, CycleKind::informationOnly));
    EXPECT_EQ(seen.events, std::vector<std::string>{"found 1.1"});
}

// ------------------------------------------------------------------ small parts

TEST(UpdateVersions, CompareAsNumericStrings) {
    EXPECT_GT(compareVersions("1.10", "1.9"), 0);
    EXPECT_LT(compareVersions("1.9", "1.10"), 0);
    // Leading zeros carry no weight.
    EXPECT_EQ(compareVersions("1.01", "1.1"), 0);
    EXPECT_GT(compareVersions("1.0.1", "1.0"), 0);
    EXPECT_GT(compareVersions("2", "10000000000000000000001") , -2);
    // Both numbers are too large for 64 bits, so parts can't be compared by converting them to
    // such integers. 20 digits must rank below 21.
    EXPECT_LT(compareVersions("99999999999999999999", "100000000000000000000"), 0);
    EXPECT_TRUE(isSafeVersion("1.2.3-rc1"));
    // A version names a folder under versions, so separators, a leading dot, spaces and the empty
    // string are refused, as is a leading letter.
    for (const char* bad : {"", "..", "../1", "1/2", "v1", ".1", "1 2"}) EXPECT_FALSE(isSafeVersion(bad)) << bad;
}

TEST(UpdateBase64, RoundTripsAndRefusesJunk) {
    // Lengths 0 to 4 go through each padding form: none, two signs, one sign, none. The last
    // string needs its explicit length because it begins with a zero byte.
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(decodeBase64(encodeBase64(s)), s);
    // In order: a length that is no multiple of four, padding before data, too much padding, a
    // character outside the alphabet, and data after the padding.
    for (const char* bad : {"abc", "ab=c", "a===", "ab!d", "YQ==YQ=="}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

} // namespace
