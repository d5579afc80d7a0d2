#pragma once
// The computer's legacy device identity: a stable device id, the computer's name and an Ed25519
// signing key. The key lives in the key store (the keyring when one answers, else a 0600 file
// beside pairing.json); the "desktop" section of ".quillora/pairing.json" holds the id, the name and
// the public key. A private key that an earlier version kept in the file moves to the key store and
// is stripped from the file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "quillora/pairing/SigningIdentity.h"

namespace quillora::ipad::link {

// The store of the signing key for a device id. Its keyring calls (asking whether a keyring
// answers, then reading and writing) end early once `cancellation` (may be null) is cancelled.
using SigningKeyStoreFactory = std::function<std::shared_ptr<pairing::KeyBlobStore>(
    const std::string& deviceId, const std::shared_ptr<pairing::KeyringCancellation>& cancellation)>;

// The keyring item (service "com.quillora.signing-key", account the device id) when a keyring
// answers, else the owner-only file ".quillora/signing-key" beside pairing.json.
SigningKeyStoreFactory defaultSigningKeyStore(const std::filesystem::path& homeFolder);

// Held around every read-modify-write of pairing.json: the identity's worker rewrites the
// "desktop" section while the main thread may rewrite the tablet list, and each must start from
// what the other wrote. Held for the file work only, never across a key-store call.
std::mutex& pairingFileLock();

class DeviceIdentityError : public std::runtime_error {
public:
    explicit DeviceIdentityError(const std::string& message) : std::runtime_error(message) {}
};

class DeviceIdentity {
public:
    // Sweeps the permissions of ".quillora" first unless `sweep` is false (a caller that swept
    // already). The key store may be the keyring: call it off the GUI thread. Throws
    // DeviceIdentityError, changing nothing, when the store cannot be read (a key it holds is
    // never replaced by a new one because the keyring did not answer) or `cancellation` is
    // cancelled before the identity is settled.
    static std::shared_ptr<DeviceIdentity> loadOrCreate(const std::filesystem::path& homeFolder,
                                                        const SigningKeyStoreFactory& keyStore,
                                                        const std::string& displayName, bool sweep = true,
                                                        std::shared_ptr<pairing::KeyringCancellation> cancellation = nullptr);
    // Whether the identity is wanted at launch: pairing.json lists paired tablets, or still holds a
    // private key of an earlier version, which moves to the key store as soon as it can. Otherwise
    // nothing needs the key (or the keyring and crypto libraries) until a pairing starts.
    static bool neededAtLaunch(const std::filesystem::path& homeFolder);

    const std::string& deviceId() const { return deviceId_; }
    const std::string& displayName() const { return displayName_; }
    std::string publicKeyBase64() const;
    // Ed25519 signature of `message` with the signing key.
    std::array<std::uint8_t, 64> sign(std::string_view message) const;
    static bool verify(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                       const std::array<std::uint8_t, 64>& signature);
    std::array<std::uint8_t, 32> publicKey() const;

private:
    DeviceIdentity(std::string deviceId, std::array<std::uint8_t, 32> privateKey, std::string displayName)
        : deviceId_(std::move(deviceId)), privateKey_(privateKey), displayName_(std::move(displayName)) {}
    std::string deviceId_;
    std::array<std::uint8_t, 32> privateKey_;
    std::string displayName_;
};

} // namespace quillora::ipad::link
