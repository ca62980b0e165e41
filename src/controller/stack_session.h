#pragma once
// What one stack (GPT, Gemini) adds to the session runner's shared sequences. The runner calls
// these from the thread that runs the step: a start from the window's thread or the session
// thread, a stop's closing steps from the session thread, the session-ready step and the services'
// reports from the services' own threads.
//
// Lock rule: the runner's lock guards the lifecycle only (the running flag, the session number,
// the shared settings, the service slots). A stack guards its own state with a lock of its own.
// Steps marked "locked" run with the runner's lock held: they may take the stack's own lock, and
// must neither call back into the runner's lifecycle (start, stop, settings) nor start or stop a
// service. Every other step runs with no lock of the runner held. A stack never calls the runner
// while it holds its own lock.

#include "capture/capture_frame.h"
#include "capture/screen_capture_worker.h"
#include "common/session_report.h"
#include "common/session_state.h"
#include "controller/conversation_events.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brivane {

class SessionClient;

class StackSession {
public:
    virtual ~StackSession() = default;

    // -- What every stack must do --

    // The key the session connects with; empty when none is stored.
    [[nodiscard]] virtual std::string api_key() const = 0;
    // The session's client for the stack's current settings, its callbacks bound to `session`
    // through the runner (locked).
    [[nodiscard]] virtual std::shared_ptr<SessionClient> make_client(const std::string& key, std::uint64_t session) = 0;
    // The capture worker's options for the stack's current settings.
    [[nodiscard]] virtual ScreenCaptureOptions capture_options() const = 0;
    // The spending so far, for the budget window a stop closes and the statistics.
    [[nodiscard]] virtual double cost_usd() const = 0;
    // A microphone block, muted blocks silent, on the audio thread.
    virtual void microphone_audio(const std::string& pcm) = 0;
    // A frame of the capture worker, on its thread.
    virtual void screen_frame(const CaptureFrame& frame) = 0;
    // Every log line and status report as the window shows them, from any thread.
    virtual void report_log(const std::string& line, const std::string& level) = 0;
    virtual void report_status(const std::string& message, SessionState state, ReportKind kind) = 0;
    // The levels (0..1) of the microphone after the mute (0 at a stop) and of the voice played.
    virtual void report_input_level(double level) = 0;
    virtual void report_output_level(double level) = 0;
    // Whether the chosen capture target can be seen, on the capture thread, only on a change.
    virtual void report_capture_target(CaptureTargetState state) = 0;
    // The conversation's reports, bound to the client's callbacks.
    [[nodiscard]] virtual ConversationEvents& conversation() = 0;

    // -- Optional steps; by default nothing happens --

    // Whether a session gets a microphone, decided once at its start (locked).
    [[nodiscard]] virtual bool uses_microphone() const { return true; }
    // A new session begins within the budget: its counters, memory and timing start afresh (locked).
    virtual void session_begins() { }
    // A stop has taken the services and closed the session, before they stop.
    virtual void session_closing() { }
    // The screen and the microphone have stopped and the client is still open: the last moment the
    // session's connection can be used (for its summary). `budget_reached` when the spending limit
    // ended or blocks the session. On the session thread, bounded by the stack.
    virtual void session_ending(SessionClient& /*client*/, bool /*budget_reached*/) { }
    // After a stop's closing report.
    virtual void session_stopped() { }
    // The remote session is ready and shown as live.
    virtual void session_ready() { }
    // After an error of the running session was reported.
    virtual void error_reported(const SessionError& /*error*/) { }
};

} // namespace brivane
