#pragma once
// The device's long-lived P-256 signing key and where its key blob is kept.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "quillora/pairing/Crypto.h"

namespace quillora::pairing {

class SigningIdentityError : public std::runtime_error {
public:
    enum class Code { keyMaterialMissing, keyMaterialInvalid, signingFailed };
    explicit SigningIdentityError(Code code) : std::runtime_error("signing identity error"), code(code) {}
    Code code;
};

class SigningIdentity {
public:
    virtual ~SigningIdentity() = default;
    virtual std::string publicKeyBase64() const = 0;
    virtual std::string sign(ByteView message) const = 0;
    virtual std::string rotate() = 0;
};

class KeyBlobStore {
public:
    virtual ~KeyBlobStore() = default;
    virtual std::optional<Bytes> read() = 0;
    virtual void write(ByteView blob) = 0;
    virtual void remove() = 0;  // the protocol's delete()
};

class InMemoryKeyBlobStore : public KeyBlobStore {
public:
    explicit InMemoryKeyBlobStore(std::optional<Bytes> data = std::nullopt) : data_(std::move(data)) {}
    std::optional<Bytes> read() override;
    void write(ByteView blob) override;
    void remove() override;

private:
    std::mutex lock_;
    std::optional<Bytes> data_;
};

// A file created owner-only (0600) before its first byte, in a 0700 folder, written atomically.
class FileKeyBlobStore : public KeyBlobStore {
public:
    explicit FileKeyBlobStore(std::filesystem::path url) : url(std::move(url)) {}
    std::optional<Bytes> read() override;
    void write(ByteView blob) override;
    void remove() override;
    std::filesystem::path url;
};

class KeychainKeyBlobStoreError : public std::runtime_error {
public:
    explicit KeychainKeyBlobStoreError(std::string message) : std::runtime_error(std::move(message)) {}
};

// Ends the keyring calls a worker waits in, from any thread: a keyring daemon started on demand
// can take seconds to answer and one that hangs holds a call for the bus's whole time limit, so
// the owner of such a worker cancels before it joins. Every call made after (or waiting at) the
// cancellation fails with KeychainKeyBlobStoreError.
class KeyringCancellation {
public:
    KeyringCancellation();
    ~KeyringCancellation();
    KeyringCancellation(const KeyringCancellation&) = delete;
    KeyringCancellation& operator=(const KeyringCancellation&) = delete;
    void cancel();
    bool cancelled() const;
    // The GCancellable the calls take.
    void* handle() const { return cancellable_; }

private:
    void* cancellable_;
};

// A Secret Service item (libsecret), named by service and account; the blob is kept as base64 text.
// The calls are synchronous D-Bus calls: make them off the GUI thread.
class KeychainKeyBlobStore : public KeyBlobStore {
public:
    KeychainKeyBlobStore(std::string service, std::string account, std::shared_ptr<KeyringCancellation> cancellation = nullptr)
        : service(std::move(service)), account(std::move(account)), cancellation(std::move(cancellation)) {}
    std::optional<Bytes> read() override;
    void write(ByteView blob) override;
    void remove() override;
    // True when a session bus is configured and a keyring answers a lookup (false when cancelled).
    static bool keyringAnswers(const KeyringCancellation* cancellation = nullptr);
    std::string service;
    std::string account;
    std::shared_ptr<KeyringCancellation> cancellation;
};

class SoftwareIdentity : public SigningIdentity {
public:
    explicit SoftwareIdentity(std::shared_ptr<KeyBlobStore> store);
    std::string publicKeyBase64() const override;
    std::string sign(ByteView message) const override;
    std::string rotate() override;

private:
    std::shared_ptr<KeyBlobStore> store_;
    mutable std::mutex lock_;
    P256PrivateKey privateKey_;
};

struct IdentityFactory {
    // There is no hardware-backed key store here, so the software identity serves.
    static std::shared_ptr<SigningIdentity> makeProductionIdentity(std::shared_ptr<KeyBlobStore> blobStore,
                                                                   bool forceSoftwareForTesting,
                                                                   std::function<void(const std::string&)> log);
    // The device key's store: the keyring when one answers, else a private file in `folder`.
    static std::shared_ptr<KeyBlobStore> makeDeviceKeyBlobStore(const std::filesystem::path& folder,
                                                                const std::string& fileName,
                                                                const std::string& service,
                                                                const std::string& account);
};

} // namespace quillora::pairing
