#include "quillora/canvas/TouchRecognizers.h"

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

namespace {

bool isTouching(TouchPhase phase) {
    return phase == TouchPhase::began || phase == TouchPhase::moved || phase == TouchPhase::stationary;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void erase(std::vector<std::int64_t>& list, std::int64_t id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

double span(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

} // namespace

// --- shared gesture bookkeeping -------------------------------------------------------------------

void TouchGestureRecognizer::setState(GestureState state) {
    state_ = state;
    // A failure is silent: the canvas learns of it at the next action, if any.
    if (state != GestureState::failed && state != GestureState::possible && action) action();
}

bool TouchGestureRecognizer::isDelivered(std::int64_t id) const { return contains(delivered_, id); }

void TouchGestureRecognizer::reset() {
    state_ = GestureState::possible;
    ignoringSequence_ = false;
    resetPending_ = false;
    delivered_.clear();
    judged_.clear();
    windowPoint_ = Point{};
    resetFields();
}

void TouchGestureRecognizer::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) return;
    if (state_ == GestureState::began || state_ == GestureState::changed) setState(GestureState::cancelled);
    const bool fingersDown = !judged_.empty();
    reset();
    // The fingers still down belong to the dropped gesture; the next sequence starts afresh.
    ignoringSequence_ = fingersDown;
}

void TouchGestureRecognizer::dropTouches() {
    setEnabled(false);
    setEnabled(true);
}

void TouchGestureRecognizer::finishIfSequenceOver(const TouchEvent& event) {
    const bool terminal = state_ == GestureState::ended || state_ == GestureState::cancelled ||
                          state_ == GestureState::failed;
    if (!terminal && !ignoringSequence_) return;
    const bool anyTouching = std::any_of(event.touches.begin(), event.touches.end(),
                                         [](const TouchPoint& t) { return isTouching(t.phase); });
    // A finished gesture sees nothing more of its sequence; once every finger is up it is reset
    // before the next sequence, so its final state and samples stay readable until then.
    if (anyTouching) ignoringSequence_ = true;
    else resetPending_ = true;
}

void TouchGestureRecognizer::handleTouchEvent(const TouchEvent& event) {
    if (resetPending_) reset();
    if (!enabled_ || ignoringSequence_) {
        if (enabled_) finishIfSequenceOver(event);
        return;
    }
    bool delivered = false, ended = false;
    for (const auto& t : event.touches) {
        if (!t.direct) continue;
        // A touch is judged where it lands: one that starts on a control over the canvas never
        // reaches the recogniser, even after it slides onto the canvas.
        if (isTouching(t.phase) && !contains(judged_, t.id)) {
            judged_.push_back(t.id);
            if (t.landsOnView) delivered_.push_back(t.id);
        }
        if (contains(delivered_, t.id) && t.phase != TouchPhase::stationary) {
            delivered = true;
            if (t.phase == TouchPhase::ended) ended = true;
        }
    }
    if (delivered) processTouches(event, ended);
    for (const auto& t : event.touches)
        if (t.phase == TouchPhase::ended || t.phase == TouchPhase::cancelled) {
            erase(judged_, t.id);
            erase(delivered_, t.id);
        }
    finishIfSequenceOver(event);
}

void TouchGestureRecognizer::handleTouchCancel() {
    if (resetPending_) reset();
    // A gesture that already finished keeps its final state; either way the sequence is over.
    if (enabled_ && !ignoringSequence_ && !judged_.empty()) touchesCancelled();
    resetPending_ = true;
}

// --- one finger -------------------------------------------------------------------------------------

std::vector<TouchStrokeRecognizer::Sample> TouchStrokeRecognizer::takeSamples() {
    std::vector<Sample> taken(samples.begin(), samples.end());
    samples.clear(); // keeps its capacity
    return taken;
}

void TouchStrokeRecognizer::resetFields() {
    primary_.reset();
    phase_ = Phase::idle;
    samples.clear();
    strokeStart_.reset();
    strokeTravel_ = 0;
}

void TouchStrokeRecognizer::processTouches(const TouchEvent& event, bool ended) {
    std::vector<const TouchPoint*> active, present;
    for (const auto& t : event.touches) {
        if (!t.direct) continue;
        present.push_back(&t);
        if (isTouching(t.phase)) active.push_back(&t);
    }
    if (!primary_ && active.size() == 1) primary_ = active.front()->id;
    const TouchPoint* drawing = nullptr;
    if (primary_)
        for (const auto* t : present)
            if (t->id == *primary_) drawing = t;
    const bool lifted = ended && drawing && drawing->phase == TouchPhase::ended;
    const size_t n = active.size();
    const bool early = !strokeStart_ ||
                       (event.timestamp - strokeStart_->time < commitTime && strokeTravel_ < commitTravel);

    enum class Outcome { begin, move, finish, abandon, quiet };
    Outcome outcome = Outcome::quiet;
    switch (phase_) {
    case Phase::idle:
        if (n == 1) phase_ = Phase::drawing, outcome = Outcome::begin;
        else if (n >= 2) phase_ = Phase::navigation;
        break;
    case Phase::drawing:
        if (n == 1 && !lifted) outcome = Outcome::move;
        else if (n == 1) phase_ = Phase::navigation, outcome = Outcome::finish;
        else if (n == 0) phase_ = Phase::idle, outcome = Outcome::finish;
        else phase_ = Phase::navigation, outcome = early ? Outcome::abandon : Outcome::finish;
        break;
    case Phase::navigation:
        if (n == 0) phase_ = Phase::idle;
        break;
    }

    auto abandon = [&] {
        samples.clear();
        samples.push_back(Sample{Sample::Kind::cancel, {}});
        setState(GestureState::cancelled);
    };
    auto advance = [&](Point p) {
        strokeTravel_ += span(windowPoint_, p);
        windowPoint_ = p;
    };
    switch (outcome) {
    case Outcome::begin:
        if (!drawing) return abandon();
        strokeStart_ = StrokeStart{event.timestamp, drawing->windowPoint};
        strokeTravel_ = 0;
        windowPoint_ = drawing->windowPoint;
        samples.push_back(Sample{Sample::Kind::begin, windowPoint_});
        setState(GestureState::began);
        break;
    case Outcome::move:
        if (!drawing) return abandon();
        advance(drawing->windowPoint);
        samples.push_back(Sample{Sample::Kind::move, windowPoint_});
        setState(GestureState::changed);
        break;
    case Outcome::finish:
        if (!drawing) return abandon();
        advance(drawing->windowPoint);
        samples.push_back(Sample{Sample::Kind::move, windowPoint_});
        samples.push_back(Sample{Sample::Kind::end, windowPoint_});
        setState(GestureState::ended);
        break;
    case Outcome::abandon: abandon(); break;
    case Outcome::quiet:
        if (!primary_) setState(GestureState::failed);
        break;
    }
}

void TouchStrokeRecognizer::touchesCancelled() {
    samples.clear();
    if (primary_) {
        samples.push_back(Sample{Sample::Kind::cancel, {}});
        setState(GestureState::cancelled);
    } else {
        setState(GestureState::failed);
    }
}

// --- two fingers ------------------------------------------------------------------------------------

void TouchViewportRecognizer::OwnedTouches::note(std::int64_t identity, bool eligible) {
    if (contains(seen, identity)) return;
    seen.push_back(identity);
    if (eligible) identities.push_back(identity);
}

void TouchViewportRecognizer::OwnedTouches::forget(std::int64_t identity) {
    erase(identities, identity);
    erase(seen, identity);
}

bool TouchViewportRecognizer::OwnedTouches::owns(std::int64_t identity) const { return contains(identities, identity); }

std::vector<TouchViewportRecognizer::Sample> TouchViewportRecognizer::takeSamples() {
    std::vector<Sample> taken(samples.begin(), samples.end());
    samples.clear();
    return taken;
}

void TouchViewportRecognizer::resetFields() {
    identities_.clear();
    owned_ = OwnedTouches{};
    samples.clear();
    tracking_ = false;
}

void TouchViewportRecognizer::processTouches(const TouchEvent& event, bool ended) {
    if (!hasScrollView) return;
    for (const auto& t : event.touches)
        if (t.direct && isTouching(t.phase)) owned_.note(t.id, isDelivered(t.id));
    for (const auto& t : event.touches)
        if (t.direct && (t.phase == TouchPhase::ended || t.phase == TouchPhase::cancelled)) owned_.forget(t.id);
    std::vector<const TouchPoint*> candidates;
    for (const auto& t : event.touches)
        if (t.direct && isTouching(t.phase) && owned_.owns(t.id)) candidates.push_back(&t);

    auto frameOf = [](Point p0, Point p1) {
        return Frame{Point{(p0.x + p1.x) * 0.5, (p0.y + p1.y) * 0.5}, span(p0, p1)};
    };
    if (candidates.size() == 2) {
        const Frame frame = frameOf(candidates[0]->windowPoint, candidates[1]->windowPoint);
        windowPoint_ = frame.center;
        const bool samePair = identities_.size() == 2 &&
                              std::all_of(identities_.begin(), identities_.end(), [&](std::int64_t id) {
                                  return id == candidates[0]->id || id == candidates[1]->id;
                              });
        samples.push_back(Sample{samePair ? Sample::Kind::move : Sample::Kind::begin, frame});
        identities_ = {candidates[0]->id, candidates[1]->id};
        const bool wasTracking = tracking_;
        tracking_ = true;
        setState(wasTracking ? GestureState::changed : GestureState::began);
        return;
    }
    if (ended && identities_.size() == 2) {
        // The last movement of a pair whose finger lifts is not lost.
        const TouchPoint *a = nullptr, *b = nullptr;
        for (const auto& t : event.touches) {
            if (!t.direct) continue;
            if (t.id == identities_[0]) a = &t;
            if (t.id == identities_[1]) b = &t;
        }
        if (a && b) {
            const Frame frame = frameOf(a->windowPoint, b->windowPoint);
            windowPoint_ = frame.center;
            samples.push_back(Sample{Sample::Kind::move, frame});
        }
    }
    identities_.clear();
    if (!candidates.empty()) {
        if (!tracking_) return;
        samples.push_back(Sample{Sample::Kind::pause, {}});
        setState(GestureState::changed);
        return;
    }
    samples.push_back(Sample{Sample::Kind::end, {}});
    setState(tracking_ ? GestureState::ended : GestureState::failed);
}

void TouchViewportRecognizer::touchesCancelled() {
    samples.push_back(Sample{Sample::Kind::end, {}});
    setState(tracking_ ? GestureState::cancelled : GestureState::failed);
}

} // namespace quillora::canvas
