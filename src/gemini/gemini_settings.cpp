#include "gemini/gemini_settings.h"

#include "common/text.h"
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

GeminiAudioSettings GeminiAudioSettings::from_dict(const Json& data)
{
    const GeminiAudioSettings d;
    GeminiAudioSettings s;
    s.microphone_device = _as_text(json_field(data, "microphone_device"), d.microphone_device, gemini::MAX_DEVICE_TEXT);
    s.monitor_output_device
        = _as_text(json_field(data, "monitor_output_device"), d.monitor_output_device, gemini::MAX_DEVICE_TEXT);
    s.obs_output_device = _as_text(json_field(data, "obs_output_device"), d.obs_output_device, gemini::MAX_DEVICE_TEXT);
    s.monitor_output_enabled = _as_bool(json_field(data, "monitor_output_enabled"), d.monitor_output_enabled);
    s.obs_output_enabled = _as_bool(json_field(data, "obs_output_enabled"), d.obs_output_enabled);
    s.monitor_volume = _as_float(json_field(data, "monitor_volume"), d.monitor_volume, 0.0, 1.0);
    s.obs_volume = _as_float(json_field(data, "obs_volume"), d.obs_volume, 0.0, 1.0);
    s.microphone_enabled = _as_bool(json_field(data, "microphone_enabled"), d.microphone_enabled);
    s.ai_audio_enabled = _as_bool(json_field(data, "ai_audio_enabled"), d.ai_audio_enabled);
    return s;
}

Json GeminiAudioSettings::to_dict() const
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

GeminiAISettings GeminiAISettings::from_dict(const Json& data)
{
    const GeminiAISettings d;
    GeminiAISettings s;
    s.model = _as_text(json_field(data, "model"), d.model, gemini::MAX_MODEL_TEXT);
    s.voice = _as_text(json_field(data, "voice"), d.voice, gemini::MAX_CHOICE_TEXT);
    s.character_preset = _as_text(json_field(data, "character_preset"), d.character_preset, gemini::MAX_CHOICE_TEXT);
    if (!gemini::is_character_preset(s.character_preset)) {
        s.character_preset = gemini::FALLBACK_CHARACTER_PRESET;
    }
    s.speech_level = _as_int(json_field(data, "speech_level"), d.speech_level, 0, 100);
    s.response_length_level = _as_int(json_field(data, "response_length_level"), d.response_length_level, 0, 100);
    s.roast_intensity = _as_int(json_field(data, "roast_intensity"), d.roast_intensity, 0, 100);
    s.proactive_enabled = _as_bool(json_field(data, "proactive_enabled"), d.proactive_enabled);
    s.minimum_speech_interval
        = _as_float(json_field(data, "minimum_speech_interval"), d.minimum_speech_interval, 1.0, 180.0);
    s.comment_frequency = _as_float(json_field(data, "comment_frequency"), d.comment_frequency,
        gemini::GEMINI_MIN_COMMENT_FREQUENCY_SECONDS, 180.0);
    s.max_proactive_per_minute
        = _as_int(json_field(data, "max_proactive_per_minute"), d.max_proactive_per_minute, 1, 60);
    // Stored built-in prompts (such as the GPT default carried over) always give way to the
    // current Gemini default, while a prompt the user wrote is kept.
    s.system_prompt = _as_text(
        json_field(data, "system_prompt"), gemini::GEMINI_DEFAULT_SYSTEM_PROMPT, gemini::MAX_SYSTEM_PROMPT_TEXT);
    if (gemini::is_gemini_builtin_prompt(s.system_prompt)) {
        s.system_prompt = gemini::GEMINI_DEFAULT_SYSTEM_PROMPT;
    }
    s.thinking_level = one_of(
        ascii_lower(_as_text(json_field(data, "thinking_level"), d.thinking_level, gemini::MAX_SHORT_CHOICE_TEXT)),
        gemini::THINKING_LEVELS, d.thinking_level);
    // Derived, so that the ceiling and the level never disagree after a load.
    s.max_output_tokens = gemini::max_output_tokens_for_response_length(s.response_length_level);
    return s;
}

Json GeminiAISettings::to_dict() const
{
    Json out = Json::object();
    out["model"] = model;
    out["voice"] = voice;
    out["character_preset"] = character_preset;
    out["speech_level"] = speech_level;
    out["response_length_level"] = response_length_level;
    out["roast_intensity"] = roast_intensity;
    out["proactive_enabled"] = proactive_enabled;
    out["minimum_speech_interval"] = minimum_speech_interval;
    out["comment_frequency"] = comment_frequency;
    out["max_proactive_per_minute"] = max_proactive_per_minute;
    out["system_prompt"] = system_prompt;
    out["thinking_level"] = thinking_level;
    out["max_output_tokens"] = max_output_tokens;
    return out;
}

GeminiCaptureSettings GeminiCaptureSettings::from_dict(const Json& data)
{
    const GeminiCaptureSettings d;
    GeminiCaptureSettings s;
    s.enabled = _as_bool(json_field(data, "enabled"), d.enabled);
    s.monitor_index = _as_int(json_field(data, "monitor_index"), d.monitor_index, 0, 32);
    s.interval_seconds = _as_float(json_field(data, "interval_seconds"), d.interval_seconds, 0.5, 60.0);
    s.change_threshold = _as_float(json_field(data, "change_threshold"), d.change_threshold, 0.005, 1.0);
    s.max_long_edge = _as_int(json_field(data, "max_long_edge"), d.max_long_edge, 320, 3840);
    s.jpeg_quality = _as_int(json_field(data, "jpeg_quality"), d.jpeg_quality, 35, 95);
    return s;
}

Json GeminiCaptureSettings::to_dict() const
{
    Json out = Json::object();
    out["enabled"] = enabled;
    out["monitor_index"] = monitor_index;
    out["interval_seconds"] = interval_seconds;
    out["change_threshold"] = change_threshold;
    out["max_long_edge"] = max_long_edge;
    out["jpeg_quality"] = jpeg_quality;
    return out;
}

GeminiPricingSettings GeminiPricingSettings::from_dict(const Json& data)
{
    const GeminiPricingSettings d;
    GeminiPricingSettings s;
    const auto price = [&](std::string_view key, double fallback) {
        return _as_float(json_field(data, key), fallback, 0.0, 1000.0);
    };
    s.audio_input_per_minute_usd = price("audio_input_per_minute_usd", d.audio_input_per_minute_usd);
    s.audio_output_per_minute_usd = price("audio_output_per_minute_usd", d.audio_output_per_minute_usd);
    s.image_input_per_frame_usd = price("image_input_per_frame_usd", d.image_input_per_frame_usd);
    return s;
}

Json GeminiPricingSettings::to_dict() const
{
    Json out = Json::object();
    out["audio_input_per_minute_usd"] = audio_input_per_minute_usd;
    out["audio_output_per_minute_usd"] = audio_output_per_minute_usd;
    out["image_input_per_frame_usd"] = image_input_per_frame_usd;
    return out;
}

GeminiBudgetSettings GeminiBudgetSettings::from_dict(const Json& data)
{
    const GeminiBudgetSettings d;
    GeminiBudgetSettings s;
    s.enabled = _as_bool(json_field(data, "enabled"), d.enabled);
    s.period = one_of(_as_text(json_field(data, "period"), d.period, gemini::MAX_SHORT_CHOICE_TEXT),
        gemini::BUDGET_PERIODS, d.period);
    s.period_hours = _as_int(json_field(data, "period_hours"), d.period_hours, 1, 720);
    s.limit_usd = _as_float(json_field(data, "limit_usd"), d.limit_usd, 0.01, 10000.0);
    return s;
}

Json GeminiBudgetSettings::to_dict() const
{
    Json out = Json::object();
    out["enabled"] = enabled;
    out["period"] = period;
    out["period_hours"] = period_hours;
    out["limit_usd"] = limit_usd;
    return out;
}

GeminiSettings GeminiSettings::from_dict(const Json& data)
{
    GeminiSettings s;
    s.audio = GeminiAudioSettings::from_dict(section(data, "audio"));
    s.ai = GeminiAISettings::from_dict(section(data, "ai"));
    s.capture = GeminiCaptureSettings::from_dict(section(data, "capture"));
    s.pricing = GeminiPricingSettings::from_dict(section(data, "pricing"));
    s.budget = GeminiBudgetSettings::from_dict(section(data, "budget"));
    return s;
}

Json GeminiSettings::to_dict() const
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
