#include "gpt/app_settings.h"

#include "common/settings_fields.h"
#include "hotkeys/hotkey_settings.h"

namespace brivane {

namespace {

constexpr auto AUDIO_FIELDS = audio_fields<AudioSettings>(gpt::MAX_DEVICE_TEXT);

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

constexpr auto BUDGET_FIELDS = budget_fields<BudgetSettings>(gpt::BUDGET_PERIODS, gpt::MAX_SHORT_CHOICE_TEXT);

constexpr auto HOTKEY_FIELDS = hotkey_fields<HotkeySettings>();

} // namespace

AppSettings AppSettings::from_dict(const Json& data)
{
    AppSettings s = read_settings_sections<AppSettings>(
        data, AUDIO_FIELDS, AI_FIELDS, CAPTURE_FIELDS, PRICING_FIELDS, BUDGET_FIELDS);
    s.hotkeys = read_fields<HotkeySettings>(settings_section(data, "hotkeys"), HOTKEY_FIELDS);
    return s;
}

Json AppSettings::to_dict() const
{
    Json out = write_settings_sections(*this, AUDIO_FIELDS, AI_FIELDS, CAPTURE_FIELDS, PRICING_FIELDS, BUDGET_FIELDS);
    out["hotkeys"] = write_fields(hotkeys, HOTKEY_FIELDS);
    return out;
}

} // namespace brivane
