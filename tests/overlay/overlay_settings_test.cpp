// overlay.json: defaults, the clamping of each field, and the file written in one step.

#include "overlay/overlay_settings.h"

#include "common/atomic_file.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"port\": 18001,\n  \"show_user\": true\n}\n");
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

} // namespace
} // namespace brivane
