#pragma once
// The two places the companion's voice plays: what the player hears and what goes to the stream.

#include <QMetaType>

namespace brivane {

enum class AudioOutput {
    monitor, // the player's own speakers or headset
    obs, // the output the streaming software records
};

} // namespace brivane

Q_DECLARE_METATYPE(brivane::AudioOutput)
