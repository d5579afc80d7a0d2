#pragma once
// The stitching engine's state, and the operations on it, from the add step to the repairs from kept frames.
#include "quillora/platform/RgbaImage.h"
#include "quillora/scrolling/CaptureFrame.h"
#include "quillora/scrolling/FixedColumns.h"
#include "quillora/scrolling/ImageAssembler.h"
#include "quillora/scrolling/PixelFrame.h"
#include "quillora/scrolling/SharedBytes.h"
#include "quillora/scrolling/StitchResult.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace quillora::scrolling {

// An LZ4-compressed box-cut frame.
struct KeptFrame {
    std::int64_t top = 0;
    std::int64_t height = 0;
    SharedBytes data;
};

// The lively columns of one join's box-cut frame.
struct KeptStrip {
    std::int64_t top = 0;
    Range columns;
    std::int64_t height = 0;
    SharedWords pixels;
};

struct LastScreen {
    std::int64_t top = 0;
    CaptureFrame frame;
};

struct EarlyJoin {
    CaptureFrame frame;
    std::int64_t offset = 0;
};

struct PanelImage {
    Range columns;
    CaptureFrame frame;
};

// The result of a travel measurement.
struct Placement {
    enum class Kind { exact, ambiguous, nothingToCompare };
    Kind kind = Kind::nothingToCompare;
    std::int64_t rows = 0;
    static Placement exact(std::int64_t rows) { return {Kind::exact, rows}; }
    static Placement ambiguous() { return {Kind::ambiguous, 0}; }
    static Placement nothingToCompare() { return {Kind::nothingToCompare, 0}; }
    bool isExact() const { return kind == Kind::exact; }
    friend bool operator==(const Placement& a, const Placement& b) {
        return a.kind == b.kind && (a.kind != Kind::exact || a.rows == b.rows);
    }
};

// One candidate offset of the band sampling.
struct TravelCandidate {
    std::int64_t offset = 0;
    double ratio = 0;
    std::int64_t samples = 0;
    std::int64_t agreeing = 0;
};

// The hints of ProvenEngine::add, parameters 2 to 12 in the Part's order.
struct AddHints {
    std::int64_t expected = 0;
    bool noExpectation = false;
    bool settled = false;
    bool live = false;
    bool scrolled = false;
    std::optional<std::int64_t> known;
    std::optional<std::int64_t> maxTravel;
    std::optional<std::int64_t> minTravel;
    std::optional<std::int64_t> estimate;
    bool recheckShort = false;
    bool holdShort = false;
};

// The side-panel columns with the output height (ScrollWorker.sidePanelColumns).
struct PreviewPiece {
    PixelFrame frame;
    std::int64_t fromRow = 0;
    std::int64_t toRow = 0;
};

class ProvenEngine {
public:
    ProvenEngine(std::optional<Range> scrollbar, double scale);

    // ---- The 42 fields, in declaration order ----
    ImageAssembler assembler;
    std::optional<CaptureFrame> first;
    std::optional<CaptureFrame> previous;
    std::optional<CaptureFrame> latest;
    std::optional<Rect> box;
    std::vector<double> ratios;
    std::optional<std::int64_t> pending;
    double scale; // constant
    Cow<FixedColumns> columns; // present when has()
    std::int64_t documentTop = 0;
    std::int64_t lastAdded = 0;
    std::int64_t blankRun = 0;
    std::vector<KeptFrame> keptFrames;
    std::optional<std::int64_t> lastKeptTop;
    std::optional<CaptureFrame> firstMoving;
    std::int64_t firstMovingTop = 0;
    std::optional<CaptureFrame> screenAnchor;
    bool screenAnchorIsFirst = true;
    std::int64_t lastScreenCompare = 0;
    Cow<std::vector<KeptStrip>> keptStrips;
    std::int64_t estimatedRows = 0;
    bool heldForSparse = false;
    std::int64_t lastDelta = 0;
    double lastConfidence = 0;
    std::int64_t refusedForDistance = 0;
    std::optional<Range> reportedScrollbar;
    Cow<std::vector<std::uint32_t>> barFreeStrip;
    Cow<std::vector<bool>> barFreeRows;
    std::optional<LastScreen> lastScreen;
    std::int64_t lowestSeamRow = 0;
    std::vector<std::int64_t> tornRows;
    Cow<std::map<std::int64_t, Range>> bands;
    std::optional<Range> givenScrollbar; // constant
    std::vector<EarlyJoin> earlyJoins;
    bool widened = false;
    bool relaying = false;
    std::optional<Rect> forcedBox;
    std::optional<CaptureFrame> frameBeforeLast;
    std::optional<Rect> widerSeen;
    bool outputFlipped = false;
    std::vector<PanelImage> panelImages;
    std::int64_t previewShown = 0;
    // Joins laid at a travel the frames did not confirm (a known travel taken where the frames
    // could not tell, or told another one that could not be proven), and a box whose edges were
    // taken from changed rows instead of the page's travel: an image with any of them is not a
    // verified one.
    std::int64_t unprovenJoins = 0;
    // The engine as it stood before the first of the joins laid since the last proven one by a
    // guess (an estimate, or a count over rows without detail); none while the last join laid was
    // proven. A capture that ends on such guesses goes back to it (dropGuessedTail).
    std::shared_ptr<const ProvenEngine> beforeGuesses;
    // Drops the rows laid by guesses since the last proven join: the engine goes back to where it
    // stood then, keeping its counts of unproven joins and estimated rows. Answers the rows dropped.
    std::int64_t dropGuessedTail();
    // A live join may leave what only later joins and the finished image read (the fixed
    // columns, the screens compared, the kept frames) to settleJoin(), so that its answer goes out
    // first. Set only around such an add, by a caller that settles the join before it asks the
    // engine anything else.
    bool deferRecording = false;
    struct JoinRecord {
        CaptureFrame before, cut;
        std::int64_t travel = 0, top = 0;
    };
    std::optional<JoinRecord> unsettledJoin;
    void settleJoin();

    // ---- the add step ----
    StitchResult add(const CaptureFrame& frame, const AddHints& hints = {});
    StitchResult add(const CaptureFrame& frame, std::int64_t expected, bool noExpectation, bool settled, bool live, bool scrolled,
                     std::optional<std::int64_t> known, std::optional<std::int64_t> maxTravel, std::optional<std::int64_t> minTravel,
                     std::optional<std::int64_t> estimate, bool recheckShort, bool holdShort);
    void rebuild(const Rect& box);
    std::optional<double> medianRatio() const;

    // ---- travel measurement (A = previous, B = new; same size) ----
    static std::optional<Placement> measureTravel(std::int64_t t, const FrameRef& A, const FrameRef& B);
    static std::optional<std::vector<TravelCandidate>> travelCandidates(const FrameRef& A, const FrameRef& B, std::int64_t lo,
                                                                        std::int64_t hi);
    static std::optional<Placement> travelNear(std::int64_t t, const FrameRef& A, const FrameRef& B, bool tight);
    static double shiftAgreement(const FrameRef& A, const FrameRef& B, std::int64_t d);
    // The travel within from..to that the frames' exact agreement singles out: at least 0.97, no
    // tie, and better than the shifts a row or two either way. None where no one travel does.
    static std::optional<std::int64_t> singledOut(const FrameRef& A, const FrameRef& B, std::int64_t from, std::int64_t to);
    static double meanDifference(const FrameRef& A, const FrameRef& B);
    static bool isMostlyFlat(const FrameRef& frame, std::int64_t from, std::int64_t end);
    static bool isBlank(const FrameRef& cut, const FixedColumns* columns);

    // ---- kept frames and column history ----
    static std::optional<KeptFrame> compressKeptFrame(std::int64_t top, std::int64_t height, const CaptureFrame& frame);
    static void thinKeptFrames(std::vector<KeptFrame>& frames);
    static SharedWords extractColumns(const FrameRef& frame, std::int64_t from, std::int64_t to);
    void noteBarFree(const FrameRef& A, const FrameRef& B, std::int64_t t, std::int64_t top);
    void noteBands(std::int64_t p, std::int64_t t, std::int64_t H, std::int64_t s, std::int64_t l);

    // ---- content box detection ----
    static std::optional<Rect> changedRows(const FrameRef& A, const FrameRef& B);
    static Range changedColumns(const FrameRef& A, const FrameRef& B);
    static Rect findBox(const FrameRef& A, const FrameRef& B, std::int64_t t, double scale);
    static std::optional<Rect> findWiderBox(const FrameRef& A, const FrameRef& B, std::int64_t t, const Rect& box, double scale);

    // ---- final image composition ----
    platform::RgbaImage finish() const;
    // The finished picture: the composed one, or the first frame where nothing scrolled.
    platform::RgbaImage finishedImage() const;
    std::vector<std::uint8_t> finishedPNG() const;
    PixelFrame finishedFrame() const;
    std::int64_t outputHeight() const;
    std::optional<PreviewPiece> remainderBelowBox(std::int64_t width, bool final);
    std::pair<std::int64_t, std::int64_t> bodyColumns(std::int64_t W, const FixedColumns* columnsForFinish) const;

    // ---- side panels ----
    std::optional<FixedColumns> columnsForFinish() const;
    std::vector<Range> sidePanelColumns() const;
    bool bandStands(std::int64_t from, std::int64_t to) const;
    void storePanelImage(std::int64_t from, std::int64_t to, std::int64_t width, std::int64_t height, SharedBytes pixels,
                         ColorSpace colorSpace);

    // ---- frame checks for the controller ----
    std::int64_t trimShortLastStep(std::int64_t n, const CaptureFrame& frame);
    bool frameUnchanged(const CaptureFrame& frame) const;
    // The travel within `slack` rows of `counted` that the frame shows the last joined one moved
    // by (before the first join, the first frame whole): its detail agrees there, and worse a row
    // or two either way (the one agreement that stands out; a frame without detail proves no
    // travel). None where no travel there does.
    std::optional<std::int64_t> travelShown(const CaptureFrame& frame, std::int64_t counted, std::int64_t slack) const;
    // The same the other way: the travel within `slack` rows of `counted` by which the frame shows
    // the page gone back up from the last joined one (its rows stand that much lower).
    std::optional<std::int64_t> travelBackShown(const CaptureFrame& frame, std::int64_t counted, std::int64_t slack) const;
    // `singledOut` from `before` to `after` (box-cut frames) without the scroll bar's columns.
    std::optional<std::int64_t> exactTravelWithin(const CaptureFrame& before, const CaptureFrame& after, std::int64_t from, std::int64_t to) const;
    // Whether the last joined frame's rows from `from` to its foot could prove the travel of a
    // frame that shows them at its top: they hold detail (the scroll bar's columns aside), it
    // does not line up with itself a few rows further on (flat fills, blocks of one colour and
    // rows that repeat agree at many shifts, and a join on them alone stays ambiguous), and the
    // join's tight look singles out that travel on a frame that shows them so.
    bool rowsTellTravel(std::int64_t from) const;
    void noteFinalFrame(const CaptureFrame& frame);
    std::int64_t undoSpringBack(const CaptureFrame& frame);

private:
    StitchResult addStep(const CaptureFrame& frame, const AddHints& hints);
    void keepLivelyStrip(const CaptureFrame& cut, std::int64_t top);
};

// LZ4 decompression of a kept frame's data; none on failure.
std::optional<std::vector<std::uint8_t>> decompressKeptFrame(const SharedBytes& data);

// Side panels.
bool sampledPixelAgreement(const FrameRef& a, const FrameRef& b, std::int64_t from, std::int64_t to);

} // namespace quillora::scrolling
