#pragma once
// Template members of ProviderWindow: the settings fields that both stacks name alike.

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSlider>
#include <QSpinBox>

namespace brivane {

template <typename Audio, typename Capture>
void ProviderWindow::_load_devices(const Audio& audio, const Capture& capture)
{
    _fill_audio_combo(m_microphone_combo, "input", audio.microphone_device);
    _fill_audio_combo(m_monitor_combo, "output", audio.monitor_output_device);
    _fill_audio_combo(m_obs_combo, "output", audio.obs_output_device);
    _fill_monitors(capture.monitor_index);
}

template <typename Audio, typename Capture, typename Budget>
void ProviderWindow::_load_common_rest(const Audio& audio, const Capture& capture, const Budget& budget)
{
    m_screen_check->setChecked(capture.enabled);
    m_capture_interval_spin->setValue(capture.interval_seconds);
    m_change_threshold_spin->setValue(capture.change_threshold);
    m_long_edge_spin->setValue(capture.max_long_edge);
    m_jpeg_spin->setValue(capture.jpeg_quality);
    m_mic_check->setChecked(audio.microphone_enabled);
    m_ai_audio_check->setChecked(audio.ai_audio_enabled);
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

template <typename Audio, typename Capture, typename Budget>
void ProviderWindow::_collect_common(Audio& audio, Capture& capture, Budget& budget) const
{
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

    capture.enabled = m_screen_check->isChecked();
    capture.monitor_index = m_monitor_screen_combo->count() == 0 ? 0 : m_monitor_screen_combo->currentData().toInt();
    capture.interval_seconds = m_capture_interval_spin->value();
    capture.change_threshold = m_change_threshold_spin->value();
    capture.max_long_edge = m_long_edge_spin->value();
    capture.jpeg_quality = m_jpeg_spin->value();

    budget.enabled = m_budget_enabled_check->isChecked();
    const QString period = _combo_text_data(m_budget_period_combo);
    budget.period = period.isEmpty() ? std::string("session") : period.toStdString();
    budget.period_hours = m_budget_hours_spin->value();
    budget.limit_usd = m_budget_limit_spin->value();
}

} // namespace brivane
