#include "gemini/gemini_instructions.h"
#include "gemini/gemini_settings.h"
#include "gpt/instructions.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

using gemini::GEMINI_DEFAULT_SYSTEM_PROMPT;

Json parse(const char* text)
{
    return Json::parse(text);
}

TEST(GeminiSettings, FieldsAreConvertedAndClamped)
{
    struct Case {
        const char* section;
        const char* key;
        const char* stored; // JSON
        const char* expected; // JSON of the field after from_dict
    };
    const Case cases[] = {
        { "ai", "thinking_level", R"("HIGH")", R"("high")" },
        { "ai", "thinking_level", R"("max")", R"("minimal")" },
        { "ai", "character_preset", R"("Natural_Goof")", R"("gaming_friend")" },
        { "ai", "character_preset", R"("natural_goof")", R"("natural_goof")" },
        { "ai", "voice", R"("puck")", R"("puck")" }, // any name, case kept
        { "ai", "voice", R"("")", R"("Kore")" },
        { "ai", "model", R"("  ")", R"("gemini-3.1-flash-live-preview")" },
        { "ai", "summary_model", R"(" gemini-2.5-flash ")", R"("gemini-2.5-flash")" },
        { "ai", "summary_model", R"("")", R"("gemini-2.5-flash-lite")" },
        { "ai", "summary_model", "3", R"("gemini-2.5-flash-lite")" },
        { "ai", "summary_model", "null", R"("gemini-2.5-flash-lite")" },
        { "ai", "comment_frequency", "2", "5.0" },
        { "ai", "comment_frequency", "120", "120.0" },
        { "ai", "max_proactive_per_minute", "100", "60" },
        { "ai", "speech_level", R"(" 75 ")", "75" },
        { "ai", "roast_intensity", "-3", "0" },
        { "ai", "minimum_speech_interval", "0.5", "1.0" },
        { "ai", "proactive_enabled", R"("off")", "false" },
        { "audio", "microphone_enabled", R"("false")", "false" },
        { "audio", "monitor_volume", "1.7", "1.0" },
        { "capture", "interval_seconds", "0.1", "0.5" },
        { "capture", "jpeg_quality", "80.9", "80" },
        { "pricing", "image_input_per_frame_usd", "5000", "1000.0" },
        { "pricing", "audio_input_per_minute_usd", R"("free")", "0.005" },
        { "budget", "period", R"("Day")", R"("session")" },
        { "budget", "period", R"("day")", R"("day")" },
        { "budget", "limit_usd", "1e6", "10000.0" },
    };
    const Json defaults = GeminiSettings::from_dict(Json()).to_dict();
    for (const auto& c : cases) {
        Json data = Json::object();
        data[c.section][c.key] = parse(c.stored);
        Json expected = defaults;
        expected[c.section][c.key] = parse(c.expected);
        EXPECT_EQ(GeminiSettings::from_dict(data).to_dict(), expected)
            << c.section << "." << c.key << " = " << c.stored;
    }

    Json long_voice = Json::object();
    long_voice["ai"]["voice"] = std::string(50, 'v');
    EXPECT_EQ(GeminiSettings::from_dict(long_voice).ai.voice, std::string(40, 'v'));
}

TEST(GeminiSettings, OutputTokensFollowTheLengthLevelWhateverIsStored)
{
    struct Case {
        const char* ai;
        int tokens;
    };
    const Case cases[] = {
        { R"({"response_length_level": 60, "max_output_tokens": 100})", 666 },
        { R"({"max_output_tokens": 5000})", 666 },
        { R"({"response_length_level": 0, "max_output_tokens": 768})", 512 },
        { R"({"response_length_level": 100})", 768 },
        { R"({"response_length_level": "90"})", 742 },
    };
    for (const auto& c : cases) {
        Json data = Json::object();
        data["ai"] = parse(c.ai);
        EXPECT_EQ(GeminiSettings::from_dict(data).ai.max_output_tokens, c.tokens) << c.ai;
    }
}

TEST(GeminiSettings, BuiltInOrEmptyPromptsBecomeTheGeminiDefault)
{
    EXPECT_EQ(GeminiSettings().ai.system_prompt, "");
    const std::string own = "自分で書いた指示です。\n短く話して。";
    struct Case {
        Json stored;
        std::string expected;
    };
    const Case cases[] = {
        { Json(), std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { "", std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { " \n\t\xE3\x80\x80", std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { 42, std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { std::string(gpt::DEFAULT_SYSTEM_PROMPT), std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { "\n  あなたはゲーム実況をするAIです。古い設定", std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { "  " + own + "  ", own },
        { std::string(GEMINI_DEFAULT_SYSTEM_PROMPT), std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) },
        { std::string(16005, 'x'), std::string(16000, 'x') },
    };
    for (const auto& c : cases) {
        Json data = Json::object();
        data["ai"]["system_prompt"] = c.stored;
        EXPECT_EQ(GeminiSettings::from_dict(data).ai.system_prompt, c.expected) << c.stored.dump().substr(0, 60);
    }
}

TEST(GeminiSettings, SectionsThatAreNotObjectsGiveTheirDefaults)
{
    const GeminiSettings defaults = GeminiSettings::from_dict(Json());
    EXPECT_EQ(defaults.ai.system_prompt, GEMINI_DEFAULT_SYSTEM_PROMPT);

    const GeminiSettings ai_array
        = GeminiSettings::from_dict(parse(R"({"ai": ["x"], "budget": {"period": "week", "limit_usd": 3}})"));
    EXPECT_EQ(ai_array.ai, defaults.ai);
    EXPECT_EQ(ai_array.budget.period, "week");
    EXPECT_EQ(ai_array.budget.limit_usd, 3.0);

    for (const char* top : { "[]", "[{\"ai\": {\"speech_level\": 9}}]", "null", "7", "{}" }) {
        EXPECT_EQ(GeminiSettings::from_dict(parse(top)), defaults) << top;
    }
}

TEST(GeminiSettings, RoundTripKeepsEveryField)
{
    GeminiSettings s = GeminiSettings::from_dict(Json());
    s.audio.microphone_enabled = false;
    s.ai.voice = "Charon";
    s.ai.character_preset = "hype_partner";
    s.ai.response_length_level = 25;
    s.ai.max_output_tokens = gemini::max_output_tokens_for_response_length(25);
    s.ai.comment_frequency = gemini::comment_frequency_for_level(60);
    s.ai.system_prompt = "独自\n\nプロンプト";
    s.ai.thinking_level = "medium";
    s.capture.change_threshold = 0.02;
    s.pricing.image_input_per_frame_usd = 0.0025;
    s.budget.period = "month";
    EXPECT_EQ(GeminiSettings::from_dict(Json::parse(s.to_dict().dump())), s);
}

TEST(GeminiSettings, LevelMappings)
{
    struct Case {
        int level;
        double seconds;
        int tokens;
    };
    const Case cases[] = {
        { -5, 45.0, 512 },
        { 0, 45.0, 512 },
        { 25, 35.0, 576 },
        { 50, 25.0, 640 },
        { 60, 21.0, 666 },
        { 75, 15.0, 704 },
        { 90, 9.0, 742 },
        { 100, 5.0, 768 },
        { 140, 5.0, 768 },
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(gemini::comment_frequency_for_level(c.level), c.seconds) << c.level;
        EXPECT_EQ(gemini::max_output_tokens_for_response_length(c.level), c.tokens) << c.level;
    }
}

} // namespace
} // namespace brivane
