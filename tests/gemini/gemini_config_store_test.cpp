/*
 * Tests the settings store in a temporary folder. Each test builds a fresh store rooted there and
 * writes or damages its JSON config or key file by hand. It then checks what load, save, api_key
 * and save_api_key return, write and log. Loaded settings are compared with the defaults built
 * from an empty JSON object, and saved bytes with golden files in the test data folder. SetUp
 * opens the shared process log first, so later log_text calls can find the warnings the store
 * writes.
 */
#include "common/atomic_file.h"
#include "gemini/gemini_config_store.h"
#include "gemini/gemini_instructions.h"
#include "logging/app_logger.h"

#include <QTemporaryDir>

#include "support/scoped_environment.h"
#include "support/settings_golden.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace brivane {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnvironment;

// Writes the bytes as they are, in binary mode.
void write_bytes(const fs::path& path, const std::string& bytes)
{
    // Missing parent folders are created first, so a test can place a file under the store's
    // folder before the store has made it.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path)
{
    std::string bytes;
    // EXPECT rather than ASSERT lets the test go on with an empty string when the read fails, so a
    // missing file also shows up as a mismatch in the caller's comparison.
    EXPECT_TRUE(read_whole_file(path, bytes)) << path;
    return bytes;
}

std::string golden(const char* name)
{
    // BRIVANE_TEST_DATA_DIR is a folder path the build defines.
    return read_bytes(fs::path(BRIVANE_TEST_DATA_DIR) / name);
}

// Every AppLogger of the process writes into the file the first one opened; open it in a folder
// that outlives the tests, so that the store's lines can be read back.
std::string log_text()
{
    // Static, so the folder stays for the whole process and later reads still find the log file.
    static QTemporaryDir home;
    // The lambda runs only on the first call: the logger it opens chooses the file, and only the
    // path is kept after that logger goes out of scope.
    static const fs::path file = [] {
        const AppLogger first(home.path().toStdString());
        return AppLogger::log_file_path();
    }();
    std::string bytes;
    // A file that cannot be read gives an empty string, which fails the callers' find checks.
    return read_whole_file(file, bytes) ? bytes : std::string();
}

class GeminiConfigStoreTest : public ::testing::Test {
protected:
    // Opens the first logger before any store is built, so the store's lines go into the file
    // log_text reads.
    void SetUp() override { (void)log_text(); }

    QTemporaryDir m_dir;
    // Members are initialised in declaration order: m_root needs m_dir, and m_store needs m_root.
    fs::path m_root { m_dir.path().toStdString() };
    GeminiConfigStore m_store { m_root };
    // The settings an empty JSON object gives; any load that cannot use the file must equal these.
    GeminiSettings m_defaults = GeminiSettings::from_dict(Json());
};

TEST_F(GeminiConfigStoreTest, PathsAndNoFileTouched)
{
    EXPECT_EQ(m_store.application_root(), m_root);
    EXPECT_EQ(m_store.root(), m_root / "gemini");
    EXPECT_EQ(m_store.config_path(), m_root / "gemini" / "gemini_config.json");
    EXPECT_EQ(m_store.env_path(), m_root / "gemini" / ".gemini.env");
    // Building the store and asking for its paths creates nothing on disk.
    EXPECT_FALSE(fs::exists(m_store.root()));
    // A relative root is made absolute when the store is built.
    EXPECT_TRUE(GeminiConfigStore("relative").application_root().is_absolute());
}

TEST_F(GeminiConfigStoreTest, DamagedOrForeignFilesGiveDefaults)
{
    EXPECT_EQ(m_store.load(), m_defaults);
    EXPECT_EQ(m_store.load().ai.system_prompt, gemini::GEMINI_DEFAULT_SYSTEM_PROMPT);

    // Each case must load equal to the defaults: an empty file, an unclosed object, content after
    // the object, a byte sequence that must be refused, an array, a JSON null, and an overflowing
    // number in the only field given.
    const std::string cases[] = {
        "",
        "{\"ai\": {\"speech_level\": 80}",
        "{\"ai\": {\"speech_level\": 80}} {}",
        "{\"ai\": {\"voice\": \"\xC0\xAF\"}}", // overlong UTF-8
        "[{\"ai\": {\"speech_level\": 80}}]",
        "null",
        "{\"ai\": {\"speech_level\": -1e400}}",
    };
    for (const auto& bytes : cases) {
        write_bytes(m_store.config_path(), bytes);
        EXPECT_EQ(m_store.load(), m_defaults) << bytes;
    }
}

TEST_F(GeminiConfigStoreTest, ANumberBeyondADoubleChangesOnlyItsOwnField)
{
    // The values 1e400 and -1e400 do not fit in a double. The prompt and speech_level in the same
    // object must survive.
    write_bytes(m_store.config_path(),
        R"({"ai": {"system_prompt": "MY OWN PROMPT KEEP ME", "speech_level": 70, "response_length_level": -1e400},
            "capture": {"interval_seconds": 1e400}, "budget": {"limit_usd": 1e400}})");
    const GeminiSettings loaded = m_store.load();
    EXPECT_EQ(loaded.ai.system_prompt, "MY OWN PROMPT KEEP ME");
    EXPECT_EQ(loaded.ai.speech_level, 70);
    // Overflow in an int field gives that field's default.
    EXPECT_EQ(loaded.ai.response_length_level, 60); // an int falls back to its default
    EXPECT_EQ(loaded.ai.max_output_tokens, 666);
    // The overflowing doubles come back as 60.0 and 10000.0, not as infinity.
    EXPECT_DOUBLE_EQ(loaded.capture.interval_seconds, 60.0);
    EXPECT_DOUBLE_EQ(loaded.budget.limit_usd, 10000.0);
    // Saving and loading again gives equal settings, and a file that loaded at all is not set
    // aside as .bad.
    m_store.save(loaded);
    EXPECT_EQ(m_store.load(), loaded);
    EXPECT_FALSE(fs::exists(m_store.root() / "gemini_config.json.bad"));
}

TEST_F(GeminiConfigStoreTest, AFileThatGivesNoSettingsIsKeptBeforeItIsReplaced)
{
    // The folder holds an older .bad copy, which shows that a new copy replaces it.
    const fs::path kept = m_store.root() / "gemini_config.json.bad";
    // The trailing comma makes this invalid JSON, even though it names a prompt.
    const std::string damaged = "{\"ai\": {\"system_prompt\": \"MINE\"}, }";
    write_bytes(kept, "an older copy");
    write_bytes(m_store.config_path(), damaged);

    EXPECT_EQ(m_store.load(), m_defaults);
    // The damaged bytes have replaced the older copy in the .bad file.
    EXPECT_EQ(read_bytes(kept), damaged);
    EXPECT_NE(log_text().find("WARNING gemini_config.json could not be read because it is not valid JSON; the default "
                              "settings are used, and the file was kept as gemini_config.json.bad"),
        std::string::npos)
        << log_text();
    // Saving rewrites only the config; the kept copy stays as it was.
    m_store.save(m_defaults);
    EXPECT_EQ(read_bytes(kept), damaged);
}

TEST_F(GeminiConfigStoreTest, AHotkeyThatCannotBeUsedIsOffAloneAndLogged)
{
    // Two key sequences joined by a comma are not one hotkey; F9 in the same object must still
    // load.
    write_bytes(m_store.config_path(), R"({"hotkeys": {"mute_toggle": "F9", "look_now": "Ctrl+A, Ctrl+B"}})");
    const GeminiSettings s = m_store.load();
    EXPECT_EQ(s.hotkeys.mute_toggle, "F9");
    // Only the unusable hotkey is cleared, to an empty string.
    EXPECT_EQ(s.hotkeys.look_now, "");
    EXPECT_NE(log_text().find("Hotkey look_now \"Ctrl+A, Ctrl+B\" ignored: a hotkey is one key with its modifiers"),
        std::string::npos);
}

TEST_F(GeminiConfigStoreTest, SavedFileMatchesTheFormatByteForByte)
{
    // Fields in several groups are changed so the golden file covers their layout.
    // comment_frequency and max_output_tokens come from their levels through the gemini helpers,
    // so each pair agrees.
    GeminiSettings s = m_defaults;
    s.audio.monitor_output_device = "5";
    s.audio.microphone_enabled = false;
    s.ai.voice = "Puck";
    s.ai.character_preset = "natural_goof";
    s.ai.speech_level = 75;
    s.ai.comment_frequency = gemini::comment_frequency_for_level(75);
    s.ai.response_length_level = 90;
    s.ai.max_output_tokens = gemini::max_output_tokens_for_response_length(90);
    s.budget.period = "hours";
    s.budget.period_hours = 6;
    s.budget.limit_usd = 2.0;
    s.hotkeys.push_to_talk = "Alt+Space";

    m_store.save(s);
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("gemini_config.json"));
    // The temporary file of the atomic write is gone once save returns.
    EXPECT_FALSE(fs::exists(m_store.root() / "gemini_config.json.tmp"));
    EXPECT_EQ(m_store.load(), s);

    // Unknown keys are read past and dropped at the next save.
    std::string with_extras = golden("gemini_config.json");
    // find locates the capture key in the golden text, so the extra object becomes a sibling just
    // before it, with the golden indentation.
    with_extras.insert(with_extras.find("\"capture\""), "\"future\": {\"x\": [1, 2]},\n  ");
    write_bytes(m_store.config_path(), with_extras);
    m_store.save(m_store.load());
    EXPECT_EQ(read_bytes(m_store.config_path()), golden("gemini_config.json"));
}

// The files written for the defaults and for every shared field changed, and a file of unusable
// values read and written back, byte for byte.
TEST_F(GeminiConfigStoreTest, WrittenFilesMatchTheGoldenFiles)
{
    const fs::path golden_dir = fs::path(BRIVANE_TEST_DATA_DIR) / "settings";
    m_store.save(m_defaults);
    EXPECT_EQ(read_bytes(m_store.config_path()), read_bytes(golden_dir / "defaults.json"));

    GeminiSettings changed = m_defaults;
    // The support helper alters the settings; the result must match its golden file and load back
    // equal.
    test::change_every_shared_field(changed);
    m_store.save(changed);
    EXPECT_EQ(read_bytes(m_store.config_path()), read_bytes(golden_dir / "shared_changed.json"));
    EXPECT_EQ(m_store.load(), changed);

    write_bytes(m_store.config_path(), read_bytes(golden_dir / "unusual_input.json"));
    // A file of unusual values goes through a load and a save; the saved bytes show what each
    // value became.
    m_store.save(m_store.load());
    EXPECT_EQ(read_bytes(m_store.config_path()), read_bytes(golden_dir / "unusual_saved.json"));
}

TEST_F(GeminiConfigStoreTest, FailedSaveLeavesTheFileUnchanged)
{
    GeminiSettings first = m_defaults;
    first.ai.speech_level = 90;
    m_store.save(first);
    // A folder where the temporary file would go makes the write fail. save throws FileError, and
    // the earlier file still loads with speech_level 90.
    fs::create_directory(m_store.root() / "gemini_config.json.tmp");
    EXPECT_THROW(m_store.save(m_defaults), FileError);
    EXPECT_EQ(m_store.load().ai.speech_level, 90);

    // A plain file named gemini stands where the store's folder must be, so the config save and
    // the key save both fail with FileError.
    write_bytes(m_root / "blocked" / "gemini", "not a folder");
    EXPECT_THROW(GeminiConfigStore(m_root / "blocked").save(m_defaults), FileError);
    EXPECT_THROW(GeminiConfigStore(m_root / "blocked").save_api_key("k"), FileError);
}

TEST_F(GeminiConfigStoreTest, KeyFileLinesAndEnvironmentPrecedence)
{
    // The scoped guard takes the variable away for this test, so with no key file there is no key.
    const ScopedEnvironment no_key("GEMINI_API_KEY", nullptr);
    EXPECT_EQ(m_store.api_key(), "");

    struct Case {
        std::string file;
        std::string key;
    };
    // Spaces around name and value and one pair of quotes are stripped. A prefix word or another
    // variable's name gives nothing, and a commented line is skipped. The first real line wins
    // over later ones. The last line gives no key.
    const Case cases[] = {
        { "GEMINI_API_KEY=AIza-plain\n", "AIza-plain" },
        { " GEMINI_API_KEY = \"AIza-double\" \n", "AIza-double" },
        { "GEMINI_API_KEY='AIza-single'", "AIza-single" },
        { "set GEMINI_API_KEY=AIza-prefixed\n", "" },
        { "OPENAI_API_KEY=sk-other\n", "" },
        { "#GEMINI_API_KEY=commented\nGEMINI_API_KEY=AIza-2\nGEMINI_API_KEY=AIza-3\n", "AIza-2" },
        { "GEMINI_API_KEY=\xE9t\xE9\n", "" },
    };
    for (const auto& c : cases) {
        write_bytes(m_store.env_path(), c.file);
        EXPECT_EQ(m_store.api_key(), c.key) << c.file;
    }

    // The environment wins over the saved file, and its value is trimmed.
    const ScopedEnvironment key("GEMINI_API_KEY", " AIza-environment ");
    m_store.save_api_key("AIza-saved");
    EXPECT_EQ(m_store.api_key(), "AIza-environment");
    ::unsetenv("GEMINI_API_KEY");
    // With the variable gone, the key written to the file is read back.
    EXPECT_EQ(m_store.api_key(), "AIza-saved");
}

TEST_F(GeminiConfigStoreTest, SavedKeyFileIsOwnerOnlyAndExact)
{
    // The key is trimmed before it is written.
    m_store.save_api_key(" AIza-key\n");
    struct stat info { };
    ASSERT_EQ(::stat(m_store.env_path().c_str(), &info), 0);
    // Permission bits 0600: only the owner may read or write the key file.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // One comment line, then one NAME=value line, each ending in a newline.
    EXPECT_EQ(read_bytes(m_store.env_path()),
        "# Gemini Brivaneの秘密設定。ほかの人に渡さないでください。\nGEMINI_API_KEY=AIza-key\n");
    EXPECT_FALSE(fs::exists(m_store.root() / ".gemini.env.tmp"));
}

TEST_F(GeminiConfigStoreTest, MalformedKeysAreRefused)
{
    const std::string missing = "Gemini APIキーを入力してください。";
    const std::string invalid = "APIキーに空白や改行を入れないでください。";
    struct Case {
        std::string key;
        const std::string* message; // null: accepted
    };
    // Whitespace alone counts as missing. Each other refused case carries a character a key may
    // not hold. The length limit lies between 512 characters, accepted, and 513, refused.
    const Case cases[] = {
        { "   ", &missing },
        { "AIza key", &invalid },
        { "AIza\xE3\x80\x80key", &invalid },
        { "AIza=key", &invalid },
        { "AIza\x01key", &invalid },
        { std::string(512, 'k'), nullptr },
        { std::string(513, 'k'), &invalid },
    };
    for (const auto& c : cases) {
        if (c.message == nullptr) {
            EXPECT_NO_THROW(m_store.save_api_key(c.key));
            continue;
        }
        // Each refused key must throw std::invalid_argument with exactly its expected message; an
        // accepted one is recorded as a failure.
        try {
            m_store.save_api_key(c.key);
            ADD_FAILURE() << "accepted: " << c.key;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), *c.message) << c.key;
        }
    }
}

} // namespace
} // namespace brivane
