/*
 * Supplies small value helpers for the editor: creating, parsing and printing UUIDs, choosing a
 * readable text colour, and converting annotation enums to and from strings. The enum conversions
 * share two templates that search a table per enum, so both directions read the same names. The
 * helpers keep no mutable state of their own.
 */
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/Color.h"
#include "quillora/editor/Uuid.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace quillora::editor {

Uuid Uuid::random() {
    Uuid u;
    // RAND_bytes returns 1 only on success; on any other result all sixteen bytes are filled from
    // std::random_device.
    if (RAND_bytes(u.bytes_.data(), 16) != 1) {
        std::random_device rd;
        for (auto& b : u.bytes_) b = static_cast<std::uint8_t>(rd());
    }
    // Stamps the version 4 and variant bits over the random data, keeping the remaining bits: 0xAB
    // in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    u.bytes_[6] = (u.bytes_[6] & 0x0f) | 0x40;
    u.bytes_[8] = (u.bytes_[8] & 0x3f) | 0x80;
    return u;
}

// Accepts only the 36-character hyphenated form, with digits in either case, and does not check
// version or variant bits.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    int byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // Reading i + 1 stays in bounds and never lands on a hyphen, since each group has an even
        // number of digits and the last pair starts at 34.
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes_[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return u;
}

// Prints uppercase, so text parsed from lowercase comes back in a different case; compare Uuid
// values, not strings.
std::string Uuid::toString() const {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23,
        // where parse expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[bytes_[i] >> 4]);
        s.push_back(digits[bytes_[i] & 15]);
    }
    return s;
}

Color contrastTextColor(const Color& c) {
    // The weights add up to 1 and reflect how bright each channel looks. Pure green scores 0.587
    // and gets black text, pure red scores 0.299 and gets white; exactly 0.5 also gets white.
    double luminance = 0.299 * c.red + 0.587 * c.green + 0.114 * c.blue;
    return luminance > 0.5 ? Color::black() : Color::white();
}

namespace {
// Matching is exact and case-sensitive. Taking the table by array reference lets the compiler
// deduce its length, so adding a row needs no other change.
template <class E, size_t N>
std::optional<E> lookup(std::string_view text, const std::pair<E, std::string_view> (&table)[N]) {
    for (const auto& [value, name] : table)
        if (name == text) return value;
    return std::nullopt;
}
template <class E, size_t N>
std::string_view name(E value, const std::pair<E, std::string_view> (&table)[N]) {
    for (const auto& [v, n] : table)
        if (v == value) return n;
    return {};
}
// AnnotationState saves the shape and tier names in its defaults, so changing those strings makes
// stored settings fall back to their defaults.
const std::pair<CalloutShape, std::string_view> shapes[] = {
    {CalloutShape::rounded, "rounded"}, {CalloutShape::note, "note"}, {CalloutShape::plainLabel, "plainLabel"}};
const std::pair<NoteAlignment, std::string_view> alignments[] = {
    {NoteAlignment::left, "left"}, {NoteAlignment::center, "center"}, {NoteAlignment::right, "right"}};
const std::pair<TailStyle, std::string_view> tails[] = {
    {TailStyle::straight, "straight"}, {TailStyle::curved, "curved"}, {TailStyle::elbow, "elbow"}};
const std::pair<CalloutFontTier, std::string_view> tiers[] = {
    {CalloutFontTier::small, "small"}, {CalloutFontTier::medium, "medium"}, {CalloutFontTier::large, "large"}};
} // namespace

std::string_view toString(CalloutShape v) { return name(v, shapes); }
std::string_view toString(NoteAlignment v) { return name(v, alignments); }
std::string_view toString(TailStyle v) { return name(v, tails); }
std::string_view toString(CalloutFontTier v) { return name(v, tiers); }
template <> std::optional<CalloutShape> fromString<CalloutShape>(std::string_view t) { return lookup(t, shapes); }
template <> std::optional<NoteAlignment> fromString<NoteAlignment>(std::string_view t) { return lookup(t, alignments); }
template <> std::optional<TailStyle> fromString<TailStyle>(std::string_view t) { return lookup(t, tails); }
template <> std::optional<CalloutFontTier> fromString<CalloutFontTier>(std::string_view t) { return lookup(t, tiers); }

} // namespace quillora::editor
