#include "quillora/scrolling/controller/PageMovers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>

#include "quillora/scrolling/ScrollLog.h"

namespace quillora::scrolling::controller {

namespace {
// Between the presses of one burst: a browser glides to the sum of the presses it has taken, and
// each press that comes later pushes the glide's end back by as much (a page step's Up presses
// behind its Page Down lengthen its glide by their gaps). Presses 5 ms apart were seen to leave
// Chromium's page off the count; 12 ms apart it took every press in every run tried, idle and
// beside a machine kept busy, and each step's glide ends some 8 ms sooner for each Up press than
// at 20 ms.
constexpr double keyGapSeconds = 0.012;
// A press waits for keys the user holds (a shortcut takes a person a tenth of a second or two),
// looked at this often, and this long at most.
constexpr double keyHoldLookSeconds = 0.01;
constexpr double keyHoldWaitSeconds = 1.0;
} // namespace

SmoothScroller::SmoothScroller(std::shared_ptr<LoopClock> clock, std::function<double(int)> post)
    : clock_(std::move(clock)), post_(std::move(post)) {}

SmoothScroller::~SmoothScroller() { *alive_ = false; }

void SmoothScroller::move(double pace, double distance) {
    target = pace;
    room = distance;
    startTimer();
}

void SmoothScroller::startTimer() {
    if (running_) return;
    running_ = true;
    lastTick = clock_->now();
    schedule();
}

void SmoothScroller::schedule() {
    std::weak_ptr<bool> alive = alive_;
    clock_->after(1.0 / 60, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a || !running_) return;
        tick();
        if (running_) schedule();
    });
}

void SmoothScroller::stop() {
    running_ = false;
    target = 0;
    current = 0;
    remainder = 0;
    room = std::numeric_limits<double>::infinity();
}

double SmoothScroller::drainMoved() {
    const double moved = postedSinceDrain;
    room -= moved;
    postedSinceDrain = 0;
    return moved;
}

void SmoothScroller::tick() {
    const double now = clock_->now();
    const double dt = std::min(now - lastTick, 0.05);
    lastTick = now;
    const double remaining = std::max(0.0, room - postedSinceDrain - remainder);
    const double wanted = std::min(remaining * 8, target);
    current = current + std::min(dt * 8, 1.0) * (wanted - current);
    if (remaining < 3 || (target == 0 && current < 1)) {
        current = 0;
        return;
    }
    remainder += std::min(remaining, dt * current);
    const double whole = std::floor(remainder);
    if (whole < 1) return;
    remainder -= whole;
    const double moved = post_ ? post_(static_cast<int>(whole)) : 0;
    postedSinceDrain += moved;
}

PositionMover::PositionMover(std::shared_ptr<ScrollPosition> bar, double range, int direction, std::shared_ptr<LoopClock> clock,
                             std::function<void(std::function<void()>)> postToOwner)
    : bar(std::move(bar)), range(std::max(range, 1.0)), direction(direction < 0 ? -1 : 1), clock_(std::move(clock)),
      post_(std::move(postToOwner)) {
    if (!post_) post_ = [](std::function<void()> f) { f(); };
}

PositionMover::~PositionMover() { *alive_ = false; }

void PositionMover::dropStep() {
    target.reset();
    stepReading_ = false;
    ++ticket_;
}

void PositionMover::move(double, double distance) {
    if (isBusy() || !(distance >= 1)) return;
    const unsigned long ticket = ++ticket_;
    stepReading_ = true;
    // The read that showed the last write settled, asked a moment ago with nothing written since,
    // is where the bar stands: the step starts from it. Else the bar is read first.
    if (readCurrent_ && clock_->now() - lastReadAskedAt <= 0.1) {
        readCurrent_ = false;
        stepRead(ticket, distance, lastRead);
        return;
    }
    readCurrent_ = false;
    lastReadAskedAt = clock_->now();
    std::weak_ptr<bool> alive = alive_;
    bar->valueLater([this, alive, post = post_, ticket, distance](std::optional<double> v) {
        post([this, alive, ticket, distance, v] {
            if (auto a = alive.lock(); a && *a) stepRead(ticket, distance, v);
        });
    });
}

void PositionMover::stepRead(unsigned long ticket, double distance, std::optional<double> v) {
    if (ticket != ticket_ || !stepReading_) return; // reset or stopped meanwhile: nothing is written
    stepReading_ = false;
    lastRead = v;
    if (!v) return;
    const double cap = steps <= 1 ? 80 : steps <= 7 ? 160 : distance;
    const double capped = std::min(distance, cap);
    const double next = std::clamp(*v + capped * direction / range, 0.0, 1.0);
    const double moved = range * std::abs(next - *v);
    if (moved < 0.5) return;
    writing_ = true;
    ++writesAsked_;
    std::weak_ptr<bool> alive = alive_;
    bar->setValueLater(next, [this, alive, post = post_, ticket, next, moved](bool ok) {
        post([this, alive, ticket, next, moved, ok] {
            if (auto a = alive.lock(); a && *a) writeAnswered(ticket, next, moved, ok);
        });
    });
}

void PositionMover::writeAnswered(unsigned long ticket, double next, double moved, bool ok) {
    writing_ = false;
    if (!ok) return;
    // The bar took the write: the page moved, whether or not the step was dropped meanwhile.
    lastWritten = next;
    steps += 1;
    written = moved;
    movedSinceDrain += moved;
    if (ticket != ticket_) return;
    target = next;
    settleUntil = clock_->now() + 0.3;
    // The settle check's read is asked as the settle time comes, so that its answer is in when the
    // loop looks next.
    std::weak_ptr<bool> alive = alive_;
    clock_->after(0.3, [this, alive] {
        if (auto a = alive.lock(); a && *a && target) askRead();
    });
}

void PositionMover::askRead() {
    if (checking_) return;
    checking_ = true;
    const double asked = clock_->now();
    const unsigned long writesBefore = writesAsked_;
    std::weak_ptr<bool> alive = alive_;
    bar->valueLater([this, alive, post = post_, asked, writesBefore](std::optional<double> v) {
        post([this, alive, asked, writesBefore, v] {
            if (auto a = alive.lock(); !a || !*a) return;
            checking_ = false;
            lastRead = v;
            lastReadAskedAt = asked;
            readCurrent_ = writesBefore == writesAsked_ && !writing_;
        });
    });
}

bool PositionMover::isBusy() {
    if (stepReading_ || writing_) return true;
    if (!target) return false;
    const double now = clock_->now();
    if (now < settleUntil) return true;
    if (now > settleUntil + 1.2) {
        target.reset();
        return false;
    }
    // Only a read asked after the settle time tells whether the bar shows the write; the next one
    // is asked as this one is looked at (a bar that answers at once answers it here).
    askRead();
    if (lastReadAskedAt < settleUntil || !lastRead) return true;
    if (std::abs(*lastRead - *target) * range < 2) {
        target.reset();
        return false;
    }
    return true;
}

double PositionMover::drainMoved() {
    const double moved = movedSinceDrain;
    movedSinceDrain = 0;
    return moved;
}

} // namespace quillora::scrolling::controller

// ------------------------------------------------------------------ keys

namespace quillora::scrolling::controller {

bool isKeysRouteBrowser(const std::string& windowClass) {
    std::string c = windowClass;
    std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    static const std::set<std::string> browsers{"chromium", "google-chrome", "brave-browser", "microsoft-edge",
                                                "opera",    "vivaldi",       "firefox",       "firefox-esr"};
    return browsers.count(c) > 0;
}

KeyMover::KeyMover(int pid, cr::GRect area, std::shared_ptr<ScrollDesktop> desktop, std::shared_ptr<LoopClock> clock,
                   std::function<void(std::function<void()>)> postToOwner)
    : pid(pid), area(area), desktop_(std::move(desktop)), clock_(std::move(clock)), post_(std::move(postToOwner)) {
    if (!post_) post_ = [](std::function<void()> f) { f(); };
    pointsPerPage = std::floor(area.height * 0.875);
}

KeyMover::~KeyMover() { *alive_ = false; }

void KeyMover::move(double, double distance) {
    if (isSettling()) return;
    // A page step is judged by its frames (it leaves them a good eighth of a view to agree on);
    // the page's elements, read where the last step settled, are kept as the way back.
    const bool page = paging && pageStepPoints() > 0 && distance >= pageStepPoints() * 0.75;
    int presses = static_cast<int>(std::trunc(distance / pointsPerPress));
    // The first bursts are short: a page that scrolls further per press than counted shows it
    // early, and the first join measures what a press moves before the long bursts.
    if (steps <= 1) presses = std::min(presses, 2);
    if (!page && presses < 1) return;
    ++steps;
    const bool unread = !page && unreadBursts;
    auto burst = [this, page, presses, unread](bool read) {
        lastUnread = unread;
        treeBefore = treeNow;
        if (atJoin_) {
            // Without a read where the page stood at this join, the elements of an earlier one
            // stay the measure of a way back, with the rows proven joined since.
            if (read) {
                treeAtJoin = treeBefore;
                treeJoinAt_ = joinAt_;
            }
            atJoin_ = false;
        }
        if (page) sendPage();
        else sendKeys(presses);
    };
    // The read after the last step settled shows where this one starts; else read first. A page
    // step is measured by its frames alone: it waits for no read (a walk of a large page's
    // elements takes longer than its join).
    if (page && clock_->now() < pageNotBefore) {
        // Held back until then: settling meanwhile, so the loop asks for nothing else.
        sending = true;
        std::weak_ptr<bool> alive = alive_;
        const bool fresh = treeFresh_;
        clock_->after(pageNotBefore - clock_->now(), [this, alive, fresh, burst = std::move(burst)] {
            if (auto a = alive.lock(); !a || !*a) return;
            sending = false;
            if (!stopped_) burst(fresh);
        });
        return;
    }
    if (treeFresh_) burst(true);
    else if (page || unread) burst(false);
    else readTree([burst = std::move(burst)] { burst(true); });
}

void KeyMover::readTree(std::function<void()> then) {
    if (!webArea) {
        treeNow.clear();
        treeFresh_ = true;
        lastUnread = false;
        then();
        return;
    }
    reading_ = true;
    readStartedAt = clock_->now();
    std::weak_ptr<bool> alive = alive_;
    webArea->positionsLater([this, alive, post = post_, then = std::move(then)](std::vector<std::pair<std::string, double>> tree) mutable {
        post([this, alive, tree = std::move(tree), then = std::move(then)]() mutable {
            if (auto a = alive.lock(); !a || !*a) return;
            reading_ = false;
            lastUnread = false;
            readEndedAt = clock_->now();
            treeNow = std::move(tree);
            treeFresh_ = !sending && clock_->now() >= settleUntil;
            then();
        });
    });
}

double KeyMover::drainMoved() {
    const double moved = movedSinceDrain;
    movedSinceDrain = 0;
    return moved;
}

bool KeyMover::isSettling() const { return sending || reading_ || refocusing_ || clock_->now() < settleUntil; }

bool KeyMover::settlingByTimeAlone() const { return !sending && !reading_ && !refocusing_ && clock_->now() < settleUntil; }

void KeyMover::endSettle() { settleUntil = std::min(settleUntil, clock_->now()); }

void KeyMover::sendPage() {
    treeFresh_ = false;
    lastWasPage = true;
    lastPageUps = pageLessPresses;
    const double step = pageStepPoints();
    travelled += step;
    movedSinceDrain += step;
    sending = true;
    burstStartedAt = clock_->now();
    burstPresses = 1 + pageLessPresses;
    ++bursts;
    settleUntil = burstStartedAt + pageLessPresses * keyGapSeconds + pageSettle;
    std::weak_ptr<bool> alive = alive_;
    postWhenKeysFree("Page_Down", [this, alive, back = pageLessPresses] {
        clock_->after(keyGapSeconds, [this, alive, back] {
            if (auto a = alive.lock(); a && *a) pressNext(back, "Up");
        });
    });
}

void KeyMover::resendPage() {
    treeFresh_ = false;
    lastWasPage = true;
    lastPageUps = -1;
    sending = true;
    burstStartedAt = clock_->now();
    burstPresses = 1;
    ++bursts;
    // The frames already differ from the last join (the page stands above it): settling a while
    // longer keeps them from counting as the step's still end before its glide shows.
    settleUntil = burstStartedAt + 2 * pageSettle;
    std::weak_ptr<bool> alive = alive_;
    postWhenKeysFree("Page_Down", [this, alive] {
        clock_->after(keyGapSeconds, [this, alive] {
            if (auto a = alive.lock(); a && *a) pressNext(0, "Up");
        });
    });
}

void KeyMover::sendKeys(int count) {
    treeFresh_ = false;
    lastWasPage = false;
    lastPageUps = -1;
    travelled += count * pointsPerPress;
    movedSinceDrain += count * pointsPerPress;
    sending = true;
    burstStartedAt = clock_->now();
    burstPresses = count;
    ++bursts;
    settleUntil = burstStartedAt + count * keyGapSeconds + 0.35;
    pressNext(count, "Down");
}

void KeyMover::sendBack(int count) {
    if (count < 1) return;
    treeFresh_ = false;
    lastWasPage = false;
    lastPageUps = -1;
    travelled -= count * pointsPerPress;
    movedSinceDrain = 0;
    sending = true;
    settleUntil = clock_->now() + count * keyGapSeconds + 0.35;
    pressNext(count, "Up");
}

void KeyMover::backOffPage(int count) {
    if (count < 1) return;
    sendBack(count);
    // Timed and settled as the page step it takes back part of.
    lastWasPage = true;
    burstStartedAt = clock_->now();
    burstPresses = count;
    settleUntil = burstStartedAt + count * keyGapSeconds + pageSettle;
}

void KeyMover::resendBackOff() {
    travelled += pointsPerPress;
    backOffPage(1);
}

void KeyMover::pressNext(int left, const char* key) {
    if (left <= 0) {
        sending = false;
        burstSentAt = clock_->now();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    postWhenKeysFree(key, [this, alive, left, key] {
        clock_->after(keyGapSeconds, [this, alive, left, key] {
            if (auto a = alive.lock(); a && *a) pressNext(left - 1, key);
        });
    });
}

void KeyMover::postWhenKeysFree(const char* key, std::function<void()> then) {
    if (!keysHoldSpent_ && desktop_->userHoldsKeys()) {
        const double now = clock_->now();
        if (keysHeldSince_ < 0) keysHeldSince_ = now;
        if (now - keysHeldSince_ < keyHoldWaitSeconds) {
            settleUntil += keyHoldLookSeconds;
            std::weak_ptr<bool> alive = alive_;
            clock_->after(keyHoldLookSeconds, [this, alive, key, then = std::move(then)]() mutable {
                // A capture that ended meanwhile sends nothing more to the page.
                if (auto a = alive.lock(); a && *a && !stopped_) postWhenKeysFree(key, std::move(then));
            });
            return;
        }
        keysHoldSpent_ = true;
        logDefault("keys_held_by_user waited_ms=" + std::to_string(std::lround((now - keysHeldSince_) * 1000)));
    }
    if (keysHeldSince_ >= 0) {
        logDefault("keys_waited_for_user ms=" + std::to_string(std::lround((clock_->now() - keysHeldSince_) * 1000)));
        keysHeldSince_ = -1;
    }
    desktop_->postKey(key);
    then();
}

void KeyMover::findPage(std::function<void()> then) { findAttempt(0, std::move(then)); }

// The page is looked up and focused off the owner's thread (a browser's tree can be large and slow
// to answer); each answer comes back through the owner and is dropped when the mover has gone or
// stopped meanwhile.
void KeyMover::findAttempt(int attempt, std::function<void()> then) {
    std::weak_ptr<bool> alive = alive_;
    auto post = post_;
    desktop_->webPageAt(pid, {area.midX(), area.midY()},
                        [this, alive, post, attempt, then = std::move(then)](std::shared_ptr<WebPage> page) mutable {
        post([this, alive, post, attempt, page = std::move(page), then = std::move(then)]() mutable {
            if (auto a = alive.lock(); !a || !*a || stopped_) return;
            if (!page && attempt + 1 < 50) {
                clock_->after(0.1, [this, alive, attempt, then = std::move(then)]() mutable {
                    if (auto a = alive.lock(); a && *a && !stopped_) findAttempt(attempt + 1, std::move(then));
                });
                return;
            }
            webArea = std::move(page);
            // A browser pages by its page's view, which a whole window picked around it is taller
            // than: the page's own view, where it tells one that fits the area, counts a Page Down.
            if (const auto view = webArea ? webArea->view() : std::nullopt; view && view->height >= 1 && view->height <= area.height + 1) {
                pointsPerPage = std::floor(view->height * 0.875);
                logDefault("keys_page_view height=" + std::to_string(std::lround(view->height)));
            }
            auto found = [this, then = std::move(then)] {
                logDefault(std::string("keys_page_found=") + (webArea ? "true" : "false"));
                then();
            };
            if (!webArea) {
                found();
                return;
            }
            webArea->focusLater([alive, post, found = std::move(found), this](bool) mutable {
                post([this, alive, found = std::move(found)] {
                    if (auto a = alive.lock(); a && *a && !stopped_) found();
                });
            });
        });
    });
}

void KeyMover::focusPage() {
    refocusing_ = true;
    std::weak_ptr<bool> alive = alive_;
    auto post = post_;
    // Runs on the owner's thread once the page has the focus again (or could not be found).
    auto press = [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        refocusing_ = false;
        if (!stopped_) sendKeys(6);
    };
    desktop_->webPageAt(pid, {area.midX(), area.midY()}, [this, alive, post, press](std::shared_ptr<WebPage> page) {
        post([this, alive, post, press, page = std::move(page)]() mutable {
            if (auto a = alive.lock(); !a || !*a) return;
            if (!page || stopped_) {
                press();
                return;
            }
            webArea = std::move(page);
            webArea->focusLater([post, press](bool) { post(press); });
        });
    });
}

namespace {
// The shift most elements agree on between two readings (positive down the page); on a tie the
// first met in `before` leads. None when no element moved.
std::optional<long> agreedShift(const std::vector<std::pair<std::string, double>>& before,
                                const std::vector<std::pair<std::string, double>>& now) {
    std::unordered_map<std::string, double> at(now.begin(), now.end());
    std::vector<std::pair<long, int>> votes;
    for (const auto& [key, was] : before) {
        const auto it = at.find(key);
        if (it == at.end() || std::abs(was - it->second) < 1) continue;
        const long d = std::lround(was - it->second);
        auto v = std::find_if(votes.begin(), votes.end(), [d](const auto& e) { return e.first == d; });
        if (v == votes.end()) votes.emplace_back(d, 1);
        else ++v->second;
    }
    if (votes.empty()) return std::nullopt;
    auto best = votes.begin();
    for (auto v = votes.begin(); v != votes.end(); ++v)
        if (v->second > best->second) best = v;
    return best->first;
}
} // namespace

std::optional<double> KeyMover::travelSinceJoin() {
    if (treeAtJoin.empty() || lastUnread) return std::nullopt;
    const auto shift = agreedShift(treeAtJoin, treeNow);
    if (!shift) return std::nullopt;
    return static_cast<double>(*shift) - (joinAt_ - treeJoinAt_);
}

std::optional<double> KeyMover::measureTravel() {
    if (lastUnread) return std::nullopt;
    const auto best = agreedShift(treeBefore, treeNow);
    if (!best || *best <= 0) return std::nullopt;
    return static_cast<double>(*best);
}

bool KeyMover::pageMoved() {
    if (lastUnread) return false;
    std::unordered_map<std::string, double> at(treeNow.begin(), treeNow.end());
    int moved = 0;
    for (const auto& [key, before] : treeBefore) {
        const auto it = at.find(key);
        if (it != at.end() && std::abs(before - it->second) >= 8) ++moved;
    }
    return moved > 2;
}

} // namespace quillora::scrolling::controller
