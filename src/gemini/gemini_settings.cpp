#include "gemini/gemini_settings.h"

#include "capture/capture_target_settings.h"
#include "common/settings_fields.h"
#include "gemini/gemini_instructions.h"

#include <algorithm>
#include <cmath>

namespace brivane {

namespace gemini {

double comment_frequency_for_level(int level)
{
    const int clamped = std::clamp(level, 0, 100);
    return GEMINI_MAX_COMMENT_FREQUENCY_SECONDS
        - (GEMINI_MAX_COMMENT_FREQUENCY_SECONDS - GEMINI_MIN_COMMENT_FREQUENCY_SECONDS) * clamped / 100.0;
}

int max_output_tokens_for_response_length(int level)
{
    const int clamped = std::clamp(level, 0, 100);
    // No whole level lands on a half, so the rounding rule for halves never matters.
    return GEMINI_MIN_OUTPUT_TOKENS
        + static_cast<int>(std::lround((GEMINI_MAX_OUTPUT_TOKENS - GEMINI_MIN_OUTPUT_TOKENS) * clamped / 100.0));
}

} // namespace gemini

namespace {

bool is_user_prompt(std::string_view prompt)
{
    return !gemini::is_gemini_builtin_prompt(prompt);
}

constexpr std::array<SettingsField<GeminiAISettings>, 14> AI_FIELDS { {
    text_field("model", &GeminiAISettings::model, { .maximum = gemini::MAX_MODEL_TEXT }),
    text_field("summary_model", &GeminiAISettings::summary_model, { .maximum = gemini::MAX_MODEL_TEXT }),
    text_field("voice", &GeminiAISettings::voice, { .maximum = gemini::MAX_CHOICE_TEXT }),
    text_field("character_preset", &GeminiAISettings::character_preset,
        { .maximum = gemini::MAX_CHOICE_TEXT,
            .accept = gemini::is_character_preset,
            .fallback = gemini::FALLBACK_CHARACTER_PRESET }),
    int_field("speech_level", &GeminiAISettings::speech_level, 0, 100),
    int_field("response_length_level", &GeminiAISettings::response_length_level, 0, 100),
    int_field("roast_intensity", &GeminiAISettings::roast_intensity, 0, 100),
    bool_field("proactive_enabled", &GeminiAISettings::proactive_enabled),
    float_field("minimum_speech_interval", &GeminiAISettings::minimum_speech_interval, 1.0, 180.0),
    float_field(
        "comment_frequency", &GeminiAISettings::comment_frequency, gemini::GEMINI_MIN_COMMENT_FREQUENCY_SECONDS, 180.0),
    int_field("max_proactive_per_minute", &GeminiAISettings::max_proactive_per_minute, 1, 60),
    // Stored built-in prompts (such as the GPT default carried over) always give way to the
    // current Gemini default, while a prompt the user wrote is kept.
    text_field("system_prompt", &GeminiAISettings::system_prompt,
        { .maximum = gemini::MAX_SYSTEM_PROMPT_TEXT,
            .accept = is_user_prompt,
            .fallback = gemini::GEMINI_DEFAULT_SYSTEM_PROMPT }),
    text_field("thinking_level", &GeminiAISettings::thinking_level,
        { .maximum = gemini::MAX_SHORT_CHOICE_TEXT, .lower_case = true, .allowed = gemini::THINKING_LEVELS }),
    derived(int_field("max_output_tokens", &GeminiAISettings::max_output_tokens, gemini::GEMINI_MIN_OUTPUT_TOKENS,
        gemini::GEMINI_MAX_OUTPUT_TOKENS)),
} };

constexpr auto CAPTURE_FIELDS = capture_fields<GeminiCaptureSettings>();

constexpr double MAX_PRICE = 1000.0;

constexpr std::array<SettingsField<GeminiPricingSettings>, 3> PRICING_FIELDS { {
    float_field("audio_input_per_minute_usd", &GeminiPricingSettings::audio_input_per_minute_usd, 0.0, MAX_PRICE),
    float_field("audio_output_per_minute_usd", &GeminiPricingSettings::audio_output_per_minute_usd, 0.0, MAX_PRICE),
    float_field("image_input_per_frame_usd", &GeminiPricingSettings::image_input_per_frame_usd, 0.0, MAX_PRICE),
} };

} // namespace

GeminiSettings GeminiSettings::from_dict(const Json& data)
{
    GeminiSettings s;
    s.audio = read_audio_settings(settings_section(data, "audio"));
    s.ai = read_fields<GeminiAISettings>(settings_section(data, "ai"), AI_FIELDS);
    s.capture = read_fields<GeminiCaptureSettings>(settings_section(data, "capture"), CAPTURE_FIELDS);
    s.capture.target = read_capture_target(settings_section(data, "capture"));
    s.pricing = read_fields<GeminiPricingSettings>(settings_section(data, "pricing"), PRICING_FIELDS);
    s.budget = read_budget_settings(settings_section(data, "budget"), gemini::BUDGET_PERIODS);
    s.hotkeys = read_hotkey_settings(settings_section(data, "hotkeys"));
    // Derived, so that the ceiling and the level never disagree after a load.
    s.ai.max_output_tokens = gemini::max_output_tokens_for_response_length(s.ai.response_length_level);
    return s;
}

Json GeminiSettings::to_dict() const
{
    Json out = Json::object();
    out["audio"] = write_audio_settings(audio);
    out["ai"] = write_fields(ai, AI_FIELDS);
    out["capture"] = write_fields(capture, CAPTURE_FIELDS);
    write_capture_target(capture.target, out["capture"]);
    out["pricing"] = write_fields(pricing, PRICING_FIELDS);
    out["budget"] = write_budget_settings(budget);
    out["hotkeys"] = write_hotkey_settings(hotkeys);
    return out;
}

} // namespace brivane
