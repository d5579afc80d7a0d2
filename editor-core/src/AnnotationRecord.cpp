/*
 * Converts annotations to a flat, storable record and back, and that record to and from JSON. One
 * record type serves all kinds, with a kind tag and fields that a given kind may leave at their
 * defaults. Saving goes from annotation through the record constructor to toJson; loading goes
 * through recordFromJson, which checks only the JSON's structure, and then makeAnnotation, which
 * checks the values before building anything. The two loading steps fail with different
 * exceptions, DecodingError and EditableImageError. A new field has to be added to both directions
 * and to the comparison.
 */
#include "quillora/editor/AnnotationRecord.h"

#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"

#include <openssl/evp.h>
#include <unicode/unorm2.h>

#include <cmath>

namespace quillora::editor {


namespace {
[[noreturn]] void invalid() { throw EditableImageError(); }

// Used for writing and for reading, so these strings are part of the stored format: changing one
// makes records saved with the old name unreadable, and a kind left out is written as an empty
// name.
const std::pair<AnnotationRecord::Kind, std::string_view> kindNames[] = {
    {AnnotationRecord::Kind::pen, "pen"},           {AnnotationRecord::Kind::rectangle, "rectangle"},
    {AnnotationRecord::Kind::ellipse, "ellipse"},   {AnnotationRecord::Kind::arrow, "arrow"},
    {AnnotationRecord::Kind::callout, "callout"},   {AnnotationRecord::Kind::counter, "counter"},
    {AnnotationRecord::Kind::blur, "blur"},         {AnnotationRecord::Kind::spotlight, "spotlight"},
    {AnnotationRecord::Kind::highlight, "highlight"}, {AnnotationRecord::Kind::marker, "marker"}};

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Unicode canonical equivalence: equal after NFC normalisation.
std::u16string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    std::u16string utf16;
    utf16.reserve(text.size());
    // Decodes UTF-8 by hand into the UTF-16 that ICU wants.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        char32_t cp;
        // The lead byte's high bits give the length: 110 means 2 bytes, 1110 means 3, and what
        // remains is taken as 4. For C3 A9, n is 2, the mask leaves 3, and (3 << 6) | 0x29 gives
        // U+00E9.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // A sequence cut off by the end of the text is taken as a single byte, so the loop below
        // can't read past the end.
        if (i + n > text.size()) n = 1;
        cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        if (cp >= 0x10000) {
            // Code points beyond the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is
            // 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            utf16.push_back(char16_t(0xD800 + (cp >> 10)));
            utf16.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            utf16.push_back(char16_t(cp));
        }
        i += n;
    }
    // If ICU fails, here or below, the text is returned without normalising, and the comparison
    // becomes one of plain code units.
    if (U_FAILURE(status)) return utf16;
    // NFC can make UTF-16 text at most three times as long, so one call with this buffer is
    // enough.
    std::u16string out(utf16.size() * 3 + 16, u'\0');
    int32_t length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(utf16.data()), int32_t(utf16.size()),
                                      reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
    if (U_FAILURE(status)) return utf16;
    out.resize(size_t(length));
    return out;
}
} // namespace

std::string_view toString(AnnotationRecord::Kind kind) {
    for (const auto& [k, n] : kindNames)
        if (k == kind) return n;
    return {};
}

// The order is fixed, with alpha last; AIAnnotationExport reads the last element as the opacity.
std::vector<double> colorComponents(const Color& c) { return {c.red, c.green, c.blue, c.alpha}; }

// Accepts exactly four finite components from 0 to 1 and throws on anything else, so values out of
// range are refused and not clamped.
Color colorFromComponents(const std::vector<double>& v) {
    if (v.size() != 4) invalid();
    for (double x : v)
        if (!std::isfinite(x) || x < 0 || x > 1) invalid();
    return Color::srgb(v[0], v[1], v[2], v[3]);
}

// Finds the kind by trying each concrete type in turn and fills in only what that kind uses. A
// type that isn't listed throws, so a new annotation class can't be saved until it has a branch
// here and a case in makeAnnotation.
AnnotationRecord::AnnotationRecord(const ShapeAnnotation& a) {
    id = a.id();
    color = colorComponents(a.color());
    width = a.strokeWidth();
    if (const auto* pen = dynamic_cast<const PenAnnotation*>(&a)) {
        kind = Kind::pen;
        points = pen->points();
        // Set only for the newer curve. A record without the flag therefore means the legacy
        // curve, which is how makeAnnotation reads it.
        if (!pen->usesLegacyCurve) penSpline = true;
    } else if (const auto* r = dynamic_cast<const RectAnnotation*>(&a)) {
        kind = Kind::rectangle;
        rect = Rect(r->origin, r->size);
        radius = r->cornerRadius;
        if (r->fillColor) fill = colorComponents(*r->fillColor);
    } else if (const auto* e = dynamic_cast<const EllipseAnnotation*>(&a)) {
        kind = Kind::ellipse;
        rect = Rect(e->origin, e->size);
    } else if (const auto* arrow = dynamic_cast<const ArrowAnnotation*>(&a)) {
        kind = Kind::arrow;
        sourceNoteID = arrow->sourceNoteID();
        sourceLabelFrame = arrow->sourceLabelFrame();
        // The order is start, end, then an optional control point; makeAnnotation and the AI
        // export both rely on these positions.
        points = {arrow->startPoint(), arrow->endPoint()};
        if (arrow->controlPoint()) {
            if (!arrow->controlPoint2()) {
                points.push_back(*arrow->controlPoint());
            } else {
                // A reader that ignores the two controls still finds a quadratic with the same midpoint.
                Point M = arrow->curve().pointAt(0.5);
                // A quadratic's midpoint is (start + 2Q + end) / 4, which solved for Q gives this
                // line. With start (0, 0), end (100, 0) and M = (50, 30), Q is (50, 60), and (0 +
                // 120 + 0) / 4 is 30 again.
                points.push_back(M * 2 - (arrow->startPoint() + arrow->endPoint()) / 2);
                arrowControls = std::vector<Point>{*arrow->controlPoint(), *arrow->controlPoint2()};
            }
        }
    } else if (const auto* note = dynamic_cast<const CalloutAnnotation*>(&a)) {
        kind = Kind::callout;
        textAlignment = note->textAlignment;
        arrowStrokeWidth = note->arrowStrokeWidth;
        text = note->text;
        fontSize = note->fontSize;
        shape = note->shape;
        tailTargets = note->tailTargets;
        tailStyle = note->tailStyle;
        rect = note->bubbleRect();
        if (note->textColorOverride) textColor = colorComponents(*note->textColorOverride);
    } else if (const auto* counter = dynamic_cast<const CounterAnnotation*>(&a)) {
        kind = Kind::counter;
        points = {counter->center};
        number = counter->number;
        radius = counter->radius;
    } else if (const auto* blur = dynamic_cast<const BlurAnnotation*>(&a)) {
        kind = Kind::blur;
        rect = blur->rect;
        // A blur without its pixelated patch can't be stored, because loading requires the bitmap.
        if (!blur->pixelatedImage || blur->pixelatedImage->empty()) invalid();
        bitmap = encodeImageData(*blur->pixelatedImage, false);
    } else if (const auto* spot = dynamic_cast<const SpotlightAnnotation*>(&a)) {
        kind = Kind::spotlight;
        rect = spot->highlightRect;
        canvasSize = spot->canvasSize;
    } else if (const auto* h = dynamic_cast<const HighlightAnnotation*>(&a)) {
        kind = Kind::highlight;
        bands = h->bands;
        darkHighlight = h->blendMode == HighlightBlendMode::darkBg;
    } else if (const auto* m = dynamic_cast<const HighlightStrokeAnnotation*>(&a)) {
        kind = Kind::marker;
        points = m->points;
        darkHighlight = m->blendMode == HighlightBlendMode::darkBg;
    } else {
        invalid();
    }
}

// Builds the live annotation, or throws if any value is out of bounds. The checks before the
// switch apply to every kind, including fields that kind doesn't use: a pen stroke with a font
// size of 0 is refused as well. blurArea matters only for blurs, where it limits the size of the
// bitmap.
AnnotationPtr AnnotationRecord::makeAnnotation(std::optional<Size> blurArea) const {
    if (color.size() != 4) invalid();
    for (double c : color)
        if (!std::isfinite(c) || c < 0 || c > 1) invalid();
    if (!std::isfinite(width) || width < 0 || !std::isfinite(fontSize) || fontSize <= 0 || !std::isfinite(radius) ||
        radius < 0)
        invalid();
    // These caps, and those on text and bands below, bound how much a single record can make the
    // program handle.
    if (points.size() >= 1'000'000 || tailTargets.size() > 1000 || (arrowControls && arrowControls->size() > 2))
        invalid();
    for (Point p : points)
        if (!finite(p)) invalid();
    for (Point p : tailTargets)
        if (!finite(p)) invalid();
    if (arrowControls)
        for (Point p : *arrowControls)
            if (!finite(p)) invalid();
    if (!rect.isFinite()) invalid();
    if (text.size() > 1'000'000) invalid();
    if (bands.size() > 10'000) invalid();
    for (const Rect& b : bands)
        if (!b.isFinite()) invalid();
    if (!std::isfinite(canvasSize.width) || !std::isfinite(canvasSize.height) || canvasSize.width < 0 ||
        canvasSize.height < 0)
        invalid();
    // A label frame makes sense only on an arrow that is linked to a note, and it must have a
    // width and a height.
    if (sourceLabelFrame) {
        if (kind != Kind::arrow || !sourceNoteID || !sourceLabelFrame->isFinite() || sourceLabelFrame->width() == 0 ||
            sourceLabelFrame->height() == 0)
            invalid();
    }
    // Here a width of 0 is refused, although the general stroke width above may be 0.
    if (arrowStrokeWidth && (kind != Kind::callout || !std::isfinite(*arrowStrokeWidth) || *arrowStrokeWidth <= 0))
        invalid();
    Color c = colorFromComponents(color);

    AnnotationPtr result;
    switch (kind) {
    case Kind::pen: {
        if (points.size() < 2) invalid();
        auto pen = std::make_shared<PenAnnotation>(points, c, width);
        // A flag that is missing and one that is false both select the legacy curve.
        pen->usesLegacyCurve = !(penSpline && *penSpline);
        result = pen;
        break;
    }
    case Kind::rectangle: {
        std::optional<Color> f;
        if (fill) f = colorFromComponents(*fill);
        result = std::make_shared<RectAnnotation>(rect.origin, rect.size, c, width, radius, f);
        break;
    }
    case Kind::ellipse: result = std::make_shared<EllipseAnnotation>(rect.origin, rect.size, c, width); break;
    case Kind::arrow: {
        if (points.size() != 2 && points.size() != 3) invalid();
        std::optional<Point> c1, c2;
        if (arrowControls && arrowControls->size() == 2 && points.size() == 3) {
            c1 = (*arrowControls)[0];
            c2 = (*arrowControls)[1];
        } else if (points.size() == 3) {
            c1 = points[2];
        }
        auto arrow = std::make_shared<ArrowAnnotation>(points[0], points[1], c1, c2, c, width);
        arrow->setSourceNoteID(sourceNoteID);
        arrow->setSourceLabelFrame(sourceLabelFrame);
        result = arrow;
        break;
    }
    case Kind::callout: {
        std::optional<Color> tc;
        if (textColor) tc = colorFromComponents(*textColor);
        auto note = std::make_shared<CalloutAnnotation>(rect.origin, rect.size, text, fontSize, c, tc, tailTargets,
                                                        tailStyle, shape);
        // Records without an alignment are read as left-aligned.
        note->textAlignment = textAlignment.value_or(NoteAlignment::left);
        note->arrowStrokeWidth = arrowStrokeWidth;
        result = note;
        break;
    }
    case Kind::counter:
        if (points.empty()) invalid();
        result = std::make_shared<CounterAnnotation>(points[0], number, c, width, radius);
        break;
    case Kind::blur: {
        if (!bitmap) invalid();
        // The declared size is checked before anything is decoded: a pixelated patch is made at
        // the screen's scale (at most the document's largest pixel scale) over part of the
        // canvas, so a bitmap beyond that is no patch this program made.
        auto info = readImageInfo(*bitmap);
        if (!info || !blurBitmapFits(info->width, info->height, blurArea)) invalid();
        // The size check reads only the image's header, so decoding the pixels can still fail and
        // is tested separately.
        auto image = decodeImage(*bitmap);
        if (!image || image->empty()) invalid();
        auto blur = std::make_shared<BlurAnnotation>(rect);
        blur->pixelatedImage = std::make_shared<const platform::RgbaImage>(std::move(*image));
        result = blur;
        break;
    }
    case Kind::spotlight: result = std::make_shared<SpotlightAnnotation>(rect, canvasSize, c); break;
    case Kind::highlight:
        result = std::make_shared<HighlightAnnotation>(
            bands, c, darkHighlight ? HighlightBlendMode::darkBg : HighlightBlendMode::lightBg);
        break;
    case Kind::marker:
        if (points.size() < 2) invalid();
        result = std::make_shared<HighlightStrokeAnnotation>(
            points, c, width, darkHighlight ? HighlightBlendMode::darkBg : HighlightBlendMode::lightBg);
        break;
    }
    // Restores the stored ID for every kind. Arrows find their note by it, and the document's list
    // of cropped annotations refers to it, so a fresh ID would break both.
    result->setId(id);
    return result;
}

// Checks a patch's pixel size against a fixed total and, if an area is given, against what that
// area could need. Without an area only the total applies.
bool blurBitmapFits(int pixelWidth, int pixelHeight, std::optional<Size> area) {
    if (pixelWidth < 1 || pixelHeight < 1) return false;
    // Multiplied as doubles because the product can exceed an int: 100,000 x 100,000 is 10^10.
    if (double(pixelWidth) * double(pixelHeight) > maxBlurBitmapPixels) return false;
    if (!area) return true;
    // Rounds up and allows one pixel more for patches that don't start on a pixel edge. If the
    // limit were 3 pixels per point, a width of 100.5 would allow ceil(301.5) + 1 = 303.
    const double maxWidth = std::ceil(std::abs(area->width) * maxBlurPixelsPerPoint) + 1;
    const double maxHeight = std::ceil(std::abs(area->height) * maxBlurPixelsPerPoint) + 1;
    return pixelWidth <= maxWidth && pixelHeight <= maxHeight;
}

// Numbers are compared exactly, with no tolerance, so a record holding a NaN doesn't equal itself.
// Texts are compared byte by byte first and normalised only if they differ, so an accented letter
// stored as one code point equals the same letter stored as base plus accent.
bool AnnotationRecord::operator==(const AnnotationRecord& o) const {
    return id == o.id && sourceNoteID == o.sourceNoteID && sourceLabelFrame == o.sourceLabelFrame &&
           arrowStrokeWidth == o.arrowStrokeWidth && textAlignment == o.textAlignment && kind == o.kind &&
           color == o.color && width == o.width && points == o.points && rect == o.rect &&
           (text == o.text || nfc(text) == nfc(o.text)) && fontSize == o.fontSize && shape == o.shape &&
           tailTargets == o.tailTargets && tailStyle == o.tailStyle && fill == o.fill && textColor == o.textColor &&
           radius == o.radius && number == o.number && bitmap == o.bitmap && bands == o.bands &&
           darkHighlight == o.darkHighlight && canvasSize == o.canvasSize && penSpline == o.penSpline &&
           arrowControls == o.arrowControls;
}

namespace json {
nlohmann::json point(Point p) { return nlohmann::json::array({p.x, p.y}); }
nlohmann::json size(Size s) { return nlohmann::json::array({s.width, s.height}); }
// Nested as [[x, y], [width, height]], the form toRect expects back.
nlohmann::json rect(const Rect& r) { return nlohmann::json::array({point(r.origin), size(r.size)}); }

std::string base64(const Bytes& bytes) {
    // Four characters for every three bytes or part of three, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize then drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// Only a missing key is refused here. A null passes, but the type checks that follow in
// recordFromJson reject it.
const nlohmann::json& required(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(std::string("missing key \"") + key + "\"");
    return *it;
}

// A null value counts as absent. The pointer leads into the given object, so it is valid only as
// long as that object is neither changed nor destroyed.
const nlohmann::json* optional(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

double toNumber(const nlohmann::json& j) {
    if (!j.is_number()) throw DecodingError("expected a number");
    return j.get<double>();
}

// Also accepts a float with a whole value, so 3.0 reads as 3 while 3.5 is refused.
std::int64_t toInteger(const nlohmann::json& j) {
    if (j.is_number_integer()) {
        // Beyond this limit the conversion to a signed integer would turn the value negative.
        if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            throw DecodingError("integer out of range");
        return j.get<std::int64_t>();
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        // The bounds lie just inside the 64-bit range (about 9.22e18), so the cast is defined;
        // infinity fails them and NaN fails the floor test.
        if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) return std::int64_t(d);
    }
    throw DecodingError("expected an integer");
}

Point toPoint(const nlohmann::json& j) {
    if (!j.is_array() || j.size() != 2) throw DecodingError("expected a point");
    return {toNumber(j[0]), toNumber(j[1])};
}

Size toSize(const nlohmann::json& j) {
    if (!j.is_array() || j.size() != 2) throw DecodingError("expected a size");
    return {toNumber(j[0]), toNumber(j[1])};
}

Rect toRect(const nlohmann::json& j) {
    if (!j.is_array() || j.size() != 2) throw DecodingError("expected a rect");
    return Rect(toPoint(j[0]), toSize(j[1]));
}

std::vector<double> toNumbers(const nlohmann::json& j) {
    if (!j.is_array()) throw DecodingError("expected an array of numbers");
    std::vector<double> out;
    out.reserve(j.size());
    for (const auto& e : j) out.push_back(toNumber(e));
    return out;
}

Uuid toUuid(const nlohmann::json& j) {
    if (!j.is_string()) throw DecodingError("expected a UUID string");
    auto u = Uuid::parse(j.get_ref<const std::string&>());
    if (!u) throw DecodingError("invalid UUID");
    return *u;
}

// Stricter than EVP_DecodeBlock, which ignores white space at the ends: the length must be a
// multiple of 4, and line breaks or other foreign characters are refused.
Bytes fromBase64(const nlohmann::json& j) {
    if (!j.is_string()) throw DecodingError("expected Base64 text");
    const std::string& s = j.get_ref<const std::string&>();
    if (s.size() % 4 != 0) throw DecodingError("invalid Base64");
    size_t padding = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            // Padding may stand only in the last two places, and the branch below refuses any
            // letter that follows it.
            if (i + 2 < s.size()) throw DecodingError("invalid Base64");
            ++padding;
        } else if (!alphabet || padding) {
            throw DecodingError("invalid Base64");
        }
    }
    Bytes out(s.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    if (n < 0) throw DecodingError("invalid Base64");
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ=="
    // decodes to 3 bytes, of which 3 - 2 = 1 is real.
    out.resize(size_t(n) - padding);
    return out;
}
} // namespace json

// Fields that recordFromJson requires are written for every kind, even where the kind doesn't use
// them; only the optional ones are left out when unset. The order of the assignments has no effect
// on the output, because nlohmann::json sorts its keys.
nlohmann::json toJson(const AnnotationRecord& r) {
    nlohmann::json j = nlohmann::json::object();
    auto points = [](const std::vector<Point>& ps) {
        // Starts as an array, so that an empty list is written as [] and not as null, which
        // reading would refuse.
        nlohmann::json a = nlohmann::json::array();
        for (Point p : ps) a.push_back(json::point(p));
        return a;
    };
    j["id"] = r.id.toString();
    if (r.sourceNoteID) j["sourceNoteID"] = r.sourceNoteID->toString();
    if (r.sourceLabelFrame) j["sourceLabelFrame"] = json::rect(*r.sourceLabelFrame);
    if (r.arrowStrokeWidth) j["arrowStrokeWidth"] = *r.arrowStrokeWidth;
    if (r.textAlignment) j["textAlignment"] = std::string(toString(*r.textAlignment));
    j["kind"] = std::string(toString(r.kind));
    j["color"] = r.color;
    j["width"] = r.width;
    j["points"] = points(r.points);
    j["rect"] = json::rect(r.rect);
    j["text"] = r.text;
    j["fontSize"] = r.fontSize;
    j["shape"] = std::string(toString(r.shape));
    j["tailTargets"] = points(r.tailTargets);
    j["tailStyle"] = std::string(toString(r.tailStyle));
    if (r.fill) j["fill"] = *r.fill;
    if (r.textColor) j["textColor"] = *r.textColor;
    j["radius"] = r.radius;
    j["number"] = r.number;
    if (r.bitmap) j["bitmap"] = json::base64(*r.bitmap);
    nlohmann::json bands = nlohmann::json::array();
    for (const Rect& b : r.bands) bands.push_back(json::rect(b));
    j["bands"] = std::move(bands);
    j["darkHighlight"] = r.darkHighlight;
    j["canvasSize"] = json::size(r.canvasSize);
    // A false flag is left out, which means the same to makeAnnotation.
    if (r.penSpline && *r.penSpline) j["penSpline"] = true;
    if (r.arrowControls) j["arrowControls"] = points(*r.arrowControls);
    return j;
}

// Checks that the keys are there and have the right types, and throws DecodingError if not.
// Ranges, counts and what a kind needs are left to makeAnnotation, so a record returned here may
// still be unusable. Unknown keys are ignored.
AnnotationRecord recordFromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw DecodingError("expected a record object");
    // Returns a reference into the JSON, not a copy, so the result must not outlive j.
    auto string = [](const nlohmann::json& v) -> const std::string& {
        if (!v.is_string()) throw DecodingError("expected a string");
        return v.get_ref<const std::string&>();
    };
    auto points = [](const nlohmann::json& v) {
        if (!v.is_array()) throw DecodingError("expected an array of points");
        std::vector<Point> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(json::toPoint(e));
        return out;
    };
    // The pointer argument is never read: it only tells the compiler which enum to parse, which is
    // why callers pass a null of the wanted type.
    auto enumValue = [&]<class E>(const nlohmann::json& v, E*) {
        auto e = fromString<E>(string(v));
        if (!e) throw DecodingError("unknown value \"" + string(v) + "\"");
        return *e;
    };
    AnnotationRecord r;
    r.id = json::toUuid(json::required(j, "id"));
    if (auto* v = json::optional(j, "sourceNoteID")) r.sourceNoteID = json::toUuid(*v);
    if (auto* v = json::optional(j, "sourceLabelFrame")) r.sourceLabelFrame = json::toRect(*v);
    if (auto* v = json::optional(j, "arrowStrokeWidth")) r.arrowStrokeWidth = json::toNumber(*v);
    if (auto* v = json::optional(j, "textAlignment")) r.textAlignment = enumValue(*v, (NoteAlignment*)nullptr);
    {
        const std::string& k = string(json::required(j, "kind"));
        bool found = false;
        for (const auto& [kind, name] : kindNames)
            if (name == k) {
                r.kind = kind;
                found = true;
            }
        // An unknown kind is an error, not a skipped record, so a document using a newer kind
        // fails to load here.
        if (!found) throw DecodingError("unknown kind \"" + k + "\"");
    }
    r.color = json::toNumbers(json::required(j, "color"));
    r.width = json::toNumber(json::required(j, "width"));
    r.points = points(json::required(j, "points"));
    r.rect = json::toRect(json::required(j, "rect"));
    r.text = string(json::required(j, "text"));
    r.fontSize = json::toNumber(json::required(j, "fontSize"));
    r.shape = enumValue(json::required(j, "shape"), (CalloutShape*)nullptr);
    r.tailTargets = points(json::required(j, "tailTargets"));
    r.tailStyle = enumValue(json::required(j, "tailStyle"), (TailStyle*)nullptr);
    if (auto* v = json::optional(j, "fill")) r.fill = json::toNumbers(*v);
    if (auto* v = json::optional(j, "textColor")) r.textColor = json::toNumbers(*v);
    r.radius = json::toNumber(json::required(j, "radius"));
    // Goes through toInteger, so a fractional counter number is refused and not rounded.
    r.number = json::toInteger(json::required(j, "number"));
    if (auto* v = json::optional(j, "bitmap")) r.bitmap = json::fromBase64(*v);
    const auto& bands = json::required(j, "bands");
    if (!bands.is_array()) throw DecodingError("expected an array of rects");
    for (const auto& b : bands) r.bands.push_back(json::toRect(b));
    const auto& dark = json::required(j, "darkHighlight");
    if (!dark.is_boolean()) throw DecodingError("expected a Boolean");
    r.darkHighlight = dark.get<bool>();
    r.canvasSize = json::toSize(json::required(j, "canvasSize"));
    if (auto* v = json::optional(j, "penSpline")) {
        if (!v->is_boolean()) throw DecodingError("expected a Boolean");
        r.penSpline = v->get<bool>();
    }
    if (auto* v = json::optional(j, "arrowControls")) r.arrowControls = points(*v);
    return r;
}

} // namespace quillora::editor
