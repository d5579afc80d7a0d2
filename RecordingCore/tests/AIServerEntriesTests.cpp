// The helper's server entry in every form an AI app or the user receives it.
#include "quillora/recordingcore/AIServerEntries.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

using namespace quillora::recordingcore;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

AIHelperConfiguration config(AIClient client = AIClient::codex, std::string root = "/h/AI/helpers/abc") {
    return {root, "/h/AI/sessions", client};
}

std::string base64Decode(const std::string& in) {
    static const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
        if (c == '=') break;
        val = (val << 6) + int(table.find(c));
        bits += 6;
        if (bits >= 0) {
            out += char((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

} // namespace

TEST(AIServerEntries, EntryCarriesCommandArgumentAndEnvironment) {
    EXPECT_EQ(aiServerEntry(config()),
              json::parse(R"({"command":"/h/AI/helpers/abc/bin/node","args":["/h/AI/helpers/abc/dist/index.js"],
                              "env":{"QUILLORA_CLIENT":"codex","QUILLORA_SESSION_DIR":"/h/AI/sessions"}})"));
    const std::string wrapped = aiServerJSON(config(), true);
    EXPECT_EQ(json::parse(wrapped)["mcpServers"]["quillora"], aiServerEntry(config()));
    EXPECT_EQ(wrapped.find("\\/"), std::string::npos);
    EXPECT_LT(wrapped.find("\"args\""), wrapped.find("\"command\""));
}

TEST(AIServerEntries, ClientsRoundTripByRawValue) {
    for (AIClient c : allAIClients()) EXPECT_EQ(aiClientFromRawValue(aiClientRawValue(c)), c);
    EXPECT_FALSE(aiClientFromRawValue("claude"));
    EXPECT_EQ(aiClientName(AIClient::other), "Other apps");
}

TEST(AIServerEntries, CursorLinkCarriesTheEntryInBase64WithPlusEncoded) {
    // A root chosen so the Base64 text holds "+" and "/".
    for (std::string root : {"/h/AI/helpers/abc", "/h/>>>/~~~/helpers/???"}) {
        const std::string url = aiCursorInstallURL(config(AIClient::cursor, root));
        const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=quillora&config=";
        ASSERT_EQ(url.rfind(prefix, 0), 0u);
        std::string b64 = url.substr(prefix.size());
        EXPECT_EQ(b64.find('+'), std::string::npos);
        for (size_t at; (at = b64.find("%2B")) != std::string::npos;) b64.replace(at, 3, "+");
        EXPECT_EQ(json::parse(base64Decode(b64)), aiServerEntry(config(AIClient::cursor, root)));
    }
    EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(AIServerEntries, CodexArgumentsInOrder) {
    EXPECT_EQ(aiCodexArguments(config()),
              (std::vector<std::string>{"mcp", "add", "quillora", "--env", "QUILLORA_CLIENT=codex", "--env",
                                        "QUILLORA_SESSION_DIR=/h/AI/sessions", "--", "/h/AI/helpers/abc/bin/node",
                                        "/h/AI/helpers/abc/dist/index.js"}));
}

struct MatchCase {
    const char* name;
    const char* entry;
    bool matches;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
class AIEntryMatch : public ::testing::TestWithParam<MatchCase> {};
TEST_P(AIEntryMatch, ComparesCommandArgumentsAndEnvironment) {
    EXPECT_EQ(aiEntryMatches(json::parse(GetParam().entry), config()), GetParam().matches);
}
INSTANTIATE_TEST_SUITE_P(
    Entries, AIEntryMatch,
    ::testing::Values(
        MatchCase{"equal", R"({"command":"/h/AI/helpers/abc/bin/node","args":["/h/AI/helpers/abc/dist/index.js"],"env":{"QUILLORA_CLIENT":"codex","QUILLORA_SESSION_DIR":"/h/AI/sessions"}})", true},
        MatchCase{"extra variable and key", R"({"type":"stdio","command":"/h/AI/helpers/abc/bin/node","args":["/h/AI/helpers/abc/dist/index.js"],"env":{"A":"b","QUILLORA_CLIENT":"codex","QUILLORA_SESSION_DIR":"/h/AI/sessions"}})", true},
        MatchCase{"no session folder", R"({"command":"/h/AI/helpers/abc/bin/node","args":["/h/AI/helpers/abc/dist/index.js"],"env":{"QUILLORA_CLIENT":"codex"}})", false},
        MatchCase{"second argument", R"({"command":"/h/AI/helpers/abc/bin/node","args":["/h/AI/helpers/abc/dist/index.js","x"],"env":{"QUILLORA_CLIENT":"codex","QUILLORA_SESSION_DIR":"/h/AI/sessions"}})", false},
        MatchCase{"other build", R"({"command":"/h/AI/helpers/old/bin/node","args":["/h/AI/helpers/old/dist/index.js"],"env":{"QUILLORA_CLIENT":"codex","QUILLORA_SESSION_DIR":"/h/AI/sessions"}})", false},
        MatchCase{"other client", R"({"command":"/h/AI/helpers/abc/bin/node","args":["/h/AI/helpers/abc/dist/index.js"],"env":{"QUILLORA_CLIENT":"cursor","QUILLORA_SESSION_DIR":"/h/AI/sessions"}})", false},
        MatchCase{"command missing", R"({"args":["/h/AI/helpers/abc/dist/index.js"]})", false},
        MatchCase{"args not a list", R"({"command":"/h/AI/helpers/abc/bin/node","args":"/h/AI/helpers/abc/dist/index.js"})", false}));

TEST(AIServerEntries, ReadingConfigurationFiles) {
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / ".corvel.json";
    auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    EXPECT_FALSE(readAIServerEntry(file));
    write(R"({"theme":"dark"})");
    EXPECT_FALSE(readAIServerEntry(file));
    write(R"({"mcpServers":{"other":{}}})");
    EXPECT_FALSE(readAIServerEntry(file));
    write(R"({"mcpServers":[]})");
    EXPECT_THROW(readAIServerEntry(file), AIEntryError);
    write(R"({"mcpServers":{"quillora":"x"}})");
    EXPECT_THROW(readAIServerEntry(file), AIEntryError);
    write("[1]");
    EXPECT_THROW(readAIServerEntry(file), AIEntryError);
    write(R"({"mcpServers":{"quillora":{"command":"c"}}})");
    EXPECT_EQ(*readAIServerEntry(file), json::parse(R"({"command":"c"})"));
    // 16,777,215 bytes are read; one more is refused unread.
    std::string big = R"({"mcpServers":{"quillora":{"command":"c"}}})";
    big += std::string(0xFFFFFF - big.size(), ' ');
    write(big);
    EXPECT_TRUE(readAIServerEntry(file));
    write(big + " ");
    EXPECT_THROW(readAIServerEntry(file), AIEntryError);
}

TEST(AIServerEntries, ManualTexts) {
    EXPECT_EQ(aiQuotedLiteral("a/\"b\\\n\xc3\xa9"), "\"a/\\\"b\\\\\\n\xc3\xa9\"");
    const auto codex = config(AIClient::codex, "/h/it's/abc");
    EXPECT_EQ(aiCommandText(codex),
              "'codex' 'mcp' 'add' 'quillora' '--env' 'QUILLORA_CLIENT=codex' '--env' "
              "'QUILLORA_SESSION_DIR=/h/AI/sessions' '--' '/h/it'\\''s/abc/bin/node' '/h/it'\\''s/abc/dist/index.js'");
    EXPECT_EQ(aiConfigText(codex),
              "[mcp_servers.quillora]\ncommand = \"/h/it's/abc/bin/node\"\nargs = [\"/h/it's/abc/dist/index.js\"]\n\n"
              "[mcp_servers.quillora.env]\nQUILLORA_CLIENT = \"codex\"\nQUILLORA_SESSION_DIR = \"/h/AI/sessions\"");
    const auto other = config(AIClient::other);
    const std::string command = aiCommandText(other);
    EXPECT_EQ(command.rfind("'corvel' 'mcp' 'add-json' '--scope' 'user' 'quillora' '{", 0), 0u);
    EXPECT_NE(command.find("\"QUILLORA_CLIENT\": \"other\""), std::string::npos);
    EXPECT_EQ(json::parse(aiConfigText(other))["mcpServers"]["quillora"]["env"]["QUILLORA_CLIENT"], "other");
}
