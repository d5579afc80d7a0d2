#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "quillora/pairing/SigningIdentity.h"
#include "quillora/platform/Paths.h"

using namespace quillora::pairing;

TEST(SoftwareIdentity, KeepsKeyAcrossCreations) {
    auto store = std::make_shared<InMemoryKeyBlobStore>();
    SoftwareIdentity first(store);
    ASSERT_TRUE(store->read());
    EXPECT_EQ(store->read()->size(), 32u);
    SoftwareIdentity second(store);
    EXPECT_EQ(first.publicKeyBase64(), second.publicKeyBase64());
    EXPECT_EQ(first.publicKeyBase64().size(), 88u);
    const Bytes message = toBytes("data");
    const std::string signature = first.sign(message);
    EXPECT_EQ(base64Decode(signature)->size(), 64u);
    EXPECT_TRUE(SignatureVerifier::verify(message, signature, second.publicKeyBase64()));
}

TEST(SoftwareIdentity, RotateReplacesKey) {
    auto store = std::make_shared<InMemoryKeyBlobStore>();
    SoftwareIdentity identity(store);
    const std::string oldKey = identity.publicKeyBase64();
    const std::string oldSignature = identity.sign(toBytes("m"));
    const std::string newKey = identity.rotate();
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(identity.publicKeyBase64(), newKey);
    EXPECT_FALSE(SignatureVerifier::verify(toBytes("m"), oldSignature, newKey));
    EXPECT_EQ(SoftwareIdentity(store).publicKeyBase64(), newKey);
}

TEST(SoftwareIdentity, InvalidBlobs) {
    for (const Bytes& blob : {Bytes(31, 1), Bytes{}, Bytes(32, 0)}) {
        auto store = std::make_shared<InMemoryKeyBlobStore>(blob);
        try {
            SoftwareIdentity identity(store);
            ADD_FAILURE();
        } catch (const SigningIdentityError& e) {
            EXPECT_EQ(e.code, SigningIdentityError::Code::keyMaterialInvalid);
        }
        EXPECT_EQ(*store->read(), blob);
    }
}

TEST(FileKeyBlobStore, PrivateFileInNewFolder) {
    const auto folder = quillora::platform::makeUniquePrivateFolder("key-test");
    FileKeyBlobStore store(folder / "nested" / "v6-identity-mac.key");
    EXPECT_FALSE(store.read());
    store.write(Bytes{1, 2, 3});
    EXPECT_EQ(*store.read(), (Bytes{1, 2, 3}));
    struct stat info {};
    ASSERT_EQ(::stat(store.url.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    store.remove();
    EXPECT_FALSE(store.read());
    store.remove();
    std::ofstream(store.url).close();
    EXPECT_EQ(*store.read(), Bytes{});
    EXPECT_THROW(SoftwareIdentity(std::make_shared<FileKeyBlobStore>(store.url)), SigningIdentityError);
    std::filesystem::remove_all(folder);
}

TEST(IdentityFactory, LogsWhichIdentityItMakes) {
    std::vector<std::string> lines;
    auto log = [&](const std::string& line) { lines.push_back(line); };
    IdentityFactory::makeProductionIdentity(std::make_shared<InMemoryKeyBlobStore>(), true, log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[IdentityFactory] forceSoftwareForTesting=true \u2014 using SoftwareIdentity");
    lines.clear();
    IdentityFactory::makeProductionIdentity(std::make_shared<InMemoryKeyBlobStore>(), false, log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("falling back to SoftwareIdentity"), std::string::npos);
}
