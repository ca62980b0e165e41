#include "app/startup_wiring.h"

#include "app/event_loop_probe.h"
#include "app/hotkey_coordinator.h"
#include "app/remote_requests.h"
#include "audio/device_manager.h"
#include "chat/twitch_chat_client.h"
#include "chat/viewer_chat.h"
#include "gemini/gemini_app_controller.h"
#include "gemini/gemini_live_client.h"
#include "gpt/app_controller.h"
#include "gpt/realtime_client.h"
#include "logging/app_logger.h"
#include "net/connection_overrides.h"
#include "net/tls_configuration.h"
#include "overlay/subtitle_overlay.h"
#include "session/memory_book.h"
#include "ui/app_shell_window.h"
#include "ui/chat_card.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"
#include "ui/memories_card.h"
#include "ui/settings_metatypes.h"
#include "ui/ui_fonts.h"

#include <QApplication>
#include <QFont>

namespace brivane {

StartupInventory take_inventory()
{
    return { DeviceManager::list_devices(), list_monitors() };
}

StartupWiring::StartupWiring(const ConfigStore& gpt_store, const AppSettings& gpt_settings,
    const GeminiConfigStore& gemini_store, const GeminiSettings& gemini_settings, StartupInventory inventory)
{
    register_settings_metatypes();
    // Message boxes and dialogs without a style of their own use the same Japanese-capable font.
    QApplication::setFont(QFont(text_font_family(), QApplication::font().pointSize()));

    const bool no_devices = inventory.devices.empty();
    const bool gpt_key_present = !gpt_store.api_key().empty();
    const bool gemini_key_present = !gemini_store.api_key().empty();

    // Each window keeps its own copy of the inventory.
    auto gpt_window = std::make_unique<MainWindow>(gpt_settings, inventory.devices, inventory.monitors, gpt_key_present,
        [&gpt_store](const std::string& key) { gpt_store.save_api_key(key); });
    auto gemini_window
        = std::make_unique<GeminiWindow>(gemini_settings, std::move(inventory.devices), std::move(inventory.monitors),
            gemini_key_present, [&gemini_store](const std::string& key) { gemini_store.save_api_key(key); });

    m_gpt_controller = std::make_unique<AppController>(gpt_store);
    m_gemini_controller = std::make_unique<GeminiAppController>(gemini_store);
    // Each page shows and edits its own stack's memory book.
    gpt_window->memories_card()->set_book(m_gpt_controller->memory_book());
    gemini_window->memories_card()->set_book(m_gemini_controller->memory_book());
    m_subtitles = std::make_unique<SubtitleOverlay>(gpt_store.root());
    m_chat = std::make_unique<ViewerChat>(gpt_store.root());

    AppController* gpt = m_gpt_controller.get();
    GeminiAppController* gemini = m_gemini_controller.get();
    SessionHooks<AppSettings> gpt_hooks {
        .is_running = [gpt] { return gpt->is_running(); },
        .start = [gpt](const AppSettings& settings) { gpt->start(settings); },
        .stop = [gpt] { gpt->stop(); },
    };
    SessionHooks<GeminiSettings> gemini_hooks {
        .is_running = [gemini] { return gemini->is_running(); },
        .start = [gemini](const GeminiSettings& settings) { gemini->start(settings); },
        .stop = [gemini] { gemini->stop(); },
    };
    m_gpt_window = gpt_window.get();
    m_gemini_window = gemini_window.get();
    m_shell = std::make_unique<AppShellWindow>(
        gpt_window.release(), gemini_window.release(), std::move(gpt_hooks), std::move(gemini_hooks));

    _connect();
    _show_connection_overrides();
    _write_start_up_lines(no_devices, gpt_key_present, gemini_key_present);
    _connect_subtitles_and_looks();
    _connect_hotkeys(gpt_settings, gemini_settings, gpt_store.root());
    _connect_chat();
    // After the greetings, so that a port in use is the last line the player reads.
    m_subtitles->start();
    m_chat->start();
    if (AppLogger::debug_enabled()) {
        // The log views keep their last lines only: until they are full, the heap grows with them.
        m_event_loop_probe = std::make_unique<EventLoopProbe>([this] {
            return "Log view lines: " + std::to_string(m_gpt_window->log_line_count()) + " GPT, "
                + std::to_string(m_gemini_window->log_line_count()) + " Gemini, of "
                + std::to_string(ProviderWindow::LOG_VIEW_LINES) + " each";
        });
    }
}

StartupWiring::~StartupWiring() = default;

void StartupWiring::_show_connection_overrides()
{
    const auto notice = [](std::initializer_list<const char*> variables) {
        return QString::fromStdString(override_notice(overrides_in_effect(variables)));
    };
    m_gpt_window->set_connection_notice(
        notice({ CA_FILE_VARIABLE, RealtimeClient::URL_OVERRIDE_VARIABLE, TwitchChatClient::URL_OVERRIDE_VARIABLE }));
    m_gemini_window->set_connection_notice(notice(
        { CA_FILE_VARIABLE, GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE, TwitchChatClient::URL_OVERRIDE_VARIABLE }));
}

void StartupWiring::_connect()
{
    MainWindow* gpt_window = m_gpt_window;
    GeminiWindow* gemini_window = m_gemini_window;
    AppController* gpt = m_gpt_controller.get();
    GeminiAppController* gemini = m_gemini_controller.get();
    AppShellWindow* shell = m_shell.get();

    // Window to controller and shell.
    QObject::connect(gpt_window, &MainWindow::start_requested, shell, &AppShellWindow::start_gpt);
    QObject::connect(gpt_window, &MainWindow::stop_requested, gpt, &AppController::stop);
    QObject::connect(gpt_window, &MainWindow::settings_changed, gpt, &AppController::update_settings);
    QObject::connect(gpt_window, &MainWindow::microphone_toggled, gpt, &AppController::set_microphone_enabled);
    QObject::connect(gpt_window, &MainWindow::ai_audio_toggled, gpt, &AppController::set_ai_audio_enabled);
    QObject::connect(
        gpt_window, &MainWindow::echo_cancellation_toggled, gpt, &AppController::set_echo_cancellation_enabled);
    QObject::connect(gpt_window, &MainWindow::output_volume_changed, gpt, &AppController::set_output_volume);
    QObject::connect(gpt_window, &MainWindow::stats_requested, gpt_window,
        [gpt_window, gpt] { gpt_window->set_stats(gpt->stats_snapshot()); });

    QObject::connect(gemini_window, &GeminiWindow::start_requested, shell, &AppShellWindow::start_gemini);
    QObject::connect(gemini_window, &GeminiWindow::stop_requested, gemini, &GeminiAppController::stop);
    QObject::connect(gemini_window, &GeminiWindow::settings_changed, gemini, &GeminiAppController::update_settings);
    QObject::connect(
        gemini_window, &GeminiWindow::microphone_toggled, gemini, &GeminiAppController::set_microphone_enabled);
    QObject::connect(
        gemini_window, &GeminiWindow::ai_audio_toggled, gemini, &GeminiAppController::set_ai_audio_enabled);
    QObject::connect(gemini_window, &GeminiWindow::echo_cancellation_toggled, gemini,
        &GeminiAppController::set_echo_cancellation_enabled);
    QObject::connect(
        gemini_window, &GeminiWindow::output_volume_changed, gemini, &GeminiAppController::set_output_volume);
    QObject::connect(
        gemini_window, &GeminiWindow::text_message_requested, gemini, &GeminiAppController::send_text_message);
    QObject::connect(gemini_window, &GeminiWindow::stats_requested, gemini_window,
        [gemini_window, gemini] { gemini_window->set_stats(gemini->stats_snapshot()); });

    // Controller to its own window only; automatic connections queue from worker threads.
    QObject::connect(gpt, &AppController::status_changed, gpt_window, &MainWindow::set_status);
    QObject::connect(gpt, &AppController::log_emitted, gpt_window, &MainWindow::append_log);
    QObject::connect(gpt, &AppController::input_level_changed, gpt_window, &MainWindow::set_input_level);
    QObject::connect(gpt, &AppController::transcript_changed, gpt_window, &MainWindow::set_transcript);
    QObject::connect(gpt, &AppController::stats_changed, gpt_window, &MainWindow::set_stats);
    QObject::connect(gpt, &AppController::capture_target_changed, gpt_window, &MainWindow::set_capture_target_state);

    QObject::connect(gemini, &GeminiAppController::status_changed, gemini_window, &GeminiWindow::set_status);
    QObject::connect(gemini, &GeminiAppController::log_emitted, gemini_window, &GeminiWindow::append_log);
    QObject::connect(gemini, &GeminiAppController::input_level_changed, gemini_window, &GeminiWindow::set_input_level);
    QObject::connect(gemini, &GeminiAppController::transcript_changed, gemini_window, &GeminiWindow::set_transcript);
    QObject::connect(gemini, &GeminiAppController::stats_changed, gemini_window, &GeminiWindow::set_stats);
    QObject::connect(gemini, &GeminiAppController::capture_target_changed, gemini_window,
        &GeminiWindow::set_capture_target_state);
}

void StartupWiring::_connect_subtitles_and_looks()
{
    MainWindow* gpt_window = m_gpt_window;
    GeminiWindow* gemini_window = m_gemini_window;
    AppController* gpt = m_gpt_controller.get();
    GeminiAppController* gemini = m_gemini_controller.get();
    SubtitleOverlay* subtitles = m_subtitles.get();

    QObject::connect(gpt_window, &MainWindow::look_now_requested, gpt, &AppController::look_now);
    QObject::connect(gemini_window, &GeminiWindow::look_now_requested, gemini, &GeminiAppController::look_now);

    // Both stacks feed the one page; only one session runs at a time.
    QObject::connect(gpt, &AppController::assistant_reply_started, subtitles, &SubtitleOverlay::reply_started);
    QObject::connect(gpt, &AppController::assistant_transcript_delta, subtitles, &SubtitleOverlay::assistant_delta);
    QObject::connect(gpt, &AppController::transcript_changed, subtitles, &SubtitleOverlay::transcript);
    QObject::connect(gpt, &AppController::assistant_reply_cut, subtitles, &SubtitleOverlay::reply_cut);
    QObject::connect(gpt, &AppController::output_level_changed, subtitles, &SubtitleOverlay::voice_level);
    QObject::connect(gemini, &GeminiAppController::assistant_reply_started, subtitles, &SubtitleOverlay::reply_started);
    QObject::connect(
        gemini, &GeminiAppController::assistant_transcript_delta, subtitles, &SubtitleOverlay::assistant_delta);
    QObject::connect(gemini, &GeminiAppController::transcript_changed, subtitles, &SubtitleOverlay::transcript);
    QObject::connect(gemini, &GeminiAppController::assistant_reply_cut, subtitles, &SubtitleOverlay::reply_cut);
    QObject::connect(gemini, &GeminiAppController::output_level_changed, subtitles, &SubtitleOverlay::voice_level);

    QObject::connect(gpt_window, &MainWindow::subtitles_toggled, subtitles, &SubtitleOverlay::set_enabled);
    QObject::connect(gemini_window, &GeminiWindow::subtitles_toggled, subtitles, &SubtitleOverlay::set_enabled);
    QObject::connect(
        gpt_window, &MainWindow::subtitle_address_renewal_requested, subtitles, &SubtitleOverlay::renew_page_token);
    QObject::connect(gemini_window, &GeminiWindow::subtitle_address_renewal_requested, subtitles,
        &SubtitleOverlay::renew_page_token);
    QObject::connect(subtitles, &SubtitleOverlay::state_changed, gpt_window, &MainWindow::set_subtitle_state);
    QObject::connect(subtitles, &SubtitleOverlay::state_changed, gemini_window, &GeminiWindow::set_subtitle_state);
    QObject::connect(subtitles, &SubtitleOverlay::log_emitted, gpt_window, &MainWindow::append_log);
    QObject::connect(subtitles, &SubtitleOverlay::log_emitted, gemini_window, &GeminiWindow::append_log);
}

void StartupWiring::_connect_hotkeys(
    const AppSettings& gpt_settings, const GeminiSettings& gemini_settings, const std::filesystem::path& log_root)
{
    const QString gpt_page = QStringLiteral("gpt");
    const QString gemini_page = QStringLiteral("gemini");
    MainWindow* gpt_window = m_gpt_window;
    GeminiWindow* gemini_window = m_gemini_window;
    AppController* gpt = m_gpt_controller.get();
    GeminiAppController* gemini = m_gemini_controller.get();
    m_hotkeys = std::make_unique<HotkeyCoordinator>(
        make_global_hotkeys(), [this] { return acting_page_name(*this); }, log_root);
    HotkeyCoordinator* hotkeys = m_hotkeys.get();
    hotkeys->add_page(gpt_page, gpt->microphone_gate());
    hotkeys->add_page(gemini_page, gemini->microphone_gate());

    QObject::connect(hotkeys, &HotkeyCoordinator::look_now_requested, hotkeys,
        [gpt, gemini](const QString& page) { page == QLatin1String("gemini") ? gemini->look_now() : gpt->look_now(); });
    QObject::connect(hotkeys, &HotkeyCoordinator::log_emitted, hotkeys,
        [gpt_window, gemini_window](const QString& page, const QString& line, const QString& level) {
            if (page == QLatin1String("gemini")) {
                gemini_window->append_log(line, level);
            } else {
                gpt_window->append_log(line, level);
            }
        });
    QObject::connect(hotkeys, &HotkeyCoordinator::push_to_talk_notice_changed, hotkeys,
        [gpt_window, gemini_window](const QString& page, const QString& notice) {
            (page == QLatin1String("gemini") ? static_cast<ProviderWindow*>(gemini_window)
                                             : static_cast<ProviderWindow*>(gpt_window))
                ->set_hotkey_notice(notice);
        });
    QObject::connect(gpt_window, &MainWindow::settings_changed, hotkeys, [hotkeys, gpt_page](const AppSettings& s) {
        hotkeys->set_bindings(gpt_page, { s.hotkeys.mute_toggle, s.hotkeys.push_to_talk, s.hotkeys.look_now });
    });
    QObject::connect(
        gemini_window, &GeminiWindow::settings_changed, hotkeys, [hotkeys, gemini_page](const GeminiSettings& s) {
            hotkeys->set_bindings(gemini_page, { s.hotkeys.mute_toggle, s.hotkeys.push_to_talk, s.hotkeys.look_now });
        });
    const auto& g = gpt_settings.hotkeys;
    hotkeys->set_bindings(gpt_page, { g.mute_toggle, g.push_to_talk, g.look_now });
    const auto& m = gemini_settings.hotkeys;
    hotkeys->set_bindings(gemini_page, { m.mute_toggle, m.push_to_talk, m.look_now });
}

void StartupWiring::_connect_chat()
{
    ViewerChat* chat = m_chat.get();
    AppController* gpt = m_gpt_controller.get();
    GeminiAppController* gemini = m_gemini_controller.get();
    // Only one session runs at a time; the one that runs decides whether it can answer now.
    chat->set_batch_sink([gpt, gemini](const std::string& batch) {
        return gpt->offer_viewer_comments(batch) || gemini->offer_viewer_comments(batch);
    });
    for (ProviderWindow* window :
        { static_cast<ProviderWindow*>(m_gpt_window), static_cast<ProviderWindow*>(m_gemini_window) }) {
        ChatCard* card = window->chat_card();
        QObject::connect(card, &ChatCard::enabled_toggled, chat, &ViewerChat::set_enabled);
        QObject::connect(card, &ChatCard::channel_entered, chat, &ViewerChat::set_channel);
        QObject::connect(chat, &ViewerChat::state_changed, card, &ChatCard::set_state);
        QObject::connect(card, &ChatCard::blocked_words_entered, chat, &ViewerChat::set_blocked_words);
        QObject::connect(card, &ChatCard::event_switches_changed, chat, &ViewerChat::set_event_switches);
        QObject::connect(chat, &ViewerChat::filters_changed, card, &ChatCard::set_filters);
        QObject::connect(chat, &ViewerChat::log_emitted, window, &ProviderWindow::append_log);
    }
}

void StartupWiring::_write_start_up_lines(bool no_devices, bool gpt_key_present, bool gemini_key_present)
{
    const QString info = QStringLiteral("info");
    const QString warning = QStringLiteral("warning");
    m_gpt_window->append_log(QString::fromUtf8(GPT_GREETING), info);
    m_gemini_window->append_log(QString::fromUtf8(GEMINI_GREETING), info);
    if (no_devices) {
        m_gpt_window->append_log(QString::fromUtf8(NO_AUDIO_DEVICE_WARNING), warning);
        m_gemini_window->append_log(QString::fromUtf8(NO_AUDIO_DEVICE_WARNING), warning);
    }
    if (!gpt_key_present) {
        m_gpt_window->append_log(QString::fromUtf8(GPT_MISSING_KEY_WARNING), warning);
    }
    if (!gemini_key_present) {
        m_gemini_window->append_log(QString::fromUtf8(GEMINI_MISSING_KEY_WARNING), warning);
    }
}

} // namespace brivane
