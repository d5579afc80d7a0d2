#pragma once
// The stored form of one annotation: one flat record for all ten kinds, with its JSON form.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/ShapeAnnotation.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::editor {

// The one error of records and documents.
class EditableImageError : public std::runtime_error {
public:
    enum class Case { invalidDocument };
    EditableImageError() : std::runtime_error("The editable version could not be opened. Your saved image has not been changed.") {}
    Case errorCase() const { return Case::invalidDocument; }
};

// A JSON value of the wrong shape: missing key, wrong type, unknown string, bad UUID or Base64.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AnnotationRecord {
    enum class Kind { pen, rectangle, ellipse, arrow, callout, counter, blur, spotlight, highlight, marker };

    Uuid id;
    std::optional<Uuid> sourceNoteID;
    std::optional<Rect> sourceLabelFrame;
    std::optional<double> arrowStrokeWidth;
    std::optional<NoteAlignment> textAlignment;
    Kind kind = Kind::pen;
    std::vector<double> color{0, 0, 0, 1};
    double width = 0;
    std::vector<Point> points;
    Rect rect{};
    std::string text;
    double fontSize = 18;
    CalloutShape shape = CalloutShape::rounded;
    std::vector<Point> tailTargets;
    TailStyle tailStyle = TailStyle::straight;
    std::optional<std::vector<double>> fill;
    std::optional<std::vector<double>> textColor;
    double radius = 4;
    std::int64_t number = 1;
    std::optional<Bytes> bitmap;
    std::vector<Rect> bands;
    bool darkHighlight = false;
    Size canvasSize{};
    std::optional<bool> penSpline;
    std::optional<std::vector<Point>> arrowControls;

    AnnotationRecord() = default;
    // Throws EditableImageError for a blur without a usable image.
    explicit AnnotationRecord(const ShapeAnnotation& annotation);
    // Checks the record and builds a new live annotation; throws EditableImageError. A blur's
    // bitmap is checked from its declared size before it is decoded: against `blurArea` (the
    // document's canvas, in points) when given, and always against the pixelation cap.
    AnnotationPtr makeAnnotation(std::optional<Size> blurArea = std::nullopt) const;
    bool operator==(const AnnotationRecord& other) const;
};

// Whether a blur's stored bitmap of the given pixel size can be one the canvas made: no more
// pixels than it pixelates at once and, when `area` (canvas points) is given, each side at most
// that area's at the largest pixel scale a document has (8), plus one.
bool blurBitmapFits(int pixelWidth, int pixelHeight, std::optional<Size> area = std::nullopt);
constexpr double maxBlurPixelsPerPoint = 8;
constexpr double maxBlurBitmapPixels = 64.0 * 1024 * 1024;

std::string_view toString(AnnotationRecord::Kind kind);
std::vector<double> colorComponents(const Color& color);
Color colorFromComponents(const std::vector<double>& components);

nlohmann::json toJson(const AnnotationRecord& record);
AnnotationRecord recordFromJson(const nlohmann::json& json); // throws DecodingError

// JSON forms shared with the document.
namespace json {
nlohmann::json point(Point p);
nlohmann::json size(Size s);
nlohmann::json rect(const Rect& r);
std::string base64(const Bytes& bytes);
Point toPoint(const nlohmann::json& j);
Size toSize(const nlohmann::json& j);
Rect toRect(const nlohmann::json& j);
double toNumber(const nlohmann::json& j);
std::int64_t toInteger(const nlohmann::json& j);
Uuid toUuid(const nlohmann::json& j);
Bytes fromBase64(const nlohmann::json& j);
std::vector<double> toNumbers(const nlohmann::json& j);
const nlohmann::json& required(const nlohmann::json& object, const char* key);
const nlohmann::json* optional(const nlohmann::json& object, const char* key);
} // namespace json

} // namespace quillora::editor
