#pragma once
// The three sentences that tell people why a save, copy or export failed, when the error has no
// text of its own for them. Every area that words such a failure takes them from here.
namespace quillora::common {

inline constexpr const char* diskFullSentence = "Your disk is full. Free up some space and try again.";
inline constexpr const char* noPermissionSentence = "Quillora isn't allowed to save there.";
inline constexpr const char* tryAgainSentence = "Please try again.";

} // namespace quillora::common
