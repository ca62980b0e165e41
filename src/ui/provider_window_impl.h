#pragma once
// Template members of ProviderWindow: the settings fields that both stacks name alike.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>

namespace brivane {

template <typename Labels> void ProviderWindow::_character_field(QVBoxLayout* parent, const Labels& labels)
{
    m_character_combo = _combo("character_combo");
    for (const auto& label : labels) {
        m_character_combo->addItem(to_qstring(label.text), to_qstring(label.key));
    }
    _field(parent, QStringLiteral("相棒のタイプ"), m_character_combo);
}

template <typename Settings> void ProviderWindow::_load_common(const Settings& settings)
{
    const auto& audio = settings.audio;
    const auto& capture = settings.capture;
    const auto& budget = settings.budget;
    const auto& ai = settings.ai;
    _fill_audio_combo(m_microphone_combo, "input", audio.microphone_device);
    _fill_audio_combo(m_monitor_combo, "output", audio.monitor_output_device);
    _fill_audio_combo(m_obs_combo, "output", audio.obs_output_device);
    _fill_monitors(capture.monitor_index);
    m_model_edit->setText(QString::fromStdString(ai.model));
    _set_combo_data(m_character_combo, QString::fromStdString(ai.character_preset));
    m_speech_slider->setValue(ai.speech_level);
    m_roast_slider->setValue(ai.roast_intensity);
    m_proactive_check->setChecked(ai.proactive_enabled);
    m_max_proactive_spin->setValue(ai.max_proactive_per_minute);
    m_min_speech_spin->setValue(ai.minimum_speech_interval);
    m_screen_check->setChecked(capture.enabled);
    m_capture_interval_spin->setValue(capture.interval_seconds);
    m_change_threshold_spin->setValue(capture.change_threshold);
    m_long_edge_spin->setValue(capture.max_long_edge);
    m_jpeg_spin->setValue(capture.jpeg_quality);
    m_mute_key_edit->set_sequence(QString::fromStdString(settings.hotkeys.mute_toggle));
    m_talk_key_edit->set_sequence(QString::fromStdString(settings.hotkeys.push_to_talk));
    m_look_key_edit->set_sequence(QString::fromStdString(settings.hotkeys.look_now));
    m_mic_check->setChecked(audio.microphone_enabled);
    m_ai_audio_check->setChecked(audio.ai_audio_enabled);
    m_echo_choice = audio.echo_cancellation;
    _show_echo_switch();
    m_monitor_output_check->setChecked(audio.monitor_output_enabled);
    m_obs_output_check->setChecked(audio.obs_output_enabled);
    m_monitor_volume_slider->setValue(volume_slider_value(audio.monitor_volume));
    m_obs_volume_slider->setValue(volume_slider_value(audio.obs_volume));
    m_budget_enabled_check->setChecked(budget.enabled);
    _set_combo_data(m_budget_period_combo, QString::fromStdString(budget.period));
    m_budget_hours_spin->setValue(budget.period_hours);
    m_budget_limit_spin->setValue(budget.limit_usd);
    _refresh_slider_labels();
    _budget_period_changed();
}

template <typename Settings>
void ProviderWindow::_collect_common(Settings& settings, std::string_view default_model,
    std::string_view fallback_character, double (*comment_frequency_for_level)(int)) const
{
    auto& audio = settings.audio;
    auto& capture = settings.capture;
    auto& budget = settings.budget;
    auto& ai = settings.ai;
    audio.microphone_device = _combo_text_data(m_microphone_combo).toStdString();
    audio.monitor_output_device = _combo_text_data(m_monitor_combo).toStdString();
    audio.obs_output_device = _combo_text_data(m_obs_combo).toStdString();
    audio.monitor_output_enabled = m_monitor_output_check->isChecked();
    // The OBS output needs a device of its own: with the default entry it would only double the
    // player's own output.
    audio.obs_output_enabled = m_obs_output_check->isChecked() && !audio.obs_output_device.empty();
    audio.monitor_volume = m_monitor_volume_slider->value() / 100.0;
    audio.obs_volume = m_obs_volume_slider->value() / 100.0;
    audio.microphone_enabled = m_mic_check->isChecked();
    audio.ai_audio_enabled = m_ai_audio_check->isChecked();
    audio.echo_cancellation = _echo_choice();

    capture.enabled = m_screen_check->isChecked();
    capture.monitor_index = m_monitor_screen_combo->count() == 0 ? 0 : m_monitor_screen_combo->currentData().toInt();
    capture.interval_seconds = m_capture_interval_spin->value();
    capture.change_threshold = m_change_threshold_spin->value();
    capture.max_long_edge = m_long_edge_spin->value();
    capture.jpeg_quality = m_jpeg_spin->value();

    settings.hotkeys.mute_toggle = m_mute_key_edit->sequence().toStdString();
    settings.hotkeys.push_to_talk = m_talk_key_edit->sequence().toStdString();
    settings.hotkeys.look_now = m_look_key_edit->sequence().toStdString();

    budget.enabled = m_budget_enabled_check->isChecked();
    const QString period = _combo_text_data(m_budget_period_combo);
    budget.period = period.isEmpty() ? std::string("session") : period.toStdString();
    budget.period_hours = m_budget_hours_spin->value();
    budget.limit_usd = m_budget_limit_spin->value();

    const QString model = m_model_edit->text().trimmed();
    ai.model = model.isEmpty() ? std::string(default_model) : model.toStdString();
    const QString character = _combo_text_data(m_character_combo);
    ai.character_preset = character.isEmpty() ? std::string(fallback_character) : character.toStdString();
    ai.speech_level = m_speech_slider->value();
    ai.comment_frequency = comment_frequency_for_level(ai.speech_level);
    ai.roast_intensity = m_roast_slider->value();
    ai.proactive_enabled = m_proactive_check->isChecked();
    ai.max_proactive_per_minute = m_max_proactive_spin->value();
    ai.minimum_speech_interval = m_min_speech_spin->value();
}

template <typename Dialog> std::optional<std::optional<QString>> ProviderWindow::_ask_with()
{
    Dialog dialog(m_api_key_configured, this);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.api_key();
}

template <typename Dialog, typename Settings>
std::optional<Settings> ProviderWindow::_with_edited_prompt(Settings draft, std::string_view default_prompt)
{
    const QString current
        = draft.ai.system_prompt.empty() ? to_qstring(default_prompt) : QString::fromStdString(draft.ai.system_prompt);
    Dialog dialog(current, this);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    const std::optional<std::string> prompt = _accepted_prompt(accepted, dialog.prompt());
    if (!prompt) {
        return std::nullopt;
    }
    draft.ai.system_prompt = *prompt;
    return draft;
}

} // namespace brivane
