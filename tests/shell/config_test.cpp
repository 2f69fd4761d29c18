#include "shell/config.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using tolvan::config::Map;
using namespace tolvan;
using test::read_bytes;
using test::write_bytes;

namespace {

const char* const kDefaultFile = "{\n"
                                 "  \"onboarded\": false,\n"
                                 "  \"hotkey\": \"key:right ctrl\",\n"
                                 "  \"cleanup\": false,\n"
                                 "  \"output_mode\": \"paste\",\n"
                                 "  \"autostart\": false,\n"
                                 "  \"audit_mode\": false,\n"
                                 "  \"audit_model\": \"nuextract-2.0-2b\",\n"
                                 "  \"dictionary_enabled\": true,\n"
                                 "  \"writing_commands\": true,\n"
                                 "  \"branding\": null\n"
                                 "}";

} // namespace

TEST(DataFolder, BaseFolderFollowsLocalAppDataThenAppDataThenHome)
{
    test::TempFolder temp;
    const std::string local = (temp.path() / "local").string();
    const std::string roaming = (temp.path() / "roaming").string();
    const std::string home = (temp.path() / "home").string();
    struct Case
    {
        std::optional<std::string> local, roaming;
        std::string expected_base;
    } cases[] = {
        {local, roaming, local},
        {std::string(), roaming, roaming},
        {std::nullopt, roaming, roaming},
        {std::string(), std::string(), home},
        {std::nullopt, std::nullopt, home},
    };
    test::ScopedEnv home_env("HOME", home);
    for (const Case& c : cases) {
        test::ScopedEnv l("LOCALAPPDATA", c.local);
        test::ScopedEnv r("APPDATA", c.roaming);
        const fs::path dir = config::_config_dir();
        EXPECT_EQ(dir, fs::path(c.expected_base) / "Tolvan");
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(config::config_path(), dir / "config.json");
    }
}

TEST(DataFolder, FormerFolderIsMovedOnlyWhenItIsTheOnlyOne)
{
    {
        SCOPED_TRACE("only the former folder exists");
        test::TempDataFolder data;
        write_bytes(data.base() / "Hovra" / "stats.json", "{\"total_words\": 3}");
        write_bytes(data.base() / "Hovra" / "config.json", "{\"cleanup\": true}");
        EXPECT_EQ(config::_config_dir(), data.data());
        EXPECT_FALSE(fs::exists(data.base() / "Hovra"));
        EXPECT_EQ(read_bytes(data.data() / "stats.json"), "{\"total_words\": 3}");
        EXPECT_EQ(config::load_config()["cleanup"], true);
    }
    {
        SCOPED_TRACE("both folders exist");
        test::TempDataFolder data;
        write_bytes(data.base() / "Hovra" / "config.json", "{\"cleanup\": true}");
        write_bytes(data.data() / "config.json", "{\"cleanup\": false}");
        config::_config_dir();
        EXPECT_TRUE(fs::exists(data.base() / "Hovra" / "config.json"));
        EXPECT_EQ(config::load_config()["cleanup"], false);
    }
    {
        SCOPED_TRACE("the former name is a file");
        test::TempDataFolder data;
        write_bytes(data.base() / "Hovra", "not a folder");
        EXPECT_TRUE(fs::is_directory(config::_config_dir()));
        EXPECT_TRUE(fs::is_regular_file(data.base() / "Hovra"));
        EXPECT_EQ(read_bytes(data.base() / "Hovra"), "not a folder");
    }
}

TEST(LoadConfig, DamagedFilesGiveTheDefaults)
{
    const std::string cases[] = {
        "",
        "[1, 2, 3]",
        "\"text\"",
        "42",
        "null",
        "{\"cleanup\": tru",
        "{\"hotkey\": \"key:\xff\xfe\"}", // not UTF-8
        "{\"a\": 1} trailing",
        std::string("\0\0\0", 3),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        test::TempDataFolder data;
        write_bytes(data.data() / "config.json", bytes);
        EXPECT_EQ(config::load_config(), config::DEFAULTS);
    }
    test::TempDataFolder data;
    EXPECT_EQ(config::load_config(), config::DEFAULTS); // missing file
    fs::create_directories(data.data() / "config.json"); // a folder in its place
    EXPECT_EQ(config::load_config(), config::DEFAULTS);
}

TEST(LoadConfig, FileMembersLieOverTheDefaults)
{
    test::TempDataFolder data;
    write_bytes(data.data() / "config.json", "{\"cleanup\": true}");
    Map map = config::load_config();
    EXPECT_EQ(map.size(), 10u);
    EXPECT_EQ(map["cleanup"], true);
    EXPECT_EQ(map["hotkey"], "key:right ctrl");
    ASSERT_TRUE(config::save_config(map));
    std::string expected = kDefaultFile;
    expected.replace(expected.find("\"cleanup\": false"), 16, "\"cleanup\": true");
    EXPECT_EQ(read_bytes(config::config_path()), expected);
}

TEST(SaveConfig, WritesTheExactFormat)
{
    test::TempDataFolder data;
    ASSERT_TRUE(config::save_config(config::DEFAULTS));
    EXPECT_EQ(read_bytes(config::config_path()), kDefaultFile);
}

TEST(SaveConfig, UnknownKeysSurviveInTheOrderRead)
{
    test::TempDataFolder data;
    write_bytes(data.data() / "config.json",
                "{\"zeta\": [1, {\"b\": 2, \"a\": 1}], \"hotkey\": \"mouse:x\", \"alpha\": \"A\", \"onboarded\": "
                "true}");
    Map map = config::load_config();
    ASSERT_TRUE(config::save_config(map));
    const std::string text = read_bytes(config::config_path());
    EXPECT_EQ(text.substr(text.find("\"branding\"")), "\"branding\": null,\n"
                                                      "  \"zeta\": [\n"
                                                      "    1,\n"
                                                      "    {\n"
                                                      "      \"b\": 2,\n"
                                                      "      \"a\": 1\n"
                                                      "    }\n"
                                                      "  ],\n"
                                                      "  \"alpha\": \"A\"\n"
                                                      "}");
    EXPECT_EQ(text.find("\"onboarded\": true"), 4u);
    EXPECT_EQ(config::load_config(), map);
}

TEST(SaveConfig, KnownKeysComeFirstWhateverTheMapOrder)
{
    test::TempDataFolder data;
    Map map = {{"extra", 1}, {"branding", "acme"}, {"onboarded", true}};
    ASSERT_TRUE(config::save_config(map));
    EXPECT_EQ(read_bytes(config::config_path()),
              "{\n  \"onboarded\": true,\n  \"branding\": \"acme\",\n  \"extra\": 1\n}");
}

TEST(SaveConfig, NonAsciiIsEscapedAndReadsBackEqual)
{
    test::TempDataFolder data;
    Map map = config::DEFAULTS;
    map["branding"] = "Bj\xc3\xb6rk & \xe5\x8c\x97\xe4\xba\xac";  // Björk & 北京
    map["hotkey"] = "key:\xc3\xa5";                              // å
    map["emoji"] = "\xf0\x9f\x8e\x99 \"q\" \\ \t\x01";            // 🎙 beyond the basic plane
    ASSERT_TRUE(config::save_config(map));
    const std::string text = read_bytes(config::config_path());
    for (unsigned char c : text) {
        ASSERT_LT(c, 0x80) << "the file must be pure ASCII";
    }
    EXPECT_NE(text.find("\"branding\": \"Bj\\u00f6rk & \\u5317\\u4eac\""), std::string::npos);
    EXPECT_NE(text.find("\"hotkey\": \"key:\\u00e5\""), std::string::npos);
    EXPECT_NE(text.find("\"emoji\": \"\\ud83c\\udf99 \\\"q\\\" \\\\ \\t\\u0001\""), std::string::npos);
    EXPECT_EQ(config::load_config(), map);
}

TEST(SaveConfig, UnwritableFolderReturnsFalseAndKeepsTheMap)
{
    test::TempFolder temp;
    // The base is a file, so the data folder can never be created (this holds
    // even for root, unlike permission bits).
    write_bytes(temp.path() / "base", "x");
    test::ScopedEnv local("LOCALAPPDATA", (temp.path() / "base").string());
    config::Settings settings;
    EXPECT_FALSE(settings.set_and_save("cleanup", true));
    EXPECT_EQ(settings.get("cleanup"), true);
    EXPECT_EQ(config::load_config(), config::DEFAULTS);
}

TEST(SaveConfig, FailedSaveLeavesThePreviousFile)
{
    test::TempDataFolder data;
    ASSERT_TRUE(config::save_config(config::DEFAULTS));
    // A folder squatting on every temporary name is impossible to arrange, but a
    // read-only parent is not for root; instead replace the target by a folder:
    // the rename fails and nothing is left behind.
    fs::remove(config::config_path());
    fs::create_directories(config::config_path() / "inside");
    EXPECT_FALSE(config::save_config(config::DEFAULTS));
    EXPECT_TRUE(fs::is_directory(config::config_path() / "inside"));
    for (const auto& entry : fs::directory_iterator(data.data())) {
        EXPECT_EQ(entry.path().filename(), "config.json") << "temporary file left behind";
    }
}

TEST(IsOn, FollowsTruthValues)
{
    const std::pair<Map, bool> cases[] = {
        {false, false}, {nullptr, false}, {0, false},       {0.0, false},         {"", false},
        {Map::array(), false}, {Map::object(), false}, {true, true}, {1, true}, {-1, true},
        {0.5, true},    {"no", true},   {Map::array({0}), true}, {Map{{"a", 0}}, true},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(config::is_on(value), expected) << value.dump();
    }
}

TEST(Settings, MissingKeysUseTheCallersDefault)
{
    config::Settings settings(Map{{"cleanup", 0}});
    EXPECT_TRUE(settings.on("dictionary_enabled", true));
    EXPECT_FALSE(settings.on("cleanup", true));
    EXPECT_EQ(settings.text("hotkey", "key:right ctrl"), "key:right ctrl");
    settings.set("hotkey", 5);
    EXPECT_EQ(settings.text("hotkey", "fallback"), "fallback");
}

TEST(Settings, ConcurrentSavesNeverDamageTheFileAndTheLastStateWins)
{
    test::TempDataFolder data;
    config::Settings settings = config::Settings::load();
    ASSERT_TRUE(settings.save());
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string text = read_bytes(config::config_path());
            auto parsed = Map::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || parsed.size() < 10) {
                ++bad_reads;
            }
        }
    });
    constexpr int kThreads = 8;
    constexpr int kSaves = 60;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                settings.set_and_save("writer_" + std::to_string(t), i);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    Map on_disk = config::load_config();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(on_disk["writer_" + std::to_string(t)], kSaves - 1);
    }
    EXPECT_EQ(on_disk, settings.snapshot());
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data.data())) {
        ++files;
    }
    EXPECT_EQ(files, 1) << "temporary files left behind";
}
