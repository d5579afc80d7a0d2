// Finishing and cancel: the steady last frame, the final join, the area's rest and the frame of a
// whole window, and the result handed to the shell.
#include "ControllerParts.h"

#include <cerrno>
#include <exception>

namespace quillora::scrolling::controller {

int imageFailureCode(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const FrameException& e) {
        return static_cast<int>(e.error()); // the case's place: invalidDimensions 0 ... empty 3
    } catch (const std::bad_alloc&) {
        return ENOMEM; // the image's canvas could not be had
    } catch (...) {
    }
    return static_cast<int>(FrameError::invalidPixels);
}

std::optional<QString> resultNote(const std::optional<std::string>& finishNote, std::int64_t estimatedRows) {
    if (finishNote) return QString::fromStdString(*finishNote);
    if (estimatedRows > 0) return QStringLiteral("A few rows may be off where videos were playing");
    return std::nullopt;
}

// ------------------------------------------------------------------ finish and cancel

void ScrollingCaptureController::finishEarly(const std::string& note) {
    finishNote_ = note;
    log("finished_early");
    finish();
}

void ScrollingCaptureController::finish() {
    if (!capturing_ || finishing_) return;
    log("finish_requested");
    finishing_ = true;
    automatic_ = false;
    capturing_ = false;
    // Save may come while the page is being prepared: the picture of the page from before the
    // move goes now, whichever road was running (each stops at its next look and leaves the
    // cover alone).
    removeCover();
    if (scroller_) scroller_->stop();
    // Before the loop's first step the key mover is no scroller yet, and its page look-up may be
    // on its way: the answer must not focus the page or press keys.
    if (keyMover_) keyMover_->stop();
    if (handWatched_) options_.desktop->stopHandWatch();
    handWatched_ = false;
    // While the image is made Return belongs to the application in front again; Escape still
    // cancels.
    if (keyTapInstalled_) takeFinishKeys(false);
    std::shared_ptr<ScrollFrameSource> feed = std::move(source_);
    source_.reset();
    showStatus({"Saving", CaptureStatus::Tone::saving, std::nullopt});
    const std::uint64_t generation = generation_;
    after(0, [this, generation, feed] { buildImage(generation, feed); });
}

void ScrollingCaptureController::buildImage(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed) {
    auto stale = [this, generation, feed] {
        if (generation == generation_) return false;
        if (feed) feed->stop();
        return true;
    };
    if (stale()) return;
    // A pointer resting on the page may light up what lies under it: out of the picture first.
    parkPointerIfInArea();
    // The page comes to rest before the last screen is taken. On the keys route a capture that
    // ended by itself did so on a burst that moved nothing: the page already stands, and the
    // steady-frame reads below still ask two of its frames to agree.
    const double rest = keyMover_ && endedByItself_ ? 0.0 : 1.2;
    after(rest, [this, generation, feed, stale] {
        if (stale()) return;
        if (!feed) {
            finalJoin(generation, feed, std::nullopt);
            return;
        }
        waitForSteadyFrame(generation, feed, [this, generation, feed, stale](std::optional<PixelFrame> steady) {
            if (stale()) return;
            log(fmt("final_frame steady=%s", boolWord(steady.has_value())));
            if (!steady) steady = feed->latestFrame();
            finalJoin(generation, feed, std::move(steady));
        });
    });
}

void ScrollingCaptureController::waitForSteadyFrame(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed,
                                                    std::function<void(std::optional<PixelFrame>)> then) {
    if (!targetWindowBounds()) {
        then(std::nullopt);
        return;
    }
    std::optional<PixelFrame> candidate = feed->latestFrame();
    // A finish that comes before the feed's first frame (Return right after the selection, on a
    // busy machine) waits for that frame as long as a stream may take to start, so the image holds
    // the screen the user saw rather than nothing at all.
    const double deadline = options_.clock->now() + (candidate ? 2.0 : 8.0);
    steadyPoll(generation, std::move(feed), deadline, std::move(candidate), std::move(then));
}

void ScrollingCaptureController::steadyPoll(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, double deadline,
                                            std::optional<PixelFrame> candidate, std::function<void(std::optional<PixelFrame>)> then) {
    after(0.15, [this, generation, feed, deadline, candidate = std::move(candidate), then = std::move(then)]() mutable {
        if (options_.clock->now() > deadline || generation != generation_ || !targetWindowBounds()) {
            then(std::nullopt);
            return;
        }
        std::optional<PixelFrame> next = feed->latestFrame();
        if (next && candidate && next->width() == candidate->width() && next->height() == candidate->height() &&
            next->rgba().size() == candidate->rgba().size() &&
            std::memcmp(next->rgba().data(), candidate->rgba().data(), next->rgba().size()) == 0) {
            then(std::move(next));
            return;
        }
        if (next) candidate = std::move(next);
        steadyPoll(generation, feed, deadline, std::move(candidate), std::move(then));
    });
}

void ScrollingCaptureController::finalJoin(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed,
                                           std::optional<PixelFrame> last) {
    auto stale = [this, generation, feed] {
        if (generation == generation_) return false;
        if (feed) feed->stop();
        return true;
    };
    if (stale()) return;
    // The last join measures the page's position against the rows joined so far: a loop join
    // still on its way back from the worker is counted first, or its rows would be taken for
    // travel still to come and laid a second time.
    if (joinsInFlight_ > 0) {
        after(0.02, [this, generation, feed, last = std::move(last)]() mutable { finalJoin(generation, feed, std::move(last)); });
        return;
    }
    if (!guessedTailChecked_) {
        // Rows laid by guesses since the last proven join (an estimate while every frame changed
        // all over, as at a page's end under a playing video) are not kept as the image's end: the
        // image ends with the last rows the frames proved.
        onWorker<std::int64_t>([](ScrollWorker& w) { return w.engine.dropGuessedTail(); },
                               [this, generation, feed, last = std::move(last)](std::int64_t rows) mutable {
                                   guessedTailChecked_ = true;
                                   if (rows > 0 && generation == generation_) {
                                       joinedPixels_ -= static_cast<int>(rows);
                                       log(fmt("guessed_tail_dropped rows=%ld", static_cast<long>(rows)));
                                   }
                                   finalJoin(generation, feed, std::move(last));
                               });
        return;
    }
    if (!last || pageGone_) {
        deliverImage(generation, feed, false, std::nullopt);
        return;
    }
    if (scrolledByHand_) {
        // A page the hand threw past its end may have sprung back since its last join: the rows
        // it gave back come off the tail before the last screen is measured against it.
        const PixelFrame frame = *last;
        checkSprangBack(frame, [this, generation, feed, frame](std::int64_t) {
            if (generation != generation_) {
                if (feed) feed->stop();
                return;
            }
            joinLast(generation, feed, frame);
        });
        return;
    }
    joinLast(generation, feed, *last);
}

void ScrollingCaptureController::checkSprangBack(const PixelFrame& frame, std::function<void(std::int64_t)> then) {
    onWorker<std::int64_t>(
        [frame](ScrollWorker& w) -> std::int64_t {
            // A bottom-up capture never asks: its rows run the other way.
            if (w.flipped) return 0;
            return w.engine.undoSpringBack(w.engineFrame(frame));
        },
        [this, then = std::move(then)](std::int64_t rows) {
            if (rows > 0) {
                joinedPixels_ -= static_cast<int>(rows);
                log(fmt("sprang_back rows=%ld", static_cast<long>(rows)));
            }
            then(rows);
        });
}

void ScrollingCaptureController::joinLast(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, PixelFrame last) {
    if (!scrollBar_ || keyMover_) {
        joinLastAt(generation, std::move(feed), std::move(last), scrollOffsetPixels());
        return;
    }
    // The bar is read without waiting. A capture cancelled meanwhile still stops the feed it
    // handed over.
    std::weak_ptr<bool> alive = alive_;
    scrollBar_->readLater([this, alive, post = options_.postToOwner, generation, feed = std::move(feed), last = std::move(last)](BarReading reading) mutable {
        // The feed goes over to the owner's thread with the answer: none of it is let go here.
        post([this, alive, generation, feed = std::move(feed), last = std::move(last), reading] {
            if (auto a = alive.lock(); !a || !*a) return;
            if (generation != generation_) {
                if (feed) feed->stop();
                return;
            }
            barReading_ = reading;
            joinLastAt(generation, feed, last, offsetPixels(reading, lastScale_));
        });
    });
}

void ScrollingCaptureController::joinLastAt(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, PixelFrame last,
                                            std::optional<double> position) {
    AddHints hints;
    if (position && startTop_)
        hints.known = roundAway(*position - *startTop_) - joinedPixels_;
    // On the keys route the known travel is a count of presses: the engine lays it only where
    // the frames cannot tell otherwise.
    hints.recheckShort = keyMover_ != nullptr;
    const PixelFrame frame = std::move(last);
    joinFrame(
        frame, pendingRequested_, true, std::nullopt,
        [this, generation, feed, frame](StitchResult result) {
            if (result.kind == StitchResult::Kind::paused) {
                // The last screen was not joined: it is not the final screen, and nothing of
                // the area is laid below it.
                deliverImage(generation, feed, false, std::nullopt);
                return;
            }
            if (endUnproven_ && result.kind != StitchResult::Kind::appended) {
                // The keys stopped where the frames proved no end, and the last screen adds
                // nothing after it: the image may end short of the page.
                log("final_frame end_unproven");
                deliverImage(generation, feed, false, std::nullopt);
                return;
            }
            if (result.kind == StitchResult::Kind::appended) joinedPixels_ += static_cast<int>(result.pixels);
            // Verified only when every join was proven by the frames: a join laid at a travel
            // they did not confirm may repeat or lose rows.
            onWorker<std::int64_t>(
                [frame](ScrollWorker& w) {
                    w.engine.noteFinalFrame(w.engineFrame(frame));
                    return w.engine.unprovenJoins;
                },
                [this, generation, feed](std::int64_t unproven) {
                    if (generation != generation_) {
                        if (feed) feed->stop();
                        return;
                    }
                    if (unproven > 0) log(fmt("joins_unproven count=%ld", static_cast<long>(unproven)));
                    std::optional<PixelFrame> rest;
                    if (feed && endedByItself_ && captureDirection_ == 1) rest = addAreaRest(feed);
                    // Proven joins make an exact image of what was scrolled, not of the whole
                    // page: one whose start was never shown to be the page's top (or end, upward),
                    // or that stopped early while the content kept changing, is not verified.
                    deliverImage(generation, feed, unproven == 0 && !startUnproven_ && !finishNote_, std::move(rest));
                });
        },
        hints);
}

std::optional<PixelFrame> ScrollingCaptureController::addAreaRest(const std::shared_ptr<ScrollFrameSource>& feed) {
    if (selectedTarget_ && selectedTarget_->choice.kind == cr::ScrollTargetChoice::Kind::window) return std::nullopt;
    if (areaRestRows_ > 0 && feed) {
        if (auto rest = feed->latestRest()) {
            log(fmt("area_rest rows=%ld", static_cast<long>(rest->height())));
            return rest;
        }
    }
    log(fmt("area_rest none scrollKnown=%s", boolWord(scrollArea_.has_value())));
    return std::nullopt;
}

void ScrollingCaptureController::updateLivePreview(const PixelFrame& rest, int height, int width) {
    if (!stage_ || !stage_->hasStack() || width <= 0) return;
    const double k = 400.0 / width;
    stage_->addPiece(frameImage(rest), roundAway(k * height), roundAway(k * (height + rest.height())), true);
}

void ScrollingCaptureController::deliverImage(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, bool verified,
                                              std::optional<PixelFrame> rest) {
    auto stale = [this, generation, feed] {
        if (generation == generation_) return false;
        if (feed) feed->stop();
        return true;
    };
    if (stale()) return;
    addLivePiece(true, nullptr);
    captureSidePanels(generation, feed, [this, generation, feed, stale, verified, rest = std::move(rest)] {
        if (stale()) return;
        if (feed) feed->stop();
        restoreScrollAndPointer();
        // The engine's image, then off this thread the window's own frame around it (a whole
        // window) and the rest of the area below it, each kept only when it could be made; the
        // picture handed on is made there too, from the pixels (a tall one takes a while to
        // decode from its PNG).
        struct Built {
            std::optional<std::vector<std::uint8_t>> png;
            int failure = 0; // the engine's error code when no image could be made
            QImage image;
            std::int64_t estimatedRows = 0; // rows the engine had to estimate, as under a playing video
            bool framed = false, frameLeftOut = false, restAdded = false, restLeftOut = false;
            int heightBefore = 0, widthBefore = 0; // the image the rest went below
        };
        std::optional<cr::WindowShots> shots = windowShots_;
        onWorker<Built>(
            [shots = std::move(shots), rest](ScrollWorker& w) -> Built {
                Built out;
                out.estimatedRows = w.engine.estimatedRows;
                platform::RgbaImage image;
                try {
                    image = w.engine.finishedImage();
                } catch (...) {
                    out.failure = imageFailureCode(std::current_exception());
                    return out;
                }
                out.png = encodePNG(image);
                if (!out.png || out.png->empty()) {
                    out.failure = static_cast<int>(FrameError::invalidPixels);
                    return out;
                }
                if (shots) {
                    if (auto framed = frameWindow(image, *shots)) {
                        image = std::move(framed->image);
                        out.png = std::move(framed->png);
                        out.framed = true;
                    } else {
                        out.frameLeftOut = true;
                    }
                }
                if (rest) {
                    out.heightBefore = image.height;
                    out.widthBefore = image.width;
                    if (auto joined = appendAreaRest(pictureOf(*rest), image)) {
                        image = std::move(joined->image);
                        out.png = std::move(joined->png);
                        out.restAdded = true;
                    } else {
                        out.restLeftOut = true;
                    }
                }
                // The picture keeps the pixels; they go when its last copy does.
                auto* pixels = new std::vector<std::uint8_t>(std::move(image.pixels));
                out.image = QImage(pixels->data(), image.width, image.height, static_cast<qsizetype>(image.stride()), QImage::Format_RGBA8888,
                                   [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
                return out;
            },
            [this, generation, verified, rest](Built built) {
                if (generation != generation_) return;
                if (!built.png || built.png->empty()) {
                    imageFailed(built.failure);
                    return;
                }
                if (built.frameLeftOut) log("window_frame_left_out");
                if (built.restLeftOut) log("area_rest_left_out");
                ScrollingCaptureResult result;
                result.png = QByteArray(reinterpret_cast<const char*>(built.png->data()), static_cast<qsizetype>(built.png->size()));
                result.image = std::move(built.image);
                if (result.image.isNull()) {
                    imageFailed(static_cast<int>(FrameError::invalidPixels));
                    return;
                }
                if (built.restAdded && rest) updateLivePreview(*rest, built.heightBefore, built.widthBefore);
                result.verified = verified;
                result.note = resultNote(finishNote_, built.estimatedRows);
                finishNote_.reset();
                windowShots_.reset();
                finishing_ = false;
                removeKeyTap();
                log(fmt("image_built width=%d height=%d verified=%s framed=%s", result.image.width(), result.image.height(), boolWord(verified),
                        boolWord(built.framed)));
                if (onFinished) onFinished(result);
            });
    });
}

void ScrollingCaptureController::imageFailed(int code) {
    finishing_ = false;
    restoreScrollAndPointer();
    removeKeyTap();
    scrollCaptureLogger().error("image_failed code=" + std::to_string(code));
    if (stage_) {
        stage_->close();
        stage_.reset();
    }
    if (onMessage) onMessage(QStringLiteral("Could not build the image from this capture. Select an area and try again."));
}

void ScrollingCaptureController::cancel() {
    log("cancel_requested");
    ++generation_;
    const bool wasRunning = capturing_ || finishing_;
    capturing_ = automatic_ = finishing_ = false;
    // A look-up of the start still on its way is dropped when it answers; its thread goes.
    resolving_ = false;
    ScrollWorker::retire(std::move(resolver_), *options_.reaper);
    windowShots_.reset();
    if (scroller_) scroller_->stop();
    if (keyMover_) keyMover_->stop();
    if (wasRunning) restoreScrollAndPointer();
    endScrollHold();
    removeKeyTap();
    corners_->cancel();
    if (selector_) {
        selector_->close();
        selector_.reset();
    }
    if (stage_) {
        stage_->close();
        stage_.reset();
    }
    if (source_) {
        source_->stop();
        source_.reset();
    }
    loop_.reset();
    joinsInFlight_ = 0;
    if (onCancelled) onCancelled();
}

} // namespace quillora::scrolling::controller
