/*
 * Picks the version a signed feed offers, unpacks an archive into a fresh folder and makes an
 * installed version the current one. verifyFeed checks the signature before it reads any item and
 * yields at most one candidate. extractArchive builds a tree and removes it again if an entry is
 * refused, and switchCurrent turns the current link once such a tree sits in the versions folder.
 * The functions share no state in memory, only the layout on disk: versions/VERSION/bin/quillora
 * under a root. Version strings become folder names there, so isSafeVersion is applied wherever
 * one comes from a feed, a path or a link.
 */
#include "quillora/platform/update/Update.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawnDetached passes it on so the child inherits
// the environment.
extern char** environ;

namespace quillora::platform::update {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ versions

int compareVersions(const std::string& a, const std::string& b) {
    // Walks both strings together, taking a run of digits as one number and other characters one
    // by one. 1.10 is newer than 1.9 because the run 10 has more digits than 9, and 1.01 equals
    // 1.1.
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            // Compare the runs by value without converting (any length): skip leading zeros.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // Without leading zeros the longer run is the larger number; runs of equal length
            // compare correctly as text, so nothing can overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (int c = a.compare(si, ei - si, b, sj, ej - sj); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            // Compared as unsigned so that bytes above 127 order the same way whether or not char
            // is signed.
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // One string is used up and all before was equal, so the one with something left is newer:
    // 1.2.1 comes after 1.2.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// A version that passes can serve as a single path component: it has no slash, and its leading
// digit rules out an empty name, "..", and the dot names used for downloads and staging folders.
bool isSafeVersion(const std::string& version) {
    if (version.empty() || version.size() > 64 || !(version[0] >= '0' && version[0] <= '9')) return false;
    for (char c : version)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
    return true;
}

// ------------------------------------------------------------------ base64

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Returns the six-bit value of a character, or -1 for anything outside the alphabet. That includes
// '=', which decodeBase64 handles before it calls this.
int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

// Strict decoding: line breaks, spaces and missing padding all give none, while empty text gives
// an empty string, so callers that need bytes must test for that themselves.
std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding may stand only in the last two places of the last group, since one data
                // character holds too few bits for a byte.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt; // data after padding
                v[k] = value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        // Four six-bit values make 24 bits, or three bytes, less one byte for each '='. For TQ==
        // the values 19 and 16 give 0x4D0000; with two pads only the first byte, M, is written.
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(char((n >> 16) & 0xff));
        if (pad < 2) out.push_back(char((n >> 8) & 0xff));
        if (pad < 1) out.push_back(char(n & 0xff));
    }
    return out;
}

std::string encodeBase64(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // other bits of the group.
        unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        // A group cut short is filled with '=', so the length is a multiple of four as
        // decodeBase64 demands: the single byte M becomes TQ==.
        out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

// ------------------------------------------------------------------ signatures

bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature) {
    // Raw Ed25519 keys are 32 bytes and signatures 64; other sizes count as a failed check, which
    // also covers an empty signature.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
    // call. Only a result of 1 is success; 0 and negative errors both leave ok false.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::vector<std::string> parsePublicKeys(const std::string& commaSeparated) {
    std::vector<std::string> keys;
    std::string piece;
    // A piece that is not base64 of exactly 32 bytes is dropped without a report. If none is left
    // the list is empty, and verifyFeed then refuses every feed.
    auto flush = [&] {
        if (auto raw = decodeBase64(piece); raw && raw->size() == 32) keys.push_back(*raw);
        piece.clear();
    };
    for (char c : commaSeparated) {
        if (c == ',') flush();
        else if (!std::isspace(static_cast<unsigned char>(c))) piece.push_back(c);
    }
    // The last key has no comma after it and is added here.
    flush();
    return keys;
}

std::string machineArch() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
}

// ------------------------------------------------------------------ feed

namespace {
// At least nine characters are needed, so the bare scheme with nothing behind it is refused. The
// scheme is compared without regard to case.
bool isHttpsURL(const std::string& url) {
    if (url.size() < 9) return false;
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}
// Upper case is refused because the updater compares its own lower-case digest with this text
// character by character.
bool isLowerHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
// A missing field and one of another type both read as empty, so verifyFeed needs no exception
// handling for odd fields.
std::string stringField(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
} // namespace

FeedOutcome verifyFeed(const std::string& envelope, const std::vector<std::string>& trustedKeys, const Selection& selection) {
    FeedOutcome out;
    // With exceptions turned off, broken JSON comes back as a discarded value, which is tested
    // before use.
    nlohmann::json outer = nlohmann::json::parse(envelope, nullptr, false);
    if (outer.is_discarded() || !outer.is_object()) {
        out.error = {ErrorCode::feedMalformed, "the feed is not a JSON object"};
        return out;
    }
    // The signature covers these decoded bytes exactly. The feed travels as base64 inside the
    // outer JSON so that spacing or key order cannot change what was signed.
    const auto bytes = decodeBase64(stringField(outer, "signed"));
    const auto signature = decodeBase64(stringField(outer, "signature"));
    if (!bytes || !signature || bytes->empty()) {
        out.error = {ErrorCode::feedMalformed, "the feed lacks its signed bytes or signature"};
        return out;
    }
    bool trusted = false;
    // One matching key is enough, so a feed can be signed with any of several keys. An empty key
    // list trusts nothing.
    for (const std::string& key : trustedKeys)
        if (verifyEd25519(key, *bytes, *signature)) {
            trusted = true;
            break;
        }
    if (!trusted) {
        out.error = {ErrorCode::signature, "the feed's signature does not verify with a trusted key"};
        return out;
    }
    // Parsed only now, after the signature has verified; everything read from the outer object
    // before this was unverified.
    nlohmann::json feed = nlohmann::json::parse(*bytes, nullptr, false);
    if (feed.is_discarded() || !feed.is_object() || !feed.contains("items") || !feed["items"].is_array()) {
        out.error = {ErrorCode::feedMalformed, "the signed feed has no item list"};
        return out;
    }
    const std::string arch = selection.arch.empty() ? machineArch() : selection.arch;
    // An unsuitable or malformed item is skipped and does not fail the feed. If none remains, the
    // outcome has neither item nor error, which means there is nothing newer.
    for (const auto& entry : feed["items"]) {
        if (!entry.is_object()) continue;
        Item item;
        item.version = stringField(entry, "version");
        item.channel = stringField(entry, "channel");
        item.os = stringField(entry, "os");
        item.arch = stringField(entry, "arch");
        item.url = stringField(entry, "url");
        item.sha256 = stringField(entry, "sha256");
        item.descriptionHtml = stringField(entry, "descriptionHtml");
        const auto length = entry.find("length");
        // A negative, fractional or quoted length is not an unsigned number and rules the item
        // out.
        if (length == entry.end() || !length->is_number_unsigned()) continue;
        item.length = length->get<std::uint64_t>();
        if (!isSafeVersion(item.version) || item.os != selection.os || item.arch != arch) continue;
        // An item without a channel is offered to everyone; one with a channel only to those who
        // selected it.
        if (!item.channel.empty() && !selection.channels.count(item.channel)) continue;
        if (!isHttpsURL(item.url) || item.length == 0 || item.length > selection.maxArchiveBytes) continue;
        if (!isLowerHex64(item.sha256)) continue;
        // Only strictly newer versions pass, so a feed cannot lead back to an older version or
        // offer the running one again.
        if (compareVersions(item.version, selection.runningVersion) <= 0) continue;
        // Keeps the highest version whatever the order of the list; of two equal versions the
        // first stays.
        if (!out.item || compareVersions(item.version, out.item->version) > 0) out.item = item;
    }
    return out;
}

// ------------------------------------------------------------------ layout

std::optional<Layout> detectLayout(const fs::path& executable) {
    std::error_code ec;
    // Resolving links first matters: a program started through the current link is then seen under
    // its real version folder. For /opt/q/versions/1.2/bin/quillora the root is /opt/q and the
    // version 1.2.
    const fs::path real = fs::canonical(executable, ec);
    if (ec) return std::nullopt;
    const fs::path bin = real.parent_path();
    const fs::path versionDir = bin.parent_path();
    const fs::path versions = versionDir.parent_path();
    if (real.filename() != "quillora" || bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
    const std::string version = versionDir.filename().string();
    if (!isSafeVersion(version)) return std::nullopt;
    return Layout{versions.parent_path(), version};
}

std::optional<std::string> currentVersion(const fs::path& root) {
    std::error_code ec;
    // Reads the link without following it, so the version is known even if its folder is gone. A
    // missing link or an ordinary file gives none.
    const fs::path target = fs::read_symlink(root / "current", ec);
    if (ec) return std::nullopt;
    // Accepts the relative form that switchCurrent writes, and the same place as an absolute path.
    if (target.parent_path() != "versions" && target.parent_path() != root / "versions") return std::nullopt;
    const std::string version = target.filename().string();
    if (!isSafeVersion(version)) return std::nullopt;
    return version;
}

// ------------------------------------------------------------------ archives

namespace {

// The entry's name relative to the tree ("./" dropped), or none when it is absolute or climbs.
std::optional<fs::path> relativeName(const char* name) {
    if (!name || !*name) return std::nullopt;
    const fs::path p(name);
    if (p.is_absolute()) return std::nullopt;
    fs::path out;
    // "./bin/quillora" becomes bin/quillora and "./" becomes an empty path. Any ".." is refused,
    // even in a/../b, which would stay inside.
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s == "..") return std::nullopt;
        if (s.empty() || s == ".") continue;
        out /= part;
    }
    return out;
}

// Whether a link at `name` with `target` stays inside the tree (lexically; nothing is extracted
// through a link, so every step of a chain is checked on its own).
bool linkStaysInside(const fs::path& name, const char* target) {
    if (!target || !*target) return false;
    const fs::path t(target);
    if (t.is_absolute()) return false;
    // Depth counts the folders between the root of the tree and the link. A link
    // share/quillora/latest starts at 2, so ../../lib is fine and ../../../lib falls to -1.
    int depth = 0;
    for (const auto& part : name.parent_path()) {
        if (part.string().empty() || part == ".") continue;
        ++depth;
    }
    for (const auto& part : t) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            // Tested at each step and not at the end, since a target that climbs out and then
            // descends again has still left the tree.
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

// Reader and Writer free their libarchive handles on every return of extractArchive.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};
struct Writer {
    archive* a = archive_write_disk_new();
    ~Writer() { archive_write_free(a); }
};

} // namespace

Error extractArchive(const fs::path& archivePath, const fs::path& requested) {
    std::error_code ec;
    // Entries are written under the real path: the writer refuses to write through any link, and
    // a link above the root (a home folder on another disk) is none of the archive's doing. Every
    // name is checked here, so the writer's own absolute-path refusal is not used.
    const fs::path parent = fs::canonical(requested.parent_path(), ec);
    if (ec) return {ErrorCode::install, "the versions folder is missing"};
    const fs::path destination = parent / requested.filename();
    // The folder must be new. These early returns do not go through fail, so a folder that was
    // already there is never deleted.
    if (fs::exists(destination, ec)) return {ErrorCode::install, "the staging folder already exists"};
    if (!fs::create_directory(destination, ec)) return {ErrorCode::install, "cannot make the staging folder"};
    fs::permissions(destination, fs::perms(0755), ec);
    // From here on every failure removes the partly written tree, so the caller finds either a
    // complete tree or none.
    auto fail = [&](Error e) {
        std::error_code ignore;
        fs::remove_all(destination, ignore);
        return e;
    };
    Reader reader;
    Writer writer;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    // Modes are set as given and the writer adds its own checks against ".." and links in the
    // path. No overwriting means a repeated name cannot replace a file already written.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(reader.a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail({ErrorCode::archiveContent, "the archive cannot be opened"});
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from libarchive also count as failure here, so a damaged archive is not partly
        // accepted.
        if (r != ARCHIVE_OK) return fail({ErrorCode::archiveContent, "the archive cannot be read"});
        const auto name = relativeName(archive_entry_pathname(entry));
        if (!name) return fail({ErrorCode::archiveEntry, "an entry is absolute or leaves the tree"});
        if (name->empty()) {
            archive_read_data_skip(reader.a);
            continue; // "./" itself
        }
        const mode_t type = archive_entry_filetype(entry);
        // Tested before the type because a hard link entry can also be marked as a regular file.
        // Its target is a name in the archive, counted from the root of the tree, so it too must
        // be moved under the destination.
        if (const char* hard = archive_entry_hardlink(entry)) {
            const auto target = relativeName(hard);
            if (!target || target->empty()) return fail({ErrorCode::archiveEntry, "a hard link leaves the tree"});
            archive_entry_set_hardlink(entry, (destination / *target).c_str());
        } else if (type == AE_IFLNK) {
            // A symbolic link's target counts from the link's own folder and is stored unchanged,
            // so the finished tree can be renamed.
            if (!linkStaysInside(*name, archive_entry_symlink(entry)))
                return fail({ErrorCode::archiveEntry, "a link points outside the tree"});
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail({ErrorCode::archiveEntry, "a device, pipe or socket entry"});
        }
        archive_entry_set_pathname(entry, (destination / *name).c_str());
        // Modes are kept (the executable bit matters); set-id and sticky bits are not.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK)
            return fail({ErrorCode::archiveEntry, std::string("an entry cannot be written: ") + archive_error_string(writer.a)});
        // A hard link shares the data of its target and has none of its own to copy.
        if (archive_entry_size(entry) > 0 && !archive_entry_hardlink(entry)) {
            const void* buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = archive_read_data_block(reader.a, &buffer, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) return fail({ErrorCode::archiveContent, "the archive's data cannot be read"});
                // The offset is passed along so that holes in a sparse file keep their place.
                if (archive_write_data_block(writer.a, buffer, size, offset) != ARCHIVE_OK)
                    return fail({ErrorCode::install, "a file cannot be written"});
            }
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) return fail({ErrorCode::install, "a file cannot be finished"});
    }
    // Closing applies the folder modes and times that the writer puts off, so it comes before the
    // final check and its result counts.
    if (archive_write_close(writer.a) != ARCHIVE_OK) return fail({ErrorCode::install, "the tree cannot be finished"});
    struct stat st {};
    const fs::path program = destination / "bin" / "quillora";
    // lstat does not follow links: the program must itself be a regular file that its owner may
    // execute.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail({ErrorCode::archiveContent, "the tree has no executable bin/quillora"});
    return {};
}

// ------------------------------------------------------------------ install

namespace {
std::string randomSuffix() {
    std::random_device rd;
    const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s.push_back(digits[rd() % 16]);
    return s;
}
// Makes a rename inside the folder survive a power loss. It is best effort: a folder that cannot
// be opened or synced is no error.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

Error switchCurrent(const Layout& layout, const std::string& version) {
    if (!isSafeVersion(version)) return {ErrorCode::install, "unsafe version"};
    std::error_code ec;
    struct stat st {};
    const fs::path program = layout.versions() / version / "bin" / "quillora";
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {ErrorCode::install, "the version is not installed"};
    // Read before the link is replaced, as the old version could not be learned from it
    // afterwards.
    const std::optional<std::string> previous = currentVersion(layout.root);
    const fs::path temp = layout.root / (".current-" + randomSuffix());
    // The target is relative, so the link still holds if the whole root is moved.
    fs::create_symlink(fs::path("versions") / version, temp, ec);
    if (ec) return {ErrorCode::install, "cannot make the new link: " + ec.message()};
    // rename replaces the old link in one step: a program started meanwhile finds the old version
    // or the new one, never a missing link. The temporary link lies in the same folder because
    // rename cannot cross file systems.
    if (::rename(temp.c_str(), layout.current().c_str()) != 0) {
        // Taken at once, since the removal below may change errno.
        const std::string why = std::strerror(errno);
        fs::remove(temp, ec);
        return {ErrorCode::install, "cannot replace current: " + why};
    }
    syncFolder(layout.root);
    // Two versions stay: the new one and the one it replaces (the running one when none was set).
    const std::string kept = previous.value_or(layout.version);
    // With current at 1.2 and a switch to 1.3, those two stay and 1.1 goes. Leftover downloads and
    // staging folders go as well, which is why this must not run during a cycle.
    for (const auto& child : fs::directory_iterator(layout.versions(), ec)) {
        const std::string name = child.path().filename().string();
        if (name == version || name == kept) continue;
        std::error_code ignore;
        fs::remove_all(child.path(), ignore);
    }
    return {};
}

bool spawnDetached(const fs::path& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // posix_spawn wants writable pointers but does not change the strings. They belong to argv,
    // which outlives the call, and the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the child from the caller's terminal, so closing that terminal
    // does not end it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    return r == 0;
}

} // namespace quillora::platform::update
