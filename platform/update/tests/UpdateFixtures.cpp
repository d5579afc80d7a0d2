/*
 * Builds the material for updater tests: keys, signed feeds, archives and installed trees. A usual
 * chain is versionTree into writeTarGz, then the file's length and sha256Hex into feedJSON, and
 * that text through envelope with a SigningKey. The result has the form that verifyFeed and
 * extractArchive read. Nothing is checked on the way, so bad feeds and archives can be made with
 * the same functions.
 */
#include "UpdateFixtures.h"

#include "quillora/platform/update/Update.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quillora::platform::update::fixtures {

namespace fs = std::filesystem;

// Each object makes a new random key pair, so two of them can stand for a trusted and an unknown
// signer.
SigningKey::SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_CTX_free(ctx);
    key_ = key;
    unsigned char raw[32];
    size_t size = sizeof raw;
    // size holds the room in the buffer on entry and the length written on return, 32 for Ed25519.
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    public_.assign(reinterpret_cast<char*>(raw), size);
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// The form that parsePublicKeys reads, so it can be joined with commas into a key list.
std::string SigningKey::publicKeyBase64() const { return encodeBase64(public_); }

std::string SigningKey::sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t size = sizeof sig;
    // As in verifyEd25519 no digest is named, because Ed25519 hashes the message itself and takes
    // it in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), size);
}

std::string feedJSON(const std::vector<FeedItem>& items) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : items) {
        // An empty arch becomes that of this machine, which is also what verifyFeed falls back on
        // when the selection names none, so such items match wherever the tests run.
        nlohmann::json o{{"version", i.version}, {"os", i.os}, {"arch", i.arch.empty() ? machineArch() : i.arch},
                         {"url", i.url}, {"length", i.length}, {"sha256", i.sha256}};
        // An empty channel is left out, which makes the item open to all channels.
        if (!i.channel.empty()) o["channel"] = i.channel;
        if (!i.descriptionHtml.empty()) o["descriptionHtml"] = i.descriptionHtml;
        list.push_back(o);
    }
    return nlohmann::json{{"items", list}}.dump();
}

std::string envelope(const std::string& feed, const SigningKey& key) {
    // The same bytes are signed and encoded. A test for a broken signature can change either field
    // afterwards.
    return nlohmann::json{{"signed", encodeBase64(feed)}, {"signature", encodeBase64(key.sign(feed))}}.dump();
}

// Names, links and modes are written as given, so entries such as ../x reach the archive and
// extractArchive can be seen to refuse them.
void writeTarGz(const fs::path& file, const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error("tar open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
        case TarEntry::Type::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size has to be in the header before the data is written; only plain files have
            // one here.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case TarEntry::Type::directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case TarEntry::Type::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            break;
        case TarEntry::Type::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The link target is a name within the archive, not a path beside the entry, and no
            // data follows it.
            archive_entry_set_hardlink(entry, e.link.c_str());
            break;
        case TarEntry::Type::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        case TarEntry::Type::characterDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        // The header comes first, and the data that follows belongs to that entry.
        archive_write_header(a, entry);
        if (e.type == TarEntry::Type::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Writes the end of the archive and of the gzip stream; until then the file is incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

std::vector<TarEntry> versionTree(const std::string& version, const std::string& script) {
    using T = TarEntry::Type;
    // A tree that extractArchive accepts: it has an executable bin/quillora, and both links stay
    // inside. The first entry is the root itself, which the extractor skips, and folders come
    // before what they hold. With no script given, the program prints its version, so a test can
    // tell which one runs.
    return {
        {"./", T::directory, "", 0755, ""},
        {"./bin", T::directory, "", 0755, ""},
        {"./bin/quillora", T::file, script.empty() ? "#!/bin/sh\necho Quillora " + version + "\n" : script, 0755, ""},
        {"./share", T::directory, "", 0755, ""},
        {"./share/quillora", T::directory, "", 0755, ""},
        {"./share/quillora/VERSION", T::file, version + "\n", 0644, ""},
        {"./share/quillora/latest", T::symlink, "", 0777, "VERSION"},
        {"./lib", T::symlink, "", 0777, "share/quillora"},
    };
}

// A file that is missing or cannot be opened reads as empty, so a test that must tell the two
// apart has to check for existence.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the bytes can be read
    // back as soon as the function returns. An existing file is replaced.
    std::ofstream(file, std::ios::binary) << bytes;
}

// Gives 64 lower-case digits, the only form verifyFeed accepts for an item.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// Lays out a version as detectLayout expects it, without an archive, and makes it the current one.
// Called again with another version, it leaves the earlier folder in place and only moves the
// link.
void installTree(const fs::path& root, const std::string& version, const std::string& script) {
    const fs::path program = root / "versions" / version / "bin" / "quillora";
    writeFile(program, script);
    fs::permissions(program, fs::perms(0755));
    std::error_code ec;
    // The error is ignored because the first call finds no link. The removal itself is needed,
    // since create_symlink throws if the name is taken.
    fs::remove(root / "current", ec);
    fs::create_symlink(fs::path("versions") / version, root / "current");
}

} // namespace quillora::platform::update::fixtures
