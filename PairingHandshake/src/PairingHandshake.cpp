/*
 * Runs the pairing handshake from both ends and finishes interrupted pairings. Both roles build
 * the same transcript in step: hello, proof, client commitment, server commitment. Each signed
 * message is hashed with its transcriptHash and signature empty, and the proof and client
 * commitment are then replaced in the transcript by their completed form, so later hashes also
 * cover those signatures. The trust record moves from pending to active along the way, and the
 * final hash feeds the session key as well as a later resume. A failed check throws and leaves the
 * record, if one was stored, as it was.
 */
#include "quillora/handshake/PairingHandshake.h"

namespace quillora::handshake {

using namespace pairing;
using Code = PairingHandshakeError::Code;
using Domain = HandshakeSignatures::Domain;

namespace {

// Narrows what the channel throws to two codes: a closed channel becomes channelClosed, other
// standard exceptions become receiveFailed. Callers can thus tell an ended connection from a
// broken one.
Bytes receiveTranslated(HandshakeChannel& channel) {
    try {
        return channel.receive();
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw PairingHandshakeError(Code::channelClosed);
        throw PairingHandshakeError(Code::receiveFailed);
    } catch (const std::exception&) {
        throw PairingHandshakeError(Code::receiveFailed);
    }
}

void sendTranslated(HandshakeChannel& channel, ByteView bytes) {
    try {
        channel.send(bytes);
    } catch (const HandshakeChannelError& e) {
        if (e.code == HandshakeChannelError::Code::closed) throw PairingHandshakeError(Code::channelClosed);
        throw PairingHandshakeError(Code::sendFailed);
    } catch (const std::exception&) {
        throw PairingHandshakeError(Code::sendFailed);
    }
}

Bytes base64OrEmpty(const std::string& text) { return base64Decode(text).value_or(Bytes{}); }

// Turns a DecodingError into an empty result, so the caller can raise the code for the message it
// was waiting for. Other exceptions pass through.
template <typename Message>
std::optional<Message> tryDecode(const Bytes& bytes) {
    try {
        return Message::decode(bytes);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

Bytes decodeStoredTranscriptHash(const std::string& hex) {
    auto bytes = hexDecode(hex);
    if (!bytes) throw PairingHandshakeError(Code::internalError, 0, "malformed stored transcript hash");
    return *bytes;
}

MacPairingResponder::MacPairingResponder(Configuration config, std::shared_ptr<SigningIdentity> identity,
                                         std::shared_ptr<TrustStore<TrustedIPadV6>> trustStore,
                                         std::shared_ptr<HandshakeChannel> channel, std::string tlsLeafPublicKeyBase64,
                                         NowFunction now)
    : config_(std::move(config)), identity_(std::move(identity)), trustStore_(std::move(trustStore)),
      channel_(std::move(channel)), tlsLeafPublicKeyBase64_(std::move(tlsLeafPublicKeyBase64)), now_(std::move(now)) {}

std::optional<SymmetricKey> MacPairingResponder::derivedSessionKey() const {
    std::lock_guard guard(lock_);
    return derivedSessionKey_;
}

Bytes MacPairingResponder::receiveMessage() { return receiveTranslated(*channel_); }
void MacPairingResponder::sendMessage(ByteView bytes) { sendTranslated(*channel_, bytes); }

// The order of the checks decides which error is reported. A version 5 hello for an expired
// session gives unsupportedProtocolVersion carrying 5, and a session both expired and consumed
// gives sessionExpired.
void MacPairingResponder::validateClientHello(const ClientHello& hello, Date now) const {
    if (hello.protocolVersion != ProtocolSchema::current)
        throw PairingHandshakeError(Code::unsupportedProtocolVersion, hello.protocolVersion);
    // A wrong session id and a wrong nonce hash share one code. The hash is compared as text, so
    // the same digest in upper-case hex is refused.
    if (hello.pairSessionId != config_.session.pairSessionId || hello.qrNonceHash != config_.session.nonceHashHex())
        throw PairingHandshakeError(Code::qrNonceHashMismatch);
    if (config_.session.isExpired(now)) throw PairingHandshakeError(Code::sessionExpired);
    if (!config_.session.canAccept()) throw PairingHandshakeError(Code::sessionAlreadyConsumed);
}

// Answers one ClientHello: check it, store a pending record, prove identity, verify the tablet's
// commitment, promote the record, commit, derive the key. The three hashes d1, d2 and d3 cover
// two, three and four messages.
TrustedIPadV6 MacPairingResponder::run() {
    const auto hello = tryDecode<ClientHello>(receiveMessage());
    if (!hello) throw PairingHandshakeError(Code::clientHelloDecodeFailed);
    validateClientHello(*hello, now_());

    const Uuid pairId = Uuid::random();
    const std::int64_t createdMs = millisecondsSince1970(now_());
    const std::string serverNonce = base64Encode(randomBytes(32));

    TranscriptBuilder transcript;
    transcript.append(hello->toJson());
    // Hash and signature start empty because a message cannot contain its own hash. The tablet
    // blanks the same two fields to reach the same d1.
    ServerProof proof{.type = std::string(MessageType::serverProof), .pairId = pairId,
                      .macAppDeviceId = config_.macAppDeviceId, .macDisplayName = config_.macDisplayName,
                      .macSigningPublicKey = identity_->publicKeyBase64(), .tlsLeafPublicKey = tlsLeafPublicKeyBase64_,
                      .serverNonce = serverNonce, .transcriptHash = "", .signature = ""};
    transcript.append(proof.toJson());
    const Digest d1 = transcript.currentHash();
    const std::string hex1 = hexEncode(d1);
    proof.signature = HandshakeSignatures::sign(Domain::serverProof, d1, *identity_);
    proof.transcriptHash = hex1;

    TrustedIPadV6 pending{.pairId = pairId, .iPadAppDeviceId = hello->iPadAppDeviceId,
                          .iPadDisplayName = hello->iPadDisplayName,
                          .iPadSigningPublicKey = hello->iPadSigningPublicKey, .serviceName = config_.serviceName,
                          .createdAtMs = createdMs, .updatedAtMs = createdMs, .lastConnectedAtMs = std::nullopt,
                          .state = PairState::pairingPending, .pendingTranscriptHash = hex1,
                          .activeTranscriptHash = std::nullopt, .revokedAtMs = std::nullopt,
                          .schemaVersion = ProtocolSchema::current, .migratedFromV5 = std::nullopt};
    // Stored before the proof goes out, so by the time the tablet learns this pairId the computer
    // already holds the pending record.
    trustStore_->upsert(pending, now_());

    sendMessage(proof.wire());
    // From here on the transcript holds the proof with its hash and signature, so d2 and d3 cover
    // them as well.
    transcript.replaceLast(proof.canonical());

    const auto commit = tryDecode<ClientCommit>(receiveMessage());
    if (!commit || commit->pairId != pairId) throw PairingHandshakeError(Code::clientCommitDecodeFailed);
    // Rebuilt with the fixed type and empty fields rather than taken from the received message, so
    // d2 is computed from this side's own transcript and then compared with the tablet's claim.
    ClientCommit unsignedCommit{.type = std::string(MessageType::clientCommit), .pairId = commit->pairId,
                                .transcriptHash = "", .signature = ""};
    transcript.append(unsignedCommit.toJson());
    const Digest d2 = transcript.currentHash();
    // The hash is compared before the signature is verified, so a message wrong in both reports
    // the mismatch.
    if (hexEncode(d2) != commit->transcriptHash) throw PairingHandshakeError(Code::clientCommitTranscriptMismatch);
    if (!HandshakeSignatures::verify(Domain::clientCommit, d2, commit->signature, hello->iPadSigningPublicKey))
        throw PairingHandshakeError(Code::clientCommitSignatureInvalid);
    transcript.replaceLast(commit->canonical());

    ServerCommit serverCommit{.type = std::string(MessageType::serverCommit), .pairId = pairId, .transcriptHash = "",
                              .signature = ""};
    transcript.append(serverCommit.toJson());
    const Digest d3 = transcript.currentHash();
    const std::string hex3 = hexEncode(d3);
    // Promotion comes after the commitment is verified but before the ServerCommit is sent. If
    // that send fails, the record is already active under hex3, the hash the tablet keeps as
    // pending, and a resume can complete the pairing.
    trustStore_->promoteToActive(pairId, hex3, now_());
    serverCommit.signature = HandshakeSignatures::sign(Domain::serverCommit, d3, *identity_);
    serverCommit.transcriptHash = hex3;
    sendMessage(serverCommit.wire());

    // Both roles pass the final digest, then the client nonce, then the server nonce; the order
    // must stay the same on both sides for the keys to agree.
    const SymmetricKey key =
        SessionKeyDeriver::derive(d3, base64OrEmpty(hello->clientNonce), base64OrEmpty(serverNonce));
    {
        std::lock_guard guard(lock_);
        derivedSessionKey_ = key;
    }
    const auto record = trustStore_->get(pairId);
    if (!record) throw PairingHandshakeError(Code::internalError, 0, "trust record vanished after promotion");
    return *record;
}

// Repeats the ServerCommit for a pairing this side has already completed. Nothing is written to
// the store, so a request can be answered again.
void MacPairingResponder::handlePendingPairResume(const PendingPairResume& request) {
    const auto record = trustStore_->get(request.pairId);
    if (!record) throw PairingHandshakeError(Code::unknownPairId);
    // Only the active hash counts. A record that run() left pending has none, so a tablet whose
    // commitment was never verified is refused even when it presents the matching pending hash.
    if (!record->activeTranscriptHash || *record->activeTranscriptHash != request.transcriptHash)
        throw PairingHandshakeError(Code::transcriptMismatch);
    // The signature covers the raw hash bytes, as in run(), not their hex text.
    const Bytes hash = decodeStoredTranscriptHash(*record->activeTranscriptHash);
    ServerCommit commit{.type = std::string(MessageType::serverCommit), .pairId = request.pairId,
                        .transcriptHash = *record->activeTranscriptHash,
                        .signature = HandshakeSignatures::sign(Domain::serverCommit, hash, *identity_)};
    sendMessage(commit.wire());
}

IPadPairingInitiator::IPadPairingInitiator(Configuration config, std::shared_ptr<SigningIdentity> identity,
                                           std::shared_ptr<TrustStore<TrustedMacV6>> trustStore,
                                           std::shared_ptr<HandshakeChannel> channel, NowFunction now)
    : config_(std::move(config)), identity_(std::move(identity)), trustStore_(std::move(trustStore)),
      channel_(std::move(channel)), now_(std::move(now)) {}

std::optional<SymmetricKey> IPadPairingInitiator::derivedSessionKey() const {
    std::lock_guard guard(lock_);
    return derivedSessionKey_;
}

Bytes IPadPairingInitiator::receiveMessage() { return receiveTranslated(*channel_); }
void IPadPairingInitiator::sendMessage(ByteView bytes) { sendTranslated(*channel_, bytes); }

// Sends the hello, checks the proof against the QR payload and the observed TLS key, commits, then
// waits for the computer's commitment. The record is stored twice while pending, first with the
// two-message hash and then with the four-message hash.
TrustedMacV6 IPadPairingInitiator::run() {
    const QRPairingPayloadV6& qr = config_.qrPayload;
    const std::string clientNonce = base64Encode(randomBytes(32));
    const std::string qrNonceHash = sha256Hex(base64OrEmpty(qr.macPairingNonce));
    ClientHello hello{.type = std::string(MessageType::clientHello), .protocolVersion = ProtocolSchema::current,
                      .pairSessionId = qr.pairSessionId, .qrNonceHash = qrNonceHash,
                      .iPadAppDeviceId = config_.iPadAppDeviceId, .iPadDisplayName = config_.iPadDisplayName,
                      .iPadSigningPublicKey = identity_->publicKeyBase64(), .clientNonce = clientNonce,
                      .supportedFeatures = {"bulk-transfer-v1", "resume-v1"}};
    TranscriptBuilder transcript;
    transcript.append(hello.toJson());
    sendMessage(hello.wire());

    const auto proof = tryDecode<ServerProof>(receiveMessage());
    if (!proof) throw PairingHandshakeError(Code::serverProofDecodeFailed);
    // The QR payload fixes who may answer: key and device id must equal the ones it carries. The
    // signature check below then uses a key already matched here.
    if (proof->macSigningPublicKey != qr.macSigningPublicKey || proof->macAppDeviceId != qr.macAppDeviceId)
        throw PairingHandshakeError(Code::serverProofIdentityMismatch);
    if (config_.observedTLSLeafKeyBase64.empty()) throw PairingHandshakeError(Code::serverProofTLSLeafKeyMissing);
    if (proof->tlsLeafPublicKey != config_.observedTLSLeafKeyBase64)
        throw PairingHandshakeError(Code::serverProofTLSLeafKeyMismatch);
    // Undoes what the computer added after hashing, which leaves the form it computed d1 from.
    ServerProof unsignedProof = *proof;
    // The type is set to the constant, so a proof with another type still gives the expected hash
    // here. replaceLast below stores the proof as received, so the difference shows in the next
    // hash and the computer raises clientCommitTranscriptMismatch.
    unsignedProof.type = std::string(MessageType::serverProof);
    unsignedProof.transcriptHash.clear();
    unsignedProof.signature.clear();
    transcript.append(unsignedProof.toJson());
    const Digest proofDigest = transcript.currentHash();
    const std::string proofHex = hexEncode(proofDigest);
    if (proofHex != proof->transcriptHash) throw PairingHandshakeError(Code::serverProofTranscriptMismatch);
    if (!HandshakeSignatures::verify(Domain::serverProof, proofDigest, proof->signature, proof->macSigningPublicKey))
        throw PairingHandshakeError(Code::serverProofSignatureInvalid);

    const Date now = now_();
    const std::int64_t nowMs = millisecondsSince1970(now);
    TrustedMacV6 record{.pairId = proof->pairId, .macAppDeviceId = proof->macAppDeviceId,
                        .macDisplayName = proof->macDisplayName, .macSigningPublicKey = proof->macSigningPublicKey,
                        .serviceName = qr.serviceName, .createdAtMs = nowMs, .updatedAtMs = nowMs,
                        .lastConnectedAtMs = std::nullopt, .state = PairState::pairingPending,
                        .pendingTranscriptHash = proofHex, .activeTranscriptHash = std::nullopt,
                        .revokedAtMs = std::nullopt, .schemaVersion = ProtocolSchema::current,
                        .migratedFromV5 = std::nullopt};
    // Written only after the hash and signature have been checked, so a refused proof leaves no
    // record.
    trustStore_->upsert(record, now);
    transcript.replaceLast(proof->canonical());

    ClientCommit commit{.type = std::string(MessageType::clientCommit), .pairId = proof->pairId, .transcriptHash = "",
                        .signature = ""};
    transcript.append(commit.toJson());
    const Digest commitDigest = transcript.currentHash();
    commit.signature = HandshakeSignatures::sign(Domain::clientCommit, commitDigest, *identity_);
    commit.transcriptHash = hexEncode(commitDigest);
    sendMessage(commit.wire());
    transcript.replaceLast(commit.canonical());

    // Once our commitment is out, the final digest is fixed: the computer's commitment carries only
    // the pairing id we already know. From here the pending record keeps that four-message hash,
    // which is what the computer stores as active once it has verified our commitment, so that a
    // resume after a lost ServerCommit presents and proves the same hash on both sides.
    ServerCommit unsignedServerCommit{.type = std::string(MessageType::serverCommit), .pairId = proof->pairId,
                                      .transcriptHash = "", .signature = ""};
    transcript.append(unsignedServerCommit.toJson());
    const Digest finalDigest = transcript.currentHash();
    const std::string finalHex = hexEncode(finalDigest);
    record.pendingTranscriptHash = finalHex;
    // Comes after the send, so a commitment whose send threw leaves the two-message hash in the
    // store. The computer has then verified nothing and holds no active hash, and a resume ends in
    // transcriptMismatch there.
    trustStore_->upsert(record, now);

    const auto serverCommit = tryDecode<ServerCommit>(receiveMessage());
    if (!serverCommit || serverCommit->pairId != proof->pairId)
        throw PairingHandshakeError(Code::serverCommitDecodeFailed);
    if (finalHex != serverCommit->transcriptHash) throw PairingHandshakeError(Code::serverCommitTranscriptMismatch);
    if (!HandshakeSignatures::verify(Domain::serverCommit, finalDigest, serverCommit->signature,
                                     proof->macSigningPublicKey))
        throw PairingHandshakeError(Code::serverCommitSignatureInvalid);
    trustStore_->promoteToActive(proof->pairId, finalHex, now);

    const SymmetricKey key =
        SessionKeyDeriver::derive(finalDigest, base64OrEmpty(clientNonce), base64OrEmpty(proof->serverNonce));
    {
        std::lock_guard guard(lock_);
        derivedSessionKey_ = key;
    }
    const auto stored = trustStore_->get(proof->pairId);
    if (!stored) throw PairingHandshakeError(Code::internalError, 0, "trust record vanished after promotion");
    return *stored;
}

// Asks the computer to repeat its ServerCommit for a pairing that stopped before completion. The
// stored pending hash takes the place of the transcript, and no session key is derived.
TrustedMacV6 IPadPairingInitiator::resumePending(const Uuid& pairId) {
    const auto record = trustStore_->get(pairId);
    if (!record || record->state != PairState::pairingPending || !record->pendingTranscriptHash)
        throw PairingHandshakeError(Code::unknownPairId);
    const std::string pendingHash = *record->pendingTranscriptHash;
    PendingPairResume resume{.type = std::string(MessageType::pendingPairResume), .pairId = pairId,
                             .transcriptHash = pendingHash};
    sendMessage(resume.wire());
    const auto commit = tryDecode<ServerCommit>(receiveMessage());
    if (!commit || commit->pairId != pairId) throw PairingHandshakeError(Code::serverCommitDecodeFailed);
    // The reply must name the very hash that was requested; the signature is then verified over
    // the stored value, with the key kept in the record.
    if (commit->transcriptHash != pendingHash) throw PairingHandshakeError(Code::transcriptMismatch);
    const Bytes hash = decodeStoredTranscriptHash(pendingHash);
    if (!HandshakeSignatures::verify(Domain::serverCommit, hash, commit->signature, record->macSigningPublicKey))
        throw PairingHandshakeError(Code::serverCommitSignatureInvalid);
    trustStore_->promoteToActive(pairId, pendingHash, now_());
    const auto stored = trustStore_->get(pairId);
    if (!stored) throw PairingHandshakeError(Code::internalError, 0, "trust record vanished after promotion");
    return *stored;
}

} // namespace quillora::handshake
