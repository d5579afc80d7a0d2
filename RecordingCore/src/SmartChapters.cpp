#include "quillora/recordingcore/SmartChapters.h"

#include "quillora/recordingcore/RecordingManifestWriter.h"

#include "quillora/platform/Logger.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::recordingcore {

namespace {

// Text is handled as user-perceived characters (extended grapheme clusters).
using Characters = std::vector<QString>;

Characters characters(const QString& text) {
    Characters result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        result.push_back(text.mid(start, end - start));
        start = end;
    }
    return result;
}

QString joined(const Characters& chars, std::size_t from = 0, std::size_t to = std::string::npos) {
    QString out;
    to = std::min(to, chars.size());
    for (std::size_t i = from; i < to; ++i)
        out += chars[i];
    return out;
}

bool isSpaceOrTabCodePoint(char32_t c) { return c == U'\t' || QChar::category(c) == QChar::Separator_Space; }

bool isWhitespaceOrNewlineCodePoint(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    const auto category = QChar::category(c);
    return category == QChar::Separator_Space || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

template <typename Predicate>
bool allCodePoints(const QString& character, Predicate predicate) {
    const auto codes = character.toUcs4();
    return !codes.isEmpty() && std::all_of(codes.begin(), codes.end(), [&](uint c) { return predicate(char32_t(c)); });
}

bool isSpaceOrTab(const QString& c) { return allCodePoints(c, isSpaceOrTabCodePoint); }
bool isWhitespaceOrNewline(const QString& c) { return allCodePoints(c, isWhitespaceOrNewlineCodePoint); }

template <typename Predicate>
QString trimmedBy(const QString& text, Predicate predicate) {
    const Characters chars = characters(text);
    std::size_t begin = 0, end = chars.size();
    while (begin < end && predicate(chars[begin]))
        ++begin;
    while (end > begin && predicate(chars[end - 1]))
        --end;
    return joined(chars, begin, end);
}

QString trimSpacesAndTabs(const QString& text) { return trimmedBy(text, isSpaceOrTab); }
QString trimWhitespaceAndNewlines(const QString& text) { return trimmedBy(text, isWhitespaceOrNewline); }

bool isQuotationMark(const QString& c) {
    static const QString marks = QStringLiteral("\"'\u201C\u201D\u2018\u2019");
    return c.size() == 1 && marks.contains(c[0]);
}

bool isTrailingPunctuation(const QString& c) {
    return c == QLatin1String(".") || c == QLatin1String(",") || c == QLatin1String(";") ||
           c == QLatin1String("!") || c == QLatin1String("?") || c == QLatin1String(":");
}

QString stripQuotesOnce(const QString& text) {
    const Characters chars = characters(text);
    if (chars.size() >= 2 && isQuotationMark(chars.front()) && isQuotationMark(chars.back()))
        return joined(chars, 1, chars.size() - 1);
    return text;
}

QString dropTrailingPunctuation(const QString& text) {
    Characters chars = characters(text);
    while (!chars.empty() && isTrailingPunctuation(chars.back()))
        chars.pop_back();
    return joined(chars);
}

QString collapseDoubleSpaces(QString text) {
    while (text.contains(QLatin1String("  ")))
        text.replace(QLatin1String("  "), QLatin1String(" "));
    return text;
}

std::string toStd(const QString& s) { return s.toStdString(); }
QString fromStd(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

bool isNumericCodePoint(char32_t c) { return QChar::isNumber(c); }

} // namespace

std::optional<std::string> cleanSmartTitle(std::string_view reply) {
    QString text = trimWhitespaceAndNewlines(fromStd(reply));
    for (const char* prefix : {"Title:", "title:", "TITLE:"}) {
        if (text.startsWith(QLatin1String(prefix)))
            text = trimSpacesAndTabs(text.mid(6));
    }
    text = stripQuotesOnce(text);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text = collapseDoubleSpaces(text);
    text = dropTrailingPunctuation(text);
    text.replace(QLatin1Char('/'), QLatin1Char('-'));
    const Characters chars = characters(text);
    if (chars.size() > 60)
        text = trimSpacesAndTabs(joined(chars, 0, 60));
    if (text.isEmpty())
        return std::nullopt;
    return toStd(text);
}

std::string titleExcerpt(const std::vector<TranscriptSegment>& segments, double limit) {
    std::string joinedText;
    bool first = true;
    for (const auto& segment : segments) {
        if (!(segment.startTime <= limit))
            continue;
        if (!first)
            joinedText.push_back(' ');
        joinedText += segment.text;
        first = false;
    }
    return toStd(trimWhitespaceAndNewlines(fromStd(joinedText)));
}

std::string timestampedTranscript(const std::vector<TranscriptSegment>& segments) {
    std::string out;
    bool first = true;
    for (const auto& segment : segments) {
        // A start that is not finite has no place on the clock; such a segment is left out.
        if (!std::isfinite(segment.startTime) || segment.startTime >= 9.2e18)
            continue;
        const auto whole = std::max<std::int64_t>(0, std::int64_t(std::trunc(segment.startTime)));
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%02lld:%02lld", static_cast<long long>(whole / 60),
                      static_cast<long long>(whole % 60));
        if (!first)
            out.push_back('\n');
        out += stamp;
        out += "  ";
        out += segment.text;
        first = false;
    }
    return toStd(trimWhitespaceAndNewlines(fromStd(out)));
}

namespace SmartChapterParser {

std::optional<std::pair<std::int64_t, std::string>> parseTimestamp(std::string_view line) {
    const auto codes = fromStd(line).toUcs4();
    qsizetype fieldEnd = 0;
    while (fieldEnd < codes.size() && (codes[fieldEnd] == ':' || isNumericCodePoint(char32_t(codes[fieldEnd]))))
        ++fieldEnd;
    const QString field = QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData()), fieldEnd);
    const QString rest =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData()) + fieldEnd, codes.size() - fieldEnd);
    if (!field.contains(QLatin1Char(':')))
        return std::nullopt;
    std::vector<std::int64_t> pieces;
    for (const QString& piece : field.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        std::int64_t value = 0;
        for (QChar c : piece) {
            if (c.unicode() < '0' || c.unicode() > '9')
                return std::nullopt;
            const int digit = c.unicode() - '0';
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        pieces.push_back(value);
    }
    constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
    std::int64_t seconds = 0;
    if (pieces.size() == 2) {
        const auto [m, s] = std::pair{pieces[0], pieces[1]};
        if (s > 59 || m > (maxValue - s) / 60)
            return std::nullopt;
        seconds = 60 * m + s;
    } else if (pieces.size() == 3) {
        const auto h = pieces[0], m = pieces[1], s = pieces[2];
        if (m > 59 || s > 59 || h > (maxValue - 60 * m - s) / 3600)
            return std::nullopt;
        seconds = 3600 * h + 60 * m + s;
    } else {
        return std::nullopt;
    }
    return std::pair{seconds, toStd(rest)};
}

std::string cleanLabel(std::string_view restText) {
    QString text = trimSpacesAndTabs(fromStd(restText));
    while (!text.isEmpty() && (text[0] == QLatin1Char('-') || text[0] == QChar(0x2013) || text[0] == QChar(0x2014) ||
                               text[0] == QLatin1Char(':')))
        text = trimSpacesAndTabs(text.mid(1));
    text = stripQuotesOnce(text);
    text = dropTrailingPunctuation(text);
    text = collapseDoubleSpaces(text);
    return toStd(trimSpacesAndTabs(text));
}

std::optional<std::pair<double, std::string>> parseLine(std::string_view lineText) {
    QString line = fromStd(lineText);
    while (!line.isEmpty()) {
        const auto codes = line.toUcs4();
        const char32_t first = char32_t(codes.front());
        if (first == U'-' || first == U'*' || first == U'\u2022') {
            line = trimSpacesAndTabs(QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData()) + 1,
                                                       codes.size() - 1));
        } else if (isNumericCodePoint(first)) {
            qsizetype mark = -1;
            for (qsizetype i = 0; i < codes.size(); ++i)
                if (codes[i] == '.' || codes[i] == ')') {
                    mark = i;
                    break;
                }
            if (mark < 0)
                break;
            bool allNumeric = true;
            for (qsizetype i = 0; i < mark; ++i)
                allNumeric = allNumeric && isNumericCodePoint(char32_t(codes[i]));
            if (!allNumeric)
                break;
            line = trimSpacesAndTabs(QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData()) + mark + 1,
                                                       codes.size() - mark - 1));
        } else {
            break;
        }
    }
    const auto stamp = parseTimestamp(toStd(line));
    if (!stamp)
        return std::nullopt;
    std::string label = cleanLabel(stamp->second);
    if (label.empty())
        return std::nullopt;
    return std::pair{double(stamp->first), std::move(label)};
}

std::vector<Chapter> parse(std::string_view reply, double duration) {
    std::vector<Chapter> kept;
    const QString text = fromStd(reply);
    QString current;
    std::vector<QString> lines;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool isBreak = c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (isBreak) {
            lines.push_back(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    lines.push_back(current);
    for (const QString& raw : lines) {
        const QString line = trimSpacesAndTabs(raw);
        if (line.isEmpty())
            continue;
        auto parsed = parseLine(toStd(line));
        if (!parsed || !(parsed->first < duration))
            continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const Chapter& c) { return c.t == parsed->first; }))
            continue;
        kept.push_back({parsed->first, std::move(parsed->second)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Chapter& a, const Chapter& b) { return a.t < b.t; });
    if (kept.size() > 7)
        kept.resize(7);
    return kept;
}

} // namespace SmartChapterParser

bool ScriptedLanguageModel::streamResponse(const std::string& prompt,
                                           const std::function<void(const std::string&)>& snapshot,
                                           std::stop_token stop) {
    std::vector<std::string> snapshots;
    {
        std::lock_guard guard(lock_);
        prompts.push_back(prompt);
        snapshots = titleSnapshots;
    }
    for (const auto& s : snapshots) {
        if (stop.stop_requested())
            return false;
        snapshot(s);
    }
    return !titleFails;
}

LanguageModel::Reply ScriptedLanguageModel::respond(const std::string& prompt) {
    std::lock_guard guard(lock_);
    prompts.push_back(prompt);
    if (chapterReplies.empty())
        return {std::nullopt, {GenerationError::other, "no scripted reply"}};
    Reply reply = chapterReplies.front();
    chapterReplies.erase(chapterReplies.begin());
    return reply;
}

void smartTitleStream(LanguageModel& model, const std::vector<TranscriptSegment>& segments,
                      const std::function<void(const std::string&)>& yield, std::stop_token stop) {
    const std::string excerpt = titleExcerpt(segments);
    if (characters(fromStd(excerpt)).size() < 10 || !model.isAvailable())
        return;
    const std::string prompt =
        "Generate a short, descriptive title (3-7 words) for a screen recording based on this transcript. Return "
        "ONLY the title, no quotes, no prefix like \"Title:\". Transcript:\n\n" +
        excerpt;
    std::optional<std::string> last;
    model.streamResponse(
        prompt,
        [&](const std::string& content) {
            if (stop.stop_requested())
                return;
            auto title = cleanSmartTitle(content);
            if (title && title != last) {
                last = title;
                yield(*title);
            }
        },
        stop);
    // Failure and cancellation end the stream the same way, without a report.
}

namespace {

std::optional<std::vector<SmartChapterParser::Chapter>> requestChapters(LanguageModel& model, std::string_view prompt,
                                                                        const std::string& transcript, double duration,
                                                                        const platform::Logger& logger) {
    auto reply = model.respond(std::string(prompt) + "\n\n" + transcript);
    if (!reply.content) {
        using E = LanguageModel::GenerationError;
        switch (reply.failure.error) {
        case E::exceededContextWindowSize: logger.error("Chapters skipped: transcript exceeded context window"); break;
        case E::assetsUnavailable: logger.error("Chapters skipped: model assets unavailable"); break;
        case E::guardrailViolation: logger.error("Chapters skipped: model guardrails refused the prompt"); break;
        case E::rateLimited: logger.error("Chapters skipped: model rate limited"); break;
        case E::other:
            logger.error("Chapters skipped: " + platform::Logger::redact(platform::Private{reply.failure.description}));
            break;
        }
        return std::nullopt;
    }
    auto chapters = SmartChapterParser::parse(*reply.content, duration);
    if (chapters.empty())
        return std::nullopt;
    return chapters;
}

} // namespace

const platform::Logger& smartChaptersLogger() {
    static const platform::Logger logger("com.quillora.recording", "smart-chapters");
    return logger;
}

std::vector<SmartChapterParser::Chapter> generateSmartChapters(LanguageModel& model,
                                                               const std::vector<TranscriptSegment>& segments,
                                                               double duration, const platform::Logger& logger) {
    if (!(duration >= 30))
        return {};
    const std::string transcript = timestampedTranscript(segments);
    if (characters(fromStd(transcript)).size() < 200 || !model.isAvailable())
        return {};
    if (auto chapters = requestChapters(model, detailedChapterPrompt, transcript, duration, logger))
        return *chapters;
    if (auto chapters = requestChapters(model, fallbackChapterPrompt, transcript, duration, logger))
        return *chapters;
    return {};
}

} // namespace quillora::recordingcore
