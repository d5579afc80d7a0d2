#include "quillora/pairing/PairSession.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quillora::pairing {

PairSession PairSession::create(Date now, double lifetimeSeconds) {
    PairSession s;
    s.pairSessionId = Uuid::random();
    s.nonce = randomBytes(32);
    s.displayCode = DisplayCode::random(4);
    double lifetime = lifetimeSeconds > maxLifetime ? maxLifetime : lifetimeSeconds;
    if (std::isnan(lifetime)) lifetime = 1;
    lifetime = std::max(lifetime, 1.0);
    s.createdAt = now;
    s.expiresAt = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lifetime));
    s.consumed = false;
    return s;
}

PairSession PairSession::markedConsumed() const {
    PairSession copy = *this;
    copy.consumed = true;
    return copy;
}

std::string PairSession::nonceBase64() const { return base64Encode(nonce); }
std::string PairSession::nonceHashHex() const { return sha256Hex(nonce); }

std::string DisplayCode::random(int length) {
    if (length < 1) throw std::invalid_argument("display code length must be at least 1");
    std::string code;
    for (int i = 0; i < length; ++i) {
        unsigned char byte = 0;
        // A failed draw leaves the byte at zero, which yields "A"; the code is only shown, never trusted.
        (void)RAND_bytes(&byte, 1);
        code.push_back(alphabet[byte % alphabet.size()]);
    }
    return code;
}

std::string QRCodec::encode(const QRPairingPayloadV6& payload) {
    std::string text = base64Encode(payload.canonical());
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return "quillora://pair?p=" + text;
}

namespace {

struct UrlParts {
    std::optional<std::string> scheme;
    std::string host;
    std::string path;
    std::optional<std::string> query;
};

bool isAllowedUrlCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const auto decoded = hexDecode(text.substr(i + 1, 2));
        if (!decoded) return std::nullopt;
        out.push_back(static_cast<char>((*decoded)[0]));
        i += 2;
    }
    return out;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
    for (unsigned char c : url)
        if (!isAllowedUrlCharacter(c)) return std::nullopt;
    UrlParts parts;
    std::string_view rest = url;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const auto colon = rest.find(':');
    const auto firstDelimiter = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter) &&
        colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const std::string_view candidate = rest.substr(0, colon);
        const bool valid = std::all_of(candidate.begin(), candidate.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (!valid) return std::nullopt;
        parts.scheme = std::string(candidate);
        rest.remove_prefix(colon + 1);
    }
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        const auto portColon = authority.rfind(':');
        if (portColon != std::string_view::npos && authority.find(']') == std::string_view::npos)
            authority = authority.substr(0, portColon);
        const auto host = percentDecode(authority);
        if (!host) return std::nullopt;
        parts.host = *host;
    }
    const auto path = percentDecode(rest);
    if (!path) return std::nullopt;
    parts.path = *path;
    return parts;
}

} // namespace

QRPairingPayloadV6 QRCodec::decode(std::string_view url) {
    using Code = QRCodecError::Code;
    const auto parts = parseUrl(url);
    if (!parts) throw QRCodecError(Code::decodeFailed, "malformed URL");
    if (!parts->scheme || *parts->scheme != scheme) throw QRCodecError(Code::wrongScheme, parts->scheme.value_or("(none)"));
    const std::string joined = parts->host + parts->path;
    std::string_view trimmed = joined;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed != pairPath) throw QRCodecError(Code::wrongPath, joined);

    std::optional<std::string> value;
    if (parts->query) {
        std::string_view query = *parts->query;
        while (true) {
            const auto amp = query.find('&');
            const std::string_view item = query.substr(0, amp);
            const auto eq = item.find('=');
            const auto name = percentDecode(item.substr(0, eq));
            if (name && *name == payloadParam) {
                value = eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1)).value_or("");
                break;
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    if (!value || value->empty()) throw QRCodecError(Code::missingPayload);
    std::string text = *value;
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    const auto bytes = base64Decode(text);
    if (!bytes) throw QRCodecError(Code::badBase64);
    try {
        return QRPairingPayloadV6::decode(*bytes);
    } catch (const DecodingError& error) {
        throw QRCodecError(Code::decodeFailed, error.what());
    }
}

} // namespace quillora::pairing
