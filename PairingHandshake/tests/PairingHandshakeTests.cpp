/*
 * Runs both pairing roles against each other over linked in-process channels and checks the errors
 * raised, the records kept and the keys derived. Harness holds the identities, stores and session
 * that outlive one run; its run() puts the responder on a worker thread and the initiator on the
 * test's own thread. Wrapper channels change or drop one chosen message. Because closing one
 * endpoint does not wake the other, a side that fails must have both closed, or its peer could
 * wait forever.
 */
#include <gtest/gtest.h>

#include <future>

#include "quillora/handshake/InMemoryHandshakeChannel.h"
#include "quillora/handshake/PairingHandshake.h"

using namespace quillora::handshake;
using namespace quillora::pairing;
using Code = PairingHandshakeError::Code;

namespace {

// Rewrites the n-th message sent through it, standing in for a peer that lies in one field.
class MutatingChannel : public HandshakeChannel {
public:
    // index counts from zero over the messages this side sends: for the tablet 0 is the
    // ClientHello and 1 the ClientCommit, for the computer 0 is the ServerProof and 1 the
    // ServerCommit.
    MutatingChannel(std::shared_ptr<InMemoryHandshakeChannel> inner, int index, std::function<void(Json&)> mutate)
        : inner_(std::move(inner)), index_(index), mutate_(std::move(mutate)) {}
    void send(ByteView message) override {
        // The counter advances on each send, matched or not, so at most one message is rewritten.
        if (sent_++ == index_ && mutate_) {
            Json json = decode::parse(message);
            mutate_(json);
            // Written back in the plain encoding, since the receiver decodes the fields and builds
            // its own canonical bytes from them.
            inner_->send(PlainEncoder::encode(json));
        } else {
            inner_->send(message);
        }
    }
    Bytes receive() override { return inner_->receive(); }

private:
    std::shared_ptr<InMemoryHandshakeChannel> inner_;
    int index_;
    int sent_ = 0;
    std::function<void(Json&)> mutate_;
};

// In Harness::run() this names the side whose outgoing messages are changed; in the configuration
// test, the side expected to fail.
enum class Side { none, initiator, responder };

// During a run the worker writes only the responder's record and error and the test thread the
// initiator's; the rest is filled in after the worker has ended, so no lock is needed.
struct Outcome {
    std::optional<PairingHandshakeError> responderError, initiatorError;
    std::optional<TrustedIPadV6> responderRecord;
    std::optional<TrustedMacV6> initiatorRecord;
    std::optional<SymmetricKey> responderKey, initiatorKey;
    std::vector<TrustedIPadV6> responderStore;
    std::vector<TrustedMacV6> initiatorStore;
};

// Everything that must survive a broken connection: a second pairing object built from the same
// Harness finds the same keys and records.
struct Harness {
    std::shared_ptr<SigningIdentity> macIdentity = std::make_shared<SoftwareIdentity>(std::make_shared<InMemoryKeyBlobStore>());
    std::shared_ptr<SigningIdentity> iPadIdentity = std::make_shared<SoftwareIdentity>(std::make_shared<InMemoryKeyBlobStore>());
    std::shared_ptr<TrustStore<TrustedIPadV6>> macStore = std::make_shared<TrustStore<TrustedIPadV6>>(
        std::make_shared<InMemoryTrustRecordPersistence<TrustedIPadV6>>());
    std::shared_ptr<TrustStore<TrustedMacV6>> iPadStore = std::make_shared<TrustStore<TrustedMacV6>>(
        std::make_shared<InMemoryTrustRecordPersistence<TrustedMacV6>>());
    PairSession session = PairSession::create(Clock::now(), 90);
    std::string tlsKey = base64Encode(Bytes(65, 4));
    // Starts equal to the key the responder presents, so the TLS check passes unless a test
    // changes one of them. It must stay declared after tlsKey, since members are initialised in
    // order of declaration.
    std::string observedTLSKey = tlsKey;

    // Built on each call from the current session, so a change made to it before run() reaches the
    // QR payload as well as the responder.
    QRPairingPayloadV6 payload() const {
        return {.type = "quillora-pair", .schemaVersion = 6, .pairSessionId = session.pairSessionId,
                .serviceName = "_qlora-pair._tcp", .macAppDeviceId = "mac-device", .macDisplayName = "Desk",
                .macSigningPublicKey = macIdentity->publicKeyBase64(), .macPairingNonce = session.nonceBase64(),
                .expiresAtMs = millisecondsSince1970(session.expiresAt), .displayCode = session.displayCode};
    }

    Outcome run(Side side = Side::none, int index = 0, std::function<void(Json&)> mutate = {}) {
        auto [a, b] = InMemoryHandshakeChannel::pair();
        // A side that is not chosen keeps the bare channel.
        std::shared_ptr<HandshakeChannel> initiatorChannel = a, responderChannel = b;
        if (side == Side::initiator) initiatorChannel = std::make_shared<MutatingChannel>(a, index, mutate);
        if (side == Side::responder) responderChannel = std::make_shared<MutatingChannel>(b, index, mutate);
        MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", session}, macIdentity, macStore,
                                      responderChannel, tlsKey, [] { return Clock::now(); });
        IPadPairingInitiator initiator({payload(), "ipad-device", "Sketch iPad", observedTLSKey}, iPadIdentity, iPadStore,
                                       initiatorChannel, [] { return Clock::now(); });
        Outcome out;
        // The responder needs its own thread because run() blocks for the hello, while the
        // initiator blocks for the proof. The endpoints are captured as copies of the shared
        // pointers.
        auto responderDone = std::async(std::launch::async, [&, a = a, b = b] {
            try {
                out.responderRecord = responder.run();
            } catch (const PairingHandshakeError& e) {
                out.responderError = e;
                // Without closing both ends the initiator would stay blocked in receive(). The
                // channelClosed it then reports is a consequence of this failure and not a second
                // one.
                a->close();
                b->close();
            }
        });
        try {
            out.initiatorRecord = initiator.run();
        } catch (const PairingHandshakeError& e) {
            out.initiatorError = e;
            a->close();
            b->close();
        }
        // get() waits for the worker before the keys and stores are read, and rethrows an
        // exception that the worker did not catch.
        responderDone.get();
        out.responderKey = responder.derivedSessionKey();
        out.initiatorKey = initiator.derivedSessionKey();
        out.responderStore = macStore->list();
        out.initiatorStore = iPadStore->list();
        return out;
    }
};

// Empty means that nothing was stored, which is kept apart from every PairState. More than one
// record fails the expectation.
std::optional<PairState> onlyState(const auto& records) {
    if (records.empty()) return std::nullopt;
    EXPECT_EQ(records.size(), 1u);
    return records[0].state;
}

} // namespace

TEST(PairingHandshake, BothRolesAgree) {
    Harness h;
    const Outcome out = h.run();
    ASSERT_FALSE(out.responderError);
    ASSERT_FALSE(out.initiatorError);
    EXPECT_EQ(out.responderRecord->pairId, out.initiatorRecord->pairId);
    EXPECT_EQ(out.responderRecord->state, PairState::pairedActive);
    EXPECT_EQ(out.initiatorRecord->state, PairState::pairedActive);
    EXPECT_EQ(out.responderRecord->activeTranscriptHash, out.initiatorRecord->activeTranscriptHash);
    // Promotion is expected to clear the pending hash, not just to set the active one.
    EXPECT_FALSE(out.responderRecord->pendingTranscriptHash);
    EXPECT_EQ(out.responderRecord->iPadSigningPublicKey, h.iPadIdentity->publicKeyBase64());
    EXPECT_EQ(out.initiatorRecord->macSigningPublicKey, h.macIdentity->publicKeyBase64());
    // Asserted first, since two empty keys would also compare equal below.
    ASSERT_TRUE(out.responderKey);
    EXPECT_EQ(out.responderKey, out.initiatorKey);
}

// One field of one message changed in transit per row: the error raised and what each store keeps.
TEST(PairingHandshake, MutationTable) {
    // An empty expected error means that side is not checked, as it may end with channelClosed
    // once its peer has failed. An empty expected state is checked and means an empty store.
    struct Row {
        const char* name;
        Side side;
        int index;
        std::function<void(Json&)> mutate;
        std::optional<Code> responderError, initiatorError;
        std::optional<PairState> responderState, initiatorState;
    };
    const auto otherKey = SoftwareIdentity(std::make_shared<InMemoryKeyBlobStore>());
    // A signature by an unrelated key over unrelated text, so the message still decodes and fails
    // only when the signature is verified.
    const std::string forged = otherKey.sign(toBytes("x"));
    const std::string otherPublic = otherKey.publicKeyBase64();
    // Keeps the value of the hex digits and changes only their case, to show that hashes are
    // compared as text.
    auto upper = [](Json& j, const char* key) {
        std::string s = j[key];
        for (auto& c : s) c = static_cast<char>(std::toupper(c));
        j[key] = s;
    };
    using S = PairState;
    // The kept states follow from when each side writes. A refused hello leaves both stores empty.
    // A refused proof leaves the computer pending and the tablet empty; the changed display name
    // ends there too, since the computer accepts it and the two hashes then differ. A refused
    // client commitment leaves both pending, a refused server commitment the computer active and
    // the tablet pending. The proof with another type passes the tablet, which hashes it with the
    // constant type but keeps it as received, so the computer finds a different commitment hash.
    const std::vector<Row> rows = {
        {"hello version 5", Side::initiator, 0, [](Json& j) { j["protocolVersion"] = 5; }, Code::unsupportedProtocolVersion, std::nullopt, std::nullopt, std::nullopt},
        {"hello other session", Side::initiator, 0, [](Json& j) { j["pairSessionId"] = Uuid::random().toString(); }, Code::qrNonceHashMismatch, std::nullopt, std::nullopt, std::nullopt},
        {"hello upper-case nonce hash", Side::initiator, 0, [&](Json& j) { upper(j, "qrNonceHash"); }, Code::qrNonceHashMismatch, std::nullopt, std::nullopt, std::nullopt},
        {"hello not a hello", Side::initiator, 0, [](Json& j) { j.erase("clientNonce"); }, Code::clientHelloDecodeFailed, std::nullopt, std::nullopt, std::nullopt},
        {"hello display name changed", Side::initiator, 0, [](Json& j) { j["iPadDisplayName"] = "Evil"; }, std::nullopt, Code::serverProofTranscriptMismatch, S::pairingPending, std::nullopt},
        {"proof other signing key", Side::responder, 0, [&](Json& j) { j["macSigningPublicKey"] = otherPublic; }, std::nullopt, Code::serverProofIdentityMismatch, S::pairingPending, std::nullopt},
        {"proof other device id", Side::responder, 0, [](Json& j) { j["macAppDeviceId"] = "other"; }, std::nullopt, Code::serverProofIdentityMismatch, S::pairingPending, std::nullopt},
        {"proof other TLS key", Side::responder, 0, [](Json& j) { j["tlsLeafPublicKey"] = "b3RoZXI="; }, std::nullopt, Code::serverProofTLSLeafKeyMismatch, S::pairingPending, std::nullopt},
        {"proof upper-case hash", Side::responder, 0, [&](Json& j) { upper(j, "transcriptHash"); }, std::nullopt, Code::serverProofTranscriptMismatch, S::pairingPending, std::nullopt},
        {"proof forged signature", Side::responder, 0, [&](Json& j) { j["signature"] = forged; }, std::nullopt, Code::serverProofSignatureInvalid, S::pairingPending, std::nullopt},
        {"proof other type", Side::responder, 0, [](Json& j) { j["type"] = "other"; }, Code::clientCommitTranscriptMismatch, std::nullopt, S::pairingPending, S::pairingPending},
        {"proof not a proof", Side::responder, 0, [](Json& j) { j["pairId"] = 7; }, std::nullopt, Code::serverProofDecodeFailed, S::pairingPending, std::nullopt},
        {"commit other pairId", Side::initiator, 1, [](Json& j) { j["pairId"] = Uuid::random().toString(); }, Code::clientCommitDecodeFailed, std::nullopt, S::pairingPending, S::pairingPending},
        {"commit wrong hash", Side::initiator, 1, [](Json& j) { j["transcriptHash"] = std::string(64, '0'); }, Code::clientCommitTranscriptMismatch, std::nullopt, S::pairingPending, S::pairingPending},
        {"commit wrong hash and signature", Side::initiator, 1, [&](Json& j) { j["transcriptHash"] = "00"; j["signature"] = forged; }, Code::clientCommitTranscriptMismatch, std::nullopt, S::pairingPending, S::pairingPending},
        {"commit forged signature", Side::initiator, 1, [&](Json& j) { j["signature"] = forged; }, Code::clientCommitSignatureInvalid, std::nullopt, S::pairingPending, S::pairingPending},
        {"server commit other pairId", Side::responder, 1, [](Json& j) { j["pairId"] = Uuid::random().toString(); }, std::nullopt, Code::serverCommitDecodeFailed, S::pairedActive, S::pairingPending},
        {"server commit wrong hash", Side::responder, 1, [](Json& j) { j["transcriptHash"] = std::string(64, 'f'); }, std::nullopt, Code::serverCommitTranscriptMismatch, S::pairedActive, S::pairingPending},
        {"server commit forged signature", Side::responder, 1, [&](Json& j) { j["signature"] = forged; }, std::nullopt, Code::serverCommitSignatureInvalid, S::pairedActive, S::pairingPending},
    };
    for (const auto& row : rows) {
        // A new Harness per row keeps the stores empty at the start, which the state columns rely
        // on.
        Harness h;
        const Outcome out = h.run(row.side, row.index, row.mutate);
        if (row.responderError) {
            ASSERT_TRUE(out.responderError) << row.name;
            EXPECT_EQ(out.responderError->code, *row.responderError) << row.name;
        }
        if (row.initiatorError) {
            ASSERT_TRUE(out.initiatorError) << row.name;
            EXPECT_EQ(out.initiatorError->code, *row.initiatorError) << row.name;
        }
        EXPECT_EQ(onlyState(out.responderStore), row.responderState) << row.name;
        EXPECT_EQ(onlyState(out.initiatorStore), row.initiatorState) << row.name;
        // No row lets the tablet accept a ServerCommit, and its key is derived only after that.
        // The responder's key is not checked, because with a changed ServerCommit that side has
        // already finished.
        EXPECT_FALSE(out.initiatorKey) << row.name;
        if (row.responderState == S::pairingPending) {
            // 32 digest bytes give 64 hex characters.
            EXPECT_EQ(out.responderStore[0].pendingTranscriptHash->size(), 64u) << row.name;
        }
    }
}

TEST(PairingHandshake, SessionAndConfigurationChecks) {
    struct Row { const char* name; std::function<void(Harness&)> setup; Side failing; Code code; std::int64_t version; };
    // The second row is both expired and consumed and expects sessionExpired, which fixes the
    // order of those checks. The last one fails on the tablet, because an empty observed key is
    // refused before it is compared.
    const std::vector<Row> rows = {
        {"expired", [](Harness& h) { h.session.expiresAt = Clock::now() - std::chrono::seconds(1); }, Side::responder, Code::sessionExpired, 0},
        {"expired and consumed", [](Harness& h) { h.session.expiresAt = Clock::now() - std::chrono::seconds(1); h.session.consumed = true; }, Side::responder, Code::sessionExpired, 0},
        {"consumed", [](Harness& h) { h.session = h.session.markedConsumed(); }, Side::responder, Code::sessionAlreadyConsumed, 0},
        {"no TLS key observed", [](Harness& h) { h.observedTLSKey.clear(); }, Side::initiator, Code::serverProofTLSLeafKeyMissing, 0},
    };
    for (const auto& row : rows) {
        Harness h;
        row.setup(h);
        const Outcome out = h.run();
        const auto& error = row.failing == Side::responder ? out.responderError : out.initiatorError;
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(error->code, row.code) << row.name;
    }
    Harness h;
    // A null channel is enough, since validateClientHello does not touch it.
    MacPairingResponder responder({"m", "n", "s", h.session}, h.macIdentity, h.macStore, nullptr, "", [] { return Clock::now(); });
    ClientHello hello{.protocolVersion = 5};
    try {
        // The time is the very moment of expiry, yet the version error is expected: the version is
        // checked first.
        responder.validateClientHello(hello, h.session.expiresAt);
        FAIL();
    } catch (const PairingHandshakeError& e) {
        EXPECT_EQ(e, PairingHandshakeError(Code::unsupportedProtocolVersion, 5));
    }
    hello = ClientHello{.protocolVersion = 6, .pairSessionId = h.session.pairSessionId, .qrNonceHash = h.session.nonceHashHex()};
    // The limit itself counts as expired; one millisecond earlier is still accepted.
    EXPECT_THROW(responder.validateClientHello(hello, h.session.expiresAt), PairingHandshakeError);
    EXPECT_NO_THROW(responder.validateClientHello(hello, h.session.expiresAt - std::chrono::milliseconds(1)));
}

TEST(PairingHandshake, ChannelClosingWhileWaitingForCommit) {
    Harness h;
    auto [a, b] = InMemoryHandshakeChannel::pair();
    MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", h.session}, h.macIdentity, h.macStore, b,
                                  h.tlsKey, [] { return Clock::now(); });
    auto run = std::async(std::launch::async, [&] {
        try {
            responder.run();
        } catch (const PairingHandshakeError& e) {
            return e.code;
        }
        return Code::internalError;
    });
    // Sent by hand instead of through an initiator, so the test can stop after the proof. The
    // responder reads the client nonce only when it derives the session key, a step this run does
    // not reach.
    ClientHello hello{.type = "client-hello", .protocolVersion = 6, .pairSessionId = h.session.pairSessionId,
                      .qrNonceHash = h.session.nonceHashHex(), .iPadAppDeviceId = "i", .iPadDisplayName = "n",
                      .iPadSigningPublicKey = h.iPadIdentity->publicKeyBase64(), .clientNonce = "%%not base64%%",
                      .supportedFeatures = {}};
    a->send(hello.wire());
    const auto proof = ServerProof::decode(a->receive());
    // Works whether or not the responder has reached its second receive(), as the closed flag
    // stays set.
    b->close();
    EXPECT_EQ(run.get(), Code::channelClosed);
    // The record can be found by the pairId from the proof because it was stored before the proof
    // was sent.
    ASSERT_TRUE(h.macStore->get(proof.pairId));
    EXPECT_EQ(h.macStore->get(proof.pairId)->state, PairState::pairingPending);
    EXPECT_EQ(h.macStore->get(proof.pairId)->pendingTranscriptHash, proof.transcriptHash);
}

TEST(PairingHandshake, PendingResume) {
    Harness h;
    // Build an active record on the Mac, then ask the responder to resume it.
    const Outcome out = h.run();
    ASSERT_TRUE(out.responderRecord);
    auto [a, b] = InMemoryHandshakeChannel::pair();
    MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", h.session}, h.macIdentity, h.macStore, b,
                                  h.tlsKey, [] { return Clock::now(); });
    const auto record = *out.responderRecord;
    // Returns the error, or nothing when the request was answered.
    auto codeOf = [&](PendingPairResume request) -> std::optional<PairingHandshakeError> {
        try {
            responder.handlePendingPairResume(request);
        } catch (const PairingHandshakeError& e) {
            return e;
        }
        return std::nullopt;
    };
    // The three requests go through the checks in turn: no such record, a hash that differs, and
    // the stored active hash, which is answered.
    EXPECT_EQ(codeOf({"pending-pair-resume", Uuid::random(), "x"})->code, Code::unknownPairId);
    EXPECT_EQ(codeOf({"pending-pair-resume", record.pairId, "x"})->code, Code::transcriptMismatch);
    EXPECT_FALSE(codeOf({"pending-pair-resume", record.pairId, *record.activeTranscriptHash}));
    // Both refusals above sent nothing, so the first message waiting here is the answer to the
    // third request.
    const auto commit = ServerCommit::decode(a->receive());
    EXPECT_EQ(commit.transcriptHash, *record.activeTranscriptHash);
    EXPECT_TRUE(HandshakeSignatures::verify(HandshakeSignatures::Domain::serverCommit, *hexDecode(commit.transcriptHash),
                                            commit.signature, h.macIdentity->publicKeyBase64()));
    // Answering leaves the computer's record as it was.
    EXPECT_EQ(*h.macStore->get(record.pairId), record);
    auto broken = record;
    // The request repeats the same text, so it passes the comparison and fails only when the
    // stored hash is decoded.
    broken.activeTranscriptHash = "zz";
    h.macStore->upsert(broken, Clock::now());
    EXPECT_EQ(codeOf({"pending-pair-resume", record.pairId, "zz"}),
              PairingHandshakeError(Code::internalError, 0, "malformed stored transcript hash"));

    // The tablet's resume of a still-pending record, answered by a commit over the pending hash.
    auto [c, d] = InMemoryHandshakeChannel::pair();
    // 64 times the letter a is valid hex for 32 bytes, so a signature can be made and verified
    // over the decoded hash.
    TrustedMacV6 pending{.pairId = Uuid::random(), .macAppDeviceId = "mac-device", .macDisplayName = "Desk",
                         .macSigningPublicKey = h.macIdentity->publicKeyBase64(), .serviceName = "s",
                         .state = PairState::pairingPending, .pendingTranscriptHash = std::string(64, 'a')};
    h.iPadStore->upsert(pending, Clock::now());
    IPadPairingInitiator initiator({h.payload(), "ipad", "iPad", h.tlsKey}, h.iPadIdentity, h.iPadStore, c, [] { return Clock::now(); });
    auto resumed = std::async(std::launch::async, [&] { return initiator.resumePending(pending.pairId); });
    const auto request = PendingPairResume::decode(d->receive());
    EXPECT_EQ(request.transcriptHash, *pending.pendingTranscriptHash);
    // The test plays the computer and signs with the identity whose public key stands in the
    // pending record.
    ServerCommit answer{.type = "server-commit", .pairId = pending.pairId, .transcriptHash = request.transcriptHash,
                        .signature = HandshakeSignatures::sign(HandshakeSignatures::Domain::serverCommit,
                                                               *hexDecode(request.transcriptHash), *h.macIdentity)};
    d->send(answer.wire());
    const auto active = resumed.get();
    EXPECT_EQ(active.state, PairState::pairedActive);
    EXPECT_EQ(active.activeTranscriptHash, pending.pendingTranscriptHash);
    try {
        // The record is active now, so the second attempt is refused before anything is sent and
        // does not block.
        initiator.resumePending(pending.pairId);
        FAIL();
    } catch (const PairingHandshakeError& e) {
        EXPECT_EQ(e.code, Code::unknownPairId);
    }
}

namespace {
// Fails the n-th send, as a connection that drops just as the message goes out.
class FailingSendChannel : public HandshakeChannel {
public:
    FailingSendChannel(std::shared_ptr<InMemoryHandshakeChannel> inner, int index) : inner_(std::move(inner)), index_(index) {}
    void send(ByteView message) override {
        // Counts from zero and throws before the inner send, so the peer does not receive that
        // message; later sends go through.
        if (sent_++ == index_) throw HandshakeChannelError(HandshakeChannelError::Code::sendFailed);
        inner_->send(message);
    }
    Bytes receive() override { return inner_->receive(); }

private:
    std::shared_ptr<InMemoryHandshakeChannel> inner_;
    int index_;
    int sent_ = 0;
};

// Pairs with the responder's n-th send failing, then lets the tablet resume against the same
// responder identity and store over a fresh channel pair.
struct ResumeRun {
    // The four errors separate the first attempt from the resume, as each can fail on either side.
    std::optional<PairingHandshakeError> pairingResponderError, pairingInitiatorError;
    std::optional<PairingHandshakeError> resumeResponderError, resumeInitiatorError;
    std::optional<TrustedMacV6> resumed;
};

ResumeRun pairThenResume(Harness& h, int failingResponderSend) {
    ResumeRun run;
    auto [a, b] = InMemoryHandshakeChannel::pair();
    MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", h.session}, h.macIdentity, h.macStore,
                                  std::make_shared<FailingSendChannel>(b, failingResponderSend), h.tlsKey,
                                  [] { return Clock::now(); });
    IPadPairingInitiator initiator({h.payload(), "ipad-device", "Sketch iPad", h.tlsKey}, h.iPadIdentity, h.iPadStore, a,
                                   [] { return Clock::now(); });
    auto responderDone = std::async(std::launch::async, [&, a = a, b = b] {
        try {
            responder.run();
        } catch (const PairingHandshakeError& e) {
            run.pairingResponderError = e;
        }
        // Both ends are closed after a normal end as well. A message already queued is still
        // received, because receive() drains the inbox first.
        a->close();  // the tablet's side of the broken connection ends too
        b->close();
    });
    try {
        initiator.run();
    } catch (const PairingHandshakeError& e) {
        run.pairingInitiatorError = e;
    }
    responderDone.get();
    const auto records = h.iPadStore->list();
    // Without exactly one record there is no single pairId to resume, so the result covers only
    // the first attempt.
    if (records.size() != 1) return run;

    auto [c, d] = InMemoryHandshakeChannel::pair();
    // A new object shows that the resume depends on the stored record and identity and not on
    // memory of the first run.
    MacPairingResponder resumer({"mac-device", "Desk", "_qlora-pair._tcp", h.session}, h.macIdentity, h.macStore, d,
                                h.tlsKey, [] { return Clock::now(); });
    auto answer = std::async(std::launch::async, [&, c = c, d = d] {
        try {
            resumer.handlePendingPairResume(PendingPairResume::decode(d->receive()));
        } catch (const PairingHandshakeError& e) {
            run.resumeResponderError = e;
        }
        // A refused request sends no reply, so closing is what ends the tablet's wait.
        c->close();
    });
    IPadPairingInitiator resuming({h.payload(), "ipad-device", "Sketch iPad", h.tlsKey}, h.iPadIdentity, h.iPadStore, c,
                                  [] { return Clock::now(); });
    try {
        run.resumed = resuming.resumePending(records[0].pairId);
    } catch (const PairingHandshakeError& e) {
        run.resumeInitiatorError = e;
    }
    answer.get();
    return run;
}
} // namespace

TEST(PairingHandshake, ResumeAfterALostServerCommitCompletesOnBothSides) {
    Harness h;
    const ResumeRun run = pairThenResume(h, 1);  // the responder's second send is its ServerCommit
    ASSERT_TRUE(run.pairingResponderError);
    EXPECT_EQ(run.pairingResponderError->code, Code::sendFailed);
    ASSERT_TRUE(run.pairingInitiatorError);
    // The tablet was waiting for the lost message and sees only the closed connection. Its record
    // had already been rewritten with the four-message hash.
    EXPECT_EQ(run.pairingInitiatorError->code, Code::channelClosed);
    EXPECT_FALSE(run.resumeResponderError);
    EXPECT_FALSE(run.resumeInitiatorError);
    ASSERT_TRUE(run.resumed);
    const auto mac = h.macStore->list();
    ASSERT_EQ(mac.size(), 1u);
    // The computer promoted its record before the failing send, so it is active although the
    // pairing broke off.
    EXPECT_EQ(mac[0].state, PairState::pairedActive);
    EXPECT_EQ(run.resumed->state, PairState::pairedActive);
    EXPECT_EQ(run.resumed->pairId, mac[0].pairId);
    // Both sides hold the same active hash, so later reconnects and session hellos agree.
    EXPECT_EQ(run.resumed->activeTranscriptHash, mac[0].activeTranscriptHash);
    EXPECT_FALSE(run.resumed->pendingTranscriptHash);
}

TEST(PairingHandshake, ResumeIsRefusedWhenTheComputerNeverVerifiedTheCommitment) {
    Harness h;
    // The ClientCommit is lost on the way: the responder fails before it can verify it.
    auto [a, b] = InMemoryHandshakeChannel::pair();
    MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", h.session}, h.macIdentity, h.macStore, b,
                                  h.tlsKey, [] { return Clock::now(); });
    // Send 1 of the tablet is the ClientCommit; the hello, send 0, passes.
    IPadPairingInitiator initiator({h.payload(), "ipad-device", "Sketch iPad", h.tlsKey}, h.iPadIdentity, h.iPadStore,
                                   std::make_shared<FailingSendChannel>(a, 1), [] { return Clock::now(); });
    auto responderDone = std::async(std::launch::async, [&, a = a, b = b] {
        EXPECT_THROW(responder.run(), PairingHandshakeError);
        a->close();
    });
    EXPECT_THROW(initiator.run(), PairingHandshakeError);
    // Ends the responder's wait for the commitment that never came.
    b->close();
    responderDone.get();
    const auto pending = h.iPadStore->list();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].state, PairState::pairingPending);
    // Both records hold the two-message hash at this point, and the computer has no active hash.
    EXPECT_EQ(h.macStore->list()[0].state, PairState::pairingPending);

    auto [c, d] = InMemoryHandshakeChannel::pair();
    MacPairingResponder resumer({"mac-device", "Desk", "_qlora-pair._tcp", h.session}, h.macIdentity, h.macStore, d,
                                h.tlsKey, [] { return Clock::now(); });
    IPadPairingInitiator again({h.payload(), "ipad-device", "Sketch iPad", h.tlsKey}, h.iPadIdentity, h.iPadStore, c,
                               [] { return Clock::now(); });
    auto answer = std::async(std::launch::async, [&, c = c, d = d] {
        try {
            resumer.handlePendingPairResume(PendingPairResume::decode(d->receive()));
            ADD_FAILURE() << "resumed a pairing whose commitment was never verified";
        } catch (const PairingHandshakeError& e) {
            // Refused although the hash presented equals the computer's pending one, because only
            // the active hash is compared.
            EXPECT_EQ(e.code, Code::transcriptMismatch);
        }
        c->close();
    });
    try {
        again.resumePending(pending[0].pairId);
        ADD_FAILURE() << "resume completed";
    } catch (const PairingHandshakeError& e) {
        // The refusal is not sent over the channel, so the tablet learns of it only as a closed
        // connection.
        EXPECT_EQ(e.code, Code::channelClosed);
    }
    answer.get();
    EXPECT_EQ(h.iPadStore->list()[0].state, PairState::pairingPending);
}
