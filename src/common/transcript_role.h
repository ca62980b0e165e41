#pragma once
// Whose words a transcript holds, as the controllers hand it to the windows and the subtitles.

#include <QMetaType>

namespace brivane {

enum class TranscriptRole {
    user, // the player
    assistant, // the companion
};

} // namespace brivane

Q_DECLARE_METATYPE(brivane::TranscriptRole)
