#pragma once
// The Gemini stack's files in the folder "gemini" under the application root: gemini_config.json
// (the settings record) and .gemini.env (the Google key, owner-only). Reading never fails; writing
// replaces each file in one step and raises FileError on failure. Writes are serialised.

#include "gemini/gemini_settings.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace brivane {

namespace gemini {
inline constexpr std::string_view MISSING_KEY_MESSAGE = "Gemini APIキーを入力してください。";
inline constexpr std::string_view INVALID_KEY_MESSAGE = "APIキーに空白や改行を入れないでください。";
} // namespace gemini

class GeminiConfigStore {
public:
    // Sets the paths only; touches no file.
    explicit GeminiConfigStore(const std::filesystem::path& application_root);

    [[nodiscard]] const std::filesystem::path& application_root() const { return m_application_root; }
    // The folder "gemini": the controller also keeps its budget ledger and log folder here.
    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
    [[nodiscard]] const std::filesystem::path& config_path() const { return m_config_path; }
    [[nodiscard]] const std::filesystem::path& env_path() const { return m_env_path; }

    // The settings of gemini_config.json; defaults (with the default prompt) when it is missing,
    // unreadable or not a JSON object. A file that gives no settings at all is first kept as
    // gemini_config.json.bad, with a log line.
    [[nodiscard]] GeminiSettings load() const;

    // Writes gemini_config.json through gemini_config.json.tmp, creating the folder when missing.
    // Throws FileError; gemini_config.json is then unchanged.
    void save(const GeminiSettings& settings) const;

    // GEMINI_API_KEY from the environment, else from .gemini.env, else empty. Never throws.
    [[nodiscard]] std::string api_key() const;

    // Replaces .gemini.env with the trimmed key. Throws std::invalid_argument with the Japanese
    // refusal message for an empty or malformed key, FileError when the file cannot be written.
    void save_api_key(std::string_view key) const;

private:
    std::filesystem::path m_application_root;
    std::filesystem::path m_root;
    std::filesystem::path m_config_path;
    std::filesystem::path m_env_path;
    mutable std::mutex m_write_mutex;
};

} // namespace brivane
