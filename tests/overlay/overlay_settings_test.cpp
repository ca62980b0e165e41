// overlay.json: defaults, the clamping of each field, the file written in one step, and the page's
// token made once per installation.

#include "overlay/overlay_settings.h"

#include "common/atomic_file.h"
#include "overlay/page_access.h"
#include "overlay/subtitle_overlay.h"

#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace brivane {
namespace {

TEST(OverlaySettingsTest, FieldsAreReadThroughTheClampingConverters)
{
    struct Case {
        const char* stored;
        OverlaySettings expected;
    };
    const Case cases[] = {
        { "{}", { false, 17645, false } },
        { "[1,2]", { false, 17645, false } },
        { R"({"enabled":true,"port":18000,"show_user":true})", { true, 18000, true } },
        { R"({"enabled":"yes","port":"  19000 ","show_user":"no"})", { true, 19000, false } },
        { R"({"port":80})", { false, 1024, false } },
        { R"({"port":99999999999})", { false, 65535, false } },
        { R"({"port":"http","enabled":null})", { false, 17645, false } },
        { R"({"port":20000.9,"unknown":1})", { false, 20000, false } },
        { R"({"token":"0123456789abcdef0123456789abcdef"})",
            { false, 17645, false, "0123456789abcdef0123456789abcdef" } },
        { R"({"token":" Hand-Made_token-2024 "})", { false, 17645, false, "Hand-Made_token-2024" } },
        { R"({"token":"short"})", { false, 17645, false, "" } },
        { R"({"token":"0123456789abcdef&user=1"})", { false, 17645, false, "" } },
        { R"({"token":12345678901234567890})", { false, 17645, false, "" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OverlaySettings::from_dict(Json::parse(c.stored)), c.expected) << c.stored;
    }
}

TEST(OverlaySettingsTest, StoreWritesTheFileWholeAndReadsItBack)
{
    const auto root = std::filesystem::temp_directory_path() / ("brivane-overlay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const OverlayStore store(root);
    EXPECT_EQ(store.load(), OverlaySettings {}) << "no file: the defaults";

    store.save({ true, 18001, true });
    std::ifstream file(root / "overlay.json");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"port\": 18001,\n  \"show_user\": true,\n  \"token\": \"\"\n}\n");
    EXPECT_FALSE(std::filesystem::exists(root / "overlay.json.tmp"));
    EXPECT_EQ(store.load(), (OverlaySettings { true, 18001, true }));

    std::ofstream(root / "overlay.json") << "{ damaged";
    EXPECT_EQ(store.load(), OverlaySettings {});

    // A folder in the way of the file: the save fails and says so.
    std::filesystem::remove(root / "overlay.json");
    std::filesystem::create_directories(root / "overlay.json" / "x");
    EXPECT_THROW(store.save({}), FileError);
    std::filesystem::remove_all(root);
}

TEST(OverlaySettingsTest, AFileWithoutATokenGetsOneThatLastsUntilItIsRenewed)
{
    test::ensure_core_application();
    QTemporaryDir root;
    const std::filesystem::path folder = root.path().toStdString();
    // A file written before the page had a token.
    std::ofstream(folder / "overlay.json") << R"({"enabled": false, "port": 18002, "show_user": true})";
    const OverlayStore store(folder);

    std::string token;
    {
        SubtitleOverlay overlay(folder);
        token = store.load().token;
        EXPECT_TRUE(is_page_token(QString::fromStdString(token))) << token;
        EXPECT_EQ(store.load(), (OverlaySettings { false, 18002, true, token })) << "the rest is kept";
        EXPECT_EQ(overlay.page_url(), QStringLiteral("http://127.0.0.1:18002/?token=") + QString::fromStdString(token));
    }
    {
        SubtitleOverlay overlay(folder);
        EXPECT_EQ(store.load().token, token) << "made once, not at every start";
        overlay.renew_page_token();
    }
    const std::string renewed = store.load().token;
    EXPECT_TRUE(is_page_token(QString::fromStdString(renewed)));
    EXPECT_NE(renewed, token);
}

} // namespace
} // namespace brivane
