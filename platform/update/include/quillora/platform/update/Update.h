#pragma once
// Self-update for a per-user installation laid out as
//   ROOT/versions/<version>/bin/quillora   one folder per installed version
//   ROOT/current -> versions/<version>     the version that starts
// The feed is fetched over HTTPS and trusted only when an Ed25519 key we trust signed it; the
// archive it names is fetched over HTTPS, capped at its announced length and checked against its
// SHA-256 while it streams, then extracted into a staging folder that refuses every entry that
// could leave the tree. Installing renames a new `current` link over the old one, so a failure at
// any step leaves `current` and the versions as they were. No Qt.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillora::platform::update {

// Why an update cycle ended without an update to offer. 1001 means there simply is none.
enum class ErrorCode : int {
    none = 0,
    noUpdate = 1001,
    noFeed = 2001,          // no feed address is configured
    insecureAddress = 2002, // the feed or archive address is not https://
    network = 2003,         // no answer, or an answer other than 200
    feedTooLarge = 2004,
    feedMalformed = 2005,
    signature = 2006,       // the feed's signature does not verify with any trusted key
    archiveLength = 2007,
    archiveDigest = 2008,
    archiveEntry = 2009,    // an entry that is absolute, climbs out, links outside or is a device
    archiveContent = 2010,  // the tree lacks an executable bin/quillora, or cannot be read
    install = 2011,         // staging, swapping or the file system failed
    notInstalled = 2012,    // this copy does not run from an installation it could update
    cancelled = 2013,
};

struct Error {
    ErrorCode code = ErrorCode::none;
    std::string message;
    explicit operator bool() const { return code != ErrorCode::none; }
};

// One entry of the feed.
struct Item {
    std::string version;
    std::string channel;
    std::string os;
    std::string arch;
    std::string url;
    std::uint64_t length = 0;
    std::string sha256; // lower-case hex
    std::string descriptionHtml;
};

// Versions compared as numeric strings: runs of digits by value, so 1.10 is newer than 1.9.
int compareVersions(const std::string& a, const std::string& b);
// Whether a version may name a folder: [0-9A-Za-z._+-], starting with a digit, at most 64 long.
bool isSafeVersion(const std::string& version);

// Standard base64 (padding required); none on any other character or a bad length.
std::optional<std::string> decodeBase64(const std::string& text);
std::string encodeBase64(const std::string& bytes);

// Whether `signature` is an Ed25519 signature of `message` by the raw 32-byte public key.
bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature);
// Raw 32-byte public keys from "base64,base64,..." (spaces ignored, bad entries dropped).
std::vector<std::string> parsePublicKeys(const std::string& commaSeparated);

// What a feed may offer us.
struct Selection {
    std::string runningVersion;
    std::string os = "linux";
    std::string arch;                   // as `uname -m`; empty: this machine's
    std::set<std::string> channels;     // extra channels accepted beside the default (none)
    std::uint64_t maxArchiveBytes = std::uint64_t(1) << 30;
};

// This machine's `uname -m`.
std::string machineArch();

struct FeedOutcome {
    Error error;                // signature, malformed
    std::optional<Item> item;   // the newest acceptable item strictly newer than the running one
};
// Verifies the envelope {"signed": base64, "signature": base64} with the trusted keys and picks
// the item. Items with an unsafe version, a non-https url, a bad length or digest are skipped.
FeedOutcome verifyFeed(const std::string& envelope, const std::vector<std::string>& trustedKeys,
                       const Selection& selection);

// ---- the installation layout

struct Layout {
    std::filesystem::path root;
    std::string version; // the version folder the executable runs from
    std::filesystem::path versions() const { return root / "versions"; }
    std::filesystem::path current() const { return root / "current"; }
};
// The layout an executable runs from: its real path must be ROOT/versions/<v>/bin/quillora.
std::optional<Layout> detectLayout(const std::filesystem::path& executable);
// The version `current` points at, when it is a link into versions/.
std::optional<std::string> currentVersion(const std::filesystem::path& root);

// Extracts a .tar.gz into `destination` (which must not exist), refusing absolute names, "..",
// links that leave the tree, devices, FIFOs and sockets; directories, files and modes (without
// set-id bits) are kept. On error the partial destination is removed.
Error extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Makes `current` point at versions/<version> by renaming a new link over it, then removes every
// version but that one and the one `current` pointed at before (and leftover staging folders).
Error switchCurrent(const Layout& layout, const std::string& version);

// Starts `program` with `argv` (argv[0] included) in a new session; no shell. True when started.
bool spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& argv);

} // namespace quillora::platform::update
