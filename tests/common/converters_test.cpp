#include "common/converters.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(Converters, IntCases)
{
    struct Case {
        const char* json;
        int expected;
    };
    const Case cases[] = {
        {"80", 80},
        {"\"80\"", 80},
        {"\" +7 \"", 7},
        {"\"eighty\"", 50},
        {"80.9", 80},
        {"-3.9", 0},
        {"true", 1},
        {"null", 50},
        {"[]", 50},
        {"{}", 50},
        {"1e300", 100},
        {"-1e300", 0},
        {"99999999999999999999999", 100},
        {"\"99999999999999999999999\"", 100},
        {"\"1.5\"", 50},
        {"\"\\u30008\\u3000\"", 8},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.json, nullptr, false);
        EXPECT_EQ(_as_int(value, 50, 0, 100), c.expected) << c.json;
    }
}

TEST(Converters, FloatCases)
{
    struct Case {
        const char* json;
        double expected;
    };
    const Case cases[] = {
        {"1.7", 1.0},
        {"0.5", 0.5},
        {"\" 0.25 \"", 0.25},
        {"\"1e-1\"", 0.1},
        {"\"nan\"", 0.9},
        {"\"0x1p-1\"", 0.9},
        {"\"abc\"", 0.9},
        {"false", 0.0},
        {"null", 0.9},
        {"-2", 0.0},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.json, nullptr, false);
        EXPECT_DOUBLE_EQ(_as_float(value, 0.9, 0.0, 1.0), c.expected) << c.json;
    }
}

TEST(Converters, BoolCases)
{
    struct Case {
        const char* json;
        bool default_value;
        bool expected;
    };
    const Case cases[] = {
        {"true", false, true},
        {"\"no\"", true, false},
        {"\"\"", true, false},
        {"\" YES \"", false, true},
        {"\"on\"", false, true},
        {"null", true, true},
        {"null", false, false},
        {"0", true, false},
        {"2.5", false, true},
        {"[]", true, false},
        {"[1]", false, true},
        {"{}", true, false},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.json);
        EXPECT_EQ(_as_bool(value, c.default_value), c.expected) << c.json;
    }
}

TEST(Converters, TextCases)
{
    EXPECT_EQ(_as_text(Json("  marin \n"), "x", 40), "marin");
    EXPECT_EQ(_as_text(Json("\u3000\u3000"), "x", 40), "x");
    EXPECT_EQ(_as_text(Json(5), "x", 40), "x");
    EXPECT_EQ(_as_text(Json("ゲーム仲間です"), "x", 3), "ゲーム");
    EXPECT_EQ(_as_text(Json(std::string(600, 'a')), "x"), std::string(512, 'a'));
}

} // namespace
} // namespace brivane
