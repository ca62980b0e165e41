#pragma once
// What every session controller offers the windows, whichever stack it drives: the signals it
// answers through and the slots that act on the running session the same way in both stacks.
// Each signal is emitted from whichever thread runs the handler; Qt queues it to the window.

#include "audio/microphone_gate.h"
#include "common/session_report.h"
#include "common/session_state.h"
#include "common/transcript_role.h"
#include "controller/session_controls.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace brivane {

class SessionController : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] bool is_running() const { return _controls().is_running(); }
    // Mute and push-to-talk for the microphone of every session this controller runs.
    [[nodiscard]] MicrophoneGate& microphone_gate() { return _controls().microphone_gate(); }
    // The statistics dictionary; the window pulls it once a second.
    [[nodiscard]] virtual QVariantMap stats_snapshot() = 0;

public slots:
    void stop() { _controls().stop(); }
    void set_microphone_enabled(bool enabled) { _controls().set_microphone_enabled(enabled); }
    void set_ai_audio_enabled(bool enabled) { _controls().set_ai_audio_enabled(enabled); }
    // Removes the companion's voice from the microphone (players on speakers); at once.
    void set_echo_cancellation_enabled(bool enabled) { _controls().set_echo_cancellation_enabled(enabled); }
    void set_output_volume(brivane::AudioOutput output, double volume)
    {
        _controls().set_output_volume(output, volume);
    }

signals:
    // `kind` says what the report means beyond its state (a refusal that ends the session, the
    // player's stop); windows choose their texts and behaviour from the two, never from `message`.
    void status_changed(const QString& message, brivane::SessionState state, brivane::ReportKind kind);
    void log_emitted(const QString& line, const QString& level);
    void input_level_changed(double level);
    // The level (RMS, 0..1) of each piece of the companion's voice as the player's output plays it.
    void output_level_changed(double level);
    void transcript_changed(brivane::TranscriptRole role, const QString& text);
    void stats_changed(const QVariantMap& stats);
    // Live subtitles: each reply's start, its words as they arrive, and the player cutting it off.
    void assistant_reply_started();
    void assistant_transcript_delta(const QString& text);
    void assistant_reply_cut();

protected:
    void _emit_stats() { emit stats_changed(stats_snapshot()); }
    [[nodiscard]] virtual SessionControls& _controls() = 0;
    [[nodiscard]] virtual const SessionControls& _controls() const = 0;
};

} // namespace brivane
