#pragma once
// Annotation identity: a random (version 4) UUID, written in its 36-character upper-case form.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::editor {

class Uuid {
public:
    Uuid() = default; // the nil UUID
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);
    std::string toString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace quillora::editor

template <>
struct std::hash<quillora::editor::Uuid> {
    size_t operator()(const quillora::editor::Uuid& u) const noexcept {
        size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
