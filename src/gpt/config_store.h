#pragma once
// The GPT stack's files in the application root: config.json (the settings record) and .env (the
// OpenAI key, owner-only). Reading never fails; writing replaces each file in one step and raises
// FileError on failure. Safe to use from several threads: writes are serialised.

#include "gpt/app_settings.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace brivane {

namespace gpt {
inline constexpr std::string_view OPENAI_ENV_KEY = "OPENAI_API_KEY";
inline constexpr std::string_view MISSING_KEY_MESSAGE = "APIキーを入力してください。";
inline constexpr std::string_view INVALID_KEY_MESSAGE = "APIキーに空白や改行を入れないでください。";
} // namespace gpt

class ConfigStore {
public:
    // Sets the paths only; touches no file.
    explicit ConfigStore(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
    [[nodiscard]] const std::filesystem::path& config_path() const { return m_config_path; }
    [[nodiscard]] const std::filesystem::path& env_path() const { return m_env_path; }

    // The settings of config.json; defaults when it is missing, unreadable or not a JSON object.
    // A file that gives no settings at all is first kept as config.json.bad, with a log line.
    [[nodiscard]] AppSettings load() const;

    // Writes config.json through config.json.tmp. Throws FileError; config.json is then unchanged.
    void save(const AppSettings& settings) const;

    // OPENAI_API_KEY from the environment, else from .env, else empty. Never throws.
    [[nodiscard]] std::string api_key() const;

    // Replaces .env with the trimmed key. Throws std::invalid_argument with the Japanese refusal
    // message for an empty or malformed key, FileError when the file cannot be written.
    void save_api_key(std::string_view key) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_config_path;
    std::filesystem::path m_env_path;
    mutable std::mutex m_write_mutex;
};

} // namespace brivane
