#pragma once
// Connects the global hotkeys to the two pages: it grabs every combination either page's settings
// name (a combination both pages use is grabbed once) and, when one is pressed, acts on the page a
// hotkey belongs to at that moment (the page whose session runs, else the page on show): mute
// flips that page's microphone gate, push-to-talk opens it while the key is held, look-now asks
// for a fresh look. A combination that cannot be grabbed, or hotkeys that this desktop does not
// offer, are reported once in the log and in the windows that use them.
//
// Push-to-talk fails closed: a page whose push-to-talk key cannot be heard (not grabbed, no
// hotkeys on this desktop, or the hotkeys stopped) keeps its microphone silent, and the page's
// notice says why until the key works again. When the hotkeys stop, every held key counts as
// released.
//
// Knows no widget: the start-up wiring connects its signals. Lives on the GUI thread; the hotkey
// thread's reports are queued to it.

#include "audio/microphone_gate.h"
#include "hotkeys/global_hotkeys.h"
#include "logging/app_logger.h"

#include <QObject>
#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace brivane {

class HotkeyCoordinator : public QObject {
    Q_OBJECT

public:
    // The three combinations of one page, as its settings hold them; empty: off.
    struct Bindings {
        std::string mute_toggle;
        std::string push_to_talk;
        std::string look_now;
    };

    // `acting_page` names the page ("gpt" or "gemini") a hotkey acts on when pressed.
    HotkeyCoordinator(std::unique_ptr<GlobalHotkeys> hotkeys, std::function<QString()> acting_page,
        const std::filesystem::path& log_root, QObject* parent = nullptr);
    ~HotkeyCoordinator() override;

    HotkeyCoordinator(const HotkeyCoordinator&) = delete;
    HotkeyCoordinator& operator=(const HotkeyCoordinator&) = delete;

    // Makes a page known with the gate of its microphone (which must outlive the coordinator).
    void add_page(const QString& page, MicrophoneGate& gate);
    // The page's combinations; takes effect at once.
    void set_bindings(const QString& page, const Bindings& bindings);

signals:
    void look_now_requested(const QString& page);
    // The page's push-to-talk notice for its window: why the microphone stays closed, or empty.
    void push_to_talk_notice_changed(const QString& page, const QString& notice);
    // A display line ("HH:MM:SS  message") for the page's window log.
    void log_emitted(const QString& page, const QString& line, const QString& level);

private:
    struct Page {
        MicrophoneGate* gate = nullptr;
        Bindings bindings;
        QString notice; // the push-to-talk notice shown now
    };

    void _apply();
    bool _ensure_started(const std::set<std::string>& wanted);
    void _pressed(const std::string& combination);
    void _released(const std::string& combination);
    void _lost(const std::string& reason);
    void _release_all();
    // Sets each page's gate and notice from what is grabbed now.
    void _update_push_to_talk();
    void _report(const std::string& combination, const std::string& message);
    void _log(const QString& page, const std::string& message, const char* level = "info");

    std::unique_ptr<GlobalHotkeys> m_hotkeys;
    std::function<QString()> m_acting_page;
    std::filesystem::path m_log_root;
    std::map<QString, Page> m_pages;
    bool m_started = false;
    bool m_start_reported = false;
    std::set<std::string> m_grabbed; // combinations held now
    std::set<std::string> m_reported; // combinations whose refusal was reported
    std::map<std::string, std::string> m_refusals; // why a wanted combination is not grabbed
    std::string m_unavailable; // why the hotkeys do not run, when they do not
};

} // namespace brivane
