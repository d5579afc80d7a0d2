#pragma once
// Small presentation policies of inspector controls: where a floating mini bar goes, how many rows
// a control strip needs, how opaque an idle control is, and what a send button shows.
#include "quillora/inspector/InspectorCore.h"

#include <string_view>
#include <variant>

namespace quillora::inspector {

namespace MiniBarPositioner {
enum class Anchor { above, below };
struct Position {
    Point origin;
    Anchor anchor = Anchor::above;
    bool operator==(const Position&) const = default;
};
// Rectangles share one space in which y grows downwards; above is preferred whenever it fits.
Position position(const editor::Rect& selection, const editor::Rect& container, editor::Size barSize, double gap,
                  double margin);
} // namespace MiniBarPositioner

enum class WrapLayoutTier { singleRow, twoRow, threeRow };
std::string_view toString(WrapLayoutTier tier);
namespace WrapLayoutPolicy {
inline constexpr double singleRowMinimumWidth = 720;
inline constexpr double twoRowMinimumWidth = 520;
inline constexpr double threeRowMinimumWidth = 380;
WrapLayoutTier tier(double availableWidth);
} // namespace WrapLayoutPolicy

namespace AmbientDimmingPolicy {
inline constexpr double fullOpacity = 1.0;
inline constexpr double dimmedOpacity = 0.8;
inline constexpr double deepDimmedOpacity = 0.6;
double opacity(std::optional<Point> pointer, const editor::Rect& control, double inset, bool forceFull);
} // namespace AmbientDimmingPolicy

namespace HeaderTrashState {
inline constexpr double normalOpacity = 1.0;
inline constexpr double reducedOpacity = 0.7;
double opacity(bool reduced);
} // namespace HeaderTrashState

namespace SendButtonState {
enum class FailureReason { noPairedDevice, networkUnavailable, other };
std::string_view toString(FailureReason reason);
struct Failed {
    FailureReason reason;
    bool operator==(const Failed&) const = default;
};
struct Idle { bool operator==(const Idle&) const = default; };
struct Sending { bool operator==(const Sending&) const = default; };
struct Sent { bool operator==(const Sent&) const = default; };
struct Enabled { bool operator==(const Enabled&) const = default; };
struct UnpairedTeach { bool operator==(const UnpairedTeach&) const = default; };
using Transmission = std::variant<Failed, Idle, Sending, Sent>;
using Mode = std::variant<Failed, Enabled, UnpairedTeach, Sending, Sent>;
inline constexpr double pressedScale = 1.2;
inline constexpr double animationDuration = 0.22;
Mode mode(bool hasPairedDevice, const Transmission& transmission);
std::string_view title(const Mode& mode);
double opacity(const Mode& mode);
} // namespace SendButtonState

} // namespace quillora::inspector
