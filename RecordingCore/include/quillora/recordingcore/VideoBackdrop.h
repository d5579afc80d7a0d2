#pragma once
// The backdrop a recording is shown and exported on, and the memory of the user's last choice.
// No backdrop is an empty optional and, in stored JSON, no "backdrop" key.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillora::platform {
class Settings;
}

namespace quillora::recordingcore {

struct VideoBackdrop {
    enum class Fill { paper, ink, mark, dusk, custom };
    enum class Aspect { source, wide, standard, square, vertical };
    struct RGB {
        double red = 0.96;
        double green = 0.96;
        double blue = 0.94;
        bool operator==(const RGB&) const = default;
    };

    static constexpr double maximumPadding = 0.2;
    static constexpr double cornerRadiusFraction = 0.06;

    Fill fill = Fill::mark;
    RGB color;
    Aspect aspect = Aspect::source;
    double padding = 0.07;
    double corners = 0.5;
    double shadow = 0.6;

    // Pixel geometry of canvas, card, corners and shadow for one source size. The card's origin is
    // the canvas's bottom-left corner, y up.
    struct Layout {
        double outputWidth = 2;
        double outputHeight = 2;
        double cardX = 0, cardY = 0, cardWidth = 2, cardHeight = 2;
        double cornerRadius = 0;
        double shadowBlur = 0;
        double shadowOffsetY = 0;
        double shadowOpacity = 0;
        bool operator==(const Layout&) const = default;
    };

    bool operator==(const VideoBackdrop&) const = default;

    // Width over height of the canvas; none for `source`.
    static std::optional<double> ratio(Aspect aspect);
    Layout layout(double sourceWidth, double sourceHeight) const;
    // The light and dark stops of the `custom` fill's gradient for a base colour.
    static std::pair<RGB, RGB> customGradientStops(double red, double green, double blue);
};

std::string_view toString(VideoBackdrop::Fill fill);
std::string_view toString(VideoBackdrop::Aspect aspect);
std::optional<VideoBackdrop::Fill> fillFromString(std::string_view raw);
std::optional<VideoBackdrop::Aspect> aspectFromString(std::string_view raw);

// Writes all six keys and all three colour keys.
void to_json(nlohmann::json& json, const VideoBackdrop& backdrop);
// Lenient reading: any object decodes, each key falling back to its default on its own;
// a value that is not an object throws nlohmann::json::type_error.
void from_json(const nlohmann::json& json, VideoBackdrop& backdrop);
// The colour alone requires all three numbers.
void to_json(nlohmann::json& json, const VideoBackdrop::RGB& color);
void from_json(const nlohmann::json& json, VideoBackdrop::RGB& color);
// None instead of an exception, for readers that treat a bad backdrop as no backdrop.
std::optional<VideoBackdrop> decodeBackdrop(const nlohmann::json& json);

// The remembered backdrop ("lastVideoBackdrop", its JSON text) and whether new recordings start
// with it ("backdropForNewRecordings", false when never set).
class BackdropMemory {
public:
    explicit BackdropMemory(platform::Settings& defaults) : defaults_(defaults) {}

    std::optional<VideoBackdrop> lastBackdrop() const;
    // Storing none keeps what was remembered.
    void setLastBackdrop(const std::optional<VideoBackdrop>& backdrop);
    bool useForNewRecordings() const;
    void setUseForNewRecordings(bool use);
    std::optional<VideoBackdrop> backdropForNewRecording() const;

    static constexpr const char* lastBackdropKey = "lastVideoBackdrop";
    static constexpr const char* useForNewRecordingsKey = "backdropForNewRecordings";

private:
    platform::Settings& defaults_;
};

} // namespace quillora::recordingcore
