#pragma once
// Titles and chapter markers of a recording from a language model's free-text replies, and the
// port to that model. Without a model (this computer's case) the title stream ends empty and the
// chapter list is empty, so manifests keep "titleSource": "none".
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::platform {
class Logger;
}

namespace quillora::recordingcore {

struct TranscriptSegment;

namespace SmartChapterParser {

struct Chapter {
    double t = 0; // seconds from the start of the recording
    std::string title;
    bool operator==(const Chapter&) const = default;
};

// At most 7 chapters, earliest first, each strictly before `duration`; the first line of a time wins.
std::vector<Chapter> parse(std::string_view reply, double duration);
std::optional<std::pair<double, std::string>> parseLine(std::string_view line);
std::optional<std::pair<std::int64_t, std::string>> parseTimestamp(std::string_view line);
std::string cleanLabel(std::string_view rest);

} // namespace SmartChapterParser

// The first 60 characters, trimmed and cleaned of prefixes, quotes and trailing punctuation.
std::optional<std::string> cleanSmartTitle(std::string_view reply);
// Texts of the segments starting within `limit` seconds, joined by spaces.
std::string titleExcerpt(const std::vector<TranscriptSegment>& segments, double limit = 30);
// "MM:SS  text" lines, one per segment.
std::string timestampedTranscript(const std::vector<TranscriptSegment>& segments);

// The on-device language model. Calls block; they run on the caller's background thread.
class LanguageModel {
public:
    enum class GenerationError { exceededContextWindowSize, assetsUnavailable, guardrailViolation, rateLimited, other };
    struct Failure {
        GenerationError error = GenerationError::other;
        std::string description;
    };
    struct Reply {
        std::optional<std::string> content; // none on failure
        Failure failure;
    };

    virtual ~LanguageModel() = default;
    virtual bool isAvailable() const = 0;
    // Streams snapshots of the whole text generated so far; returns false when generation failed.
    virtual bool streamResponse(const std::string& prompt, const std::function<void(const std::string&)>& snapshot,
                                std::stop_token stop) = 0;
    virtual Reply respond(const std::string& prompt) = 0;
};

// This computer's language model: no on-device model is installed here, so it reports itself
// unavailable and the title and chapter tasks end at once with nothing (no title, no chapter, no
// log line). The stop pipeline still asks for it at every stop, so a model put in its place later
// is asked then.
class SystemLanguageModel final : public LanguageModel {
public:
    bool isAvailable() const override { return false; }
    bool streamResponse(const std::string&, const std::function<void(const std::string&)>&, std::stop_token) override {
        return false;
    }
    Reply respond(const std::string&) override { return {std::nullopt, {GenerationError::assetsUnavailable, {}}}; }
};

// A model that answers from a script, for tests: snapshots for the title, replies for chapters
// (one per request, in order). It records the prompts it received. The title and the chapters may
// be asked from two threads at once.
class ScriptedLanguageModel final : public LanguageModel {
public:
    bool available = true;
    std::vector<std::string> titleSnapshots;
    bool titleFails = false;
    std::vector<Reply> chapterReplies;
    std::vector<std::string> prompts;

    bool isAvailable() const override { return available; }
    bool streamResponse(const std::string& prompt, const std::function<void(const std::string&)>& snapshot,
                        std::stop_token stop) override;
    Reply respond(const std::string& prompt) override;
    std::vector<std::string> promptsSoFar() const {
        std::lock_guard guard(lock_);
        return prompts;
    }

private:
    mutable std::mutex lock_;
};

inline constexpr std::string_view detailedChapterPrompt =
    "Below is a transcript of a screen recording with timestamps. Pick 3 to 7 moments where the topic clearly "
    "changes, and write a short label for each one. Output one per line as:\n"
    "MM:SS - Short Label\n"
    "\n"
    "First line must be at 00:00. No bullets, no quotes, no commentary. Each label is 2 to 6 plain words.\n"
    "\n"
    "Transcript (each line is `MM:SS  text`):";
inline constexpr std::string_view fallbackChapterPrompt =
    "Summarise this transcript as a list of chapter markers, one per line, format `MM:SS - title`. Aim for 3 to "
    "7. Transcript:";

// Yields each distinct cleaned title while the model streams, then returns. Returns at once without
// yielding when the excerpt is shorter than 10 characters or the model is unavailable.
void smartTitleStream(LanguageModel& model, const std::vector<TranscriptSegment>& segments,
                      const std::function<void(const std::string&)>& yield, std::stop_token stop = {});

// The chapters for a recording of `duration` seconds; empty when it is shorter than 30 s, the
// transcript is shorter than 200 characters, the model is unavailable or both requests fail.
// Failed requests are logged on `logger` with lines that begin "Chapters skipped: ".
std::vector<SmartChapterParser::Chapter> generateSmartChapters(LanguageModel& model,
                                                               const std::vector<TranscriptSegment>& segments,
                                                               double duration, const platform::Logger& logger);
// The logger of chapter requests: "com.quillora.recording", "smart-chapters".
const platform::Logger& smartChaptersLogger();

} // namespace quillora::recordingcore
