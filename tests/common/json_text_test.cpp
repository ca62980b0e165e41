#include "common/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace brivane {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(JsonText, NumbersBeyondADoubleReadAsInfinityAndSpoilNothingElse)
{
    struct Case {
        std::string text;
        Json expected;
    };
    const std::string huge_integer = "1" + std::string(400, '0');
    const Case cases[] = {
        { R"({"a": 1e400, "b": "keep"})", Json { { "a", INF }, { "b", "keep" } } },
        { R"([-1e400, 1, 2E+999, -0.5e308, 1e-400])", Json { -INF, 1, INF, -0.5e308, 0.0 } },
        { "1e400", Json(INF) },
        { "[" + huge_integer + ", -" + huge_integer + "]", Json { INF, -INF } },
        // Number-like text inside strings, escaped quotes included, is left alone.
        { R"({"s": "1e400", "t": "x\"1e400", "u": "\\", "n": 1e400})",
            Json { { "s", "1e400" }, { "t", "x\"1e400" }, { "u", "\\" }, { "n", INF } } },
        { R"({"nested": {"deep": [1e400, {"x": 7}]}, "after": 3})",
            Json { { "nested", { { "deep", Json { INF, { { "x", 7 } } } } } }, { "after", 3 } } },
        { R"({"plain": 0.08, "big": 1.7976931348623157e308})",
            Json { { "plain", 0.08 }, { "big", std::numeric_limits<double>::max() } } },
    };
    for (const Case& c : cases) {
        const std::optional<Json> value = parse_json_text(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.expected) << c.text;
    }
}

TEST(JsonText, TextThatIsNoJsonDocumentReadsAsNothing)
{
    const std::string cases[] = {
        "",
        "{\"a\": 1e400",
        "{\"a\": 1e400} trailing",
        "{\"a\": 1e400e5}",
        "{\"a\": 1e}",
        "{\"a\": 01}",
        "{\"a\": -}",
        "{\"a\": NaN}",
        "{\"a\": Infinity}",
        "[1e400,]",
        "\"unterminated 1e400",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse_json_text(text).has_value()) << text;
    }
}

} // namespace
} // namespace brivane
