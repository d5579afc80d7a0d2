#pragma once
// The ways the loop moves a page: smooth wheel scrolling (SmoothScroller), writing the scroll
// bar's position (PositionMover) and pressing Down in a browser (KeyMover), behind one interface.
#include "quillora/scrolling/controller/LoopClock.h"
#include "quillora/scrolling/controller/ScrollDesktop.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::scrolling::controller {

class PageMover {
public:
    virtual ~PageMover() = default;
    // Pace in points per second (a mover may ignore it), distance in points still wanted.
    virtual void move(double pace, double distance) = 0;
    // Drops the movement asked for so far; the mover stays usable.
    virtual void resetRequest() = 0;
    // Stops at once, for good.
    virtual void stop() = 0;
    virtual bool isBusy() = 0;
    // Points moved since the last drain; the count restarts at 0.
    virtual double drainMoved() = 0;
    // Whether a bar standing at its end may be taken as the page's end with this mover.
    virtual bool endConfirmed() = 0;
};

// Eases towards the wanted pace with a time constant of 1/8 s on a 60 Hz tick, never beyond the
// room it was given. `post` sends whole points and answers the points that really moved (a wheel
// moves in notches, so it may hold some back for the next tick).
class SmoothScroller final : public PageMover {
public:
    SmoothScroller(std::shared_ptr<LoopClock> clock, std::function<double(int points)> post);
    ~SmoothScroller() override;

    void move(double pace, double distance) override;
    void resetRequest() override { target = 0; }
    void stop() override;
    bool isBusy() override { return current > 1; }
    double drainMoved() override;
    bool endConfirmed() override { return true; }

    void tick();
    bool timerRunning() const { return running_; }

    double target = 0;
    double current = 0;
    double remainder = 0;
    double lastTick = 0;
    double room = std::numeric_limits<double>::infinity();
    double postedSinceDrain = 0;

private:
    void startTimer();
    void schedule();

    std::shared_ptr<LoopClock> clock_;
    std::function<double(int)> post_;
    bool running_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Writes the bar's position in steps: at most 80 points a write for the first two writes, 160
// up to the eighth, then the whole distance; waits until the bar shows the written value.
// The bar is read and written without waiting (over the bus, a slow application would hold the
// owner's thread): each answer comes back through `postToOwner` (at once when it is empty) and is
// dropped when the mover has gone. A step writes from the read that showed the last write settled
// when that read is a moment old, else it reads the bar first; the mover is busy while a read or
// write of a step is on its way, and its count of travel grows when the write is answered. The
// settle check goes by the last read answered since the settle time, asked as that time comes and
// again each time the check looks.
class PositionMover final : public PageMover {
public:
    PositionMover(std::shared_ptr<ScrollPosition> bar, double range, int direction, std::shared_ptr<LoopClock> clock,
                  std::function<void(std::function<void()>)> postToOwner = {});
    ~PositionMover() override;

    void move(double pace, double distance) override;
    // Both drop a step whose read is still on its way (it writes nothing); a write already asked
    // for is counted when it answers.
    void resetRequest() override { dropStep(); }
    void stop() override { dropStep(); }
    bool isBusy() override;
    double drainMoved() override;
    bool endConfirmed() override { return lastWritten >= 0.9999; }

    std::shared_ptr<ScrollPosition> bar;
    double range;
    double direction;
    std::optional<double> target;
    double written = 0;
    double movedSinceDrain = 0;
    double settleUntil = -std::numeric_limits<double>::infinity();
    int steps = 0;
    double lastWritten = 0;
    // The last read of the bar that answered (none when it was unreadable), and when it was asked.
    std::optional<double> lastRead;
    double lastReadAskedAt = -std::numeric_limits<double>::infinity();

private:
    void dropStep();
    void askRead();
    void stepRead(unsigned long ticket, double distance, std::optional<double> value);
    void writeAnswered(unsigned long ticket, double next, double moved, bool ok);

    std::shared_ptr<LoopClock> clock_;
    std::function<void(std::function<void()>)> post_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Each step's answers carry its ticket; a reset or stop moves the ticket on.
    unsigned long ticket_ = 0;
    bool stepReading_ = false; // a step's read is on its way
    bool writing_ = false;     // a write is on its way
    bool checking_ = false;    // a settle check's read is on its way
    unsigned long writesAsked_ = 0;
    bool readCurrent_ = false; // `lastRead` was asked after the last write answered and not used yet
};

// Moves a web page in a browser by bursts of Down presses (counted as 40 points each), or by one
// Page Down once the loop allows it, and reads the page's element positions over accessibility to
// tell whether, and how far, a burst moved it.
// A read is handed back through `postToOwner` (at once when it is empty), so a page that answers
// later does not hold the owner's thread. One read after a burst settles serves as the measure of
// that burst and as the start of the next.
class KeyMover final : public PageMover {
public:
    KeyMover(int pid, cr::GRect area, std::shared_ptr<ScrollDesktop> desktop, std::shared_ptr<LoopClock> clock,
             std::function<void(std::function<void()>)> postToOwner = {});
    ~KeyMover() override;

    void move(double pace, double distance) override;
    void resetRequest() override {}
    // A look-up or focus still on its way is dropped when it answers; keys already asked for go on.
    void stop() override { stopped_ = true; }
    bool isBusy() override { return isSettling(); }
    double drainMoved() override;
    bool endConfirmed() override { return true; }

    // Looks for the page under the area's centre (up to 50 looks, 0.1 s apart), focuses it, logs
    // "keys_page_found=…" and runs `then`. Look-up and focus run off the owner's thread; `then` runs
    // on it, and not at all once the mover is stopped or gone.
    void findPage(std::function<void()> then);
    // Finds and focuses the page again, then sends a burst of 6 presses; the mover counts as
    // settling until the presses begin.
    void focusPage();
    bool isSettling() const;
    // Whether the mover settles only by the time it gave its last burst (its keys are sent and
    // no read or focus is on its way), and an end to that time: the frames showed the burst done.
    bool settlingByTimeAlone() const;
    void endSettle();
    // The distance the last burst moved the page by the last read (points, positive down the
    // page): the change most elements agree on; none when nothing moved or the page went up.
    std::optional<double> measureTravel();
    // Reads the page's elements into `treeNow` and then runs `then` on the owner's thread; the
    // mover counts as settling meanwhile.
    void readTree(std::function<void()> then);
    // The last read may have caught the page still moving: the next burst reads where it starts.
    void forgetRead() { treeFresh_ = false; }
    // More than 2 elements moved by 8 points or more from the last burst's start to the last read.
    bool pageMoved();
    // How far the page stood, at the last read, below where it stood at the last join (points,
    // either way), as most elements agree; none before a burst after a join, or when the elements
    // tell nothing. Where the last join's step went without a read (a page step), the elements of
    // the last join that had one tell it, less the rows joined since (the frames proved those).
    std::optional<double> travelSinceJoin();
    void sendKeys(int count);
    // One Page Down (and `pageLessPresses` Up), counted as `pageStepPoints()`.
    void sendPage();
    // The last page step's Page Down again, alone and counted as nothing more: the browser took
    // the step's Up presses and not its Page Down, so the page stands those presses above the
    // last join, and a Page Down from there lands where the step was counted to.
    void resendPage();
    // Up presses taking the page back by `count` steps; the count of travel goes back with them and
    // the burst's count still to drain is dropped.
    void sendBack(int count);
    // Up presses taking back part of a page step whose join the frames could not prove: still a
    // page step's glide, judged by its frames as the step was (a short settle, the frame that
    // shows the step less these presses), with the count of travel taken back by them.
    void backOffPage(int count);
    // The last back-off's Up press again, counted as nothing more: the page never took it.
    void resendBackOff();
    void takeBackTravel(double points) { travelled -= points; }
    // Where the count stands, set after a join: the next burst's elements are where the join was.
    void setTravelled(double points) {
        travelled = points;
        joinAt_ = points;
        atJoin_ = true;
    }

    int pid;
    // What one press is counted as moving the page: 40 points at first (a line step of the common
    // browsers); the loop sets what the first join measured where a browser steps otherwise.
    double pointsPerPress = 40;
    // While set, a move asked for at least most of a page step is one Page Down instead of a burst:
    // browsers page by about seven eighths of the view, leaving rows for the join, and page in one
    // glide where a long burst of Down presses runs shorter than counted. Set and cleared by the
    // loop (it falls back to bursts where a page step cannot be proven).
    bool paging = false;
    // What one Page Down is counted as moving (points): seven eighths of the area, in whole
    // points as browsers step, until a join measured it.
    double pointsPerPage = 0;
    // Up presses sent right behind the next Page Down, so the step leaves more rows for the join
    // (the browser's glide takes them into its target). Set by the loop before each step: as few
    // as leave rows that can prove the step, and `pageLessLearned` more.
    int pageLessPresses = 0;
    // Up presses each page step takes beyond those the rows on screen asked for, learned where a
    // page step's rows left to join on proved too alike all the same.
    int pageLessLearned = 0;
    // What a page step is counted as moving: the Page Down less its Up presses.
    double pageStepPoints() const { return pointsPerPage - pageLessPresses * pointsPerPress; }
    // While set, bursts of Down go without a read of the page's elements before or after them:
    // the loop sets it at the page's end, where the frames alone judge the bursts (a browser's
    // elements still show the glide of the Page Down before, and a read there costs a tenth of a
    // second each way for a travel it would not tell right).
    bool unreadBursts = false;
    // Whether the last burst went without reads; the elements then tell no travel (measureTravel,
    // pageMoved and travelSinceJoin answer nothing) until a read is in again.
    bool lastUnread = false;
    // Whether the last burst was a Page Down.
    bool lastWasPage = false;
    // The Up presses behind the last burst's Page Down when that burst was a page step as sent
    // first; -1 for any other burst (a back-off, a burst of Down, a Page Down sent again).
    int lastPageUps = -1;
    // The next Page Down is sent no sooner than this (the loop's clock): a browser that has just
    // drawn the end of a glide may still be ending it, and drops a key that comes meanwhile.
    double pageNotBefore = -std::numeric_limits<double>::infinity();
    // How long a Page Down counts as settling: while the key reaches the browser and its glide
    // begins. The loop then waits for the frames to change and stand still.
    double pageSettle = 0.15;
    std::shared_ptr<WebPage> webArea;
    cr::GRect area;
    double travelled = 0;
    double movedSinceDrain = 0;
    double settleUntil = -std::numeric_limits<double>::infinity();
    int steps = 0;
    bool sending = false;
    // When the last burst of presses began and ended (the owner's clock), and how many it had:
    // the loop's timing of a step starts there.
    double burstStartedAt = -std::numeric_limits<double>::infinity();
    double burstSentAt = -std::numeric_limits<double>::infinity();
    int burstPresses = 0;
    // Bursts of Down presses sent so far (the loop's own and the refocusing one).
    int bursts = 0;
    // When the last read of the page's elements began and ended.
    double readStartedAt = -std::numeric_limits<double>::infinity();
    double readEndedAt = -std::numeric_limits<double>::infinity();
    std::vector<std::pair<std::string, double>> treeBefore;
    // The elements as the last read found them.
    std::vector<std::pair<std::string, double>> treeNow;
    // The elements as the first burst after the last join that read them found them (a page
    // step goes without a read).
    std::vector<std::pair<std::string, double>> treeAtJoin;

private:
    void findAttempt(int attempt, std::function<void()> then);
    void pressNext(int left, const char* key);
    // Posts `key` and runs `then`; while the user holds keys of their own, once they let go (a
    // look every `keyHoldLookSeconds`, for `keyHoldWaitSeconds` at most): a press that comes while
    // the user presses a shortcut (the capture's own, pressed again) reaches the page with the
    // user's modifiers (Super+Page Down, which the browser ignores) or goes to the shortcut's grab,
    // and the count runs ahead of the page. The settle waits as long as the press does. A wait
    // that ran out (a key held for good) is the last: later presses go at once.
    void postWhenKeysFree(const char* key, std::function<void()> then);

    bool atJoin_ = false;
    // When the press now waiting for the user's keys first found them held (-1: none waits), and
    // whether a wait ran out.
    double keysHeldSince_ = -1;
    bool keysHoldSpent_ = false;
    // Where the count stood at the last join, and at the join `treeAtJoin` was read at (points).
    double joinAt_ = 0;
    double treeJoinAt_ = 0;
    bool reading_ = false;
    bool refocusing_ = false;
    bool stopped_ = false;
    // `treeNow` was read after the last keys settled: the page stands there still.
    bool treeFresh_ = false;

    std::shared_ptr<ScrollDesktop> desktop_;
    std::shared_ptr<LoopClock> clock_;
    std::function<void(std::function<void()>)> post_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Browsers whose pages scroll by keys (WM_CLASS class, any case).
bool isKeysRouteBrowser(const std::string& windowClass);

} // namespace quillora::scrolling::controller
