#include "gpt/config_store.h"

#include "common/atomic_file.h"
#include "common/settings_files.h"
#include "hotkeys/hotkey_settings.h"
#include "logging/app_logger.h"

namespace brivane {

namespace {

constexpr std::string_view KEY_FILE_COMMENT = "# AI Brivaneの秘密設定。ほかの人に渡さないでください。";

std::filesystem::path absolute_path(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal();
}

} // namespace

ConfigStore::ConfigStore(const std::filesystem::path& root)
    : m_root(absolute_path(root))
    , m_config_path(m_root / "config.json")
    , m_env_path(m_root / ".env")
{
}

AppSettings ConfigStore::load() const
{
    const SettingsFileContent content = read_settings_file(m_config_path);
    if (!content.notice.empty()) {
        AppLogger(m_root).write(content.notice, "warning");
    }
    for (const std::string& notice : refused_hotkey_notices(content.value)) {
        AppLogger(m_root).write(notice, "warning");
    }
    return AppSettings::from_dict(content.value);
}

void ConfigStore::save(const AppSettings& settings) const
{
    const std::string bytes = settings_file_bytes(settings.to_dict());
    std::lock_guard lock(m_write_mutex);
    write_file_atomically(m_config_path, m_root / "config.json.tmp", bytes);
}

std::string ConfigStore::api_key() const
{
    return read_api_key(gpt::OPENAI_ENV_KEY, m_env_path);
}

void ConfigStore::save_api_key(std::string_view key) const
{
    const std::string checked = checked_api_key(key, gpt::MISSING_KEY_MESSAGE, gpt::INVALID_KEY_MESSAGE);
    std::lock_guard lock(m_write_mutex);
    write_key_file(m_env_path, m_root / ".env.tmp", KEY_FILE_COMMENT, gpt::OPENAI_ENV_KEY, checked);
}

} // namespace brivane
