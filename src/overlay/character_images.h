#pragma once
// The overlay character's two pictures, mouth closed and mouth open. The player's own PNG files in
// the application root (`character_closed.png`, `character_open.png`, with transparency) are used
// when both are there and readable; otherwise the program's own simple drawn pair.

#include <QByteArray>
#include <QString>

#include <filesystem>

namespace brivane {

struct CharacterImages {
    QByteArray closed_png;
    QByteArray open_png;
    bool custom = false; // the player's own pair
};

inline constexpr const char* CHARACTER_CLOSED_FILE = "character_closed.png";
inline constexpr const char* CHARACTER_OPEN_FILE = "character_open.png";
// A picture file larger than this, or wider or taller than the side, is not used.
inline constexpr qint64 MAX_CHARACTER_FILE_BYTES = 8 * 1024 * 1024;
inline constexpr int MAX_CHARACTER_SIDE = 4096;

// The pair to show. `problem` is set when the player's files are there but cannot be used (the
// drawn pair is returned then).
[[nodiscard]] CharacterImages load_character_images(const std::filesystem::path& root, QString* problem = nullptr);

// The program's own character as PNG bytes: a round face, mouth closed or open.
[[nodiscard]] QByteArray draw_default_character(bool mouth_open);

} // namespace brivane
