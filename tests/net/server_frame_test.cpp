#include "net/server_frame.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ServerFrame, NestingIsMeasuredOutsideStrings)
{
    struct Case {
        std::string text;
        bool within_three;
    };
    const std::vector<Case> cases = {
        { "", true }, { "{}", true }, { nested(3), true }, { nested(4), false }, { R"({"a":[{"b":1}]})", true },
        { R"({"a":[{"b":[1]}]})", false }, { R"({"a":"[[[[[[[[{{{{"})", true }, // brackets inside a string
        { R"({"a":"\"[[[[[[", "b":1})", true }, // an escaped quote does not end the string
        { R"({"a":"\\", "b":[[[[1]]]]})", false }, // an escaped backslash does
        { "]]]]" + nested(3), true }, // stray closers do not buy depth
        { std::string(5, '{'), false }, // unterminated, still too deep
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_depth_within(c.text, 3), c.within_three) << c.text;
    }
}

TEST(ServerFrame, HostileFramesAreRefusedWithShortReasons)
{
    // 400 KB nested 200,000 deep: refused before the parser (or anything after it) sees it.
    const ServerFrame deep = read_server_frame(nested(200000));
    EXPECT_FALSE(deep.value);
    EXPECT_NE(deep.failure.find("nested deeper than 64"), std::string::npos) << deep.failure;

    // A 1 MB broken text: the parser quotes it, the reason does not.
    const std::string bad_string = "{\"a\":\"" + std::string(1000000, 'x') + "\x01\"}";
    const ServerFrame broken = read_server_frame(bad_string);
    EXPECT_FALSE(broken.value);
    EXPECT_LE(code_point_count(broken.failure), MAX_FAILURE_TEXT_CHARS + 1);
    EXPECT_TRUE(broken.failure.ends_with("…")) << broken.failure;
    EXPECT_NE(broken.failure.find("parse error"), std::string::npos) << broken.failure;

    const ServerFrame not_utf8 = read_server_frame("{\"a\":\"\xff\"}");
    EXPECT_FALSE(not_utf8.value);
    EXPECT_EQ(not_utf8.failure, "the message is not valid UTF-8");

    const ServerFrame good = read_server_frame(R"({"type":"x","n":)" + nested(MAX_SERVER_JSON_DEPTH - 1) + "}");
    ASSERT_TRUE(good.value) << good.failure;
    EXPECT_EQ(good.value->at("type"), "x");
    EXPECT_EQ(good.failure, "");
}

TEST(ServerFrame, ShortFailureTextsStayWhole)
{
    EXPECT_EQ(bounded_failure_text("短い理由"), "短い理由");
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "字";
    }
    const std::string cut = bounded_failure_text(text);
    EXPECT_EQ(code_point_count(cut), MAX_FAILURE_TEXT_CHARS + 1);
    EXPECT_TRUE(is_valid_utf8(cut));
}

} // namespace
} // namespace brivane
