#pragma once
// Builds the running program on the GUI thread: both provider windows, both session controllers
// and the shell that holds the windows; connects every signal between them once; writes the
// greeting and warning lines into the two window logs. Nothing is looked up later.
//
// The stores must outlive the wiring. Create it after the QApplication, on the GUI thread.

#include "audio/audio_device.h"
#include "capture/monitor_info.h"
#include "gemini/gemini_config_store.h"
#include "gpt/config_store.h"

#include <memory>
#include <vector>

namespace brivane {

class AppController;
class AppShellWindow;
class EventLoopProbe;
class GeminiAppController;
class GeminiWindow;
class HotkeyCoordinator;
class MainWindow;
class SubtitleOverlay;
class ViewerChat;

// The one inventory of audio devices and monitors, taken before the Qt application exists.
struct StartupInventory {
    std::vector<AudioDevice> devices;
    std::vector<MonitorInfo> monitors;
};

[[nodiscard]] StartupInventory take_inventory();

// The lines written into the window logs at start-up.
inline constexpr const char* GPT_GREETING = "準備できました。ゲームを開いて「ゲームをはじめる」を押してください。";
inline constexpr const char* GEMINI_GREETING
    = "Gemini版の準備ができました。右上の「Gemini設定」からキーを入れてください。"
      "マイクがない時は「マイクを使う」をオフにし、文字入力を使えます。";
inline constexpr const char* NO_AUDIO_DEVICE_WARNING
    = "音声機器が見つかりません。始める前に、このアプリに必要な音声の部品（PortAudio）をインストールしてください。";
inline constexpr const char* GPT_MISSING_KEY_WARNING
    = "GPT版のAPIキーがありません。GPT版の右上「設定」を押して入力してください。";
inline constexpr const char* GEMINI_MISSING_KEY_WARNING
    = "Gemini版のAPIキーがありません。Gemini版の右上「Gemini設定」を押して入力してください。";

class StartupWiring {
public:
    StartupWiring(const ConfigStore& gpt_store, const AppSettings& gpt_settings, const GeminiConfigStore& gemini_store,
        const GeminiSettings& gemini_settings, StartupInventory inventory);
    ~StartupWiring();

    StartupWiring(const StartupWiring&) = delete;
    StartupWiring& operator=(const StartupWiring&) = delete;

    [[nodiscard]] AppShellWindow& shell() { return *m_shell; }
    [[nodiscard]] MainWindow& gpt_window() { return *m_gpt_window; }
    [[nodiscard]] GeminiWindow& gemini_window() { return *m_gemini_window; }
    [[nodiscard]] AppController& gpt_controller() { return *m_gpt_controller; }
    [[nodiscard]] GeminiAppController& gemini_controller() { return *m_gemini_controller; }
    [[nodiscard]] SubtitleOverlay& subtitles() { return *m_subtitles; }
    [[nodiscard]] HotkeyCoordinator& hotkeys() { return *m_hotkeys; }
    [[nodiscard]] ViewerChat& chat() { return *m_chat; }

private:
    void _connect();
    void _show_connection_overrides();
    void _connect_subtitles_and_looks();
    void _connect_chat();
    void _write_start_up_lines(bool no_devices, bool gpt_key_present, bool gemini_key_present);
    void _connect_hotkeys(
        const AppSettings& gpt_settings, const GeminiSettings& gemini_settings, const std::filesystem::path& log_root);

    // Destroyed in reverse order: the shell (and with it both windows) before the controllers.
    std::unique_ptr<AppController> m_gpt_controller;
    std::unique_ptr<GeminiAppController> m_gemini_controller;
    std::unique_ptr<SubtitleOverlay> m_subtitles;
    std::unique_ptr<ViewerChat> m_chat;
    std::unique_ptr<AppShellWindow> m_shell;
    MainWindow* m_gpt_window = nullptr; // owned by the shell
    GeminiWindow* m_gemini_window = nullptr; // owned by the shell
    // Destroyed first: it holds the controllers' microphone gates and asks for the acting page.
    std::unique_ptr<HotkeyCoordinator> m_hotkeys;
    // Only with debug records on (long runs read its lines).
    std::unique_ptr<EventLoopProbe> m_event_loop_probe;
};

} // namespace brivane
