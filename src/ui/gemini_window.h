#pragma once
// The Gemini stack's screen: the GPT screen's twin with its own texts and green theme, a Gemini AI
// card (free-text model and voice, response length) and a card for typed messages, which can be
// sent only while a session runs and is connected. Never holds, shows or logs the Gemini key.

#include "gemini/gemini_settings.h"
#include "ui/provider_window.h"
#include "ui/settings_metatypes.h"

class QLineEdit;

namespace brivane {

class GeminiWindow : public ProviderWindow {
    Q_OBJECT

public:
    GeminiWindow(const GeminiSettings& settings, std::vector<AudioDevice> devices, std::vector<MonitorInfo> monitors,
        bool api_key_configured = false, ApiKeySaver api_key_saver = {}, QWidget* parent = nullptr);

    [[nodiscard]] GeminiSettings collect_settings();
    [[nodiscard]] const GeminiSettings& current_settings() const { return m_settings; }
    [[nodiscard]] bool is_connected() const { return m_connected; }

public slots:
    void set_status(const QString& message, brivane::SessionState state, brivane::ReportKind kind) override;

signals:
    void start_requested(const brivane::GeminiSettings& settings);
    void settings_changed(const brivane::GeminiSettings& settings);
    void text_message_requested(const QString& text);

protected:
    QFrame* _build_ai_card() override;
    QFrame* _build_extra_card() override;
    void _emit_start() override;
    void _edit_prompt() override;
    std::optional<std::optional<QString>> _ask_for_key() override;
    void _level_changed(QSlider* slider, int value) override;
    void _on_running_changed() override;

private:
    void _load_settings();
    void _update_text_input_state();
    void _send_text();

    GeminiSettings m_settings;
    bool m_connected = false;
    QLineEdit* m_voice_edit = nullptr;
    QSlider* m_length_slider = nullptr;
    QLineEdit* m_text_input = nullptr;
    QPushButton* m_text_send_button = nullptr;
};

} // namespace brivane
