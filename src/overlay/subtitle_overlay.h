#pragma once
// The live subtitles as one piece of the program: `overlay.json`, the local page server, the
// feed that turns either stack's transcript events into lines and the character whose mouth moves
// with the companion's voice. Both windows show its state
// (switch, page address, a problem such as a port in use) and switch it on and off; a failure
// here is reported and never touches a session.
//
// Lives on the GUI thread; the controllers' signals reach its slots as queued deliveries.

#include "common/transcript_role.h"
#include "logging/app_logger.h"
#include "overlay/mouth_motion.h"
#include "overlay/overlay_server.h"
#include "overlay/overlay_settings.h"
#include "overlay/subtitle_feed.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <filesystem>

namespace brivane {

class SubtitleOverlay : public QObject {
    Q_OBJECT

public:
    // Reads `overlay.json` in `root` and opens the log there; serves nothing yet.
    explicit SubtitleOverlay(const std::filesystem::path& root, QObject* parent = nullptr);
    ~SubtitleOverlay() override;

    // Starts serving when the settings say so (a problem is reported, not raised).
    void start();

    [[nodiscard]] const OverlaySettings& settings() const { return m_settings; }
    [[nodiscard]] bool is_serving() const { return m_server.is_listening(); }
    // The address to paste into the browser source, e.g.
    // "http://127.0.0.1:17645/?token=0123456789abcdef0123456789abcdef". It holds the
    // installation's token: the log names only the address without it.
    [[nodiscard]] QString page_url() const;
    // Empty while all is well; else what the player should know (a port in use, a file error).
    [[nodiscard]] QString problem() const { return m_problem; }
    [[nodiscard]] OverlayServer& server() { return m_server; }

public slots:
    // The player's switch: saved to `overlay.json`, then the page is served or closed.
    void set_enabled(bool enabled);
    // A new token, saved to `overlay.json`: the old address stops working and open pages close.
    void renew_page_token();

    // Transcript events of whichever stack runs.
    void reply_started();
    void assistant_delta(const QString& text);
    void transcript(brivane::TranscriptRole role, const QString& text);
    void reply_cut();
    // The level (RMS, 0..1) of the piece of the companion's voice that has just started to play;
    // moves the character's mouth.
    void voice_level(double level);

signals:
    void state_changed(bool enabled, const QString& page_url, const QString& problem);
    void log_emitted(const QString& line, const QString& level);

private:
    void _save(const OverlaySettings& settings);
    [[nodiscard]] QString _address_without_token() const;
    void _apply();
    void _publish(const std::optional<SubtitleLine>& line);
    void _report();
    void _move_mouth();

    OverlayStore m_store;
    OverlaySettings m_settings;
    AppLogger m_log;
    OverlayServer m_server;
    SubtitleFeed m_feed;
    MouthMotion m_mouth;
    QTimer m_mouth_timer; // runs while the mouth can still change
    QString m_problem;
};

} // namespace brivane
