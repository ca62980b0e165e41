#include "gpt/app_settings.h"

#include "capture/capture_target_settings.h"
#include "common/settings_fields.h"

namespace brivane {

namespace {

constexpr std::array<SettingsField<AISettings>, 13> AI_FIELDS { {
    text_field("model", &AISettings::model, { .maximum = gpt::MAX_MODEL_TEXT }),
    // Only the voice is compared without regard to case.
    text_field(
        "voice", &AISettings::voice, { .maximum = gpt::MAX_CHOICE_TEXT, .lower_case = true, .allowed = gpt::VOICES }),
    text_field("character_preset", &AISettings::character_preset,
        { .maximum = gpt::MAX_CHOICE_TEXT,
            .accept = gpt::is_character_preset,
            .fallback = gpt::FALLBACK_CHARACTER_PRESET }),
    int_field("speech_level", &AISettings::speech_level, 0, 100),
    int_field("roast_intensity", &AISettings::roast_intensity, 0, 100),
    bool_field("proactive_enabled", &AISettings::proactive_enabled),
    float_field("minimum_speech_interval", &AISettings::minimum_speech_interval, 1.0, 180.0),
    float_field("comment_frequency", &AISettings::comment_frequency, 5.0, 180.0),
    int_field("max_proactive_per_minute", &AISettings::max_proactive_per_minute, 1, 20),
    text_field("system_prompt", &AISettings::system_prompt, { .maximum = gpt::MAX_SYSTEM_PROMPT_TEXT }),
    text_field("vad_mode", &AISettings::vad_mode, { .maximum = gpt::MAX_CHOICE_TEXT, .allowed = gpt::VAD_MODES }),
    text_field("reasoning_effort", &AISettings::reasoning_effort,
        { .maximum = gpt::MAX_SHORT_CHOICE_TEXT, .allowed = gpt::REASONING_EFFORTS }),
    int_field("max_output_tokens", &AISettings::max_output_tokens, 32, 1024),
} };

constexpr auto CAPTURE_FIELDS = join_fields(capture_fields<CaptureSettings>(),
    std::array { int_field("max_image_items", &CaptureSettings::max_image_items, 1, 8) });

constexpr double MAX_PRICE = 10000.0;

constexpr std::array<SettingsField<PricingSettings>, 7> PRICING_FIELDS { {
    float_field("audio_input_per_million", &PricingSettings::audio_input_per_million, 0.0, MAX_PRICE),
    float_field("audio_output_per_million", &PricingSettings::audio_output_per_million, 0.0, MAX_PRICE),
    float_field("image_input_per_million", &PricingSettings::image_input_per_million, 0.0, MAX_PRICE),
    float_field("text_input_per_million", &PricingSettings::text_input_per_million, 0.0, MAX_PRICE),
    float_field("text_output_per_million", &PricingSettings::text_output_per_million, 0.0, MAX_PRICE),
    int_field("image_token_estimate_per_frame", &PricingSettings::image_token_estimate_per_frame, 0, 100000),
    float_field("transcription_per_minute", &PricingSettings::transcription_per_minute, 0.0, MAX_PRICE),
} };

} // namespace

AppSettings AppSettings::from_dict(const Json& data)
{
    AppSettings s;
    s.audio = read_audio_settings(settings_section(data, "audio"));
    s.ai = read_fields<AISettings>(settings_section(data, "ai"), AI_FIELDS);
    s.capture = read_fields<CaptureSettings>(settings_section(data, "capture"), CAPTURE_FIELDS);
    s.capture.target = read_capture_target(settings_section(data, "capture"));
    s.pricing = read_fields<PricingSettings>(settings_section(data, "pricing"), PRICING_FIELDS);
    s.budget = read_budget_settings(settings_section(data, "budget"), gpt::BUDGET_PERIODS);
    s.hotkeys = read_hotkey_settings(settings_section(data, "hotkeys"));
    return s;
}

Json AppSettings::to_dict() const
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
