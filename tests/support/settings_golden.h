#pragma once
// Golden files of the settings files: both stacks' files carry the same audio, budget and hotkeys
// sections and the same capture target, so the same changes are tried on each.

#include "capture/capture_target.h"

namespace brivane::test {

// Every field of the sections both stacks share, away from its default.
template <class Settings> void change_every_shared_field(Settings& s)
{
    s.audio.microphone_device = "Mic \"USB\" 2";
    s.audio.monitor_output_device = "モニター";
    s.audio.obs_output_device = "OBS\\cable";
    s.audio.monitor_output_enabled = false;
    s.audio.obs_output_enabled = true;
    s.audio.monitor_volume = 0.35;
    s.audio.obs_volume = 1.0;
    s.audio.microphone_enabled = false;
    s.audio.ai_audio_enabled = false;
    s.audio.echo_cancellation = false;
    s.budget.enabled = false;
    s.budget.period = "month";
    s.budget.period_hours = 720;
    s.budget.limit_usd = 12.75;
    s.hotkeys.mute_toggle = "Ctrl+Shift+M";
    s.hotkeys.push_to_talk = "Alt+Space";
    s.hotkeys.look_now = "F11";
    s.capture.target.kind = CaptureTargetKind::window;
    s.capture.target.window = { "game.exe", "ゲーム — ステージ 2" };
    s.capture.target.region = { 40, 30, 800, 600 };
}

} // namespace brivane::test
