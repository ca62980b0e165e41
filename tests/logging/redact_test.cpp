#include "logging/app_logger.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(Redact, CredentialPatterns)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        { "sk-1234567", "sk-1234567" },
        { "sk-12345678", "[REDACTED]" },
        { "key sk-abcdEFGH_-12.rest", "key [REDACTED].rest" },
        { "sk-abcdefgh ij", "[REDACTED] ij" },
        { "SK-abcdefghij", "SK-abcdefghij" },
        { "接続 sk-proj-abcdefgh1 完了", "接続 [REDACTED] 完了" },
        { "openai_api_key = abc123 tail", "[REDACTED] tail" },
        { "set OPENAI_API_KEY=\"quoted value\"", "set [REDACTED] value\"" },
        { "OPENAI_API_KEY=sk-abcdefghijkl and more", "[REDACTED] and more" },
        { "OPENAI_API_KEY=\xE3\x80\x80value", "[REDACTED]" },
        { "OPENAI_API_KEY=", "OPENAI_API_KEY=" },
        { "Authorization: Bearer abc.def-ghi_jkl", "Authorization: [REDACTED]" },
        { "authorization: bEaReR \t tok/rest", "authorization: [REDACTED]/rest" },
        { "Bearer", "Bearer" },
        { "Bearer: token", "Bearer: token" },
        { "Gemini key=AIzaSyExampleExample", "Gemini key=[REDACTED]" },
        { "ねえ AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q を覚えて", "ねえ [REDACTED] を覚えて" },
        { "AIzawa san", "AIzawa san" },
        { "GEMINI_API_KEY = abc123 tail", "[REDACTED] tail" },
        { "", "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact(c.text), c.expected) << c.text;
        EXPECT_EQ(redact(redact(c.text)), redact(c.text)) << "applied twice: " << c.text;
    }
}

// Known secrets go wherever they appear, also percent-encoded as inside a URL; the value of a
// "key" query parameter goes even when the secret is not known.
TEST(Redact, KnownSecretsAndKeyParameters)
{
    const std::vector<std::string> secrets = { "AIzaTest/Key+With=Signs", "abc" };
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        { "raw AIzaTest/Key+With=Signs twice AIzaTest/Key+With=Signs", "raw [REDACTED] twice [REDACTED]" },
        { "wss://h/p?alt=1&key=AIzaTest%2FKey%2BWith%3DSigns", "wss://h/p?alt=1&key=[REDACTED]" },
        { "in text AIzaTest%2FKey%2BWith%3DSigns", "in text [REDACTED]" },
        { "wss://h/p?alt=json&KEY=abc%2F&x=1 more", "wss://h/p?alt=json&KEY=[REDACTED]&x=1 more" },
        { "https://h/p?key=secret next", "https://h/p?key=[REDACTED] next" },
        { "monkey=business&keys=1", "monkey=business&keys=1" },
        { "abc is too short to be a credential", "abc is too short to be a credential" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact(c.text, secrets), c.expected) << c.text;
    }
}

} // namespace
} // namespace brivane
