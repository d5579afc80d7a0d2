/*
 * Answers the update front end's yes-or-no questions from values passed in, without reading a
 * clock or storing an answer, so callers supply times and keep what was last checked or announced.
 * UpdateState holds the pending and ready updates and tells its observer of changes. Release notes
 * are parsed into versions, narrowed by notesNewerThan and shortened by subtitle, while summary
 * draws its phrases from HTML; both end in joinPhrases. compareVersions decides the order of
 * versions for the notes and for the updated notice.
 */
#include "quillora/policies/UpdateNotifierCore.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quillora::policies {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

double secondsBetween(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string trim(const std::string& s, const char* set) {
    const auto first = s.find_first_not_of(set);
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is not itself replaced:
    // "&amp;amp;" becomes "&amp;" in one call.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

} // namespace

// Walks both texts together. For 1.10 and 1.9 the "1" and "." match, then the runs "10" and "9"
// are compared by value, giving 1.
int compareVersions(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Compare by value without overflow: strip leading zeros, then length, then digits.
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::size_t la = ie - is, lb = je - js;
            // Without leading zeros, the longer run is the larger number. One digit is always
            // left, so "0" and "000" compare equal, as do "01" and "1".
            if (la != lb) return la < lb ? -1 : 1;
            const int c = a.compare(is, la, b, js, lb);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // When one text is the beginning of the other, the longer one is newer: 1.2.0 is above 1.2,
    // and so is 1.2-beta.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool QuietInstallPolicy::shouldInstall(double idleSeconds, bool screenLocked, bool busy, double threshold) {
    // Busy outweighs the rest, even a locked screen. Otherwise a lock is enough on its own, and
    // idle time counts from exactly the threshold.
    if (busy) return false;
    return screenLocked || idleSeconds >= threshold;
}

bool UpdateCheckPolicy::isDue(std::optional<Date> last, Date now, double interval) {
    // No earlier look on record means one is due now.
    if (!last) return true;
    return secondsBetween(*last, now) >= interval;
}

// 259200 seconds are three days; exactly three days already counts as overdue.
bool ReadyUpdatePolicy::isOverdue(Date readySince, Date now) { return secondsBetween(readySince, now) >= overdueAfter; }

bool ReturnPolicy::hasReturned(double idleSeconds, bool screenLocked, bool busy) {
    // A locked screen rules out a return, however recent the last input was.
    if (screenLocked) return false;
    return idleSeconds < activeWithin && !busy;
}

bool InstallLocation::canInstall(const std::string& bundlePath, bool volumeReadOnly) {
    if (volumeReadOnly) return false;
    // macOS can run a quarantined application from a temporary path containing this folder, which
    // is not the copy the user opened, so an update there would miss it.
    return bundlePath.find("/AppTranslocation/") == std::string::npos;
}

bool UpdateAnnouncementPolicy::shouldAnnounce(const std::string& version, const std::optional<std::string>& lastAnnounced,
                                              bool suppressed, double idleSeconds, double idleLimit) {
    // Versions are compared as plain text here, so each one is announced once, provided the caller
    // stores it after announcing.
    if (lastAnnounced && *lastAnnounced == version) return false;
    return idleSeconds < idleLimit && !suppressed;
}

void UpdateState::setPendingUpdate(std::optional<PendingUpdate> value) {
    // Equality covers version and summary, so a new summary for the same version is also a change.
    // The value is stored before onChange runs, so the observer reads the new state.
    if (value == pending_) return;
    pending_ = std::move(value);
    if (onChange) onChange();
}

void UpdateState::setReadyUpdate(std::optional<PendingUpdate> value) {
    if (value == ready_) return;
    ready_ = std::move(value);
    if (onChange) onChange();
}

void UpdateState::setReadyIsOverdue(bool value) {
    if (value == readyIsOverdue_) return;
    readyIsOverdue_ = value;
    if (onChange) onChange();
}

std::optional<PendingUpdate> UpdateState::visibleUpdate() const {
    // A pending update hides a ready one. A ready update shows only once overdue, and the result
    // is still empty if none is set.
    if (pending_) return pending_;
    if (readyIsOverdue_) return ready_;
    return std::nullopt;
}

std::vector<VersionNotes> ReleaseNotes::parse(const std::string& text) {
    std::vector<VersionNotes> result;
    std::optional<std::string> version;
    std::vector<ReleaseNote> notes;
    auto flush = [&] {
        // A version without notes is dropped. This has to run before a new heading clears the two
        // variables, and once more after the last line.
        if (version && !notes.empty()) result.push_back({*version, notes});
    };
    std::vector<std::string> lines;
    {
        std::string line;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // Line feed, vertical tab, form feed, carriage return, next line (C2 85) and the
            // line and paragraph separators (E2 80 A8 / A9) all end a line.
            if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                lines.push_back(line);
                line.clear();
            } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
                lines.push_back(line);
                line.clear();
                ++i;
            } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                lines.push_back(line);
                line.clear();
                i += 2;
            } else {
                line.push_back(text[i]);
            }
        }
        // Keeps the last line when the text does not end with a line break.
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        if (startsWith(line, "## ")) {
            flush();
            notes.clear();
            // Stays empty unless the heading's first word begins with a digit. "## 1.4.0 (May)"
            // gives "1.4.0"; after "## Unreleased" the notes are skipped until the next numbered
            // heading.
            version.reset();
            const std::string rest = line.substr(3);
            std::size_t start = rest.find_first_not_of(' ');
            if (start != std::string::npos) {
                const std::size_t end = rest.find(' ', start);
                const std::string first = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!first.empty() && isDigit(first[0])) version = first;
            }
        } else if (startsWith(line, "- ") && version) {
            const std::string body = line.substr(2);
            ReleaseNote note;
            // The search starts behind the opening asterisks, so they are not taken for the
            // closing pair. "- **Capture** Faster start" gives the label "Capture" and the text
            // "Faster start"; without a closing pair the whole body becomes the text.
            const std::size_t close = body.size() >= 2 ? body.find("**", 2) : std::string::npos;
            if (startsWith(body, "**") && close != std::string::npos) {
                note.label = body.substr(2, close - 2);
                note.text = trim(body.substr(close + 2), " \t");
            } else {
                note.text = body;
            }
            notes.push_back(std::move(note));
        }
    }
    flush();
    return result;
}

std::vector<VersionNotes> ReleaseNotes::notesNewerThan(const std::vector<VersionNotes>& all,
                                                       const std::optional<std::string>& earlierVersion,
                                                       const std::string& runningVersion, int limit) {
    std::vector<VersionNotes> kept;
    for (const auto& entry : all)
        if (compareVersions(entry.version, runningVersion) <= 0) kept.push_back(entry);
    if (earlierVersion) {
        std::vector<VersionNotes> newer;
        for (const auto& entry : kept)
            if (compareVersions(entry.version, *earlierVersion) > 0) newer.push_back(entry);
        return newer;
    }
    if (limit < 0) limit = 0;
    if (kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));
    return kept;
}

std::optional<std::string> UpdatedNotice::joinPhrases(std::vector<std::string> phrases) {
    std::vector<std::string> kept;
    for (std::string p : phrases) {
        while (!p.empty() && (p.back() == '.' || p.back() == ',')) p.pop_back();
        // Phrases left empty are dropped, which is also what makes the access to p[0] below valid.
        if (!p.empty()) kept.push_back(std::move(p));
    }
    if (kept.empty()) return std::nullopt;
    std::string out = kept[0];
    for (std::size_t i = 1; i < kept.size(); ++i) {
        std::string p = kept[i];
        // A capital second letter marks an abbreviation or a name like "iPad", which keeps its
        // spelling. "New editor.", "PDF export" and "Faster start," become "New editor, PDF
        // export, faster start".
        const bool keep = p.size() >= 2 && std::isupper(static_cast<unsigned char>(p[1]));
        if (!keep) p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
        out += ", " + p;
    }
    return out;
}

// Notes without a label do not use up the limit. With no labels, or a limit of zero or less, there
// is no subtitle.
std::optional<std::string> UpdatedNotice::subtitle(const std::vector<ReleaseNote>& notes, int limit) {
    std::vector<std::string> labels;
    for (const auto& n : notes)
        if (n.label && static_cast<int>(labels.size()) < limit) labels.push_back(*n.label);
    return joinPhrases(labels);
}

namespace {

// The text with every tag ("<" then at least one character other than ">" then ">") removed; a "<"
// that opens no tag stays. One pass: a feed's notes of any length cost linear time and no stack.
std::string withoutTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            const std::size_t close = text.find('>', i + 1);
            // An empty pair "<>" is not a tag: its "<" is copied, and the ">" follows as an
            // ordinary character.
            if (close != std::string_view::npos && close > i + 1) {
                i = close + 1;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

} // namespace

std::optional<std::string> UpdatedNotice::summary(const std::optional<std::string>& html, int limit) {
    if (!html) return std::nullopt;
    static constexpr std::string_view open = "<strong>", close = "</strong>";
    std::vector<std::string> phrases;
    std::size_t from = 0;
    // Each bold phrase runs from "<strong>" to the first "</strong>" after it, in order.
    for (int taken = 0; taken < limit; ++taken) {
        const std::size_t start = html->find(open, from);
        if (start == std::string::npos) break;
        const std::size_t end = html->find(close, start + open.size());
        // An opening tag that is never closed ends the search; the phrases found before it are
        // kept.
        if (end == std::string::npos) break;
        // Tags go before the entities are decoded, so that "&lt;b&gt;" survives as the visible
        // text "<b>" and is not removed as a tag.
        std::string phrase = withoutTags(std::string_view(*html).substr(start + open.size(), end - start - open.size()));
        from = end + close.size();
        replaceAll(phrase, "&amp;", "&");
        replaceAll(phrase, "&lt;", "<");
        replaceAll(phrase, "&gt;", ">");
        phrases.push_back(trim(phrase, " \t\r\n\v\f"));
    }
    return joinPhrases(phrases);
}

bool UpdatedNotice::isDue(const std::optional<std::string>& previousVersion, const std::string& runningVersion) {
    // Without a previous version there is no notice, nor after a return to an older version or a
    // restart of the same one.
    return previousVersion && compareVersions(*previousVersion, runningVersion) < 0;
}

} // namespace quillora::policies
