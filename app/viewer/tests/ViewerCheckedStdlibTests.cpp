// The recording viewer built over the checked standard library, driven as a user drives it: zoom
// segments chosen with the strip's marquee and deleted with Delete or Backspace, fifty times over.
// A container misused on the way (an iterator used after its element was erased, a set emptied
// while it is walked) stops the program at that line, where the normal build reads freed memory
// and goes on or not by the heap's state.
#include "ViewerSession.h"

#include "quillora/recordingcore/ZoomSegment.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

// Zoom segments of 1.5 s at these movie times, made as a zoom gesture's commit makes them.
std::vector<quillora::recordingcore::ZoomSegment> makeSegments(RecordingViewer* viewer, std::initializer_list<double> starts) {
    std::vector<quillora::recordingcore::ZoomSegment> made;
    for (double start : starts) {
        quillora::recordingcore::ZoomSegment s;
        s.id = QUuid::createUuid();
        s.startSeconds = start;
        s.endSeconds = start + 1.5;
        s.scale = 2;
        viewer->applyZoomCommit(s, {});
        made.push_back(s);
    }
    return made;
}

std::set<std::string> idsOf(const nlohmann::json& segments) {
    std::set<std::string> ids;
    for (const auto& s : segments) ids.insert(s["id"].get<std::string>());
    return ids;
}

} // namespace

TEST_F(ViewerE2E, FiftyMarqueeSelectionsDeletedByKeyTakeExactlyTheSegmentsTheyTouched) {
    open(generatedMovie(session.desktop->scratch()));
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    auto* strip = viewer()->editBar()->strip();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Saved trim 2–8 s: movie 2.5, 4.5 and 6.5 s are edit bar 0.5, 2.5 and 4.5 s.
        const auto made = makeSegments(viewer(), {2.5, 4.5, 6.5});
        ASSERT_EQ(viewer()->editBarState().segments.size(), 3u);
        const double perSecond = strip->width() / viewer()->editBarState().duration;
        const double y = strip->height() - 2; // below the blocks: the marquee starts on the bare strip
        // Even rounds take the first two blocks, odd rounds all three; Delete and Backspace alternate.
        const double reach = round % 2 == 0 ? 4.2 : 5.9;
        drag(strip, QPointF(0.2 * perSecond, y), QPointF(reach * perSecond, y));
        const std::size_t chosen = round % 2 == 0 ? 2 : 3;
        ASSERT_EQ(viewer()->editBarState().selectedSegmentIds.size(), chosen);
        key(round % 4 < 2 ? Qt::Key_Delete : Qt::Key_Backspace);
        EXPECT_TRUE(viewer()->editBarState().selectedSegmentIds.empty());
        const auto left = descriptor()["zoomEdits"];
        ASSERT_EQ(left.size(), 3 - chosen);
        if (chosen == 2) {
            EXPECT_EQ(idsOf(left), std::set<std::string>{quillora::recordingcore::uuidText(made[2].id)});
            // The last one goes by a click into its block and Delete.
            const QRectF block = strip->segmentRect(viewer()->editBarState().segments.at(0));
            QTest::mouseClick(strip, Qt::LeftButton, {}, block.center().toPoint());
            ASSERT_EQ(viewer()->editBarState().selectedSegmentIds.size(), 1u);
            key(Qt::Key_Delete);
        }
        ASSERT_TRUE(descriptor()["zoomEdits"].empty());
        EXPECT_TRUE(viewer()->editBarState().segments.empty());
    }
    // Each deletion was an edit of its own: the last one undone brings its segment back.
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(descriptor()["zoomEdits"].size(), 3u);
}
