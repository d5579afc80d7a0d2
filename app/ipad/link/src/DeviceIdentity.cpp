#include "quillora/ipad/link/DeviceIdentity.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "quillora/ipad/link/PrivateFiles.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/Encoding.h"
#include "quillora/pairing/Uuid.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"

namespace quillora::ipad::link {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Key = std::array<std::uint8_t, 32>;

namespace {

const platform::Logger& logger() {
    static const platform::Logger instance("com.quillora", "identity");
    return instance;
}

fs::path pairingFile(const fs::path& home) { return home / ".quillora" / "pairing.json"; }

std::optional<Json> readRoot(const fs::path& file) {
    try {
        Json root = Json::parse(platform::readFile(file), nullptr, false);
        if (root.is_discarded() || !root.is_object()) return std::nullopt;
        return root;
    } catch (...) {
        return std::nullopt;
    }
}

void writeRoot(const Json& root, const fs::path& file) {
    createPrivateDirectory(file.parent_path());
    std::string text;
    try {
        text = root.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return;
    }
    writePrivateFile(text, file);
}

std::shared_ptr<EVP_PKEY> privateKeyObject(const Key& raw) {
    return std::shared_ptr<EVP_PKEY>(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()),
                                     EVP_PKEY_free);
}

Key newKey() {
    Key key{};
    const auto bytes = pairing::randomBytes(32);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::optional<Key> keyFromBytes(const pairing::Bytes& bytes) {
    if (bytes.size() != 32) return std::nullopt;
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    if (!privateKeyObject(key)) return std::nullopt;
    return key;
}

std::optional<Key> loadFromStore(pairing::KeyBlobStore& store) {
    try {
        const auto blob = store.read();
        if (!blob) return std::nullopt;
        return keyFromBytes(*blob);
    } catch (...) {
        return std::nullopt;
    }
}

// What the store holds at launch. A store that cannot be read (a keyring that timed out, stayed
// locked or was cancelled) is an error, not an empty store: making a new key then would remove
// the stored one.
std::optional<Key> readStoredKey(pairing::KeyBlobStore& store) {
    std::optional<pairing::Bytes> blob;
    try {
        blob = store.read();
    } catch (const std::exception& error) {
        throw DeviceIdentityError(std::string("signing key store unreadable: ") + error.what());
    }
    if (!blob) return std::nullopt;
    return keyFromBytes(*blob);
}

std::optional<Key> loadFromJSON(const std::optional<Json>& root) {
    if (!root || !root->contains("desktop") || !(*root)["desktop"].is_object()) return std::nullopt;
    const Json& desktop = (*root)["desktop"];
    if (!desktop.contains("private_key") || !desktop["private_key"].is_string()) return std::nullopt;
    const auto bytes = pairing::base64Decode(desktop["private_key"].get<std::string>());
    if (!bytes) return std::nullopt;
    return keyFromBytes(*bytes);
}

std::optional<std::array<std::uint8_t, 64>> signWith(const Key& key, std::string_view message) {
    auto pkey = privateKeyObject(key);
    if (!pkey) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != signature.size())
        return std::nullopt;
    return signature;
}

std::optional<Key> publicOf(const Key& key) {
    auto pkey = privateKeyObject(key);
    if (!pkey) return std::nullopt;
    Key out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
    return out;
}

bool storeVerified(pairing::KeyBlobStore& store, const Key& key) {
    try {
        store.remove();
    } catch (...) {
    }
    try {
        store.write(pairing::ByteView(key.data(), key.size()));
    } catch (const std::exception&) {
        logger().error("Keychain add for signing key failed: OSStatus -1");
        return false;
    }
    const auto readBack = loadFromStore(store);
    if (!readBack) {
        logger().error("Keychain read-back for signing key returned nil");
        return false;
    }
    const std::string_view text = "quillora-keychain-verify";
    const auto signature = signWith(*readBack, text);
    const auto publicKey = publicOf(*readBack);
    if (!signature || !publicKey || !DeviceIdentity::verify(*publicKey, text, *signature)) {
        logger().error("Sign/verify round-trip on loaded signing key failed");
        return false;
    }
    return true;
}

// The file is read again here, not taken from the start of the identity's making: the key store
// may have waited long (a keyring prompt) while the tablet list changed in the file.
void stripPrivateKey(const fs::path& file) {
    std::lock_guard guard(pairingFileLock());
    std::optional<Json> root = readRoot(file);
    if (!root || !root->contains("desktop") || !(*root)["desktop"].is_object() || !(*root)["desktop"].contains("private_key"))
        return;
    (*root)["desktop"].erase("private_key");
    writeRoot(*root, file);
    logger().info("Stripped private_key from pairing.json (now in Keychain)");
}

void saveDesktopSection(const fs::path& file, const std::string& deviceId, const std::string& displayName,
                        const std::string& publicKey) {
    std::lock_guard guard(pairingFileLock());
    Json root = readRoot(file).value_or(Json::object());
    Json desktop = root.contains("desktop") && root["desktop"].is_object() ? root["desktop"] : Json::object();
    desktop["device_id"] = deviceId;
    desktop["display_name"] = displayName;
    desktop["public_key"] = publicKey;
    desktop.erase("private_key");
    root["desktop"] = desktop;
    if (!root.contains("protocol_version")) root["protocol_version"] = 1;
    if (!root.contains("trusted_ipads")) root["trusted_ipads"] = Json::array();
    writeRoot(root, file);
}

} // namespace

std::mutex& pairingFileLock() {
    static std::mutex lock;
    return lock;
}

SigningKeyStoreFactory defaultSigningKeyStore(const fs::path& homeFolder) {
    return [homeFolder](const std::string& deviceId, const std::shared_ptr<pairing::KeyringCancellation>& cancellation)
               -> std::shared_ptr<pairing::KeyBlobStore> {
        const bool answers = pairing::KeychainKeyBlobStore::keyringAnswers(cancellation.get());
        // A cancelled question says nothing of the keyring: the key file is not chosen for it.
        if (cancellation && cancellation->cancelled()) throw DeviceIdentityError("cancelled");
        if (answers)
            return std::make_shared<pairing::KeychainKeyBlobStore>("com.quillora.signing-key", deviceId, cancellation);
        return std::make_shared<pairing::FileKeyBlobStore>(homeFolder / ".quillora" / "signing-key");
    };
}

bool DeviceIdentity::neededAtLaunch(const fs::path& homeFolder) {
    const std::optional<Json> root = readRoot(pairingFile(homeFolder));
    if (!root) return false;
    if (root->contains("trusted_ipads") && (*root)["trusted_ipads"].is_array() && !(*root)["trusted_ipads"].empty())
        return true;
    return root->contains("desktop") && (*root)["desktop"].is_object() && (*root)["desktop"].contains("private_key");
}

std::shared_ptr<DeviceIdentity> DeviceIdentity::loadOrCreate(const fs::path& homeFolder, const SigningKeyStoreFactory& keyStore,
                                                             const std::string& displayName, bool sweep,
                                                             std::shared_ptr<pairing::KeyringCancellation> cancellation) {
    auto checkCancelled = [&] {
        if (cancellation && cancellation->cancelled()) throw DeviceIdentityError("cancelled");
    };
    if (sweep) tightenPrivateDirectoryPermissions(homeFolder);
    const fs::path file = pairingFile(homeFolder);
    std::optional<Json> root = readRoot(file);
    std::string deviceId;
    if (root && root->contains("desktop") && (*root)["desktop"].is_object() && (*root)["desktop"].contains("device_id") &&
        (*root)["desktop"]["device_id"].is_string())
        deviceId = (*root)["desktop"]["device_id"].get<std::string>();
    if (deviceId.empty()) {
        deviceId = pairing::Uuid::random().toString();
        for (auto& c : deviceId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto store = keyStore(deviceId, cancellation);
    checkCancelled();
    Key key{};
    bool writeSection = false;
    if (const auto stored = readStoredKey(*store)) {
        key = *stored;
        stripPrivateKey(file);
    } else if (const auto fromFile = loadFromJSON(root)) {
        key = *fromFile;
        if (storeVerified(*store, key)) {
            stripPrivateKey(file);
            logger().info("Signing key migrated to Keychain");
        } else {
            logger().error("Signing key migration to Keychain failed; using JSON copy this launch");
        }
    } else {
        checkCancelled();
        key = newKey();
        storeVerified(*store, key);
        writeSection = true;
    }
    // Cancelled midway (the app quits): the file keeps what it had.
    checkCancelled();
    auto identity = std::shared_ptr<DeviceIdentity>(new DeviceIdentity(deviceId, key, displayName));
    const bool sameName = root && root->contains("desktop") && (*root)["desktop"].is_object() &&
                          (*root)["desktop"].contains("display_name") && (*root)["desktop"]["display_name"].is_string() &&
                          (*root)["desktop"]["display_name"].get<std::string>() == displayName;
    // A key kept only in the file (its move failed) must survive a rewrite of the section.
    const bool keyOnlyInFile = !loadFromStore(*store).has_value() && loadFromJSON(root).has_value();
    if ((writeSection || !sameName) && !keyOnlyInFile)
        saveDesktopSection(file, deviceId, displayName, identity->publicKeyBase64());
    return identity;
}

std::array<std::uint8_t, 32> DeviceIdentity::publicKey() const { return publicOf(privateKey_).value_or(Key{}); }

std::string DeviceIdentity::publicKeyBase64() const {
    const Key key = publicKey();
    return pairing::base64Encode(pairing::ByteView(key.data(), key.size()));
}

std::array<std::uint8_t, 64> DeviceIdentity::sign(std::string_view message) const {
    return signWith(privateKey_, message).value_or(std::array<std::uint8_t, 64>{});
}

bool DeviceIdentity::verify(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                            const std::array<std::uint8_t, 64>& signature) {
    std::shared_ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
                                   EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

} // namespace quillora::ipad::link
