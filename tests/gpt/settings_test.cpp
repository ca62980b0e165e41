#include "gpt/app_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

// One field read from a one-field section; every other field must keep its default.
TEST(AppSettings, FieldsAreConvertedAndClamped)
{
    struct Case {
        const char* section;
        const char* key;
        const char* stored; // JSON
        const char* expected; // JSON of the field after from_dict
    };
    const std::string prompt_16001(16001, 'p');
    const std::string model_200(200, 'm');
    const Case cases[] = {
        { "ai", "voice", R"("MARIN")", R"("marin")" },
        { "ai", "voice", R"("  Coral ")", R"("coral")" },
        { "ai", "voice", R"("nova")", R"("marin")" },
        { "ai", "voice", "7", R"("marin")" },
        { "ai", "character_preset", R"("Calm_Coach")", R"("gaming_friend")" },
        { "ai", "character_preset", R"("calm_coach")", R"("calm_coach")" },
        { "ai", "vad_mode", R"("SEMANTIC_VAD")", R"("server_vad")" },
        { "ai", "vad_mode", R"("semantic_vad")", R"("semantic_vad")" },
        { "ai", "reasoning_effort", R"("none")", R"("none")" },
        { "ai", "reasoning_effort", R"("extreme")", R"("low")" },
        { "ai", "speech_level", R"("80")", "80" },
        { "ai", "speech_level", R"("loud")", "50" },
        { "ai", "speech_level", "1e300", "100" },
        { "ai", "max_output_tokens", "5", "32" },
        { "ai", "max_proactive_per_minute", "100", "20" },
        { "ai", "comment_frequency", "2", "5.0" },
        { "ai", "minimum_speech_interval", R"(" 42.5 ")", "42.5" },
        { "ai", "proactive_enabled", "0", "false" },
        { "ai", "model", R"("   ")", R"("gpt-realtime-2.1-mini")" },
        { "ai", "model", R"("\u3000gpt-x\u3000")", R"("gpt-x")" },
        { "ai", "system_prompt", R"("")", nullptr }, // default prompt, checked below
        { "audio", "monitor_volume", "1.7", "1.0" },
        { "audio", "obs_volume", "-0.5", "0.0" },
        { "audio", "obs_output_enabled", R"("no")", "false" },
        { "audio", "obs_output_enabled", R"("")", "false" },
        { "audio", "obs_output_enabled", "null", "false" },
        { "audio", "obs_output_enabled", R"(" YES ")", "true" },
        { "audio", "monitor_output_enabled", "null", "true" },
        { "audio", "monitor_output_enabled", "[]", "false" },
        { "audio", "microphone_device", R"(" 12 ")", R"("12")" },
        { "capture", "jpeg_quality", "80.9", "80" },
        { "capture", "max_long_edge", "true", "320" },
        { "capture", "change_threshold", "0", "0.005" },
        { "capture", "max_image_items", R"("3.0")", "2" },
        { "pricing", "image_token_estimate_per_frame", "-1", "0" },
        { "pricing", "text_output_per_million", "1e9", "10000.0" },
        { "pricing", "transcription_per_minute", "-0.5", "0.0" },
        { "pricing", "transcription_per_minute", R"("0.006")", "0.006" },
        { "budget", "period", R"("Day")", R"("session")" },
        { "budget", "period", R"("month")", R"("month")" },
        { "budget", "period_hours", "0", "1" },
        { "budget", "limit_usd", "0", "0.01" },
    };
    const Json defaults = AppSettings().to_dict();
    for (const auto& c : cases) {
        Json data = Json::object();
        data[c.section][c.key] = parse(c.stored);
        const Json read = AppSettings::from_dict(data).to_dict();
        Json expected = defaults;
        if (c.expected != nullptr) {
            expected[c.section][c.key] = parse(c.expected);
        }
        EXPECT_EQ(read, expected) << c.section << "." << c.key << " = " << c.stored;
    }

    Json long_texts = Json::object();
    long_texts["ai"]["model"] = model_200;
    long_texts["ai"]["system_prompt"] = prompt_16001;
    const AppSettings cut = AppSettings::from_dict(long_texts);
    EXPECT_EQ(cut.ai.model, model_200.substr(0, 128));
    EXPECT_EQ(cut.ai.system_prompt, prompt_16001.substr(0, 16000));

    // Limits count characters, not bytes.
    Json japanese = Json::object();
    std::string device;
    for (int i = 0; i < 201; ++i) {
        device += "機";
    }
    japanese["audio"]["microphone_device"] = device;
    EXPECT_EQ(AppSettings::from_dict(japanese).audio.microphone_device, device.substr(0, std::size_t { 200 } * 3));
}

TEST(AppSettings, SectionsThatAreNotObjectsGiveTheirDefaults)
{
    const AppSettings defaults;

    const AppSettings ai_array = AppSettings::from_dict(parse(R"({"ai": [1, 2], "capture": {"monitor_index": 3}})"));
    EXPECT_EQ(ai_array.ai, defaults.ai);
    EXPECT_EQ(ai_array.capture.monitor_index, 3);

    for (const char* top : { "[]", "[{\"ai\": {\"speech_level\": 9}}]", "null", "\"text\"", "42", "{}" }) {
        EXPECT_EQ(AppSettings::from_dict(parse(top)), defaults) << top;
    }
    EXPECT_EQ(AppSettings::from_dict(parse(R"({"audio": null, "budget": "x", "pricing": 3})")), defaults);
}

TEST(AppSettings, RoundTripKeepsEveryField)
{
    AppSettings s;
    s.audio.obs_output_device = "OBS (仮想)";
    s.audio.obs_volume = 0.35;
    s.ai.voice = "verse";
    s.ai.character_preset = "calm_coach";
    s.ai.system_prompt = "一行目\n\n二行目 \"引用\"";
    s.ai.comment_frequency = 42.5;
    s.capture.change_threshold = 0.015;
    s.pricing.image_token_estimate_per_frame = 0;
    s.budget.period = "hours";
    s.budget.period_hours = 720;
    EXPECT_EQ(AppSettings::from_dict(s.to_dict()), s);
    EXPECT_EQ(AppSettings::from_dict(Json::parse(s.to_dict().dump())), s);
}

} // namespace
} // namespace brivane
