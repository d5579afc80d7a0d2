#include "quillora/scrolling/controller/SidePanelCapture.h"

#include "quillora/scrolling/FrameChecks.h"
#include "quillora/scrolling/ScrollLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillora::scrolling::controller {

namespace {

std::int64_t trunc64(double v) { return static_cast<std::int64_t>(v); }

const char* boolWord(bool b) { return b ? "true" : "false"; }

bool sameBytes(const PixelFrame& a, const PixelFrame& b) {
    return a.width() == b.width() && a.height() == b.height() && a.rgba().size() == b.rgba().size() &&
           std::memcmp(a.rgba().data(), b.rgba().data(), a.rgba().size()) == 0;
}

FrameRef ref(const PixelFrame& f) { return FrameRef(f.width(), f.height(), f.rgba().data()); }

CaptureFrame engineFrame(const PixelFrame& f) { return CaptureFrame{f.width(), f.height(), f.rgba(), ColorSpace::sRGB}; }

// A pane's frame is read 1.1 s after its step: it has come to rest, and the engine may join it
// at once instead of waiting for a second look.
AddHints settledHints() {
    AddHints hints;
    hints.settled = true;
    return hints;
}

} // namespace

// ------------------------------------------------------------------ PanelBar

PanelBar::PanelBar(std::shared_ptr<ScrollPosition> bar, double range, double view, double start, cr::GRect frame)
    : bar_(std::move(bar)), range_(range), view_(view), start_(start), frame_(frame) {}

namespace {
// The bar to `value` (0 top, 1 end) as a beat that answers once the bar took the write.
Beats writeBeat(std::shared_ptr<ScrollPosition> bar, double value, double wait) {
    return {{{}, wait, [bar = std::move(bar), value](std::function<void()> answered) {
                 bar->setValueLater(value, [answered = std::move(answered)](bool) { answered(); });
             }}};
}

// Gives `element` the focus as a beat that answers once the focus was given (or refused).
Beats focusBeat(std::shared_ptr<Focusable> element, double wait) {
    return {{{}, wait, [element = std::move(element)](std::function<void()> answered) {
                 if (!element) {
                     answered();
                     return;
                 }
                 element->focusLater([answered = std::move(answered)](bool) { answered(); });
             }}};
}
} // namespace

Beats PanelBar::stepBy(double points) const {
    // Read, then written from what the read answered (both in the bar's order, off the road's thread).
    return {{{}, 0, [bar = bar_, step = points / range_](std::function<void()> answered) {
                 bar->valueLater([bar, step, answered = std::move(answered)](std::optional<double> current) mutable {
                     bar->setValueLater(std::min(current.value_or(0) + step, 1.0), [answered = std::move(answered)](bool) { answered(); });
                 });
             }}};
}

Beats PanelBar::rewind() { return writeBeat(bar_, 0, 0.3); }
Beats PanelBar::nudge() { return stepBy(60); }
Beats PanelBar::advance() { return stepBy(view_ * 0.25); }
Beats PanelBar::restore() { return writeBeat(bar_, start_, 0); }

// ------------------------------------------------------------------ PanelKeys

PanelKeys::PanelKeys(cr::GRect area, std::shared_ptr<Focusable> target, std::shared_ptr<Focusable> page, std::function<void(const std::string&)> press)
    : area_(area), target_(std::move(target)), page_(std::move(page)), press_(std::move(press)) {}

Beats PanelKeys::rewind() {
    Beats beats = focusBeat(target_, 0.1);
    beats.push_back({[press = press_] { press("Home"); }, 0.5});
    return beats;
}

Beats PanelKeys::pressDown(int count) const {
    Beats beats;
    for (int i = 0; i < count; ++i) beats.push_back({[press = press_] { press("Down"); }, 0.15});
    return beats;
}

Beats PanelKeys::focusPage() { return focusBeat(page_, 0); }

Beats PanelKeys::focusPanel() { return focusBeat(target_, 0); }

Beats PanelKeys::restore() {
    Beats beats = rewind();
    for (auto& beat : focusBeat(page_, 0)) beats.push_back(std::move(beat));
    return beats;
}

std::vector<std::shared_ptr<PanelBar>> findPanelBars(const std::function<std::optional<PanelScrollArea>(cr::GPoint)>& scrollAreaAt,
                                                     cr::GRect panel) {
    std::vector<std::shared_ptr<PanelBar>> out;
    for (double f : {0.25, 0.5, 0.75}) {
        const auto area = scrollAreaAt({panel.x + f * panel.width, panel.midY()});
        if (!area || !area->bar || !(area->frame.height > 0)) continue;
        const double mid = area->frame.midX();
        if (mid < panel.minX() || mid > panel.maxX()) continue;
        if (std::any_of(out.begin(), out.end(), [&](const auto& b) { return b->frame() == area->frame; })) continue;
        if (!(area->documentHeight > 0) || area->documentHeight <= area->frame.height) continue;
        if (!area->settable) continue;
        if (!area->range || !(*area->range > 0) || !area->position) continue;
        out.push_back(std::make_shared<PanelBar>(area->bar, *area->range, area->frame.height, *area->position, area->frame));
    }
    return out;
}

// ------------------------------------------------------------------ the road

// One pane's capture: its own engine and counters.
struct SidePanelCapture::Capture {
    PanelEntry panel;
    std::int64_t margin = 0;
    std::int64_t lower = 0, upper = 0, middle = 0;
    ProvenEngine engine;
    std::int64_t steps = 0, joins = 0, refused = 0, run = 0;
    std::int64_t needed = 0;
    std::int64_t step = 0;     // wheel points a step
    std::int64_t expected = 0; // the step in frame pixels
    Capture(double scale) : engine(std::nullopt, scale) {}
};

SidePanelCapture::SidePanelCapture(SidePanelHost host) : host_(std::move(host)) {}

SidePanelCapture::~SidePanelCapture() { *alive_ = false; }

void SidePanelCapture::wait(double seconds, Step next) {
    std::weak_ptr<bool> alive = alive_;
    host_.clock->after(seconds, [alive, next = std::move(next)] {
        if (auto a = alive.lock(); a && *a) next();
    });
}

void SidePanelCapture::play(Beats beats, Step next) {
    if (beats.empty()) {
        next();
        return;
    }
    Beat first = std::move(beats.front());
    beats.erase(beats.begin());
    auto rest = std::make_shared<Step>([this, wait = first.wait, beats = std::move(beats), next = std::move(next)]() mutable {
        this->wait(wait, [this, beats = std::move(beats), next = std::move(next)]() mutable { play(std::move(beats), std::move(next)); });
    });
    if (!first.later) {
        if (first.act) first.act();
        (*rest)();
        return;
    }
    // The act answers later, maybe on another thread: the road goes on from its answer, on its
    // own thread, unless it was dropped meanwhile.
    std::weak_ptr<bool> alive = alive_;
    std::function<void(std::function<void()>)> post = host_.post;
    if (!post) post = [](std::function<void()> f) { f(); };
    first.later([alive, post, rest] {
        post([alive, rest] {
            if (auto a = alive.lock(); a && *a) (*rest)();
        });
    });
}

std::int64_t SidePanelCapture::minimumWidth() const { return trunc64(host_.scale * 100); }

cr::GRect SidePanelCapture::panelRect(const PanelEntry& p) const {
    const double s = host_.scale;
    return {host_.screenRect.x + double(p.from) / s, host_.screenRect.y + box_.minY() / s, double(p.to - p.from) / s, box_.height / s};
}

cr::GPoint SidePanelCapture::pointAt(std::int64_t column) const {
    const double s = host_.scale;
    return {host_.screenRect.x + double(column) / s, host_.screenRect.y + (box_.minY() + box_.height * 0.3) / s};
}

std::optional<PixelFrame> SidePanelCapture::cutBelowBox(std::int64_t from, std::int64_t to, std::int64_t margin) const {
    const auto frame = host_.latestFrame();
    if (!frame) return std::nullopt;
    const std::int64_t top = trunc64(box_.minY()), bottom = frame->height() - margin;
    if (bottom <= top || top < 0) return std::nullopt;
    try {
        return frame->rows(top, bottom).columns(from, to);
    } catch (...) {
        return std::nullopt;
    }
}

void SidePanelCapture::run(std::vector<PanelEntry> panels, std::optional<Rect> box, std::int64_t outputHeight, std::function<void()> done) {
    done_ = std::move(done);
    auto finishRoad = [this] {
        host_.showStatus({"Saving", CaptureStatus::Tone::saving, std::nullopt});
        if (auto d = std::move(done_)) d();
    };
    if (!box) {
        finishRoad();
        return;
    }
    box_ = *box;
    outputHeight_ = outputHeight;
    for (const auto& p : panels)
        if (p.to - p.from >= minimumWidth()) input_.push_back(p);
    if (input_.empty()) {
        finishRoad();
        return;
    }
    host_.showStatus({"Side menu\u2026", CaptureStatus::Tone::waiting, std::nullopt});
    std::weak_ptr<bool> alive = alive_;
    std::function<void(std::function<void()>)> post = host_.post;
    if (!post) post = [](std::function<void()> f) { f(); };
    host_.pageToTop([this, alive, post] {
        post([this, alive] {
            if (auto a = alive.lock(); a && *a) wait(0.7, [this] { moverRoad(0, [this] { wheelRoad(); }); });
        });
    });
}

// ---- by movers

void SidePanelCapture::moverRoad(std::size_t index, Step then) {
    if (index >= input_.size()) {
        then();
        return;
    }
    if (!host_.finishing()) {
        // A cancelled capture drops every pane that has not started.
        then();
        return;
    }
    const PanelEntry p = input_[index];
    std::weak_ptr<bool> alive = alive_;
    host_.movers(panelRect(p), [this, alive, index, p, then = std::move(then)](std::vector<std::shared_ptr<PanelMover>> movers) mutable {
        if (auto a = alive.lock(); !a || !*a) return;
        if (movers.empty()) {
            logDefault("side_panel_keys nothing_to_move");
            handedOn_.push_back(p);
            moverRoad(index + 1, std::move(then));
            return;
        }
        runMovers(index, std::move(movers), 0, false, std::move(then));
    });
}

void SidePanelCapture::runMovers(std::size_t index, std::vector<std::shared_ptr<PanelMover>> movers, std::size_t m, bool handOn, Step then) {
    const PanelEntry p = input_[index];
    if (m >= movers.size() || !host_.finishing()) {
        if (handOn) handedOn_.push_back(p);
        moverRoad(index + 1, std::move(then));
        return;
    }
    auto mover = movers[m];
    movementTest(p, mover, [this, index, movers, m, handOn, p, mover, then](bool passed, std::int64_t lower, std::int64_t upper) mutable {
        if (!passed) {
            runMovers(index, std::move(movers), m + 1, true, std::move(then));
            return;
        }
        moverCapture(p, mover, lower, upper, [this, index, movers, m, handOn, then]() mutable {
            runMovers(index, std::move(movers), m + 1, handOn, std::move(then));
        });
    });
}

void SidePanelCapture::movementTest(const PanelEntry& p, std::shared_ptr<PanelMover> mover,
                                    std::function<void(bool, std::int64_t, std::int64_t)> then) {
    play(mover->rewind(), [this, p, mover, then] {
        auto first = cutBelowBox(p.from, p.to, 0);
        if (!first) {
            then(false, 0, 0);
            return;
        }
        play(mover->nudge(), [this, p, mover, then, first] {
            wait(0.5, [this, p, mover, then, first] {
                auto failed = [this, mover, then] {
                    logDefault("side_panel_keys moved=false");
                    play(mover->restore(), [then] { then(false, 0, 0); });
                };
                auto second = cutBelowBox(p.from, p.to, 0);
                if (!second || sameBytes(*first, *second)) {
                    failed();
                    return;
                }
                // Without a newest frame the right end falls to 0: no columns to capture is a
                // pane that did not move, not a capture of nothing.
                auto found = [failed, then](std::int64_t lower, std::int64_t upper) {
                    if (upper <= lower) {
                        failed();
                        return;
                    }
                    then(true, lower, upper);
                };
                if (auto f = mover->frame()) {
                    const auto newest = host_.latestFrame();
                    const double s = host_.scale;
                    found(std::max<std::int64_t>(0, trunc64((f->minX() - host_.screenRect.minX()) * s)),
                          std::min<std::int64_t>(trunc64((f->maxX() - host_.screenRect.minX()) * s), newest ? newest->width() : 0));
                    return;
                }
                movedColumns(*first, *second, [this, p, failed, found](std::optional<Range> moved) {
                    if (!moved) {
                        failed();
                        return;
                    }
                    const std::int64_t lower = p.from + moved->lower;
                    std::int64_t upper = p.from + moved->upper;
                    const auto newest = host_.latestFrame();
                    if (upper == p.to && p.from == 0 && newest) {
                        const std::int64_t limit = std::min(p.to + trunc64(host_.scale * 60), newest->width());
                        if (auto edge = findEdgeColumnForward(ref(*newest), p.to, limit)) upper = *edge;
                    }
                    found(lower, upper);
                });
            });
        });
    });
}

void SidePanelCapture::moverCapture(const PanelEntry& p, std::shared_ptr<PanelMover> mover, std::int64_t lower, std::int64_t upper, Step then) {
    play(mover->rewind(), [this, p, mover, lower, upper, then] {
        play(mover->focusPage(), [this, p, mover, lower, upper, then] {
            wait(1.1, [this, p, mover, lower, upper, then] {
                auto c = std::make_shared<Capture>(host_.scale);
                c->panel = p;
                c->lower = lower;
                c->upper = upper;
                c->needed = trunc64(double(outputHeight_) - box_.minY());
                auto first = cutBelowBox(lower, upper, 0);
                if (!first) {
                    then();
                    return;
                }
                c->engine.add(engineFrame(*first), settledHints());
                play(mover->focusPanel(), [this, c, mover, then] { moverStep(c, mover, then); });
            });
        });
    });
}

bool SidePanelCapture::tallEnough(const Capture& c) const {
    if (c.engine.box) return c.engine.outputHeight() >= c.needed;
    if (c.engine.first) return c.engine.first->height >= c.needed;
    return c.needed <= 0;
}

void SidePanelCapture::count(Capture& c, const StitchResult& r) {
    switch (r.kind) {
    case StitchResult::Kind::appended:
        ++c.joins;
        c.run = 0;
        break;
    case StitchResult::Kind::paused:
        ++c.refused;
        ++c.run;
        break;
    default: ++c.run; break;
    }
}

bool SidePanelCapture::complete(const Capture& c) const {
    return c.refused == 0 && c.joins >= 1 && (c.run >= 2 || c.engine.outputHeight() >= c.needed);
}

void SidePanelCapture::moverStep(std::shared_ptr<Capture> c, std::shared_ptr<PanelMover> mover, Step then) {
    if (!(host_.finishing() && c->run < 2 && c->steps <= 23 && !tallEnough(*c))) {
        moverEnd(c, mover, then);
        return;
    }
    play(mover->advance(), [this, c, mover, then] {
        ++c->steps;
        wait(1.1, [this, c, mover, then] {
            auto frame = cutBelowBox(c->lower, c->upper, 0);
            if (!frame) {
                moverEnd(c, mover, then);
                return;
            }
            count(*c, c->engine.add(engineFrame(*frame), settledHints()));
            moverStep(c, mover, then);
        });
    });
}

void SidePanelCapture::moverEnd(std::shared_ptr<Capture> c, std::shared_ptr<PanelMover> mover, Step then) {
    const bool done = complete(*c);
    char line[256];
    std::snprintf(line, sizeof line, "side_panel_keys columns=%ld of=%ld steps=%ld joins=%ld refused=%ld height=%ld needed=%ld complete=%s",
                  long(c->upper - c->lower), long(c->panel.to - c->panel.from), long(c->steps), long(c->joins), long(c->refused),
                  long(c->engine.outputHeight()), long(c->needed), boolWord(done));
    logDefault(line);
    auto restore = [this, mover, then] { play(mover->restore(), then); };
    if (done) store(c, restore);
    else restore();
}

void SidePanelCapture::store(std::shared_ptr<Capture> c, Step then) {
    std::optional<PixelFrame> image;
    try {
        image = c->engine.finishedFrame();
    } catch (...) {
    }
    if (!image) {
        then();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    host_.storePanelImage(c->lower, c->upper, std::move(*image), [alive, then] {
        if (auto a = alive.lock(); a && *a) then();
    });
}

// ---- by wheel

void SidePanelCapture::wheelRoad() {
    stack_ = handedOn_;
    if (host_.tookOver() || stack_.empty()) {
        host_.showStatus({"Saving", CaptureStatus::Tone::saving, std::nullopt});
        if (auto d = std::move(done_)) d();
        return;
    }
    if (!host_.finishing()) {
        endRoad();
        return;
    }
    const PanelEntry p = stack_.back();
    stack_.pop_back();
    takePanel(p);
}

void SidePanelCapture::takePanel(PanelEntry p) {
    const std::int64_t margin = p.same ? trunc64(host_.scale * 28) : 0;
    probe(p, margin, 0);
}

void SidePanelCapture::probe(PanelEntry p, std::int64_t margin, int index) {
    static constexpr double fractions[] = {0.5, 0.75, 0.25};
    const std::int64_t column = p.from + trunc64(double(p.to - p.from) * fractions[index]);
    host_.placePointer(pointAt(column));
    wait(0.3, [this, p, margin, index] { probeDirection(p, margin, index, 1); });
}

void SidePanelCapture::probeDirection(PanelEntry p, std::int64_t margin, int index, int direction) {
    auto nothing = [this, p, margin, index, direction] {
        if (direction == 1) {
            probeDirection(p, margin, index, -1);
            return;
        }
        static constexpr double fractions[] = {0.5, 0.75, 0.25};
        tried_.push_back(p.from + trunc64(double(p.to - p.from) * fractions[index]));
        wait(1.1, [this, p, margin, index] {
            if (index < 2) {
                probe(p, margin, index + 1);
                return;
            }
            logDefault("side_panel columns=" + std::to_string(p.to - p.from) + " scrolls=false");
            nextPanel();
        });
    };
    auto first = cutBelowBox(p.from, p.to, margin);
    if (!first) {
        nothing();
        return;
    }
    host_.wheel(120.0 * direction);
    wait(0.3, [this, p, margin, first, nothing] {
        auto second = cutBelowBox(p.from, p.to, margin);
        if (!second || sameBytes(*first, *second)) {
            nothing();
            return;
        }
        movedColumns(*first, *second, [this, p, margin, nothing](std::optional<Range> moved) {
            if (!moved) {
                nothing();
                return;
            }
            movingColumns(p, margin, p.from + moved->lower, p.from + moved->upper);
        });
    });
}

void SidePanelCapture::movedColumns(PixelFrame first, PixelFrame second, std::function<void(std::optional<Range>)> then) {
    auto moved = std::make_shared<std::optional<Range>>();
    auto job = [moved, first = std::move(first), second = std::move(second)] { *moved = changedPaneColumn(ref(first), ref(second)); };
    std::weak_ptr<bool> alive = alive_;
    auto answer = [alive, moved, then = std::move(then)] {
        if (auto a = alive.lock(); a && *a) then(*moved);
    };
    if (!host_.offOwner) {
        job();
        answer();
        return;
    }
    host_.offOwner(std::move(job), std::move(answer));
}

void SidePanelCapture::movingColumns(PanelEntry p, std::int64_t margin, std::int64_t lower, std::int64_t upper) {
    // What the moving part leaves of the pane may be a pane of its own; the right one goes next.
    for (const auto& [a, b] : {std::pair{p.from, lower}, std::pair{upper, p.to}}) {
        if (b - a < minimumWidth()) continue;
        if (std::any_of(tried_.begin(), tried_.end(), [&](std::int64_t c) { return a <= c && c < b; })) continue;
        stack_.push_back({a, b, p.same});
    }
    if (const auto newest = host_.latestFrame(); newest && newest->height() > trunc64(box_.minY())) {
        const std::int64_t reach = trunc64(host_.scale * 60);
        bool found = false;
        if (upper == p.to && p.from == 0) {
            if (auto edge = findEdgeColumnForward(ref(*newest), upper, std::min(upper + reach, newest->width()))) {
                upper = *edge;
                found = true;
            }
        }
        if (!found && lower == p.from && p.to == newest->width()) {
            if (auto edge = findEdgeColumnStepping(ref(*newest), lower - 1, std::max<std::int64_t>(lower - reach, 0), -1)) lower = *edge + 1;
        }
    }
    auto c = std::make_shared<Capture>(host_.scale);
    c->panel = p;
    c->margin = margin;
    c->lower = lower;
    c->upper = upper;
    c->middle = lower + (upper - lower) / 2;
    c->step = static_cast<std::int32_t>(box_.height / host_.scale * 0.25);
    c->expected = trunc64(host_.scale * double(c->step));
    c->needed = trunc64(double(outputHeight_) - box_.minY());
    host_.placePointer(pointAt(c->middle));
    wait(0.2, [this, c] {
        scrollBack(3, [this, c] {
            host_.parkPointer();
            wait(1.1, [this, c] { wheelCapture(c); });
        });
    });
}

void SidePanelCapture::scrollBack(int left, Step then) {
    if (left == 0) {
        then();
        return;
    }
    host_.wheel(-2000);
    wait(0.35, [this, left, then] { scrollBack(left - 1, then); });
}

void SidePanelCapture::wheelCapture(std::shared_ptr<Capture> c) {
    auto first = cutBelowBox(c->lower, c->upper, c->margin);
    if (!first) {
        nextPanel();
        return;
    }
    host_.placePointer(pointAt(c->middle));
    wait(0.15, [this, c, first] {
        AddHints hints;
        hints.settled = true;
        c->engine.add(engineFrame(*first), hints);
        wheelStep(c);
    });
}

void SidePanelCapture::wheelStep(std::shared_ptr<Capture> c) {
    if (!host_.finishing() || host_.tookOver() || c->run >= 2 || c->steps >= 12 || c->engine.outputHeight() >= c->needed) {
        wheelEnd(c);
        return;
    }
    host_.wheel(double(c->step));
    ++c->steps;
    wait(1.1, [this, c] {
        auto frame = cutBelowBox(c->lower, c->upper, c->margin);
        if (!frame) {
            wheelEnd(c);
            return;
        }
        AddHints hints;
        hints.expected = c->expected;
        hints.settled = true;
        count(*c, c->engine.add(engineFrame(*frame), hints));
        wheelStep(c);
    });
}

void SidePanelCapture::wheelEnd(std::shared_ptr<Capture> c) {
    const bool done = complete(*c);
    char line[256];
    std::snprintf(line, sizeof line, "side_panel columns=%ld of=%ld steps=%ld joins=%ld refused=%ld height=%ld needed=%ld complete=%s",
                  long(c->upper - c->lower), long(c->panel.to - c->panel.from), long(c->steps), long(c->joins), long(c->refused),
                  long(c->engine.outputHeight()), long(c->needed), boolWord(done));
    logDefault(line);
    auto back = [this] { scrollBack(3, [this] { nextPanel(); }); };
    if (done) store(c, back);
    else back();
}

void SidePanelCapture::nextPanel() {
    ++handled_;
    if (!host_.finishing() || host_.tookOver() || stack_.empty()) {
        endRoad();
        return;
    }
    const PanelEntry p = stack_.back();
    stack_.pop_back();
    if (handled_ >= 4) {
        endRoad();
        return;
    }
    takePanel(p);
}

void SidePanelCapture::endRoad() {
    host_.parkPointer();
    host_.showStatus({"Saving", CaptureStatus::Tone::saving, std::nullopt});
    if (auto d = std::move(done_)) d();
}

} // namespace quillora::scrolling::controller
