#pragma once
// What every session controller offers the windows, whichever stack it drives: the signals it
// answers through and the slots that act on the running session the same way in both stacks.
// It is the stack's StackSession as far as the reports go: the runner's log lines, status reports
// and levels leave through its signals. Each signal is emitted from whichever thread runs the
// handler; Qt queues it to the window.

#include "audio/microphone_gate.h"
#include "common/session_report.h"
#include "common/session_state.h"
#include "common/transcript_role.h"
#include "controller/session_runner.h"
#include "controller/stack_session.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <string>

namespace brivane {

class SessionController : public QObject, public StackSession {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] bool is_running() const { return _runner().is_running(); }
    // A stop is still letting go of the ended session's services; a start waits behind it.
    [[nodiscard]] bool is_stopping() const { return _runner().is_stopping(); }
    // Mute and push-to-talk for the microphone of every session this controller runs.
    [[nodiscard]] MicrophoneGate& microphone_gate() { return _runner().microphone_gate(); }
    // The statistics dictionary; the window pulls it once a second.
    [[nodiscard]] virtual QVariantMap stats_snapshot() = 0;

    void report_log(const std::string& line, const std::string& level) final
    {
        emit log_emitted(QString::fromStdString(line), QString::fromStdString(level));
    }
    void report_status(const std::string& message, SessionState state, ReportKind kind) final
    {
        emit status_changed(QString::fromStdString(message), state, kind);
    }
    void report_input_level(double level) final { emit input_level_changed(level); }
    void report_output_level(double level) final { emit output_level_changed(level); }
    void report_capture_target(CaptureTargetState state) final { emit capture_target_changed(state); }

public slots:
    // Returns at once: the session ends now, its services are let go on the session thread.
    void stop() { _runner().stop(); }
    void set_microphone_enabled(bool enabled) { _runner().set_microphone_enabled(enabled); }
    void set_ai_audio_enabled(bool enabled) { _runner().set_ai_audio_enabled(enabled); }
    // Removes the companion's voice from the microphone (players on speakers); at once.
    void set_echo_cancellation_enabled(bool enabled) { _runner().set_echo_cancellation_enabled(enabled); }
    void set_output_volume(brivane::AudioOutput output, double volume) { _runner().set_output_volume(output, volume); }

signals:
    // `kind` says what the report means beyond its state (a refusal that ends the session, the
    // player's stop); windows choose their texts and behaviour from the two, never from `message`.
    void status_changed(const QString& message, brivane::SessionState state, brivane::ReportKind kind);
    void log_emitted(const QString& line, const QString& level);
    void input_level_changed(double level);
    // The level (RMS, 0..1) of each piece of the companion's voice as the player's output plays it.
    void output_level_changed(double level);
    // The chosen capture window went away or came back.
    void capture_target_changed(brivane::CaptureTargetState state);
    void transcript_changed(brivane::TranscriptRole role, const QString& text);
    void stats_changed(const QVariantMap& stats);
    // Live subtitles: each reply's start, its words as they arrive, and the player cutting it off.
    void assistant_reply_started();
    void assistant_transcript_delta(const QString& text);
    void assistant_reply_cut();

protected:
    void _emit_stats() { emit stats_changed(stats_snapshot()); }
    [[nodiscard]] virtual SessionRunner& _runner() = 0;
    [[nodiscard]] virtual const SessionRunner& _runner() const = 0;
};

} // namespace brivane

Q_DECLARE_METATYPE(brivane::CaptureTargetState)
