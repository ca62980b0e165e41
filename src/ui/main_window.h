#pragma once
// The GPT stack's screen. Emits what the user asks for and shows what the GPT session controller
// reports; never holds, shows or logs the OpenAI key.

#include "gpt/app_settings.h"
#include "ui/provider_window.h"
#include "ui/settings_metatypes.h"

namespace brivane {

class MainWindow : public ProviderWindow {
    Q_OBJECT

public:
    MainWindow(const AppSettings& settings, std::vector<AudioDevice> devices, std::vector<MonitorInfo> monitors,
        bool api_key_configured = false, ApiKeySaver api_key_saver = {}, QWidget* parent = nullptr);

    // A clamped copy of the current settings overwritten with every control's value; it also
    // becomes the window's current settings.
    [[nodiscard]] AppSettings collect_settings();
    [[nodiscard]] const AppSettings& current_settings() const { return m_settings; }

    // The proactive comment interval for a speech level: 60 s at 0 down to 15 s at 100.
    [[nodiscard]] static double _comment_frequency_from_slider(int level);

signals:
    void start_requested(const brivane::AppSettings& settings);
    void settings_changed(const brivane::AppSettings& settings);

protected:
    QFrame* _build_ai_card() override;
    void _emit_start() override;
    void _edit_prompt() override;
    std::optional<std::optional<QString>> _ask_for_key() override;
    void _level_changed(QSlider* slider, int value) override;

private:
    void _load_settings();

    AppSettings m_settings;
    QComboBox* m_voice_combo = nullptr;
};

} // namespace brivane
