/*
 * Breaks text into positioned lines for a given font and box width, using a replaceable engine for
 * font measurements. The installed engine sits in one process-wide slot guarded by a mutex, with a
 * built-in estimate as the default. layoutText splits the input into paragraphs at line breaks,
 * wraps them into lines by measured width, then assigns line positions from the font metrics and
 * the alignment. Scanning moves by whole UTF-8 characters, so a character's bytes stay together
 * when a word is broken.
 */
#include "quillora/editor/TextLayout.h"

#include <mutex>

namespace quillora::editor {

namespace {

// Proportions of the bundled font (DejaVu Sans), so layout without Qt stays close to the app's.
class BuiltInTextLayoutEngine final : public TextLayoutEngine {
public:
    FontMetrics metrics(const Font& font) const override {
        double s = font.size;
        // The last value is the ascender minus the descender: 0.928 + 0.236 = 1.164.
        return {0.928 * s, -0.236 * s, 0.729 * s, 1.164 * s};
    }
    // Gives every character the same width, skipping UTF-8 continuation bytes so that an accented
    // letter of two bytes counts once. "Hello" at size 10 in a regular weight measures 5 * 0.6 *
    // 10 = 30.
    double advance(std::string_view text, const Font& font) const override {
        double perChar = font.weight == FontWeight::bold ? 0.66 : 0.6;
        size_t count = 0;
        for (unsigned char c : text)
            if ((c & 0xC0) != 0x80) ++count;
        return double(count) * perChar * font.size;
    }
};

std::mutex engineMutex;
// Callers must hold engineMutex while they use the returned reference. The local static is created
// on first use, so it does not depend on the initialisation order of other globals.
std::shared_ptr<const TextLayoutEngine>& engineSlot() {
    static std::shared_ptr<const TextLayoutEngine> engine = std::make_shared<BuiltInTextLayoutEngine>();
    return engine;
}

size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 6) return 2;
    if ((lead >> 4) == 14) return 3;
    if ((lead >> 3) == 30) return 4;
    // A stray continuation byte or invalid lead counts as one byte, so scanning loops still move
    // forward.
    return 1;
}

} // namespace

const TextLayoutEngine& textLayoutEngine() {
    std::lock_guard lock(engineMutex);
    // The lock covers reading the slot, not later use of the engine; the reference is good for as
    // long as something still owns that engine.
    return *engineSlot();
}

void setTextLayoutEngine(std::shared_ptr<const TextLayoutEngine> engine) {
    std::lock_guard lock(engineMutex);
    // Passing null restores the built-in engine, so the slot is not left empty.
    engineSlot() = engine ? std::move(engine) : std::make_shared<BuiltInTextLayoutEngine>();
}

bool isLineBreakCharacter(std::string_view text, size_t i, size_t* length) {
    auto set = [&](size_t n) {
        if (length) *length = n;
        return true;
    };
    if (i >= text.size()) return false;
    if (text[i] == '\n') return set(1);
    // A carriage return followed by a line feed is one break of two bytes; treating them apart
    // would produce an extra empty line.
    if (text[i] == '\r') return set(i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
    // U+2028 and U+2029: E2 80 A8 / E2 80 A9.
    if (i + 2 < text.size() && (unsigned char)text[i] == 0xE2 && (unsigned char)text[i + 1] == 0x80 &&
        ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9))
        return set(3);
    return false;
}

TextLayout layoutText(std::string_view input, const Font& font, double width, NoteAlignment alignment,
                      double lineHeightMultiple) {
    const TextLayoutEngine& engine = textLayoutEngine();
    FontMetrics m = engine.metrics(font);
    double boxWidth = std::max(width, 1.0);
    std::string text(input);
    // An empty text and a trailing empty line still take a line.
    bool endsWithBreak = false;
    for (size_t i = 0; i < text.size();) {
        size_t n = 0;
        if (isLineBreakCharacter(text, i, &n)) {
            endsWithBreak = (i + n == text.size());
            i += n;
        } else {
            endsWithBreak = false;
            i += utf8Length((unsigned char)text[i]);
        }
    }
    // "a" followed by a break gains a space and ends up as two lines, the second trimmed back to
    // empty with width 0.
    if (text.empty() || endsWithBreak) text.push_back(' ');

    // Split into paragraphs at line breaks.
    std::vector<std::string> paragraphs(1);
    for (size_t i = 0; i < text.size();) {
        size_t n = 0;
        if (isLineBreakCharacter(text, i, &n)) {
            paragraphs.emplace_back();
            i += n;
        } else {
            size_t len = utf8Length((unsigned char)text[i]);
            paragraphs.back().append(text, i, len);
            i += len;
        }
    }

    // Greedy word wrapping; trailing spaces hang past the edge; a word wider than the box is
    // broken between characters.
    std::vector<std::string> lines;
    for (const std::string& para : paragraphs) {
        std::string line;
        size_t i = 0;
        auto flush = [&] {
            lines.push_back(line);
            line.clear();
        };
        while (i < para.size()) {
            // Takes one word, then the run of spaces after it. The spaces are kept apart so that
            // they do not count when deciding whether the word fits.
            size_t j = i;
            while (j < para.size() && para[j] != ' ') j += utf8Length((unsigned char)para[j]);
            size_t k = j;
            while (k < para.size() && para[k] == ' ') ++k;
            std::string word = para.substr(i, j - i), spaces = para.substr(j, k - j);
            std::string trial = line + word;
            // With the built-in engine at size 10, regular weight and width 30, "abcdefgh ij"
            // becomes "abcde", "fgh" and "ij": the long word is cut after five characters, and
            // "fgh ij" at 36 is too wide.
            if (!line.empty() && engine.advance(trial, font) > boxWidth) {
                flush();
                trial = word;
            }
            while (engine.advance(trial, font) > boxWidth && trial.size() > 1) {
                // Break the word: keep as many characters as fit (at least one).
                size_t cut = 0, pos = 0;
                while (pos < trial.size()) {
                    size_t next = pos + utf8Length((unsigned char)trial[pos]);
                    if (engine.advance(trial.substr(0, next), font) > boxWidth && cut > 0) break;
                    cut = next;
                    pos = next;
                }
                // One multi-byte character wider than the box cannot be split further; stopping
                // here avoids an endless loop.
                if (cut >= trial.size()) break;
                line = trial.substr(0, cut);
                flush();
                trial = trial.substr(cut);
            }
            // The remainder of a broken word stays on the current line, so following words can
            // still join it.
            line = trial + spaces;
            i = k;
        }
        lines.push_back(line);
    }

    TextLayout layout;
    layout.font = font;
    double natural = m.ascender - m.descender;
    double lineHeight = natural * lineHeightMultiple;
    double y = 0, maxWidth = 0;
    for (std::string& text : lines) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        TextLine line;
        // Measured after trimming, so hanging spaces do not shift centred or right-aligned lines,
        // and before the text is moved away.
        line.width = engine.advance(text, font);
        line.text = std::move(text);
        line.top = y;
        line.height = lineHeight;
        // The extra height of the line multiple sits above the glyphs.
        line.baseline = y + (lineHeight - natural) + m.ascender;
        switch (alignment) {
        case NoteAlignment::left: line.x = 0; break;
        case NoteAlignment::center: line.x = (boxWidth - line.width) / 2; break;
        case NoteAlignment::right: line.x = boxWidth - line.width; break;
        }
        maxWidth = std::max(maxWidth, line.width);
        y += lineHeight;
        layout.lines.push_back(std::move(line));
    }
    // The rectangle starts at 0 and is as wide as the widest line, without the alignment offsets.
    layout.usedRect = Rect(0, 0, maxWidth, y);
    return layout;
}

} // namespace quillora::editor
