// State and the frame add step.
#include "quillora/scrolling/ProvenEngine.h"

#include "quillora/scrolling/FrameMatching.h"
#include "quillora/scrolling/ScrollLog.h"
#include "quillora/scrolling/SeamPath.h"

#include "Pixels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quillora::scrolling {

namespace {

std::int64_t margin(std::int64_t k) { return k < 320 ? 16 : k / 20; }

const char* boolWord(bool v) { return v ? "true" : "false"; }

Rect wholeWidthRect(std::int64_t W, double y, double h) { return {0, y, static_cast<double>(W), h}; }

// Every 7th pixel in storage order, from the first, equals the first pixel exactly.
bool isUniform(const CaptureFrame& f) {
    const std::int64_t count = f.width * f.height;
    if (count == 0) return true;
    const std::uint32_t firstPixel = px::load(f.pixels.data());
    for (std::int64_t i = 0; i < count; i += 7)
        if (px::load(f.pixels.data() + i * 4) != firstPixel) return false;
    return true;
}

// The few rows a page crept by since the last join (the slow last rows of a browser's smooth
// scroll, often after the join that took its frame): a travel too short for the band matcher. The
// frames prove it where that shift lines up their detail (0.97 of it or more) and every other
// shift of a few rows, none included, clearly does worse; a tie or repeating rows prove nothing.
std::optional<std::int64_t> creepShown(const CaptureFrame& previous, const CaptureFrame& cut) {
    constexpr std::int64_t most = 4, around = most + 2;
    std::array<double, around + 1> agreement{};
    for (std::int64_t d = 0; d <= around; ++d) agreement[static_cast<std::size_t>(d)] = ProvenEngine::shiftAgreement(previous, cut, d);
    std::int64_t best = 0;
    for (std::int64_t d = 1; d <= most; ++d)
        if (best == 0 || agreement[static_cast<std::size_t>(d)] > agreement[static_cast<std::size_t>(best)]) best = d;
    const double at = agreement[static_cast<std::size_t>(best)];
    if (at < 0.97) return std::nullopt;
    for (std::int64_t d = 0; d <= around; ++d)
        if (d != best && agreement[static_cast<std::size_t>(d)] + 0.02 >= at) return std::nullopt;
    return best;
}

// Cuts to the detail band when there is one, then runs the matcher (as the engine always does).
FrameMatch matchWithBand(const CaptureFrame& a, const CaptureFrame& b, std::int64_t offsetCap) {
    if (auto cut = cutToDetailBand(a, b, ScrollAxis::vertical))
        return matchFrames(cut->first, cut->second, ScrollAxis::vertical, offsetCap, 0.72);
    return matchFrames(a, b, ScrollAxis::vertical, offsetCap, 0.72);
}

} // namespace

ProvenEngine::ProvenEngine(std::optional<Range> scrollbar, double scale_)
    : assembler(ScrollAxis::vertical, 200000, scale_), scale(scale_), reportedScrollbar(scrollbar), givenScrollbar(scrollbar) {}

std::optional<double> ProvenEngine::medianRatio() const {
    if (ratios.size() < 2) return std::nullopt;
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

StitchResult ProvenEngine::add(const CaptureFrame& frame, std::int64_t expected, bool noExpectation, bool settled, bool live,
                               bool scrolled, std::optional<std::int64_t> known, std::optional<std::int64_t> maxTravel,
                               std::optional<std::int64_t> minTravel, std::optional<std::int64_t> estimate, bool recheckShort,
                               bool holdShort) {
    return add(frame, AddHints{expected, noExpectation, settled, live, scrolled, known, maxTravel, minTravel, estimate,
                               recheckShort, holdShort});
}

StitchResult ProvenEngine::add(const CaptureFrame& frame, const AddHints& hints) {
    // A join reads what the one before it recorded.
    settleJoin();
    return addStep(frame, hints);
}

StitchResult ProvenEngine::addStep(const CaptureFrame& frame, const AddHints& in) {
    const std::int64_t expected = in.expected;
    const auto& known = in.known;
    // A. Entry.
    heldForSparse = false;
    if (!first) {
        first = frame;
        latest = frame;
        return StitchResult::started();
    }
    if (frame.width != first->width || frame.height != first->height) return StitchResult::paused(PauseReason::dimensionsChanged);
    const std::int64_t H = frame.height, W = frame.width;

    // B. Box search.
    if (!box) {
        if (captureFramesEqual(frame, *first)) return StitchResult::unchanged();
        const std::optional<Rect> changed = changedRows(*first, frame);
        std::int64_t t = 0;
        try {
            t = matchWithBand(*first, frame, std::min(H - 16, 9 * H / 10)).offset;
        } catch (const FrameMatchException&) {
            t = 0;
        }
        // Rows that stood still at the frames' edges (a window's title bar above a terminal's
        // sparse numbered lines) can keep a long travel from the whole frames' match: the rows
        // between them are matched instead, and a travel taken only where their rows agree
        // exactly at it (lines that repeat line up falsely at other shifts).
        if (t < 1 && changed && changed->height >= 40 && changed->height < H) {
            const auto a = first->crop(*changed), b = frame.crop(*changed);
            if (a && b) try {
                    const std::int64_t cap = std::min(a->height - 16, 9 * a->height / 10);
                    const std::int64_t m = matchWithBand(*a, *b, cap).offset;
                    if (const auto exact = singledOut(*a, *b, m - 2, m + 2); exact && *exact >= 1) t = *exact;
                } catch (const FrameMatchException&) {
                }
        }
        if (in.holdShort && known && t >= 1 && t < *known - margin(*known)) return StitchResult::moving();
        // A counted travel (key presses, `recheckShort`) never stands in for the frames' own: the
        // box's edges found at a count the page did not move would split its fixed rows wrongly.
        if (known && *known >= 1 && !in.recheckShort && H >= 2 * *known && (t == 0 || std::llabs(t - *known) > 8)) t = *known;
        if (!in.scrolled && t < 1 && (!changed || static_cast<double>(H) > 2 * changed->height)) {
            latest = frame;
            return StitchResult::unchanged();
        }
        if (!in.settled && t <= 23) return StitchResult::moving();
        Rect chosen;
        bool measured = false;
        if (forcedBox) {
            chosen = *forcedBox;
        } else if (t < 1) {
            if (!changed) return StitchResult::paused(PauseReason::insufficientContent);
            chosen = *changed;
            // The frames told no travel: the box's edges are where this pair of frames differed,
            // not where the page's fixed rows end (a sticky header caught mid-glide splits at the
            // wrong row), so nothing joined inside it is proven.
            ++unprovenJoins;
        } else {
            chosen = findBox(*first, frame, t, scale);
            measured = true;
        }
        const std::optional<CaptureFrame> firstCut = first->crop(chosen);
        if (!firstCut) return StitchResult::paused(PauseReason::contentChanged);
        if (!forcedBox)
            logDefault("box top=" + std::to_string(static_cast<std::int64_t>(chosen.minY())) +
                       " bottom=" + std::to_string(static_cast<std::int64_t>(chosen.maxY())) + " travel=" + std::to_string(t) +
                       " known=" + std::to_string(known ? *known : -1) + " measured=" + boolWord(measured) +
                       " settled=" + boolWord(in.settled));
        box = chosen;
        assembler.start(*firstCut);
        if (chosen.minY() > 0)
            if (auto header = first->crop(wholeWidthRect(W, 0, chosen.minY()))) assembler.layHeader(*header);
        previous = screenAnchor = firstMoving = firstCut;
        firstMovingTop = lastScreenCompare = documentTop;
        columns = FixedColumns(W, scale);
        documentTop = static_cast<std::int64_t>(chosen.minY());
        if (!reportedScrollbar) reportedScrollbar = Range{std::max<std::int64_t>(W - static_cast<std::int64_t>(40 * scale), 1), W};
    }

    // C. Measurement.
    if (!previous) return StitchResult::paused(PauseReason::contentChanged);
    const std::optional<CaptureFrame> cutFrame = frame.crop(*box);
    if (!cutFrame) return StitchResult::paused(PauseReason::contentChanged);
    const CaptureFrame& cut = *cutFrame;
    const std::int64_t h = cut.height;
    if (captureFramesEqual(cut, *previous) && (!known || *known <= 0)) {
        const bool blankCandidate = in.scrolled && in.settled && !in.noExpectation && expected >= 1 && isUniform(cut) &&
                                    blankRun + expected <= 2 * h;
        if (!blankCandidate) {
            latest = frame;
            return StitchResult::unchanged();
        }
    }
    std::int64_t offsetCap = std::min(h - 16, 9 * h / 10);
    if (in.maxTravel) offsetCap = std::min(std::max<std::int64_t>(*in.maxTravel, 16), offsetCap);

    std::int64_t t = 0;
    double c = 0;
    bool measuredByMatcher = false;
    bool unproven = false;
    bool guessed = false;
    try {
        const FrameMatch match = matchWithBand(*previous, cut, offsetCap);
        t = match.offset;
        c = match.confidence;
        measuredByMatcher = true;
        // The matcher compares coarse samples with a tolerance: where rows change softly (text
        // drawn at a fraction of a row, shading) a shift a row or two off lines them up as well,
        // and it takes the first it met, which drops or repeats a row at the join. The frames'
        // exact agreement, where it singles out one of those shifts, holds.
        if (t >= 1)
            if (const auto exact = exactTravelWithin(*previous, cut, t - 2, t + 2); exact && *exact != t && *exact <= offsetCap) t = *exact;
        // The matcher reads a band of the rows: where the band lies in rows that repeat (a list of
        // like items, a pattern) it lines up at each repeat and takes the first it meets, though
        // the rows the frames share disagree there. Where they fit the count clearly better than
        // the matcher's travel, the band was fooled: the travel is looked for as where the matcher
        // finds none (the count holds only where the frames single it out).
        if (t >= 1 && !in.noExpectation && expected >= 1 && expected != t && expected <= offsetCap &&
            shiftAgreement(*previous, cut, expected) > shiftAgreement(*previous, cut, t) + 0.05) {
            logDefault("matcher_band_repeats travel=" + std::to_string(t) + " counted=" + std::to_string(expected));
            t = 0;
            c = 0;
            measuredByMatcher = false;
        }
    } catch (const FrameMatchException&) {
    }

    // D. Fallback when the matcher throws.
    if (!measuredByMatcher) {
        std::optional<std::int64_t> hint = known ? known : (in.noExpectation ? std::nullopt : std::optional<std::int64_t>(expected));
        std::optional<Placement> p;
        bool decided = false;
        if (hint && *hint >= 1) {
            p = travelNear(*hint, *previous, cut, known.has_value());
            if (p && p->isExact()) {
                t = p->rows;
                c = 1.0;
                decided = true;
            }
        }
        // A frame a row or few past the last join, where the frames prove that creep: taken where
        // no counted travel is pending (the last screen once the end was taken, or a route without
        // a count), and over a count where the frame stood still (presses at the page's end that
        // it did not follow; the count is then checked below as against any measured travel). A
        // frame still moving with a count pending may be a glide caught at its start, which the
        // count decides as before.
        const bool counted = known && *known >= 1;
        if (!decided && (!counted || (in.settled && !in.holdShort))) {
            if (const auto crept = creepShown(*previous, cut)) {
                t = *crept;
                c = 1.0;
                decided = true;
            }
        }
        if (!decided && counted) {
            // A counted travel (key presses, `recheckShort`) is not laid over frames that show
            // content but no one travel (a page caught mid-animation, or rows that line up several
            // ways): a later frame decides. Frames with nothing to compare take the count.
            if (in.recheckShort && (!p || p->kind == Placement::Kind::ambiguous)) return StitchResult::paused(PauseReason::ambiguousOverlap);
            t = *known;
            c = 0.6;
            decided = true;
            unproven = true;
        }
        if (!decided && in.estimate && *in.estimate >= 1 && estimatedRows + *in.estimate <= 3 * h) {
            // Rows that line up one way only (text lines that repeat but for their numbers, where
            // the matcher's band lines up at every line) prove their travel: the page's own,
            // often not the one the mover's count suggests (a page that stopped short at its end).
            if (const auto shown = singledOut(*previous, cut, 1, offsetCap)) {
                t = *shown;
                c = 1.0;
            } else {
                estimatedRows += *in.estimate;
                t = *in.estimate;
                c = 0.4;
                unproven = guessed = true;
            }
            decided = true;
        }
        if (!decided) {
            if (!p) {
                if (in.scrolled) return StitchResult::paused(PauseReason::contentChanged);
                if (meanDifference(*previous, cut) < 0.04) {
                    latest = frame;
                    return StitchResult::unchanged();
                }
                return StitchResult::paused(PauseReason::contentChanged);
            }
            if (!in.scrolled) return StitchResult::paused(PauseReason::ambiguousOverlap);
            if (in.settled && !in.noExpectation && expected >= 1 && blankRun + expected <= 2 * h) {
                // Rows without detail take the count: nothing in them tells the travel.
                blankRun += expected;
                t = expected;
                c = 0.5;
                unproven = guessed = true;
            } else {
                return StitchResult::paused(PauseReason::ambiguousOverlap);
            }
        }
    }

    // E. Checks and corrections.
    if (!known && t >= 1) {
        const double a0 = shiftAgreement(*previous, cut, 0);
        if (a0 >= 0.99 && shiftAgreement(*previous, cut, t) + 0.05 < a0) {
            latest = frame;
            return StitchResult::unchanged();
        }
    }
    if (c > 0.5) blankRun = 0;
    lastDelta = t;
    lastConfidence = c;
    if (!known && c > 0.4 && !in.noExpectation && expected >= 1) {
        const auto median = medianRatio();
        const double limit = (in.live || !median) ? static_cast<double>(expected) * 1.6 + 8
                                                  : static_cast<double>(expected) * *median * 1.25 + 8;
        if (static_cast<double>(t) > limit) {
            refusedForDistance += 1;
            const auto p = measureTravel(expected, *previous, cut);
            if (p && p->isExact()) {
                t = p->rows;
                c = 1.0;
            } else if (in.settled && in.estimate && *in.estimate >= 1 && estimatedRows + *in.estimate <= 3 * h) {
                estimatedRows += *in.estimate;
                t = *in.estimate;
                c = 0.4;
                unproven = guessed = true;
            } else {
                return StitchResult::paused(PauseReason::contentChanged);
            }
        }
    }
    if (in.settled && !known && !in.noExpectation && expected >= 1 && 10 * t < 8 * expected) {
        const auto p = measureTravel(expected, *previous, cut);
        // A travel the frames line up at no better than the measured one is no correction: a page
        // stopped short at its end shows its short travel, and rows that repeat agree at the count
        // as well.
        if (p && p->isExact() && p->rows > t && static_cast<double>(p->rows) <= static_cast<double>(expected) * 1.25 + 8 &&
            shiftAgreement(*previous, cut, p->rows) > shiftAgreement(*previous, cut, t)) {
            t = p->rows;
            c = 1.0;
        }
    }
    bool skipToUnsettled = false;
    if (known && *known >= 1 && std::llabs(t - *known) > margin(*known)) {
        const auto p = travelNear(*known, *previous, cut, true);
        if (p && p->isExact() && std::llabs(p->rows - *known) <= margin(*known)) {
            // Rows that repeat (stripes, a pattern) line up at more than one travel: when the
            // measured one fits the frames as well as the known one, the frames prove neither.
            if (measuredByMatcher && t >= 1 && shiftAgreement(*previous, cut, t) + 0.02 >= shiftAgreement(*previous, cut, p->rows)) unproven = true;
            t = p->rows;
            c = 1.0;
            skipToUnsettled = true;
        } else {
            bool handled = false;
            // The matcher's confidence is low on frames mostly blank or of one colour (a sparse
            // page), though their rows line up at its travel and nowhere near it: that exact
            // agreement proves the travel as well as a confident match does.
            if (measuredByMatcher && t >= 1 && c < 0.9) {
                const auto q = measureTravel(t, *previous, cut);
                if (q && q->isExact() && q->rows == t) c = 1.0;
            }
            // A known travel that the frames contradict gives way: where the measured travel
            // lines the two frames up and the known one clearly does not, the page moved what the
            // frames show (a count of key presses or wheel notches can run ahead of the page).
            if (t >= 1 && c >= 0.9) {
                const double atMeasured = shiftAgreement(*previous, cut, t);
                const double atKnown = shiftAgreement(*previous, cut, *known);
                if (atMeasured >= 0.97 && atKnown + 0.1 < atMeasured) {
                    if (t < *known && in.holdShort) {
                        latest = frame;
                        return StitchResult::moving();
                    }
                    logDefault("known_contradicted travel=" + std::to_string(t) + " known=" + std::to_string(*known));
                    handled = true;
                }
            }
            if (handled) {
            } else if (t < *known && in.recheckShort && t > 0 && c >= 0.9) {
                const auto q = measureTravel(t, *previous, cut);
                if (q && q->isExact() && q->rows == t) {
                    handled = true;
                } else if (q && q->isExact()) {
                    if (in.holdShort) {
                        latest = frame;
                        return StitchResult::moving();
                    }
                    t = *known;
                    c = 0.6;
                    unproven = true;
                    handled = true;
                }
            } else if (t > *known && in.recheckShort && c >= 0.9) {
                // A count that fell short of the page's step (a browser pressed further than its
                // first step showed): where the frames tell this travel exactly, they hold.
                const auto q = measureTravel(t, *previous, cut);
                handled = q && q->isExact() && q->rows == t;
            }
            if (!handled) {
                if (t < *known && in.holdShort && t > 0 && c >= 0.9) {
                    latest = frame;
                    return StitchResult::moving();
                }
                // Confident frames that tell neither their travel nor the count: a count is not
                // laid over them; a later frame decides.
                if (in.recheckShort && t > 0 && c >= 0.9) return StitchResult::paused(PauseReason::ambiguousOverlap);
                t = *known;
                c = 0.6;
                unproven = true;
            }
            skipToUnsettled = true;
        }
    }
    if (!skipToUnsettled && !known && in.minTravel && *in.minTravel >= 1 && t < *in.minTravel) {
        const std::int64_t e = std::max((*in.minTravel + (in.maxTravel ? *in.maxTravel : *in.minTravel)) / 2, *in.minTravel);
        const auto p = measureTravel(e, *previous, cut);
        if (p && p->isExact() && p->rows >= *in.minTravel) {
            t = p->rows;
            c = 1.0;
        } else {
            return StitchResult::paused(PauseReason::contentChanged);
        }
    }
    if (!in.settled) {
        if (in.maxTravel && !known && isBlank(cut, columns.has() ? &*columns : nullptr)) {
            heldForSparse = true;
            return StitchResult::moving();
        }
        if (100 * t < h * (in.live ? 10 : 35)) return StitchResult::moving();
    }

    // F. Early widening of the box.
    if (!relaying && !widened && !earlyJoins.empty() && latest) {
        const std::optional<Rect> wider = findWiderBox(*latest, frame, t, *box, scale);
        if (!wider) {
            widerSeen.reset();
        } else if (!widerSeen) {
            widerSeen = wider;
        } else {
            const Rect U = widerSeen->united(*wider);
            widerSeen = wider;
            logDefault("box_widened top=" + std::to_string(static_cast<std::int64_t>(U.minY())) +
                       " bottom=" + std::to_string(static_cast<std::int64_t>(U.maxY())) +
                       " joins=" + std::to_string(earlyJoins.size()));
            rebuild(U);
            return addStep(frame, in);
        }
    }

    // G. Size limit.
    const std::int64_t footer = H - static_cast<std::int64_t>(box->maxY());
    if (assembler.outputRow(t) + footer > assembler.outputLimit()) return StitchResult::paused(PauseReason::pixelLimit);

    // The engine before the first guess since the last proven join, kept until a proven join
    // follows (before the size check's answer, so a refused join keeps nothing).
    std::shared_ptr<const ProvenEngine> guessFrom = guessed && !beforeGuesses ? std::make_shared<const ProvenEngine>(*this) : nullptr;

    // H. Placing.
    try {
        std::optional<SeamPath::Seam> seam;
        if (assembler.lastFrame) {
            std::vector<Range> excluded;
            if (reportedScrollbar) excluded.push_back(*reportedScrollbar);
            if (columns.has()) excluded.push_back(columns->scrollbarColumns());
            seam = SeamPath::find(cut, *assembler.lastFrame, t, assembler.minimumMovement(), excluded);
        }
        if (seam) {
            assembler.placeSeam(seam->frame, t, std::nullopt, false, seam->skip, false);
            lowestSeamRow = seam->lowest;
            if (seam->tore) tornRows.push_back(documentTop + t + seam->skip);
            noteBands(documentTop, t, h, seam->skip, seam->lowest);
        } else {
            assembler.placeSeam(cut, t, std::nullopt, false, 0, true);
            lowestSeamRow = 0;
            const std::int64_t s = assembler.lastSeam ? assembler.lastSeam->skip : 0;
            if (assembler.lastSeam && assembler.lastSeam->reason.kind != ScrollSeam::Reason::Kind::middleAgrees)
                tornRows.push_back(documentTop + t + s);
            noteBands(documentTop, t, h, s, s);
        }
    } catch (const FrameMatchException&) {
        return StitchResult::paused(PauseReason::contentChanged);
    }

    // I. Recording.
    if (guessFrom) beforeGuesses = std::move(guessFrom);
    else if (!guessed) beforeGuesses.reset();
    if (unproven) {
        ++unprovenJoins;
        logDefault("join_unproven travel=" + std::to_string(t) + " measured=" + std::to_string(lastDelta) + " known=" +
                   std::to_string(known ? *known : -1));
    }
    documentTop += t;
    lastAdded = t;
    if (!relaying && !widened) {
        if (documentTop - firstMovingTop < H && earlyJoins.size() <= 5) {
            earlyJoins.push_back({frame, t});
        } else {
            earlyJoins.clear();
            widened = true;
        }
    }
    noteBarFree(*previous, cut, t, documentTop);
    unsettledJoin = JoinRecord{*previous, cut, t, documentTop};
    if (!deferRecording) settleJoin();
    if (!in.live && !in.noExpectation && expected >= 1 && c >= 0.9 && expected <= 2 * t)
        ratios.push_back(static_cast<double>(t) / static_cast<double>(expected));
    frameBeforeLast = previous;
    previous = cut;
    latest = frame;
    return StitchResult::appended(t);
}

std::int64_t ProvenEngine::dropGuessedTail() {
    if (!beforeGuesses) return 0;
    const std::int64_t dropped = outputHeight() - beforeGuesses->outputHeight();
    const std::int64_t unproven = unprovenJoins, estimated = estimatedRows;
    ProvenEngine back = *beforeGuesses;
    *this = std::move(back);
    unprovenJoins = unproven;
    estimatedRows = estimated;
    deferRecording = false;
    return dropped;
}

void ProvenEngine::rebuild(const Rect& U) {
    if (!first) return;
    ProvenEngine E(givenScrollbar, scale);
    E.outputFlipped = outputFlipped;
    E.forcedBox = U;
    E.relaying = true;
    E.add(*first, 0, true, true, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false);
    for (const EarlyJoin& join : earlyJoins)
        E.add(join.frame, join.offset, false, true, true, true, join.offset, join.offset + 32, std::nullopt, std::nullopt, false, false);
    E.relaying = false;
    E.earlyJoins = earlyJoins;
    // The replay lays the same joins at their travels: what was unproven stays so.
    E.unprovenJoins = unprovenJoins;
    E.widerSeen.reset();
    E.forcedBox.reset();
    *this = std::move(E);
}

void ProvenEngine::settleJoin() {
    if (!unsettledJoin) return;
    const JoinRecord r = std::move(*unsettledJoin);
    unsettledJoin.reset();
    const std::int64_t h = r.cut.height;
    if (screenAnchor && r.top - lastScreenCompare >= 3 * h / 4) {
        if (columns.has()) columns.edit().noteJoin(r.before, r.cut, r.travel, r.top);
        if (screenAnchorIsFirst) screenAnchorIsFirst = false;
        else if (columns.has()) columns.edit().compareScreens(*screenAnchor, r.cut, r.top - lastScreenCompare);
        screenAnchor = r.cut;
        lastScreenCompare = r.top;
    } else if (columns.has()) {
        columns.edit().noteJoin(r.before, r.cut, r.travel, r.top);
    }
    if (columns.has()) keepLivelyStrip(r.cut, r.top);
    if (!lastKeptTop || r.top - *lastKeptTop >= h / 5) {
        if (auto kept = compressKeptFrame(r.top, h, r.cut)) {
            keptFrames.push_back(std::move(*kept));
            lastKeptTop = r.top;
        }
    }
    if (keptFrames.size() >= 61) thinKeptFrames(keptFrames);
}

void ProvenEngine::keepLivelyStrip(const CaptureFrame& cut, std::int64_t top) {
    std::uint64_t mask = 0;
    for (std::uint64_t m : columns->livelyFixedRows()) mask |= m;
    if (mask == 0) return;
    const std::int64_t bucket = columns->bucket;
    const std::int64_t from = std::countr_zero(mask) * bucket;
    const std::int64_t to = std::min<std::int64_t>((63 - std::countl_zero(mask) + 1) * bucket, cut.width);
    if (from >= to) return;
    keptStrips.edit().push_back({top, {from, to}, cut.height, extractColumns(cut, from, to)});
}

} // namespace quillora::scrolling
