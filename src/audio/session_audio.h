#pragma once
// The voice audio of a session: the router that plays the companion's replies on the Monitor and
// OBS outputs, the player's microphone, the echo canceller between the two, the microphone gate
// (mute, push-to-talk) and the two level meters. The session opens it when it begins, starts the
// outputs and the microphone for every connection, writes the replies into it and stops it.
//
// A microphone block goes, on the audio device's thread: from the device callback
// (MicrophoneBase::process_block) to MicrophonePath::deliver, which cleans it with the echo
// canceller at the block's capture time, silences it while the gate is closed and hands it to
// the session's `microphone_audio` report. The canceller keeps learning the room while the
// player is muted.
//
// Each start of the outputs gets a fresh canceller, so that a new connection does not inherit a
// stale picture of the room; the Monitor output feeds it what the player's speakers play. Where
// there is no canceller (a build without one), the Monitor output feeds nothing and microphone
// blocks go on as they were captured, whatever the switch says.
//
// Threads: `open`, `close` and the stops come from the session's start and stop, the two starts
// from the thread that tells the connection is ready, the reply calls and the setters from any
// thread. A short lock guards the device slots; it is never held while a device starts or stops
// nor while a report runs. A stop wins over a start under way: the start stops what it opened.

#include "audio/audio_settings.h"
#include "audio/echo_canceller.h"
#include "audio/echo_canceller_availability.h"
#include "audio/microphone_gate.h"
#include "audio/session_audio_devices.h"
#include "common/audio_output.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brivane {

// What the voice audio reports to its session; an absent report is skipped.
struct SessionAudioReports {
    // A cleaned microphone block, silent while the gate is closed.
    std::function<void(const std::string& pcm)> microphone_audio;
    // The microphone's level, 0..1, 0 while the gate is closed.
    std::function<void(double level)> input_level;
    // The companion's voice as the Monitor output plays it (about every 40 ms).
    std::function<void(double level)> output_level;
    // A device's error, for the user.
    std::function<void(const std::string& message)> error;
};

enum class MicrophoneStart {
    started,
    failed, // the device did not start; the session goes on without it
    closed, // the audio was closed meanwhile; the new microphone was stopped again
};

class SessionAudio {
public:
    // `microphone_rate_hz` is the rate of the stack's microphone, for the echo canceller.
    SessionAudio(MicrophoneFactory make_microphone, AudioRouterFactory make_router, int microphone_rate_hz,
        EchoCancellerAvailability echo_canceller = BUILT_ECHO_CANCELLER);
    // Stops whatever still runs.
    ~SessionAudio();

    SessionAudio(const SessionAudio&) = delete;
    SessionAudio& operator=(const SessionAudio&) = delete;

    [[nodiscard]] MicrophoneGate& microphone_gate() { return *m_gate; }
    [[nodiscard]] EchoCancellerAvailability echo_canceller_availability() const { return m_echo_availability; }

    // -----------------------------------------------------------------------------------------
    // The session's steps

    // A session begins: its reports, and a router that takes reply audio before its outputs open.
    void open(SessionAudioReports reports);
    // The outputs for a connection, with a fresh canceller; a restart closes the outputs of the
    // previous connection first. False when the audio was closed before or during the start.
    bool start_outputs(const AudioSettings& audio);
    // Stops the previous connection's microphone and starts a new one on `audio`'s device, opened
    // even while switched off so that switching it on later reaches it. `error_text` tells why a
    // start failed.
    MicrophoneStart start_microphone(const AudioSettings& audio, std::string& error_text);
    // From now on no device is started or kept; the running ones stop with the two calls below.
    void close();
    void stop_microphone();
    void stop_outputs();
    // Whether the session still holds a device to stop.
    [[nodiscard]] bool in_use() const;
    // Opened for a session and not closed since. Devices of a closed session may still be
    // stopping: that is the business of the stop that closed it.
    [[nodiscard]] bool is_open() const;

    // -----------------------------------------------------------------------------------------
    // The companion's reply

    void write_reply(const std::string& pcm);
    void begin_reply();
    // The tail of the voice still plays.
    void finish_reply();
    // Empties every output; returns the milliseconds of the current reply already played (0
    // without a router).
    int interrupt_reply();
    [[nodiscard]] bool reply_playing() const;
    // The current router; empty outside a session.
    [[nodiscard]] std::shared_ptr<SessionAudioRouter> router() const;

    // -----------------------------------------------------------------------------------------
    // Switches from the window, applied at once to the running devices

    void set_microphone_enabled(bool enabled);
    void set_reply_audio_enabled(bool enabled);
    void set_echo_cancellation(bool enabled);
    void set_volume(AudioOutput output, double volume);

private:
    [[nodiscard]] std::shared_ptr<EchoCanceller> _new_canceller(bool enabled) const;

    const MicrophoneFactory m_make_microphone;
    const AudioRouterFactory m_make_router;
    const int m_microphone_rate_hz;
    const EchoCancellerAvailability m_echo_availability;
    // Shared with the microphone's callbacks, which a stream abandoned at its stop may still run.
    const std::shared_ptr<MicrophoneGate> m_gate = std::make_shared<MicrophoneGate>();

    mutable std::mutex m_mutex; // guards the members below
    bool m_open = false;
    SessionAudioReports m_reports;
    std::shared_ptr<SessionAudioRouter> m_router;
    std::shared_ptr<SessionMicrophone> m_microphone;
    std::shared_ptr<EchoCanceller> m_canceller; // none where the build has none
};

} // namespace brivane
