#include "quillora/session/ReconnectFlow.h"

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/pairing/Crypto.h"

namespace quillora::session {

using namespace pairing;
using Code = ReconnectFlowError::Code;

Json ReconnectMessage::toJson() const {
    Json j;
    j["version"] = version;
    j["stage"] = stage;
    j["pairId"] = pairId.toString();
    j["deviceID"] = deviceID;
    j["transcript"] = transcript;
    j["clientNonce"] = clientNonce;
    j["serverNonce"] = serverNonce;
    j["tlsKey"] = tlsKey;
    j["signature"] = signature;
    return j;
}

ReconnectMessage ReconnectMessage::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    ReconnectMessage m;
    m.version = decode::int64(o, "version");
    m.stage = decode::string(o, "stage");
    m.pairId = decode::uuid(o, "pairId");
    m.deviceID = decode::string(o, "deviceID");
    m.transcript = decode::string(o, "transcript");
    m.clientNonce = decode::string(o, "clientNonce");
    m.serverNonce = decode::string(o, "serverNonce");
    m.tlsKey = decode::string(o, "tlsKey");
    m.signature = decode::string(o, "signature");
    return m;
}

Bytes ReconnectMessage::signingInput() const {
    ReconnectMessage copy = *this;
    copy.signature.clear();
    std::string input("Quillora.Reconnect.v2", 21);
    input.push_back('\0');
    input += CanonicalEncoder::encodeText(copy.toJson());
    return toBytes(input);
}

namespace detail {

namespace {
[[noreturn]] void channelFailure(const std::exception& e) {
    if (const auto* c = dynamic_cast<const HandshakeChannelError*>(&e); c && c->code == HandshakeChannelError::Code::closed)
        throw ReconnectFlowError(Code::channelClosed);
    throw ReconnectFlowError(Code::ioFailure);
}

std::string sign(ReconnectMessage& message, const SigningIdentity& identity) {
    message.signature = identity.sign(message.signingInput());
    return message.signature;
}

bool verify(const ReconnectMessage& message, const std::string& key) {
    try {
        return SignatureVerifier::verify(message.signingInput(), message.signature, key);
    } catch (const std::exception&) {
        return false;
    }
}

bool is32Bytes(const std::string& nonce) {
    const auto bytes = base64Decode(nonce);
    return bytes && bytes->size() == 32;
}

Bytes bytesOrText(const std::string& text, bool hex) {
    auto decoded = hex ? hexDecode(text) : base64Decode(text);
    return decoded ? *decoded : toBytes(text);
}
} // namespace

void send(HandshakeChannel& channel, const Json& message) {
    Bytes bytes;
    try {
        bytes = PlainEncoder::encode(message);
    } catch (const std::exception&) {
        throw ReconnectFlowError(Code::ioFailure);
    }
    try {
        channel.send(bytes);
    } catch (const std::exception& e) {
        channelFailure(e);
    }
}

ReconnectMessage receive(HandshakeChannel& channel) {
    Bytes bytes;
    try {
        bytes = channel.receive();
    } catch (const std::exception& e) {
        channelFailure(e);
    }
    if (bytes.size() > 16384) throw ReconnectFlowError(Code::sessionHelloDecodeFailed);
    Json json;
    try {
        json = decode::parse(bytes);
    } catch (const DecodingError&) {
        throw ReconnectFlowError(Code::updateRequired);
    }
    try {
        const auto reject = RejectMessage::fromJson(json);
        throw ReconnectFlowError(Code::rejectMessageReceived, reject.reason);
    } catch (const DecodingError&) {
    }
    try {
        auto message = ReconnectMessage::fromJson(json);
        if (message.version != 2) throw ReconnectFlowError(Code::updateRequired);
        return message;
    } catch (const DecodingError&) {
        throw ReconnectFlowError(Code::updateRequired);
    }
}

SymmetricKey deriveKey(const std::string& transcript, const std::string& clientNonce, const std::string& serverNonce) {
    return SessionKeyDeriver::derive(bytesOrText(transcript, true), bytesOrText(clientNonce, false), bytesOrText(serverNonce, false));
}

ReconnectResult responderAfterLookup(
    const std::function<std::optional<std::tuple<PairState, std::optional<std::string>, std::string, std::string>>()>& lookup,
    const ReconnectMessage& hello, const SigningIdentity& identity, HandshakeChannel& channel,
    const std::string& appDeviceId, const std::string& localTLSLeafKey) {
    const auto record = lookup();
    if (!record) {
        send(channel, RejectMessage{std::string(MessageType::rejectMessage), "unknown_device"}.toJson());
        throw ReconnectFlowError(Code::unknownDevice);
    }
    const auto& [state, active, peerDeviceId, peerKey] = *record;
    if (state == PairState::revoked) throw ReconnectFlowError(Code::revoked);
    if (state != PairState::pairedActive || !active || hello.transcript != *active)
        throw ReconnectFlowError(Code::staleTranscript);
    if (hello.stage != "hello" || hello.deviceID != peerDeviceId || !is32Bytes(hello.clientNonce) ||
        !hello.serverNonce.empty() || !verify(hello, peerKey))
        throw ReconnectFlowError(Code::sessionHelloSignatureInvalid);
    if (hello.tlsKey != localTLSLeafKey) throw ReconnectFlowError(Code::tlsIdentityMismatch);

    ReconnectMessage proof{2, "proof", hello.pairId, appDeviceId, *active, hello.clientNonce,
                           base64Encode(randomBytes(32)), localTLSLeafKey, ""};
    sign(proof, identity);
    send(channel, proof.toJson());

    const ReconnectMessage finish = receive(channel);
    if (finish.stage != "finish" || finish.pairId != hello.pairId || finish.deviceID != peerDeviceId ||
        finish.transcript != *active || finish.clientNonce != hello.clientNonce || finish.serverNonce != proof.serverNonce ||
        finish.tlsKey != localTLSLeafKey || !verify(finish, peerKey))
        throw ReconnectFlowError(Code::sessionHelloSignatureInvalid);

    const auto again = lookup();
    if (!again) throw ReconnectFlowError(Code::revoked);
    const auto& [state2, active2, device2, key2] = *again;
    if (state2 != PairState::pairedActive || !active2 || *active2 != *active || key2 != peerKey)
        throw ReconnectFlowError(Code::revoked);
    return ReconnectResult{hello.pairId, deriveKey(*active, hello.clientNonce, proof.serverNonce), *active};
}

ReconnectResult initiator(PairState state, const std::optional<std::string>& active, const Uuid& pairId,
                          const std::string& peerDeviceId, const std::string& peerKey, const SigningIdentity& identity,
                          HandshakeChannel& channel, const std::string& appDeviceId, const std::string& observedTLSLeafKey) {
    if (observedTLSLeafKey.empty()) throw ReconnectFlowError(Code::tlsIdentityMismatch);
    if (state != PairState::pairedActive || !active) throw ReconnectFlowError(Code::staleTranscript);
    ReconnectMessage hello{2, "hello", pairId, appDeviceId, *active, base64Encode(randomBytes(32)), "", observedTLSLeafKey, ""};
    sign(hello, identity);
    send(channel, hello.toJson());
    const ReconnectMessage proof = receive(channel);
    if (proof.stage != "proof" || proof.pairId != pairId || proof.deviceID != peerDeviceId || proof.transcript != *active ||
        proof.clientNonce != hello.clientNonce || !is32Bytes(proof.serverNonce) || !verify(proof, peerKey))
        throw ReconnectFlowError(Code::sessionHelloSignatureInvalid);
    if (proof.tlsKey != observedTLSLeafKey) throw ReconnectFlowError(Code::tlsIdentityMismatch);
    ReconnectMessage finish{2, "finish", pairId, appDeviceId, *active, hello.clientNonce, proof.serverNonce, observedTLSLeafKey, ""};
    sign(finish, identity);
    send(channel, finish.toJson());
    return ReconnectResult{pairId, deriveKey(*active, hello.clientNonce, proof.serverNonce), *active};
}

} // namespace detail

} // namespace quillora::session
