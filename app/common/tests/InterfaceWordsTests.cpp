// The app's texts use this desktop's words: every string literal in the application's sources
// (tests and benchmarks aside) is read, comments skipped, and none may name the other system's
// things: the Mac, macOS, the menu bar, System Settings, Finder, Qt's "Meta" for the Super key,
// the Fn key, or the other system's modifier glyphs on key caps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
    int line;
    std::string text;
};

// The string literals of C++ source text, comments and character literals skipped (raw strings are
// read to their closing delimiter).
std::vector<Literal> stringLiterals(const std::string& source) {
    std::vector<Literal> out;
    int line = 1;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n') {
            ++line;
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            while (i < source.size() && source[i] != '\n') ++i;
            --i;
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            const auto end = source.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? source.size() : end + 2;
            for (std::size_t k = i; k < stop; ++k)
                if (source[k] == '\n') ++line;
            i = stop - 1;
        } else if (c == 'R' && i + 1 < source.size() && source[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '_'))) {
            const auto open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const auto end = source.find(close, open);
            const std::size_t stop = end == std::string::npos ? source.size() : end;
            out.push_back({line, source.substr(open + 1, stop - open - 1)});
            for (std::size_t k = i; k < stop; ++k)
                if (source[k] == '\n') ++line;
            i = stop + close.size() - 1;
        } else if (c == '\'') {
            // A character literal, or a digit separator (1'000) that has no closing quote nearby.
            std::size_t k = i + 1;
            while (k < source.size() && source[k] != '\'' && source[k] != '\n') k += source[k] == '\\' ? 2 : 1;
            if (k < source.size() && source[k] == '\'') i = k;
        } else if (c == '"') {
            std::string text;
            std::size_t k = i + 1;
            for (; k < source.size() && source[k] != '"'; ++k) {
                if (source[k] == '\\' && k + 1 < source.size()) text += source[k++];
                text += source[k];
            }
            out.push_back({line, text});
            i = k;
        }
    }
    return out;
}

struct Forbidden {
    std::regex pattern;
    const char* instead;
};

const std::vector<Forbidden>& forbiddenWords() {
    static const std::vector<Forbidden> words = {
        {std::regex(R"(\bMacs?\b)"), "\"this computer\", \"your computer\""},
        {std::regex(R"(\bmacOS\b)"), "\"the system\""},
        {std::regex(R"(\b[Mm]enu bar\b)"), "\"the tray\" or \"the panel\""},
        {std::regex(R"(\bSystem Settings\b)"), "what this desktop has, or nothing"},
        {std::regex(R"(\bFinder\b)"), "\"file manager\""},
        {std::regex(R"(\bMeta\b)"), "\"Super\", through the one key-name formatter"},
        // The raw settings value "fn" stays; a text showing the key names the setting's key.
        {std::regex(R"(.\bfn\b|\bfn\b.)"), "the key the laser setting names (\"Right Ctrl\")"},
        {std::regex("\u2318|\u21E7|\u2325|\u2303"), "the key names \"Ctrl\", \"Shift\", \"Alt\", \"Super\""},
    };
    return words;
}

bool skipped(const fs::path& relative) {
    for (const auto& part : relative)
        if (part == "tests" || part == "bench" || part == "testing") return true;
    return false;
}

TEST(InterfaceWords, StringLiteralsAreReadWithoutCommentsOrCharacters) {
    const auto found = stringLiterals("a = \"one\"; // \"two\"\nb = '\"'; /* \"three\"\n */ c = \"fo\\\"ur\"; d = R\"x(five)x\";");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].text, "one");
    EXPECT_EQ(found[1].text, "fo\\\"ur");
    EXPECT_EQ(found[1].line, 3);
    EXPECT_EQ(found[2].text, "five");
}

TEST(InterfaceWords, TheAppsTextsUseThisDesktopsWords) {
    const fs::path app = fs::path(QUILLORA_SOURCE_DIR) / "app";
    ASSERT_TRUE(fs::is_directory(app));
    std::string report;
    int literals = 0;
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        const fs::path relative = fs::relative(entry.path(), app);
        if (skipped(relative)) continue;
        std::ifstream in(entry.path());
        std::stringstream source;
        source << in.rdbuf();
        for (const Literal& literal : stringLiterals(source.str())) {
            ++literals;
            for (const Forbidden& word : forbiddenWords())
                if (std::regex_search(literal.text, word.pattern))
                    report += relative.string() + ":" + std::to_string(literal.line) + ": \"" + literal.text + "\" (say " +
                              word.instead + ")\n";
        }
    }
    EXPECT_GT(literals, 1000);
    EXPECT_TRUE(report.empty()) << report;
}

} // namespace
