#include "gpt/app_settings.h"

#include "common/text.h"

#include <algorithm>

namespace brivane {

namespace {

template <std::size_t N>
std::string one_of(std::string text, const std::array<std::string_view, N>& allowed, std::string_view fallback)
{
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end() ? text : std::string(fallback);
}

// The section under `key` when it is an object; anything else reads as an empty section.
const Json& section(const Json& data, std::string_view key)
{
    static const Json empty = Json::object();
    const Json& value = json_field(data, key);
    return value.is_object() ? value : empty;
}

} // namespace

AudioSettings AudioSettings::from_dict(const Json& data)
{
    const AudioSettings d;
    AudioSettings s;
    s.microphone_device = _as_text(json_field(data, "microphone_device"), d.microphone_device, gpt::MAX_DEVICE_TEXT);
    s.monitor_output_device
        = _as_text(json_field(data, "monitor_output_device"), d.monitor_output_device, gpt::MAX_DEVICE_TEXT);
    s.obs_output_device = _as_text(json_field(data, "obs_output_device"), d.obs_output_device, gpt::MAX_DEVICE_TEXT);
    s.monitor_output_enabled = _as_bool(json_field(data, "monitor_output_enabled"), d.monitor_output_enabled);
    s.obs_output_enabled = _as_bool(json_field(data, "obs_output_enabled"), d.obs_output_enabled);
    s.monitor_volume = _as_float(json_field(data, "monitor_volume"), d.monitor_volume, 0.0, 1.0);
    s.obs_volume = _as_float(json_field(data, "obs_volume"), d.obs_volume, 0.0, 1.0);
    s.microphone_enabled = _as_bool(json_field(data, "microphone_enabled"), d.microphone_enabled);
    s.ai_audio_enabled = _as_bool(json_field(data, "ai_audio_enabled"), d.ai_audio_enabled);
    return s;
}

Json AudioSettings::to_dict() const
{
    Json out = Json::object();
    out["microphone_device"] = microphone_device;
    out["monitor_output_device"] = monitor_output_device;
    out["obs_output_device"] = obs_output_device;
    out["monitor_output_enabled"] = monitor_output_enabled;
    out["obs_output_enabled"] = obs_output_enabled;
    out["monitor_volume"] = monitor_volume;
    out["obs_volume"] = obs_volume;
    out["microphone_enabled"] = microphone_enabled;
    out["ai_audio_enabled"] = ai_audio_enabled;
    return out;
}

AISettings AISettings::from_dict(const Json& data)
{
    const AISettings d;
    AISettings s;
    s.model = _as_text(json_field(data, "model"), d.model, gpt::MAX_MODEL_TEXT);
    // Only the voice is compared without regard to case.
    s.voice = one_of(ascii_lower(_as_text(json_field(data, "voice"), d.voice, gpt::MAX_CHOICE_TEXT)), gpt::VOICES,
        gpt::DEFAULT_VOICE);
    s.character_preset = _as_text(json_field(data, "character_preset"), d.character_preset, gpt::MAX_CHOICE_TEXT);
    if (!gpt::is_character_preset(s.character_preset)) {
        s.character_preset = gpt::FALLBACK_CHARACTER_PRESET;
    }
    s.speech_level = _as_int(json_field(data, "speech_level"), d.speech_level, 0, 100);
    s.roast_intensity = _as_int(json_field(data, "roast_intensity"), d.roast_intensity, 0, 100);
    s.proactive_enabled = _as_bool(json_field(data, "proactive_enabled"), d.proactive_enabled);
    s.minimum_speech_interval
        = _as_float(json_field(data, "minimum_speech_interval"), d.minimum_speech_interval, 1.0, 180.0);
    s.comment_frequency = _as_float(json_field(data, "comment_frequency"), d.comment_frequency, 5.0, 180.0);
    s.max_proactive_per_minute
        = _as_int(json_field(data, "max_proactive_per_minute"), d.max_proactive_per_minute, 1, 20);
    s.system_prompt = _as_text(json_field(data, "system_prompt"), d.system_prompt, gpt::MAX_SYSTEM_PROMPT_TEXT);
    s.vad_mode
        = one_of(_as_text(json_field(data, "vad_mode"), d.vad_mode, gpt::MAX_CHOICE_TEXT), gpt::VAD_MODES, d.vad_mode);
    s.reasoning_effort
        = one_of(_as_text(json_field(data, "reasoning_effort"), d.reasoning_effort, gpt::MAX_SHORT_CHOICE_TEXT),
            gpt::REASONING_EFFORTS, d.reasoning_effort);
    s.max_output_tokens = _as_int(json_field(data, "max_output_tokens"), d.max_output_tokens, 32, 1024);
    return s;
}

Json AISettings::to_dict() const
{
    Json out = Json::object();
    out["model"] = model;
    out["voice"] = voice;
    out["character_preset"] = character_preset;
    out["speech_level"] = speech_level;
    out["roast_intensity"] = roast_intensity;
    out["proactive_enabled"] = proactive_enabled;
    out["minimum_speech_interval"] = minimum_speech_interval;
    out["comment_frequency"] = comment_frequency;
    out["max_proactive_per_minute"] = max_proactive_per_minute;
    out["system_prompt"] = system_prompt;
    out["vad_mode"] = vad_mode;
    out["reasoning_effort"] = reasoning_effort;
    out["max_output_tokens"] = max_output_tokens;
    return out;
}

CaptureSettings CaptureSettings::from_dict(const Json& data)
{
    const CaptureSettings d;
    CaptureSettings s;
    s.enabled = _as_bool(json_field(data, "enabled"), d.enabled);
    s.monitor_index = _as_int(json_field(data, "monitor_index"), d.monitor_index, 0, 32);
    s.interval_seconds = _as_float(json_field(data, "interval_seconds"), d.interval_seconds, 0.5, 60.0);
    s.change_threshold = _as_float(json_field(data, "change_threshold"), d.change_threshold, 0.005, 1.0);
    s.max_long_edge = _as_int(json_field(data, "max_long_edge"), d.max_long_edge, 320, 3840);
    s.jpeg_quality = _as_int(json_field(data, "jpeg_quality"), d.jpeg_quality, 35, 95);
    s.max_image_items = _as_int(json_field(data, "max_image_items"), d.max_image_items, 1, 8);
    return s;
}

Json CaptureSettings::to_dict() const
{
    Json out = Json::object();
    out["enabled"] = enabled;
    out["monitor_index"] = monitor_index;
    out["interval_seconds"] = interval_seconds;
    out["change_threshold"] = change_threshold;
    out["max_long_edge"] = max_long_edge;
    out["jpeg_quality"] = jpeg_quality;
    out["max_image_items"] = max_image_items;
    return out;
}

PricingSettings PricingSettings::from_dict(const Json& data)
{
    const PricingSettings d;
    PricingSettings s;
    const auto price = [&](std::string_view key, double fallback) {
        return _as_float(json_field(data, key), fallback, 0.0, 10000.0);
    };
    s.audio_input_per_million = price("audio_input_per_million", d.audio_input_per_million);
    s.audio_output_per_million = price("audio_output_per_million", d.audio_output_per_million);
    s.image_input_per_million = price("image_input_per_million", d.image_input_per_million);
    s.text_input_per_million = price("text_input_per_million", d.text_input_per_million);
    s.text_output_per_million = price("text_output_per_million", d.text_output_per_million);
    s.image_token_estimate_per_frame
        = _as_int(json_field(data, "image_token_estimate_per_frame"), d.image_token_estimate_per_frame, 0, 100000);
    return s;
}

Json PricingSettings::to_dict() const
{
    Json out = Json::object();
    out["audio_input_per_million"] = audio_input_per_million;
    out["audio_output_per_million"] = audio_output_per_million;
    out["image_input_per_million"] = image_input_per_million;
    out["text_input_per_million"] = text_input_per_million;
    out["text_output_per_million"] = text_output_per_million;
    out["image_token_estimate_per_frame"] = image_token_estimate_per_frame;
    return out;
}

BudgetSettings BudgetSettings::from_dict(const Json& data)
{
    const BudgetSettings d;
    BudgetSettings s;
    s.enabled = _as_bool(json_field(data, "enabled"), d.enabled);
    s.period = one_of(
        _as_text(json_field(data, "period"), d.period, gpt::MAX_SHORT_CHOICE_TEXT), gpt::BUDGET_PERIODS, d.period);
    s.period_hours = _as_int(json_field(data, "period_hours"), d.period_hours, 1, 720);
    s.limit_usd = _as_float(json_field(data, "limit_usd"), d.limit_usd, 0.01, 10000.0);
    return s;
}

Json BudgetSettings::to_dict() const
{
    Json out = Json::object();
    out["enabled"] = enabled;
    out["period"] = period;
    out["period_hours"] = period_hours;
    out["limit_usd"] = limit_usd;
    return out;
}

AppSettings AppSettings::from_dict(const Json& data)
{
    AppSettings s;
    s.audio = AudioSettings::from_dict(section(data, "audio"));
    s.ai = AISettings::from_dict(section(data, "ai"));
    s.capture = CaptureSettings::from_dict(section(data, "capture"));
    s.pricing = PricingSettings::from_dict(section(data, "pricing"));
    s.budget = BudgetSettings::from_dict(section(data, "budget"));
    return s;
}

Json AppSettings::to_dict() const
{
    Json out = Json::object();
    out["audio"] = audio.to_dict();
    out["ai"] = ai.to_dict();
    out["capture"] = capture.to_dict();
    out["pricing"] = pricing.to_dict();
    out["budget"] = budget.to_dict();
    return out;
}

} // namespace brivane
