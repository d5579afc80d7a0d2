#pragma once
// Enumerations of the annotation model that are stored by their string values.
#include <optional>
#include <string>
#include <string_view>

namespace quillora::editor {

enum class CalloutShape { rounded, note, plainLabel };
enum class NoteAlignment { left, center, right };
enum class TailStyle { straight, curved, elbow };
enum class CalloutFontTier { small, medium, large };
enum class HighlightBlendMode { lightBg, darkBg };

std::string_view toString(CalloutShape value);
std::string_view toString(NoteAlignment value);
std::string_view toString(TailStyle value);
std::string_view toString(CalloutFontTier value);

template <class E>
std::optional<E> fromString(std::string_view text);
template <> std::optional<CalloutShape> fromString<CalloutShape>(std::string_view text);
template <> std::optional<NoteAlignment> fromString<NoteAlignment>(std::string_view text);
template <> std::optional<TailStyle> fromString<TailStyle>(std::string_view text);
template <> std::optional<CalloutFontTier> fromString<CalloutFontTier>(std::string_view text);

} // namespace quillora::editor
