#pragma once
// Template members of ProviderWindow: the settings fields that both stacks name alike in records of
// their own (the AI and capture records).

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
    const auto& capture = settings.capture;
    const auto& ai = settings.ai;
    _load_audio(settings.audio);
    _fill_monitors(capture.monitor_index);
    _load_capture_target(capture.target);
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
    _load_hotkeys(settings.hotkeys);
    _load_budget(settings.budget);
    _refresh_slider_labels();
}

template <typename Settings>
void ProviderWindow::_collect_common(Settings& settings, std::string_view default_model,
    std::string_view fallback_character, double (*comment_frequency_for_level)(int)) const
{
    auto& capture = settings.capture;
    auto& ai = settings.ai;
    settings.audio = _collected_audio();

    capture.enabled = m_screen_check->isChecked();
    capture.monitor_index = m_monitor_screen_combo->count() == 0 ? 0 : m_monitor_screen_combo->currentData().toInt();
    capture.target = _collected_capture_target();
    capture.interval_seconds = m_capture_interval_spin->value();
    capture.change_threshold = m_change_threshold_spin->value();
    capture.max_long_edge = m_long_edge_spin->value();
    capture.jpeg_quality = m_jpeg_spin->value();

    settings.hotkeys = _collected_hotkeys();
    settings.budget = _collected_budget();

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
