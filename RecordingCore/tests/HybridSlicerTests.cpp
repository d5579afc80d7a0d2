/*
 * Pins down how kept time ranges and zoom edits are cut into an ordered list of slices: stretches
 * an edit touches are rendered, the rest is copied. Table rows name their edits by start and end
 * second, and the names resolve through one shared map, so input and expected slices hold equal
 * edits, ids included. A separate test shows that a slice shortened by its range still carries the
 * whole edit.
 */
#include "quillora/recordingcore/HybridExportSlicer.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <string>

using namespace quillora::recordingcore;
using Slice = HybridExportSlicer::Slice;

namespace {

// Every call draws a fresh id, so two calls with the same times give different values.
ZoomSegment edit(double start, double end) {
    return ZoomSegment{QUuid::createUuid(), start, end, 2, 0.5, 0.5, 0.9};
}

// Named edits so that a table row can say which edits a rendered slice carries.
const std::map<std::string, ZoomSegment>& edits() {
    // Built once, on the first call, which keeps the random ids equal between a row's input and
    // its expectation. "5-5" has no length and "7-3" runs backwards.
    static const std::map<std::string, ZoomSegment> all{
        {"2-4", edit(2, 4)}, {"0-3", edit(0, 3)}, {"8-12", edit(8, 12)}, {"4-6", edit(4, 6)}, {"5-6", edit(5, 6)},
        {"2-8", edit(2, 8)}, {"3-4", edit(3, 4)}, {"4-8", edit(4, 8)},   {"0-5", edit(0, 5)}, {"5-5", edit(5, 5)},
        {"7-3", edit(7, 3)}};
    return all;
}

std::vector<ZoomSegment> named(std::initializer_list<const char*> names) {
    std::vector<ZoomSegment> out;
    // at() throws on a misspelled name instead of adding an empty edit.
    for (const char* name : names) out.push_back(edits().at(name));
    return out;
}

Slice copy(double s, double e) { return Slice::passthrough(s, e); }
Slice render(double s, double e, std::initializer_list<const char*> names) { return Slice::reencode(s, e, named(names)); }

struct SliceCase {
    std::string name;
    std::vector<KeptRange> ranges;
    std::vector<ZoomSegment> zoom;
    std::vector<Slice> want;
};

// Table rows print as their names.
inline void PrintTo(const SliceCase& row, std::ostream* out) { *out << row.name; }

} // namespace

class Slicer : public ::testing::TestWithParam<SliceCase> {};

TEST_P(Slicer, CopiesWhatNoEditTouches) {
    EXPECT_EQ(HybridExportSlicer::slices(GetParam().ranges, GetParam().zoom), GetParam().want);
}

// The kept ranges 0-5 and 7-10 with the edit 4-8 give two rendered slices, 4-5 and 7-8, so none
// spans the removed stretch. Edits that touch share one slice, with the edits listed by start time
// even when they arrive out of order.
INSTANTIATE_TEST_SUITE_P(
    Table, Slicer,
    ::testing::Values(
        SliceCase{"NoRanges", {}, named({"2-4"}), {}},
        SliceCase{"NoEdits", {{0, 5}, {6, 9}}, {}, {copy(0, 5), copy(6, 9)}},
        SliceCase{"OnlyEmptyEdits", {{0, 10}}, named({"5-5", "7-3"}), {copy(0, 10)}},
        SliceCase{"EmptyRangeSkipped", {{3, 3}, {4, 2}, {5, 8}}, {}, {copy(5, 8)}},
        SliceCase{"OneEdit", {{0, 10}}, named({"2-4"}), {copy(0, 2), render(2, 4, {"2-4"}), copy(4, 10)}},
        SliceCase{"TrimmedStart", {{1, 10}}, named({"0-3"}), {render(1, 3, {"0-3"}), copy(3, 10)}},
        SliceCase{"PastTheRangeEnd", {{0, 10}}, named({"8-12"}), {copy(0, 8), render(8, 10, {"8-12"})}},
        SliceCase{"TouchingEdits", {{0, 10}}, named({"2-4", "4-6"}),
                  {copy(0, 2), render(2, 6, {"2-4", "4-6"}), copy(6, 10)}},
        SliceCase{"SeparatedEdits", {{0, 10}}, named({"2-4", "5-6"}),
                  {copy(0, 2), render(2, 4, {"2-4"}), copy(4, 5), render(5, 6, {"5-6"}), copy(6, 10)}},
        SliceCase{"NestedEdit", {{0, 10}}, named({"2-8", "3-4"}), {copy(0, 2), render(2, 8, {"2-8", "3-4"}), copy(8, 10)}},
        SliceCase{"AcrossARemovedStretch", {{0, 5}, {7, 10}}, named({"4-8"}),
                  {copy(0, 4), render(4, 5, {"4-8"}), render(7, 8, {"4-8"}), copy(8, 10)}},
        SliceCase{"EndsWhereTheRangeStarts", {{5, 10}}, named({"0-5"}), {copy(5, 10)}},
        SliceCase{"OutOfOrderEdits", {{0, 10}}, named({"4-6", "2-4"}),
                  {copy(0, 2), render(2, 6, {"2-4", "4-6"}), copy(6, 10)}}),
    [](const auto& info) { return info.param.name; });

TEST(SlicerEdits, RenderedSlicesKeepTheEditsWhole) {
    const auto slices = HybridExportSlicer::slices({{1, 10}}, named({"0-3"}));
    ASSERT_EQ(slices.size(), 2u);
    ASSERT_EQ(slices[0].zoomSegments.size(), 1u);
    // The slice begins at 1, where the range does, yet the edit keeps its own start of 0.
    EXPECT_EQ(slices[0].zoomSegments[0].startSeconds, 0);
    EXPECT_EQ(slices[0].zoomSegments[0], edits().at("0-3"));
}
