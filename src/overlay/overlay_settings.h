#pragma once
// The live-subtitle page's settings, shared by both stacks, and their file `overlay.json` in the
// application root. Reading never fails: a missing, damaged or hand-edited file gives the
// defaults, a bad field its own default or the nearest allowed value.

#include "common/converters.h"

#include <filesystem>
#include <string>

namespace brivane {

struct OverlaySettings {
    static constexpr int DEFAULT_PORT = 17645;

    bool enabled = false; // the page is served only when the player switched it on
    int port = DEFAULT_PORT; // 1024 to 65535, on 127.0.0.1 only
    bool show_user = false; // the page also shows the player's transcribed words
    // The page's token (page_access.h), made once per installation; empty until then, and when the
    // file holds none or one that cannot be a token.
    std::string token;

    [[nodiscard]] static OverlaySettings from_dict(const Json& data);
    [[nodiscard]] Json to_dict() const;
    friend bool operator==(const OverlaySettings&, const OverlaySettings&) = default;
};

class OverlayStore {
public:
    static constexpr const char* FILE_NAME = "overlay.json";

    // Touches no file.
    explicit OverlayStore(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // The defaults when the file is missing or unreadable. Never throws.
    [[nodiscard]] OverlaySettings load() const;
    // Replaces the file in one step through "overlay.json.tmp". Throws FileError.
    void save(const OverlaySettings& settings) const;

private:
    std::filesystem::path m_path;
};

} // namespace brivane
