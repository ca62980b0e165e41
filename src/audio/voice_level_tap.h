#pragma once
// The companion's voice level as it plays, for the overlay character's mouth: a playback tap that
// also reports the level of each piece the Monitor output hands to its device (about every 40 ms,
// on the playback thread).

#include "audio/pcm_output_sink.h"

#include <functional>
#include <string_view>

namespace brivane {

// The RMS of PCM16 samples as a fraction of full scale (0..1); 0 for no samples.
[[nodiscard]] double pcm16_rms(std::string_view pcm);

// `tap` (may be empty) followed by `report` with the piece's RMS.
[[nodiscard]] PcmOutputSink::PlaybackTap with_level_report(
    PcmOutputSink::PlaybackTap tap, std::function<void(double level)> report);

} // namespace brivane
