#pragma once
// Test material for updates, made at run time: an Ed25519 key pair (never stored), signed feed
// envelopes, .tar.gz archives with any kind of entry, and installed trees.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillora::platform::update::fixtures {

class SigningKey {
public:
    SigningKey(); // a fresh key pair
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    const std::string& publicKey() const { return public_; } // raw 32 bytes
    std::string publicKeyBase64() const;
    std::string sign(const std::string& message) const;

private:
    void* key_ = nullptr; // EVP_PKEY*
    std::string public_;
};

struct FeedItem {
    std::string version;
    std::string url;
    std::uint64_t length = 0;
    std::string sha256;
    std::string arch; // empty: this machine's
    std::string os = "linux";
    std::string channel;
    std::string descriptionHtml;
};
std::string feedJSON(const std::vector<FeedItem>& items);
// {"signed": base64(feed), "signature": base64(signature of feed by key)}
std::string envelope(const std::string& feed, const SigningKey& key);

struct TarEntry {
    enum class Type { file, directory, symlink, hardlink, fifo, characterDevice };
    std::string name;
    Type type = Type::file;
    std::string data;
    unsigned mode = 0644;
    std::string link; // target of a symlink or hard link
};
void writeTarGz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);
// The tree of a version: bin/quillora (an executable shell script), a resource and a link.
std::vector<TarEntry> versionTree(const std::string& version, const std::string& script = {});

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);
std::string sha256Hex(const std::string& bytes);

// ROOT/versions/<version>/bin/quillora (the given script) and ROOT/current -> versions/<version>.
void installTree(const std::filesystem::path& root, const std::string& version, const std::string& script);

} // namespace quillora::platform::update::fixtures
