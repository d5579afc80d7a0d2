#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "quillora/handshake/InMemoryHandshakeChannel.h"
#include "quillora/session/ReconnectFlow.h"
#include "quillora/session/RevokeNotices.h"

using namespace quillora::session;
using namespace quillora::pairing;
using quillora::handshake::InMemoryHandshakeChannel;
using Code = ReconnectFlowError::Code;

namespace {

// The responder's end of the channel, with a hook run as its proof goes out: whatever the hook
// changes happens between the proof and the finish.
class ProofHookChannel final : public HandshakeChannel {
public:
    ProofHookChannel(std::shared_ptr<HandshakeChannel> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    void send(ByteView message) override {
        if (hook_ && !sent_) hook_();
        sent_ = true;
        inner_->send(message);
    }
    Bytes receive() override { return inner_->receive(); }

private:
    std::shared_ptr<HandshakeChannel> inner_;
    std::function<void()> hook_;
    bool sent_ = false;
};

struct World {
    SoftwareIdentity mac{std::make_shared<InMemoryKeyBlobStore>()};
    SoftwareIdentity iPad{std::make_shared<InMemoryKeyBlobStore>()};
    std::string tlsKey = base64Encode(Bytes(65, 4));
    Uuid pairId = Uuid::random();
    std::string hash = std::string(64, 'c');
    TrustedIPadV6 macRecord{.pairId = pairId, .iPadAppDeviceId = "ipad", .iPadDisplayName = "iPad",
                            .iPadSigningPublicKey = iPad.publicKeyBase64(), .serviceName = "s",
                            .state = PairState::pairedActive, .activeTranscriptHash = hash};
    TrustedMacV6 iPadRecord{.pairId = pairId, .macAppDeviceId = "mac", .macDisplayName = "Mac",
                            .macSigningPublicKey = mac.publicKeyBase64(), .serviceName = "s",
                            .state = PairState::pairedActive, .activeTranscriptHash = hash};
    std::string observed = tlsKey;
    std::string local = tlsKey;
    std::function<void()> betweenProofAndFinish;

    struct Result { std::optional<ReconnectResult> responder, initiator; std::optional<ReconnectFlowError> responderError, initiatorError; };
    int lookups = 0;
    Result run() {
        auto [a, b] = InMemoryHandshakeChannel::pair();
        Result r;
        std::mutex recordLock;
        ProofHookChannel responderEnd(b, [&] {
            if (!betweenProofAndFinish) return;
            std::lock_guard guard(recordLock);
            betweenProofAndFinish();
        });
        auto responder = std::async(std::launch::async, [&, a = a, b = b] {
            try {
                r.responder = ReconnectFlow().runResponder<TrustedIPadV6>(
                    [&](const Uuid& id) -> std::optional<TrustedIPadV6> {
                        std::lock_guard guard(recordLock);
                        ++lookups;
                        if (id != macRecord.pairId) return std::nullopt;
                        return macRecord;
                    },
                    [](const TrustedIPadV6& rec) { return rec.iPadSigningPublicKey; }, mac, responderEnd, "mac", local);
            } catch (const ReconnectFlowError& e) {
                r.responderError = e;
                a->close();
                b->close();
            }
        });
        try {
            r.initiator = ReconnectFlow().runInitiator(iPadRecord, iPad, *a, "ipad", observed);
        } catch (const ReconnectFlowError& e) {
            r.initiatorError = e;
            a->close();
            b->close();
        }
        responder.get();
        return r;
    }
};
} // namespace

TEST(ReconnectFlow, BothRolesDeriveTheSameKey) {
    World w;
    const auto r = w.run();
    ASSERT_TRUE(r.responder && r.initiator);
    EXPECT_EQ(r.responder->sessionKey, r.initiator->sessionKey);
    EXPECT_EQ(r.responder->pairId, w.pairId);
    EXPECT_EQ(r.initiator->activeTranscriptHash, w.hash);
}

TEST(ReconnectFlow, CasesTable) {
    struct Row { const char* name; std::function<void(World&)> setup; std::optional<ReconnectFlowError> responder, initiator; };
    const std::vector<Row> rows = {
        {"unknown pairing", [](World& w) { w.macRecord.pairId = Uuid::random(); }, ReconnectFlowError(Code::unknownDevice),
         ReconnectFlowError(Code::rejectMessageReceived, "unknown_device")},
        {"revoked", [](World& w) { w.macRecord.state = PairState::revoked; }, ReconnectFlowError(Code::revoked), std::nullopt},
        {"stale record", [](World& w) { w.macRecord.state = PairState::staleNeedsRepair; }, ReconnectFlowError(Code::staleTranscript), std::nullopt},
        {"pending record", [](World& w) { w.macRecord.state = PairState::pairingPending; }, ReconnectFlowError(Code::staleTranscript), std::nullopt},
        {"other transcript", [](World& w) { w.macRecord.activeTranscriptHash = std::string(64, 'd'); }, ReconnectFlowError(Code::staleTranscript), std::nullopt},
        {"other tablet key", [](World& w) { w.macRecord.iPadSigningPublicKey = w.mac.publicKeyBase64(); }, ReconnectFlowError(Code::sessionHelloSignatureInvalid), std::nullopt},
        {"other tablet id", [](World& w) { w.macRecord.iPadAppDeviceId = "else"; }, ReconnectFlowError(Code::sessionHelloSignatureInvalid), std::nullopt},
        {"hello names other TLS key", [](World& w) { w.observed = base64Encode(Bytes(65, 5)); }, ReconnectFlowError(Code::tlsIdentityMismatch), std::nullopt},
        {"no local TLS key", [](World& w) { w.local.clear(); }, ReconnectFlowError(Code::tlsIdentityMismatch), std::nullopt},
        {"no observed TLS key", [](World& w) { w.observed.clear(); }, std::nullopt, ReconnectFlowError(Code::tlsIdentityMismatch)},
        {"tablet record stale", [](World& w) { w.iPadRecord.state = PairState::staleNeedsRepair; }, std::nullopt, ReconnectFlowError(Code::staleTranscript)},
        {"wrong computer key", [](World& w) { w.iPadRecord.macSigningPublicKey = w.iPad.publicKeyBase64(); }, std::nullopt, ReconnectFlowError(Code::sessionHelloSignatureInvalid)},
    };
    for (const auto& row : rows) {
        World w;
        row.setup(w);
        const auto r = w.run();
        if (row.responder) {
            ASSERT_TRUE(r.responderError) << row.name;
            EXPECT_EQ(*r.responderError, *row.responder) << row.name;
        }
        if (row.initiator) {
            ASSERT_TRUE(r.initiatorError) << row.name;
            EXPECT_EQ(*r.initiatorError, *row.initiator) << row.name;
        }
    }
}

// The responder looks the record up again after the finish: a pairing revoked, forgotten, re-keyed
// or re-paired between its proof and the finish ends the run with revoked, however valid the
// finish, and only the responder (the tablet has its keys and goes on) refuses.
TEST(ReconnectFlow, TheSecondLookupRefusesARecordThatChangedBeforeTheFinish) {
    struct Row {
        const char* name;
        std::function<void(World&)> change;
    };
    const std::vector<Row> rows = {
        {"revoked", [](World& w) { w.macRecord.state = PairState::revoked; }},
        {"gone", [](World& w) { w.macRecord.pairId = Uuid::random(); }},
        {"stale", [](World& w) { w.macRecord.state = PairState::staleNeedsRepair; }},
        {"other transcript", [](World& w) { w.macRecord.activeTranscriptHash = std::string(64, 'e'); }},
        {"no transcript", [](World& w) { w.macRecord.activeTranscriptHash.reset(); }},
        {"other key", [](World& w) { w.macRecord.iPadSigningPublicKey = w.mac.publicKeyBase64(); }},
    };
    for (const auto& row : rows) {
        World w;
        w.betweenProofAndFinish = [&] { row.change(w); };
        const auto r = w.run();
        ASSERT_TRUE(r.responderError) << row.name;
        EXPECT_EQ(*r.responderError, ReconnectFlowError(Code::revoked)) << row.name;
        EXPECT_EQ(w.lookups, 2) << row.name << ": the record was read again after the finish";
        EXPECT_FALSE(r.responder) << row.name;
    }
    // Unchanged, the second lookup lets the run through.
    World w;
    w.betweenProofAndFinish = [] {};
    const auto r = w.run();
    ASSERT_TRUE(r.responder);
    EXPECT_EQ(w.lookups, 2);
}

TEST(ReconnectFlow, MessageLimitsAndVersions) {
    struct Row { std::string message; Code code; };
    ReconnectMessage v1{1, "hello", Uuid::random(), "x", "", "", "", "", ""};
    const std::vector<Row> rows = {
        {std::string(16385, ' '), Code::sessionHelloDecodeFailed},
        {toString(PlainEncoder::encode(v1.toJson())), Code::updateRequired},
        {"{\"type\":\"x\"}", Code::updateRequired},
        {"nonsense", Code::updateRequired},
    };
    for (const auto& row : rows) {
        auto [a, b] = InMemoryHandshakeChannel::pair();
        a->send(asBytes(row.message));
        try {
            detail::receive(*b);
            FAIL() << row.message.substr(0, 20);
        } catch (const ReconnectFlowError& e) {
            EXPECT_EQ(e.code, row.code);
        }
    }
    // 16,384 bytes are decoded (padding whitespace keeps the JSON valid).
    ReconnectMessage v2{2, "hello", Uuid::random(), "x", "", "", "", "", ""};
    std::string text = toString(PlainEncoder::encode(v2.toJson()));
    text.append(16384 - text.size(), ' ');
    auto [a, b] = InMemoryHandshakeChannel::pair();
    a->send(asBytes(text));
    EXPECT_EQ(detail::receive(*b).stage, "hello");
}

TEST(RevokeNoticeSigner, DigestsAndChecks) {
    SoftwareIdentity identity(std::make_shared<InMemoryKeyBlobStore>());
    const Uuid id = Uuid::random();
    EXPECT_NE(RevokeNoticeSigner::signedBlob(id, 5), RevokeNoticeSigner::signedBlob(id, -5));
    EXPECT_EQ(RevokeNoticeSigner::build(id, dateFromSeconds(1.0006), identity).timestampMs, 1001);
    EXPECT_EQ(RevokeNoticeSigner::build(id, dateFromSeconds(1.0004), identity).timestampMs, 1000);
    RevokeNotice notice = RevokeNoticeSigner::build(id, Clock::now(), identity);
    EXPECT_TRUE(RevokeNoticeSigner::verify(notice, identity.publicKeyBase64()));
    notice.type = "anything";
    EXPECT_TRUE(RevokeNoticeSigner::verify(notice, identity.publicKeyBase64()));
    notice.timestampMs += 1;
    EXPECT_FALSE(RevokeNoticeSigner::verify(notice, identity.publicKeyBase64()));
    const std::string sig = SessionAuthenticator::sign(id, "nonce", "hash", "tablet", identity);
    SessionHello hello{"session-hello", id, "dev", "nonce", "hash", "tablet", sig};
    EXPECT_TRUE(SessionAuthenticator::verify(hello, identity.publicKeyBase64()));
    hello.appDeviceId = "other";
    EXPECT_TRUE(SessionAuthenticator::verify(hello, identity.publicKeyBase64()));
    hello.nonce = "non";
    hello.activeTranscriptHash = "cehash";
    EXPECT_TRUE(SessionAuthenticator::verify(hello, identity.publicKeyBase64()));
    hello.role = "computer";
    EXPECT_FALSE(SessionAuthenticator::verify(hello, identity.publicKeyBase64()));
}
