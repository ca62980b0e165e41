#pragma once
// What the GPT window and the Gemini window have in common: the frame (sidebar with status,
// clock, counters, start and stop; a scrolling content pane with header, guide, budget, audio,
// screen and log cards), the building blocks of every card, the status display, the running
// state, the log, the statistics and the key dialog flow. A subclass supplies its texts and
// theme as data, builds its AI card (and any extra card), maps its own settings record and
// decides how a status moves the running state.
//
// Lives on the GUI thread only; the controller's signals reach its slots as queued deliveries.

#include "audio/audio_device.h"
#include "audio/audio_settings.h"
#include "audio/echo_canceller_availability.h"
#include "capture/capture_target.h"
#include "capture/monitor_info.h"
#include "common/audio_output.h"
#include "common/session_report.h"
#include "common/session_state.h"
#include "common/transcript_role.h"
#include "hotkeys/hotkey_settings.h"
#include "session/budget_settings.h"
#include "ui/display_format.h"
#include "ui/key_capture_edit.h"
#include "ui/window_theme.h"

#include <QMainWindow>
#include <QMargins>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace brivane {

class ChatCard;
class MemoriesCard;
class WindowListCombo;

// Stores a newly entered key; throws on failure (a file error or a refused key).
using ApiKeySaver = std::function<void(const std::string& api_key)>;

struct GuideStep {
    QString title;
    QString detail;
};

// How the display shows one session state; a null text shows the message itself.
struct StatusLook {
    SessionState state;
    const char* text;
    const char* detail;
    const char* dot;
};

// How a window turns a controller's status into its display and running state. A refusal
// (ReportKind::refused) always ends the session in the window.
struct StatusRules {
    std::span<const StatusLook> looks; // one for every state
    // What a look without a text of its own shows after the player's stop; null: the message.
    const char* stopped_text = nullptr;
    bool disconnected_means_idle = false;
};

// Everything that differs between the two windows' shared parts, as data.
struct ProviderWindowTexts {
    QString window_title;
    QString sidebar_caption;
    QString connection_caption;
    QString key_caption;
    QString cost_caption;
    QString page_title;
    QString page_subtitle;
    QString preview_badge; // empty: no badge
    QString settings_button;
    QString settings_tooltip;
    QString footer_note;
    QString guide_title;
    QString guide_subtitle;
    std::array<GuideStep, 3> guide_steps;
    QString budget_title;
    QString budget_subtitle;
    QString budget_note;
    QString audio_subtitle;
    QString ai_voice_check;
    QString screen_subtitle;
    QString screen_note;
    QString log_title;
    QString log_subtitle;
    QString log_placeholder;
    int log_minimum_height = 310;
    bool log_takes_spare_height = true;
    QMargins card_margins { 18, 17, 18, 18 };
    bool cards_stretch_horizontally = true;
    QString assistant_name; // shown before the AI's transcript lines
    QString key_kept_line;
    QString key_no_saver_message;
    QString key_save_failed_message;
    QString key_saved_line;
    QString prompt_saved_line;
    StatusRules status;
};

class ProviderWindow : public QMainWindow {
    Q_OBJECT

public:
    // The log view keeps the newest lines (the log file keeps every one): a view that only grows
    // would hold about half a kilobyte more for every line of a stream that lasts hours.
    static constexpr int LOG_VIEW_LINES = 500;

    ~ProviderWindow() override;

    [[nodiscard]] bool is_running() const { return m_running; }
    [[nodiscard]] bool api_key_configured() const { return m_api_key_configured; }

    // What the display shows, for the program's own checks and tests.
    [[nodiscard]] QString status_text() const { return _label_text(m_status_text); }
    [[nodiscard]] QString status_detail() const { return _label_text(m_status_detail); }
    // The notice set by set_connection_notice(); empty while hidden.
    [[nodiscard]] QString connection_notice() const;
    [[nodiscard]] QString status_dot_colour() const { return m_dot_colour; }
    [[nodiscard]] QString key_status_text() const { return _label_text(m_key_status); }
    [[nodiscard]] QString session_clock_text() const { return _label_text(m_session_time); }
    [[nodiscard]] std::array<QString, 4> stat_texts() const;
    [[nodiscard]] QString budget_status_text() const { return _label_text(m_budget_status_label); }
    [[nodiscard]] QString last_transcript_text() const { return _label_text(m_last_transcript); }
    // The capture card's notice (empty when none is shown).
    [[nodiscard]] QString capture_notice_text() const;
    // The capture card's word that the chosen window cannot be seen (empty when none is shown).
    [[nodiscard]] QString capture_target_notice_text() const;
    [[nodiscard]] bool desktop_chooses_window() const;
    // The hotkeys' notice below the hotkey fields (empty when none is shown).
    [[nodiscard]] QString hotkey_notice_text() const;
    // The notice below the echo switch that this build has no echo canceller (empty when hidden).
    [[nodiscard]] QString echo_notice_text() const;
    [[nodiscard]] QString log_text() const;
    [[nodiscard]] int log_line_count() const;
    [[nodiscard]] int input_meter_value() const;
    // The value label beside the slider with this object name.
    [[nodiscard]] QString slider_label_text(const QString& slider_name) const;

public slots:
    void set_running(bool running);
    virtual void set_status(const QString& message, brivane::SessionState state, brivane::ReportKind kind);
    void append_log(const QString& message, const QString& level = QStringLiteral("info"));
    void set_input_level(double level);
    void set_stats(const QVariantMap& stats);
    void set_transcript(brivane::TranscriptRole role, const QString& text);
    // Shows a notice about what screen capture can do on this desktop in the capture card; an
    // empty text hides it.
    void set_capture_notice(const QString& text);
    // Says in the capture card that the chosen target cannot be seen and nothing is sent: the
    // window is closed or minimised (until it is seen again), or the desktop's screen share was
    // refused, is missing or ended. Cleared when the session ends.
    void set_capture_target_state(brivane::CaptureTargetState state);
    // On a Wayland desktop the desktop's share dialog chooses the window: the card says so instead
    // of listing windows (it could list only XWayland's). The stored choice is kept as it is.
    void set_desktop_chooses_window(bool chooses);
    // Says in the status card that test settings change where connections go or whom they
    // trust; an empty text hides it.
    void set_connection_notice(const QString& text);
    // Shows why a hotkey does not work (push-to-talk keeping the microphone closed) below the
    // hotkey fields; an empty text hides it.
    void set_hotkey_notice(const QString& text);

    // Whether the echo switch can be used; this build's until set. Without a canceller the switch
    // is shown off and disabled, with a notice beside it, and the settings keep the player's
    // choice as it was loaded, for a build that has one.
    void set_echo_canceller_availability(brivane::EchoCancellerAvailability availability);

    // The live-subtitle page: whether it is switched on, its address and any problem to show.
    void set_subtitle_state(bool enabled, const QString& page_url, const QString& problem);

    // The stream-chat card, shared by both windows.
    [[nodiscard]] ChatCard* chat_card() const { return m_chat_card; }
    // The "思い出" card, shared by both windows; it shows the book it is given.
    [[nodiscard]] MemoriesCard* memories_card() const { return m_memories_card; }

signals:
    void stop_requested();
    // "今の画面を見て": the companion should look at the screen now and say something about it.
    void look_now_requested();
    void subtitles_toggled(bool enabled);
    // The player asked for a new subtitle page address (the old one stops working).
    void subtitle_address_renewal_requested();
    void microphone_toggled(bool enabled);
    void ai_audio_toggled(bool enabled);
    void echo_cancellation_toggled(bool enabled);
    void output_volume_changed(brivane::AudioOutput output, double volume);
    void stats_requested();
    // The player recorded or cleared one of the hotkeys.
    void hotkeys_edited();

protected:
    ProviderWindow(ProviderWindowTexts texts, const WindowTheme& theme, std::vector<AudioDevice> devices,
        std::vector<MonitorInfo> monitors, bool api_key_configured, ApiKeySaver api_key_saver, QWidget* parent);

    void closeEvent(QCloseEvent* event) override;

    // Builds the whole window; called once by the subclass's constructor (the hooks below are
    // virtual, so they cannot run from this class's constructor), followed by its loading and
    // `_start_stats_timer`.
    void _build_ui();
    void _start_stats_timer();

    // Subclass hooks.
    virtual QFrame* _build_ai_card() = 0;
    virtual QFrame* _build_extra_card() { return nullptr; }
    virtual void _emit_start() = 0; // collects the settings and emits start_requested
    virtual void _edit_prompt() = 0;
    virtual std::optional<std::optional<QString>> _ask_for_key() = 0; // absent: dialog not accepted
    virtual void _on_running_changed() { }

    // Status display: text, detail and dot colour.
    void _show_status(const QString& text, const QString& detail, const char* dot_colour);

    // Building blocks.
    std::pair<QFrame*, QVBoxLayout*> _card(const QString& title, const QString& subtitle);
    void _field(QVBoxLayout* parent, const QString& caption, QWidget* control);
    void _field(QVBoxLayout* parent, const QString& caption, QLayout* control);
    QLabel* _caption_label(const QString& text, const char* object_name);
    QComboBox* _combo(const char* object_name);
    QSlider* _slider_field(QVBoxLayout* parent, const QString& caption, const char* object_name, AudioOutput output);
    QSlider* _level_slider_field(QVBoxLayout* parent, const QString& caption, const char* object_name);
    QSpinBox* _spin(const char* object_name, int minimum, int maximum, int step, const QString& suffix);
    QDoubleSpinBox* _double_spin(
        const char* object_name, double minimum, double maximum, int decimals, double step, const QString& suffix);
    QLabel* _note(const QString& text);
    void _set_level_label(QSlider* slider, const QString& text);
    virtual void _level_changed(QSlider* slider, int value);
    void _refresh_slider_labels();

    // Combo helpers.
    void _fill_audio_combo(QComboBox* combo, const char* kind, const std::string& saved_id);
    void _fill_monitors(int saved_index);
    void _load_capture_target(const CaptureTarget& target);
    [[nodiscard]] CaptureTarget _collected_capture_target() const;
    // Shows the window list or the region fields for the chosen kind of target.
    void _show_target_fields();
    static void _set_combo_data(QComboBox* combo, const QVariant& value);
    [[nodiscard]] static QString _combo_text_data(const QComboBox* combo);

    // Controls of the AI card that both windows have.
    QLineEdit* _line_edit(const char* object_name, std::string_view placeholder);
    template <typename Labels> void _character_field(QVBoxLayout* parent, const Labels& labels);
    void _proactive_row(QVBoxLayout* parent, const QString& check_text);
    void _proactive_limit_fields(
        QVBoxLayout* parent, int max_per_minute, const QString& per_minute_caption, const QString& rest_caption);

    // Loading and collecting the fields that both stacks' settings records name alike (the shared
    // audio, budget and hotkey records, capture and most of the AI record); a subclass handles the
    // rest of its record.
    template <typename Settings> void _load_common(const Settings& settings);
    template <typename Settings>
    void _collect_common(Settings& settings, std::string_view default_model, std::string_view fallback_character,
        double (*comment_frequency_for_level)(int)) const;

    void _load_audio(const AudioSettings& audio);
    void _load_budget(const BudgetSettings& budget);
    void _load_hotkeys(const HotkeySettings& hotkeys);
    [[nodiscard]] AudioSettings _collected_audio() const;
    [[nodiscard]] BudgetSettings _collected_budget() const;
    [[nodiscard]] HotkeySettings _collected_hotkeys() const;

    void _budget_period_changed();

    // The key dialog's outcome (see `_ask_for_key`).
    template <typename Dialog> std::optional<std::optional<QString>> _ask_with();
    // Lets the user edit the draft's system prompt in a Dialog; the draft with the first 16000
    // characters of an accepted, non-empty prompt, absent otherwise.
    template <typename Dialog, typename Settings>
    std::optional<Settings> _with_edited_prompt(Settings draft, std::string_view default_prompt);
    [[nodiscard]] static std::optional<std::string> _accepted_prompt(bool accepted, const QString& prompt);

    ProviderWindowTexts m_texts;
    const WindowTheme& m_theme;
    std::vector<AudioDevice> m_devices;
    std::vector<MonitorInfo> m_monitors;
    bool m_api_key_configured = false;
    ApiKeySaver m_api_key_saver;
    bool m_running = false;

    // Controls of the shared cards.
    QComboBox* m_microphone_combo = nullptr;
    QComboBox* m_monitor_combo = nullptr;
    QComboBox* m_obs_combo = nullptr;
    QCheckBox* m_mic_check = nullptr;
    QCheckBox* m_ai_audio_check = nullptr;
    QCheckBox* m_echo_check = nullptr;
    QCheckBox* m_monitor_output_check = nullptr;
    QCheckBox* m_obs_output_check = nullptr;
    QProgressBar* m_input_meter = nullptr;
    QSlider* m_monitor_volume_slider = nullptr;
    QSlider* m_obs_volume_slider = nullptr;
    QCheckBox* m_screen_check = nullptr;
    QComboBox* m_monitor_screen_combo = nullptr;
    QComboBox* m_capture_target_combo = nullptr;
    QWidget* m_capture_window_row = nullptr;
    QWidget* m_capture_window_list = nullptr; // the window list's field
    QLabel* m_capture_window_note = nullptr; // shown instead when the desktop chooses
    WindowListCombo* m_capture_window_combo = nullptr;
    QWidget* m_capture_region_row = nullptr;
    std::array<QSpinBox*, 4> m_region_spins {}; // x, y, width, height
    QDoubleSpinBox* m_capture_interval_spin = nullptr;
    QDoubleSpinBox* m_change_threshold_spin = nullptr;
    QSpinBox* m_long_edge_spin = nullptr;
    QSpinBox* m_jpeg_spin = nullptr;
    QLineEdit* m_model_edit = nullptr;
    QComboBox* m_character_combo = nullptr;
    QSlider* m_speech_slider = nullptr;
    QSlider* m_roast_slider = nullptr;
    QCheckBox* m_proactive_check = nullptr;
    QSpinBox* m_max_proactive_spin = nullptr;
    QDoubleSpinBox* m_min_speech_spin = nullptr;
    QCheckBox* m_budget_enabled_check = nullptr;
    QComboBox* m_budget_period_combo = nullptr;
    QSpinBox* m_budget_hours_spin = nullptr;
    QDoubleSpinBox* m_budget_limit_spin = nullptr;
    QLabel* m_budget_status_label = nullptr;
    QPlainTextEdit* m_log_view = nullptr;
    KeyCaptureEdit* m_mute_key_edit = nullptr;
    KeyCaptureEdit* m_talk_key_edit = nullptr;
    KeyCaptureEdit* m_look_key_edit = nullptr;

private:
    QWidget* _build_sidebar();
    QWidget* _build_content();
    QFrame* _build_guide_card();
    QFrame* _build_budget_card();
    QFrame* _build_audio_card();
    void _add_subtitle_rows(QVBoxLayout* layout);
    void _add_hotkey_rows(QVBoxLayout* layout);
    QFrame* _build_screen_card();
    QFrame* _build_chat_card();
    QFrame* _build_memories_card();
    QFrame* _build_log_card();
    void _start();
    void _stop();
    void _open_settings();
    void _refresh_key_status();
    // The echo switch as the availability and the player's choice say, without a toggle report.
    void _show_echo_switch();
    // The player's choice of echo cancellation, whether or not the switch can be used.
    [[nodiscard]] bool _echo_choice() const;
    [[nodiscard]] static QString _label_text(const QLabel* label);
    // A 0..100 slider under a caption with its value label on the right.
    std::pair<QSlider*, QLabel*> _slider_with_value(QVBoxLayout* parent, const QString& caption,
        const char* object_name, int initial_value, const QString& initial_text);

    QLabel* m_status_dot = nullptr;
    QLabel* m_status_text = nullptr;
    QLabel* m_status_detail = nullptr;
    QLabel* m_connection_notice = nullptr;
    QLabel* m_key_status = nullptr;
    QLabel* m_session_time = nullptr;
    std::array<QLabel*, 4> m_stat_values {};
    QLabel* m_last_transcript = nullptr;
    QLabel* m_capture_notice = nullptr;
    QLabel* m_capture_target_notice = nullptr;
    QLabel* m_hotkey_notice = nullptr;
    QLabel* m_echo_notice = nullptr;
    EchoCancellerAvailability m_echo_canceller = BUILT_ECHO_CANCELLER;
    // The loaded choice, kept while the switch cannot be used.
    bool m_echo_choice = true;
    QPushButton* m_start_button = nullptr;
    QPushButton* m_stop_button = nullptr;
    QPushButton* m_look_now_button = nullptr;
    QCheckBox* m_subtitle_check = nullptr;
    QLineEdit* m_subtitle_address = nullptr;
    QLabel* m_subtitle_problem = nullptr;
    ChatCard* m_chat_card = nullptr;
    MemoriesCard* m_memories_card = nullptr;
    QPushButton* m_settings_button = nullptr;
    QTimer* m_stats_timer = nullptr;
    QString m_dot_colour;
    std::vector<std::pair<QSlider*, QLabel*>> m_slider_labels;
};

} // namespace brivane

#include "ui/provider_window_impl.h"
