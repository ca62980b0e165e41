#include "common/atomic_file.h"
#include "gpt/config_store.h"
#include "logging/app_logger.h"

#include <QTemporaryDir>

#include "support/scoped_environment.h"
#include "support/settings_golden.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace brivane {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnvironment;

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path)
{
    std::string bytes;
    EXPECT_TRUE(read_whole_file(path, bytes)) << path;
    return bytes;
}

std::string golden(const char* name)
{
    return read_bytes(fs::path(BRIVANE_TEST_DATA_DIR) / name);
}

// Every AppLogger of the process writes into the file the first one opened; open it in a folder
// that outlives the tests, so that the store's lines can be read back.
const fs::path& log_file()
{
    static QTemporaryDir home;
    static const fs::path file = [] {
        const AppLogger first(home.path().toStdString());
        return AppLogger::log_file_path();
    }();
    return file;
}

// How many lines of the log contain `text`.
int log_lines_containing(const std::string& text)
{
    std::string bytes;
    if (!read_whole_file(log_file(), bytes)) {
        return 0;
    }
    int count = 0;
    for (std::size_t pos = bytes.find(text); pos != std::string::npos; pos = bytes.find(text, pos + 1)) {
        ++count;
    }
    return count;
}

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(log_file().empty()); }

    QTemporaryDir m_dir;
    fs::path m_root { m_dir.path().toStdString() };
    ConfigStore m_store { m_root };
};

TEST_F(ConfigStoreTest, PathsAndNoFileTouched)
{
    const ConfigStore relative("some/where");
    EXPECT_TRUE(relative.root().is_absolute());
    EXPECT_EQ(relative.config_path(), relative.root() / "config.json");
    EXPECT_EQ(relative.env_path(), relative.root() / ".env");
    EXPECT_FALSE(fs::exists("some"));
}

TEST_F(ConfigStoreTest, DamagedOrForeignFilesGiveDefaults)
{
    EXPECT_EQ(m_store.load(), AppSettings()); // no file at all

    const std::string cases[] = {
        "",
        "{\"ai\": {\"speech_level\": 80}", // cut short
        "{\"ai\": {\"speech_level\": 80}} trailing",
        "{\"ai\": {\"model\": \"caf\xE9\"}}", // Latin-1, not UTF-8
        std::string("\xFF\xFE{\0}", 5),
        "[{\"ai\": {\"speech_level\": 80}}]",
        "null",
        "\"config\"",
        "{\"ai\": {\"speech_level\": 1e400}}",
        "{\"ai\": {\"speech_level\": NaN}}",
    };
    for (const auto& bytes : cases) {
        write_bytes(m_store.config_path(), bytes);
        EXPECT_EQ(m_store.load(), AppSettings()) << bytes;
    }

    fs::remove(m_store.config_path());
    fs::create_directory(m_store.config_path()); // unreadable as a file
    EXPECT_EQ(m_store.load(), AppSettings());
}

TEST_F(ConfigStoreTest, ANumberBeyondADoubleChangesOnlyItsOwnField)
{
    // The player's own prompt beside a limit that no double can hold: the prompt survives the load
    // and the save that every session start makes.
    write_bytes(m_store.config_path(),
        R"({"ai": {"system_prompt": "MY OWN PROMPT KEEP ME", "speech_level": 70}, "budget": {"limit_usd": 1e400}})");
    const AppSettings loaded = m_store.load();
    EXPECT_EQ(loaded.ai.system_prompt, "MY OWN PROMPT KEEP ME");
    EXPECT_EQ(loaded.ai.speech_level, 70);
    EXPECT_DOUBLE_EQ(loaded.budget.limit_usd, 10000.0);
    m_store.save(loaded);
    EXPECT_EQ(m_store.load(), loaded);
    EXPECT_FALSE(fs::exists(m_root / "config.json.bad"));

    struct Case {
        const char* text;
        std::function<void(AppSettings&)> expect; // applied to the defaults
    };
    const Case cases[] = {
        { R"({"ai": {"speech_level": 1e400, "roast_intensity": 20}})",
            [](AppSettings& s) { s.ai.roast_intensity = 20; } }, // an int falls back
        { R"({"audio": {"monitor_volume": -1e400, "obs_volume": 0.3}})",
            [](AppSettings& s) {
                s.audio.monitor_volume = 0.0;
                s.audio.obs_volume = 0.3;
            } },
        { R"({"capture": {"interval_seconds": 1E+999, "jpeg_quality": 40}, "pricing": {"text_input_per_million": -2e400}})",
            [](AppSettings& s) {
                s.capture.interval_seconds = 60.0;
                s.capture.jpeg_quality = 40;
                s.pricing.text_input_per_million = 0.0;
            } },
        { R"({"audio": {"obs_output_enabled": 1e400}, "ai": {"model": "m-1e400"}, "budget": {"period": "day"}})",
            [](AppSettings& s) {
                s.audio.obs_output_enabled = true;
                s.ai.model = "m-1e400";
                s.budget.period = "day";
            } },
    };
    for (const Case& c : cases) {
        write_bytes(m_store.config_path(), c.text);
        AppSettings expected;
        c.expect(expected);
        EXPECT_EQ(m_store.load(), expected) << c.text;
    }
    EXPECT_FALSE(fs::exists(m_root / "config.json.bad"));
}

TEST_F(ConfigStoreTest, AFileThatGivesNoSettingsIsKeptBeforeItIsReplaced)
{
    const fs::path kept = m_root / "config.json.bad";
    struct Case {
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        { "{\"ai\": {\"system_prompt\": \"MINE\"}", "is not valid JSON" },
        { "{\"ai\": {\"speech_level\": NaN, \"system_prompt\": \"MINE\"}}", "is not valid JSON" },
        { "{\"ai\": {\"system_prompt\": \"caf\xE9\"}}", "is not valid UTF-8" },
        { "[{\"ai\": {\"system_prompt\": \"MINE\"}}]", "does not hold a JSON object" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        write_bytes(kept, "an older copy");
        write_bytes(m_store.config_path(), c.bytes);
        const int lines_before = log_lines_containing("config.json could not be read");

        EXPECT_EQ(m_store.load(), AppSettings());
        EXPECT_EQ(read_bytes(kept), c.bytes);
        EXPECT_EQ(log_lines_containing("config.json could not be read"), lines_before + 1);
        EXPECT_GE(log_lines_containing(std::string("config.json could not be read because it ") + c.reason), 1);

        m_store.save(AppSettings()); // what the next session start writes
        EXPECT_EQ(read_bytes(kept), c.bytes);
    }

    // Nothing to keep: an empty file, a good file.
    fs::remove(kept);
    for (const std::string bytes : { "", " \n", "{\"ai\": {\"speech_level\": 80}}" }) {
        write_bytes(m_store.config_path(), bytes);
        (void)m_store.load();
        EXPECT_FALSE(fs::exists(kept)) << bytes;
    }
}

TEST_F(ConfigStoreTest, SavedFileMatchesTheFormatByteForByte)
{
    AppSettings s;
    s.audio.microphone_device = "3";
    s.audio.obs_output_device = "ヘッドセット (USB)";
    s.audio.obs_output_enabled = true;
    s.audio.obs_volume = 0.25;
    s.audio.ai_audio_enabled = false;
    s.audio.echo_cancellation = false;
    s.ai.voice = "cedar";
    s.ai.character_preset = "hype_partner";
    s.ai.vad_mode = "semantic_vad";
    s.capture.monitor_index = 1;
    s.budget.period = "week";
    s.hotkeys.mute_toggle = "Ctrl+Shift+M";
    s.hotkeys.look_now = "F11";

    m_store.save(s);
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("config.json"));
    EXPECT_FALSE(fs::exists(m_root / "config.json.tmp"));
    EXPECT_EQ(m_store.load(), s);
}

// The files written for the defaults and for every shared field changed, and a file of unusable
// values read and written back, byte for byte.
TEST_F(ConfigStoreTest, WrittenFilesMatchTheGoldenFiles)
{
    m_store.save(AppSettings {});
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("settings/defaults.json"));

    AppSettings changed;
    test::change_every_shared_field(changed);
    m_store.save(changed);
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("settings/shared_changed.json"));
    EXPECT_EQ(m_store.load(), changed);

    write_bytes(m_store.config_path(), golden("settings/unusual_input.json"));
    m_store.save(m_store.load());
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("settings/unusual_saved.json"));
}

TEST_F(ConfigStoreTest, UnknownKeysAreDroppedAtTheNextSave)
{
    std::string with_extras = golden("config.json");
    with_extras.insert(with_extras.find("\"audio\""), "\"theme\": \"dark\",\n  ");
    with_extras.insert(with_extras.find("\"voice\""), "\"temperature\": 0.7,\n    ");
    write_bytes(m_store.config_path(), with_extras);

    m_store.save(m_store.load());
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("config.json"));
}

TEST_F(ConfigStoreTest, AHotkeyThatCannotBeUsedIsOffAloneAndLogged)
{
    write_bytes(m_store.config_path(),
        R"({"hotkeys": {"mute_toggle": "Ctrl+", "push_to_talk": " alt+space ", "look_now": 7},
            "audio": {"obs_volume": 0.3}})");
    const int lines_before = log_lines_containing("Hotkey mute_toggle \"Ctrl+\" ignored: the hotkey names no key");
    const AppSettings s = m_store.load();
    EXPECT_EQ(s.hotkeys.mute_toggle, "");
    EXPECT_EQ(s.hotkeys.push_to_talk, "alt+space"); // accepted as written, trimmed
    EXPECT_EQ(s.hotkeys.look_now, "");
    EXPECT_EQ(s.audio.obs_volume, 0.3);
    EXPECT_EQ(log_lines_containing("Hotkey mute_toggle \"Ctrl+\" ignored: the hotkey names no key"), lines_before + 1);
    EXPECT_EQ(log_lines_containing("Hotkey push_to_talk"), 0);
    EXPECT_EQ(log_lines_containing("Hotkey look_now"), 0); // not a text: simply off
}

TEST_F(ConfigStoreTest, SaveCreatesMissingFoldersAndReportsFileErrors)
{
    const ConfigStore nested(m_root / "a" / "b");
    nested.save(AppSettings());
    EXPECT_EQ(nested.load(), AppSettings());

    AppSettings changed;
    changed.ai.speech_level = 90;
    m_store.save(changed);
    // A folder in the temporary file's place makes the write fail before the rename.
    fs::create_directory(m_root / "config.json.tmp");
    AppSettings other;
    other.ai.speech_level = 10;
    EXPECT_THROW(m_store.save(other), FileError);
    EXPECT_EQ(m_store.load().ai.speech_level, 90);

    write_bytes(m_root / "plain_file", "x");
    EXPECT_THROW(ConfigStore(m_root / "plain_file").save(AppSettings()), FileError);
}

TEST_F(ConfigStoreTest, KeyFileLines)
{
    const ScopedEnvironment no_key("OPENAI_API_KEY", nullptr);
    EXPECT_EQ(m_store.api_key(), ""); // no .env

    struct Case {
        std::string file;
        std::string key;
    };
    const Case cases[] = {
        { "OPENAI_API_KEY=sk-plain\n", "sk-plain" }, { "  OPENAI_API_KEY  =  \"sk-double\"  \n", "sk-double" },
        { "OPENAI_API_KEY='sk-single'\n", "sk-single" }, { "OPENAI_API_KEY=\"'sk-mixed'\"\n", "sk-mixed" },
        { "export OPENAI_API_KEY=sk-export\n", "" }, { "openai_api_key=sk-lower\n", "" },
        { "# OPENAI_API_KEY=sk-comment\n\nOTHER=1\nno equals sign\nOPENAI_API_KEY=sk-second\n", "sk-second" },
        { "OPENAI_API_KEY=sk-first\r\nOPENAI_API_KEY=sk-later\r\n", "sk-first" }, { "OPENAI_API_KEY=a=b\n", "a=b" },
        { "OPENAI_API_KEY=\n", "" }, { "\xE3\x80\x80OPENAI_API_KEY=sk-ideographic\xE3\x80\x80\n", "sk-ideographic" },
        { "OPENAI_API_KEY=sk-bad\xFF\n", "" }, // not UTF-8
    };
    for (const auto& c : cases) {
        write_bytes(m_store.env_path(), c.file);
        EXPECT_EQ(m_store.api_key(), c.key) << c.file;
    }
}

TEST_F(ConfigStoreTest, EnvironmentTakesPrecedenceOverTheFile)
{
    {
        const ScopedEnvironment key("OPENAI_API_KEY", "  sk-from-environment \n");
        m_store.save_api_key("sk-from-file");
        EXPECT_EQ(m_store.api_key(), "sk-from-environment");
    }
    const ScopedEnvironment blank("OPENAI_API_KEY", "   ");
    EXPECT_EQ(m_store.api_key(), "sk-from-file");
}

TEST_F(ConfigStoreTest, SavedKeyFileIsOwnerOnlyAndExact)
{
    const ScopedEnvironment no_key("OPENAI_API_KEY", nullptr);
    write_bytes(m_store.env_path(), "OTHER=1\nOPENAI_API_KEY=old\n");
    ::chmod(m_store.env_path().c_str(), 0644);

    m_store.save_api_key("  sk-new-key\t");
    struct stat info { };
    ASSERT_EQ(::stat(m_store.env_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(read_bytes(m_store.env_path()),
        "# AI Brivaneの秘密設定。ほかの人に渡さないでください。\nOPENAI_API_KEY=sk-new-key\n");
    EXPECT_FALSE(fs::exists(m_root / ".env.tmp"));
    EXPECT_EQ(m_store.api_key(), "sk-new-key");

    const ConfigStore fresh(m_root / "new" / "folder");
    fresh.save_api_key("k");
    ASSERT_EQ(::stat(fresh.env_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(ConfigStoreTest, MalformedKeysAreRefused)
{
    const std::string missing = "APIキーを入力してください。";
    const std::string invalid = "APIキーに空白や改行を入れないでください。";
    struct Case {
        std::string key;
        const std::string* message; // null: accepted
    };
    const Case cases[] = {
        { "", &missing },
        { " \t\n\xE3\x80\x80", &missing },
        { "sk-with space", &invalid },
        { "sk-with\xE3\x80\x80ideographic", &invalid },
        { "sk-with=equals", &invalid },
        { "sk-line\nbreak", &invalid },
        { std::string("sk-nul\0x", 8), &invalid },
        { "sk-\x1b", &invalid },
        { std::string(512, 'k'), nullptr },
        { std::string(513, 'k'), &invalid },
    };
    for (const auto& c : cases) {
        write_bytes(m_store.env_path(), "OPENAI_API_KEY=kept\n");
        if (c.message == nullptr) {
            EXPECT_NO_THROW(m_store.save_api_key(c.key));
            continue;
        }
        try {
            m_store.save_api_key(c.key);
            ADD_FAILURE() << "accepted: " << c.key;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), *c.message) << c.key;
        }
        EXPECT_EQ(read_bytes(m_store.env_path()), "OPENAI_API_KEY=kept\n");
    }
}

} // namespace
} // namespace brivane
