#include "gemini/gemini_config_store.h"

#include "common/atomic_file.h"
#include "common/settings_files.h"
#include "hotkeys/hotkey_settings.h"
#include "logging/app_logger.h"

namespace brivane {

namespace {

constexpr std::string_view KEY_FILE_COMMENT = "# Gemini Brivaneの秘密設定。ほかの人に渡さないでください。";

std::filesystem::path absolute_path(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal();
}

} // namespace

GeminiConfigStore::GeminiConfigStore(const std::filesystem::path& application_root)
    : m_application_root(absolute_path(application_root))
    , m_root(m_application_root / "gemini")
    , m_config_path(m_root / "gemini_config.json")
    , m_env_path(m_root / ".gemini.env")
{
}

GeminiSettings GeminiConfigStore::load() const
{
    const SettingsFileContent content = read_settings_file(m_config_path);
    if (!content.notice.empty()) {
        AppLogger(m_application_root).write(content.notice, "warning");
    }
    for (const std::string& notice : refused_hotkey_notices(content.value)) {
        AppLogger(m_application_root).write(notice, "warning");
    }
    return GeminiSettings::from_dict(content.value);
}

void GeminiConfigStore::save(const GeminiSettings& settings) const
{
    const std::string bytes = settings_file_bytes(settings.to_dict());
    std::lock_guard lock(m_write_mutex);
    write_file_atomically(m_config_path, m_root / "gemini_config.json.tmp", bytes);
}

std::string GeminiConfigStore::api_key() const
{
    return read_api_key(gemini::GEMINI_ENV_KEY, m_env_path);
}

void GeminiConfigStore::save_api_key(std::string_view key) const
{
    const std::string checked = checked_api_key(key, gemini::MISSING_KEY_MESSAGE, gemini::INVALID_KEY_MESSAGE);
    std::lock_guard lock(m_write_mutex);
    write_key_file(m_env_path, m_root / ".gemini.env.tmp", KEY_FILE_COMMENT, gemini::GEMINI_ENV_KEY, checked);
}

} // namespace brivane
