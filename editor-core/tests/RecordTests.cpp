/*
 * Checks how stored annotation records become live annotations and back. A record passes two
 * gates: recordFromJson rejects malformed JSON with DecodingError, and makeAnnotation rejects
 * readable but unacceptable values with EditableImageError. The tables start from a valid record,
 * change it and look at the gate's answer. The other tests cover what a round trip keeps, how
 * records compare and which keys are written.
 */
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/AnnotationRecord.h"
#include "quillora/platform/PngCodec.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillora::editor;
using quillora::editor::testing::solidImage;

namespace {
// Builds a record that converts for its kind, so a refusal in a table comes from the change made
// to it. Pens, markers and arrows need two points, a counter one and a blur a decodable bitmap.
// The ID is random, so records from two calls differ.
AnnotationRecord base(AnnotationRecord::Kind kind) {
    AnnotationRecord r;
    r.id = Uuid::random();
    r.kind = kind;
    r.color = {1, 0, 0, 1};
    r.width = 2;
    r.rect = Rect(0, 0, 10, 10);
    if (kind == AnnotationRecord::Kind::pen || kind == AnnotationRecord::Kind::marker ||
        kind == AnnotationRecord::Kind::arrow)
        r.points = {{0, 0}, {10, 10}};
    if (kind == AnnotationRecord::Kind::counter) r.points = {{5, 5}};
    if (kind == AnnotationRecord::Kind::blur) r.bitmap = quillora::platform::encodePng(solidImage(2, 2, 9, 9, 9));
    return r;
}

// Turns the validation result into a bool. An exception of another type passes through and fails
// the test, so it cannot be mistaken for a refusal.
bool converts(const AnnotationRecord& r) {
    try {
        r.makeAnnotation();
        return true;
    } catch (const EditableImageError&) {
        return false;
    }
}

// Kept by hand: a kind left out here is not covered by the shared field checks.
const AnnotationRecord::Kind allKinds[] = {
    AnnotationRecord::Kind::pen,   AnnotationRecord::Kind::rectangle, AnnotationRecord::Kind::ellipse,
    AnnotationRecord::Kind::arrow, AnnotationRecord::Kind::callout,   AnnotationRecord::Kind::counter,
    AnnotationRecord::Kind::blur,  AnnotationRecord::Kind::spotlight, AnnotationRecord::Kind::highlight,
    AnnotationRecord::Kind::marker};
} // namespace

TEST(AnnotationRecord, SizeLimits) {
    // Size limits are probed on both sides. The point limit is exclusive, so 999,999 passes and
    // 1,000,000 fails, while targets, bands and text accept the round number itself. The record is
    // a pen, so the limits on targets and text hold even there.
    struct Case {
        const char* name;
        std::function<void(AnnotationRecord&)> change;
        bool ok;
    } cases[] = {
        {"999999 points", [](AnnotationRecord& r) { r.points.assign(999'999, Point{1, 1}); }, true},
        {"1000000 points", [](AnnotationRecord& r) { r.points.assign(1'000'000, Point{1, 1}); }, false},
        {"1000 targets", [](AnnotationRecord& r) { r.tailTargets.assign(1000, Point{1, 1}); }, true},
        {"1001 targets", [](AnnotationRecord& r) { r.tailTargets.assign(1001, Point{1, 1}); }, false},
        {"10000 bands", [](AnnotationRecord& r) { r.bands.assign(10'000, Rect(0, 0, 1, 1)); }, true},
        {"10001 bands", [](AnnotationRecord& r) { r.bands.assign(10'001, Rect(0, 0, 1, 1)); }, false},
        {"1000000 text bytes", [](AnnotationRecord& r) { r.text.assign(1'000'000, 'a'); }, true},
        {"1000001 text bytes", [](AnnotationRecord& r) { r.text.assign(1'000'001, 'a'); }, false},
        {"three controls", [](AnnotationRecord& r) { r.arrowControls = std::vector<Point>(3); }, false},
        {"infinite point", [](AnnotationRecord& r) { r.points[0].x = INFINITY; }, false},
        {"NaN rect", [](AnnotationRecord& r) { r.rect.size.width = NAN; }, false},
        {"negative canvas", [](AnnotationRecord& r) { r.canvasSize = {-1, 1}; }, false},
    };
    for (const auto& c : cases) {
        AnnotationRecord r = base(AnnotationRecord::Kind::pen);
        c.change(r);
        EXPECT_EQ(converts(r), c.ok) << c.name;
    }
}

TEST(AnnotationRecord, ColourComponentTable) {
    // Exactly four components from 0 to 1 inclusive are accepted. There is no rounding tolerance:
    // 1.0000001 is already refused.
    struct Case {
        std::vector<double> color;
        bool ok;
    } cases[] = {{{0, 0, 0, 0}, true}, {{1, 1, 1, 1}, true}, {{1.0000001, 0, 0, 1}, false}, {{-0.1, 0, 0, 1}, false},
                 {{NAN, 0, 0, 1}, false}, {{0, 0, 0}, false}, {{0, 0, 0, 1, 1}, false}};
    for (const auto& c : cases) {
        AnnotationRecord r = base(AnnotationRecord::Kind::rectangle);
        r.color = c.color;
        EXPECT_EQ(converts(r), c.ok);
        AnnotationRecord f = base(AnnotationRecord::Kind::rectangle);
        f.fill = c.color;
        EXPECT_EQ(converts(f), c.ok);
    }
}

TEST(AnnotationRecord, SharedFieldChecksApplyToEveryKind) {
    for (auto kind : allKinds) {
        EXPECT_TRUE(converts(base(kind))) << toString(kind);
        AnnotationRecord r = base(kind);
        r.fontSize = 0;
        EXPECT_FALSE(converts(r)) << toString(kind);
        // Starts over from a valid record, or the earlier bad field would make the next check pass
        // by itself.
        r = base(kind);
        r.width = -1;
        EXPECT_FALSE(converts(r)) << toString(kind);
        r = base(kind);
        r.radius = -1;
        EXPECT_FALSE(converts(r)) << toString(kind);
        r = base(kind);
        r.arrowStrokeWidth = 3;
        // Callouts accept this field; on the other kinds its presence alone is an error, even with
        // a usable value.
        EXPECT_EQ(converts(r), kind == AnnotationRecord::Kind::callout) << toString(kind);
    }
}

TEST(AnnotationRecord, LinkAndPointCountRules) {
    // An arrow has a start, an end and at most one more point, so one and four both fail. A label
    // frame needs an arrow, a source note and a width above zero, and each frame row breaks one of
    // these.
    struct Case {
        const char* name;
        AnnotationRecord::Kind kind;
        std::function<void(AnnotationRecord&)> change;
        bool ok;
    } cases[] = {
        {"frame without note", AnnotationRecord::Kind::arrow, [](auto& r) { r.sourceLabelFrame = Rect(0, 0, 5, 5); }, false},
        {"frame on callout", AnnotationRecord::Kind::callout,
         [](auto& r) { r.sourceNoteID = Uuid::random(), r.sourceLabelFrame = Rect(0, 0, 5, 5); }, false},
        {"zero-width frame", AnnotationRecord::Kind::arrow,
         [](auto& r) { r.sourceNoteID = Uuid::random(), r.sourceLabelFrame = Rect(0, 0, 0, 5); }, false},
        {"arrowStrokeWidth 0", AnnotationRecord::Kind::callout, [](auto& r) { r.arrowStrokeWidth = 0; }, false},
        {"pen one point", AnnotationRecord::Kind::pen, [](auto& r) { r.points = {{1, 1}}; }, false},
        {"marker one point", AnnotationRecord::Kind::marker, [](auto& r) { r.points = {{1, 1}}; }, false},
        {"counter no point", AnnotationRecord::Kind::counter, [](auto& r) { r.points.clear(); }, false},
        {"arrow one point", AnnotationRecord::Kind::arrow, [](auto& r) { r.points = {{1, 1}}; }, false},
        {"arrow four points", AnnotationRecord::Kind::arrow, [](auto& r) { r.points.assign(4, Point{1, 1}); }, false},
        {"rectangle no points", AnnotationRecord::Kind::rectangle, [](auto& r) { r.points.clear(); }, true},
        {"blur no bitmap", AnnotationRecord::Kind::blur, [](auto& r) { r.bitmap.reset(); }, false},
        {"blur not an image", AnnotationRecord::Kind::blur, [](auto& r) { r.bitmap = Bytes{1, 2, 3}; }, false},
        {"blur bad colour", AnnotationRecord::Kind::blur, [](auto& r) { r.color = {2, 0, 0, 1}; }, false},
    };
    for (const auto& c : cases) {
        AnnotationRecord r = base(c.kind);
        c.change(r);
        EXPECT_EQ(converts(r), c.ok) << c.name;
    }
}

TEST(AnnotationRecord, ArrowControlPointForms) {
    AnnotationRecord r = base(AnnotationRecord::Kind::arrow);
    r.points = {{0, 0}, {100, 0}, {50, 50}};
    // A lone entry here loses to the third point, which is the control that gets used.
    r.arrowControls = std::vector<Point>{{10, 10}};
    auto quad = as<ArrowAnnotation>(r.makeAnnotation());
    EXPECT_EQ(quad->controlPoint(), (Point{50, 50}));
    EXPECT_FALSE(quad->controlPoint2());
    r.points = {{0, 0}, {100, 0}};
    // Two controls without a third point are ignored, and the arrow comes out straight.
    r.arrowControls = std::vector<Point>{{10, 10}, {20, 20}};
    EXPECT_FALSE(as<ArrowAnnotation>(r.makeAnnotation())->controlPoint());

    ArrowAnnotation cubic({0, 0}, {100, 0}, Point{20, 60}, Point{80, -20}, Color::black(), 3);
    AnnotationRecord stored(cubic);
    ASSERT_EQ(stored.points.size(), 3u);
    Point M = cubic.curve().pointAt(0.5);
    // The third point is the control of a quadratic with the same middle as the cubic. M is (50,
    // 15), so (100, 30) - (50, 0) = (50, 30) is stored, while the real controls travel in
    // arrowControls.
    EXPECT_EQ(stored.points[2], (M * 2 - Point{50, 0}));
    auto back = as<ArrowAnnotation>(recordFromJson(toJson(stored)).makeAnnotation());
    EXPECT_EQ(back->controlPoint(), (Point{20, 60}));
    EXPECT_EQ(back->controlPoint2(), (Point{80, -20}));
}

TEST(AnnotationRecord, PenSplineAndCalloutDefaults) {
    AnnotationRecord pen = base(AnnotationRecord::Kind::pen);
    pen.penSpline = false;
    EXPECT_TRUE(as<PenAnnotation>(pen.makeAnnotation())->usesLegacyCurve);
    pen.penSpline = true;
    EXPECT_FALSE(as<PenAnnotation>(pen.makeAnnotation())->usesLegacyCurve);
    PenAnnotation legacy({{0, 0}, {1, 1}}, Color::black(), 2);
    legacy.usesLegacyCurve = true;
    // The legacy curve is written by leaving the key out, not as false.
    EXPECT_FALSE(toJson(AnnotationRecord(legacy)).contains("penSpline"));

    AnnotationRecord note = base(AnnotationRecord::Kind::callout);
    // A width on a callout record is accepted but does not become a stroke width.
    note.width = 5;
    auto live = as<CalloutAnnotation>(note.makeAnnotation());
    EXPECT_EQ(live->textAlignment, NoteAlignment::left);
    EXPECT_EQ(live->strokeWidth(), 0);
}

TEST(AnnotationRecord, DecodingErrorsAreNotValidationErrors) {
    nlohmann::json good = toJson(base(AnnotationRecord::Kind::rectangle));
    EXPECT_NO_THROW(recordFromJson(good));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    } cases[] = {
        {"unknown kind", [](auto& j) { j["kind"] = "triangle"; }},
        {"missing darkHighlight", [](auto& j) { j.erase("darkHighlight"); }},
        {"null points", [](auto& j) { j["points"] = nullptr; }},
        {"bad UUID", [](auto& j) { j["id"] = "not-a-uuid"; }},
        {"bad Base64", [](auto& j) { j["bitmap"] = "###"; }},
        {"unknown shape", [](auto& j) { j["shape"] = "square"; }},
        {"string width", [](auto& j) { j["width"] = "2"; }},
    };
    // Each row edits its own copy of the good JSON. A required key fails when missing or null, and
    // a number given as a string is not converted.
    for (const auto& c : cases) {
        nlohmann::json j = good;
        c.change(j);
        EXPECT_THROW(recordFromJson(j), DecodingError) << c.name;
    }
    // For an optional key null means the same as absent, unlike points above.
    nlohmann::json nullOptional = good;
    nullOptional["fill"] = nullptr;
    EXPECT_FALSE(recordFromJson(nullOptional).fill);
}

TEST(AnnotationRecord, EqualityUsesCanonicalEquivalenceForText) {
    // b is copied from a, so they share the random ID and only the text can differ.
    AnnotationRecord a = base(AnnotationRecord::Kind::callout), b = a;
    a.text = "caf\xC3\xA9";   // precomposed é
    b.text = "cafe\xCC\x81";  // e + combining acute
    // The spellings are 5 and 6 bytes long yet the same text under Unicode canonical equivalence,
    // so a byte comparison would fail here.
    EXPECT_EQ(a, b);
    b.text = "cafe";
    EXPECT_NE(a, b);
}

TEST(AnnotationRecord, JsonFormLeavesOutAbsentOptionalsAndKeepsNegativeSizes) {
    // A width of -30 must be stored as it is, origin first and then size; normalising it would
    // move the origin to x = -20 and lose the direction.
    RectAnnotation rect({10, 20}, {-30, 40}, Color::black(), 2, 0, std::nullopt);
    nlohmann::json j = toJson(AnnotationRecord(rect));
    EXPECT_EQ(j["rect"], nlohmann::json::parse("[[10.0,20.0],[-30.0,40.0]]"));
    for (const char* absent : {"sourceNoteID", "sourceLabelFrame", "arrowStrokeWidth", "textAlignment", "fill",
                               "textColor", "bitmap", "penSpline", "arrowControls"})
        EXPECT_FALSE(j.contains(absent)) << absent;
    // The count catches an extra key that the list of absent names above does not mention.
    EXPECT_EQ(j.size(), 16u); // the sixteen required keys
    EXPECT_EQ(j["kind"], "rectangle");
    std::string id = j["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, rect.id().toString());
    // Parsing takes lower case and writing gives upper case, so ID strings from elsewhere should
    // be parsed before they are compared.
    EXPECT_EQ(Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")->toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}
