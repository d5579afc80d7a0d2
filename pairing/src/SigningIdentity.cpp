#include "quillora/pairing/SigningIdentity.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <system_error>

#include "quillora/platform/AtomicFile.h"

namespace quillora::pairing {

std::optional<Bytes> InMemoryKeyBlobStore::read() {
    std::lock_guard guard(lock_);
    return data_;
}
void InMemoryKeyBlobStore::write(ByteView blob) {
    std::lock_guard guard(lock_);
    data_ = Bytes(blob.begin(), blob.end());
}
void InMemoryKeyBlobStore::remove() {
    std::lock_guard guard(lock_);
    data_.reset();
}

std::optional<Bytes> FileKeyBlobStore::read() {
    std::error_code ec;
    if (!std::filesystem::exists(url, ec)) return std::nullopt;
    return toBytes(platform::readFile(url));
}

void FileKeyBlobStore::write(ByteView blob) {
    const auto folder = url.parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) platform::createPrivateDirectory(folder);
    platform::writeFileAtomically(url, std::span(reinterpret_cast<const std::byte*>(blob.data()), blob.size()),
                                  {.mode = 0600, .exclusive = false});
}

void FileKeyBlobStore::remove() {
    std::error_code ec;
    if (!std::filesystem::exists(url, ec)) return;
    std::filesystem::remove(url);
}

namespace {
const SecretSchema* keySchema() {
    static const SecretSchema schema = {
        "com.quillora.KeyBlob",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

GCancellable* cancellableOf(const KeyringCancellation* cancellation) {
    return cancellation ? static_cast<GCancellable*>(cancellation->handle()) : nullptr;
}

void throwIfCancelled(const KeyringCancellation* cancellation) {
    if (cancellation && cancellation->cancelled()) throw KeychainKeyBlobStoreError("keyring call cancelled");
}

std::string takeError(GError* error) {
    std::string message = error && error->message ? error->message : "secret service error";
    if (error) g_error_free(error);
    return message;
}
} // namespace

KeyringCancellation::KeyringCancellation() : cancellable_(g_cancellable_new()) {}
KeyringCancellation::~KeyringCancellation() { g_object_unref(static_cast<GCancellable*>(cancellable_)); }
void KeyringCancellation::cancel() { g_cancellable_cancel(static_cast<GCancellable*>(cancellable_)); }
bool KeyringCancellation::cancelled() const { return g_cancellable_is_cancelled(static_cast<GCancellable*>(cancellable_)); }

std::optional<Bytes> KeychainKeyBlobStore::read() {
    throwIfCancelled(cancellation.get());
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(keySchema(), cancellableOf(cancellation.get()), &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
    if (error) throw KeychainKeyBlobStoreError(takeError(error));
    if (!text) return std::nullopt;
    auto bytes = base64Decode(text);
    secret_password_free(text);
    if (!bytes) return Bytes{};
    return bytes;
}

void KeychainKeyBlobStore::write(ByteView blob) {
    throwIfCancelled(cancellation.get());
    GError* error = nullptr;
    const std::string text = base64Encode(blob);
    const gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Quillora signing key",
                                                   text.c_str(), cancellableOf(cancellation.get()), &error, "service", service.c_str(),
                                                   "account", account.c_str(), nullptr);
    if (error || !ok) throw KeychainKeyBlobStoreError(takeError(error));
}

void KeychainKeyBlobStore::remove() {
    throwIfCancelled(cancellation.get());
    GError* error = nullptr;
    secret_password_clear_sync(keySchema(), cancellableOf(cancellation.get()), &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) throw KeychainKeyBlobStoreError(takeError(error));
}

bool KeychainKeyBlobStore::keyringAnswers(const KeyringCancellation* cancellation) {
    // Without a configured session bus libsecret would try to start one; there is no keyring then.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return false;
    if (cancellation && cancellation->cancelled()) return false;
    GCancellable* cancellable = cancellableOf(cancellation);
    // A keyring service with no default collection (one started on demand in a session that never
    // made a login keyring) answers lookups but cannot store anything: items go to files instead.
    // A default collection that is locked still counts; the desktop asks the user to unlock it.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (!service) {
        if (error) g_error_free(error);
        return false;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                                    cancellable, &error);
    g_object_unref(service);
    if (error) g_error_free(error);
    if (!collection) return false;
    g_object_unref(collection);
    return true;
}

SoftwareIdentity::SoftwareIdentity(std::shared_ptr<KeyBlobStore> store)
    : store_(std::move(store)), privateKey_([this] {
          const auto blob = store_->read();
          if (blob) {
              auto key = P256PrivateKey::fromRaw(*blob);
              if (!key) throw SigningIdentityError(SigningIdentityError::Code::keyMaterialInvalid);
              return *key;
          }
          auto key = P256PrivateKey::generate();
          store_->write(key.rawRepresentation());
          return key;
      }()) {}

std::string SoftwareIdentity::publicKeyBase64() const {
    std::lock_guard guard(lock_);
    return SignatureSigner::encodePublicKey(privateKey_.publicKey());
}

std::string SoftwareIdentity::sign(ByteView message) const {
    std::lock_guard guard(lock_);
    try {
        return SignatureSigner::sign(message, privateKey_);
    } catch (const std::exception&) {
        throw SigningIdentityError(SigningIdentityError::Code::signingFailed);
    }
}

std::string SoftwareIdentity::rotate() {
    std::lock_guard guard(lock_);
    auto key = P256PrivateKey::generate();
    store_->write(key.rawRepresentation());
    privateKey_ = key;
    return SignatureSigner::encodePublicKey(privateKey_.publicKey());
}

std::shared_ptr<SigningIdentity> IdentityFactory::makeProductionIdentity(std::shared_ptr<KeyBlobStore> blobStore,
                                                                         bool forceSoftwareForTesting,
                                                                         std::function<void(const std::string&)> log) {
    if (forceSoftwareForTesting) {
        if (log) log("[IdentityFactory] forceSoftwareForTesting=true \u2014 using SoftwareIdentity");
    } else if (log) {
        log("[IdentityFactory] WARNING: Secure Enclave unavailable on this runtime \u2014 falling back to "
            "SoftwareIdentity. Expected only in iOS Simulator.");
    }
    return std::make_shared<SoftwareIdentity>(std::move(blobStore));
}

std::shared_ptr<KeyBlobStore> IdentityFactory::makeDeviceKeyBlobStore(const std::filesystem::path& folder,
                                                                      const std::string& fileName,
                                                                      const std::string& service,
                                                                      const std::string& account) {
    if (KeychainKeyBlobStore::keyringAnswers()) return std::make_shared<KeychainKeyBlobStore>(service, account);
    return std::make_shared<FileKeyBlobStore>(folder / fileName);
}

} // namespace quillora::pairing
