#pragma once
// The desktop's permission to share the screen again without asking: the restore token the
// screen-cast portal hands back after a session that the player allowed. It is state, not a
// setting: kept per stack in a small file that only the user may read, in the stack's folder,
// replaced by each new token and removed when the portal gives none back.
//
// Threads: used by the capture thread only.

#include <filesystem>
#include <string>

namespace brivane {

inline constexpr const char* SCREENCAST_TOKEN_FILE = "screencast_token";

class ScreenCastTokenFile {
public:
    // An empty folder keeps nothing: load gives nothing, save and drop do nothing.
    explicit ScreenCastTokenFile(std::filesystem::path folder);

    // The stored token; empty when there is none or the file holds anything else than a token
    // (a damaged file only means the desktop asks once more).
    [[nodiscard]] std::string load() const;
    // Writes the token in one step (owner-only). Returns false with the reason in `error`.
    [[nodiscard]] bool save(const std::string& token, std::string& error) const;
    // Removes the stored token; a missing file is not a failure.
    [[nodiscard]] bool drop(std::string& error) const;

    [[nodiscard]] std::filesystem::path path() const;

private:
    std::filesystem::path m_folder;
};

// Whether `token` is something the portal could have given: 1 to 256 printable ASCII characters
// without blanks (the portal's tokens are UUIDs).
[[nodiscard]] bool is_plausible_restore_token(const std::string& token);

} // namespace brivane
