/*
 * Exercises the autostart switch against a real folder on disk: where the desktop entry goes, how
 * its Exec line quotes the program's path, and whether the switch reports the state it actually
 * reached. XDG_CONFIG_HOME is pointed into a temporary folder before anything is switched on, so
 * the autostart folder of the person running the tests stays untouched. The tests then compare
 * what the module returns with the file that is, or is not, in that folder.
 */
#include "shell/startup.h"
#include "support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tolvan;

namespace {

// Points the autostart folder into a fresh temporary folder.
struct AutostartFolder
{
    // Must stay above config, whose initialiser reads temp.path(); destruction runs in reverse, so
    // the variable is restored before the folder goes.
    test::TempFolder temp;
    test::ScopedEnv config{"XDG_CONFIG_HOME", temp.path().string()};
    fs::path entry() const { return temp.path() / "autostart" / "Tolvan.desktop"; }
};

std::string exec_line(const std::string& entry)
{
    // The match starts at the newline and is six characters long, so start + 6 is the value. The
    // end search begins at start + 1, or it would find that same newline again.
    const auto start = entry.find("\nExec=");
    return entry.substr(start + 6, entry.find('\n', start + 1) - start - 6);
}

} // namespace

TEST(Startup, AutostartFolderFollowsTheXdgConfigHome)
{
    test::ScopedEnv home("HOME", "/home/someone");
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", "/tmp/conf");
        EXPECT_EQ(startup::_autostart_dir(), fs::path("/tmp/conf/autostart"));
    }
    // Unset, empty and relative values all fall back to .config under HOME.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/conf")}) {
        test::ScopedEnv config("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(startup::_autostart_dir(), fs::path("/home/someone/.config/autostart"));
    }
}

TEST(Startup, SwitchingOnWritesTheQuotedExecutableAndOffRemovesIt)
{
    AutostartFolder folder;
    EXPECT_FALSE(startup::is_enabled());
    EXPECT_TRUE(startup::set_enabled(true));
    EXPECT_TRUE(startup::is_enabled());
    const std::string entry = test::read_bytes(folder.entry());
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(exec_line(entry), "\"" + self.string() + "\"");
    EXPECT_EQ(startup::_exe_command(), "\"" + self.string() + "\"");

    // The return value is the resulting state, not success: false here means the entry is gone.
    EXPECT_FALSE(startup::set_enabled(false));
    EXPECT_FALSE(fs::exists(folder.entry()));
    EXPECT_FALSE(startup::set_enabled(false)) << "twice in a row is fine";
    EXPECT_FALSE(startup::is_enabled());
}

TEST(Startup, AnyEntryCountsAsOn)
{
    AutostartFolder folder;
    test::write_bytes(folder.entry(), "written by hand");
    EXPECT_TRUE(startup::is_enabled());
}

TEST(Startup, UnwritableFolderReportsTheRealState)
{
    AutostartFolder folder;
    // A file where the autostart folder should be: nothing can be written.
    test::write_bytes(folder.temp.path() / "autostart", "");
    EXPECT_FALSE(startup::set_enabled(true));
    EXPECT_FALSE(startup::is_enabled());
}

TEST(Startup, ExecQuotesAnyPathAsOneArgument)
{
    // Two escapings stack up: quoting puts a backslash before a dollar, backtick, quote or
    // backslash, then every backslash is doubled. One backslash in the path therefore ends as
    // four, and a percent sign becomes two.
    struct Case
    {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/Tolvan/tolvan", R"("/opt/Tolvan/tolvan")"},
        {"/home/a b/Tolvan 2/tolvan", R"("/home/a b/Tolvan 2/tolvan")"},
        {"/opt/100%/tolvan", R"("/opt/100%%/tolvan")"},
        {"/opt/$HOME/`x`/tolvan", R"("/opt/\\$HOME/\\`x\\`/tolvan")"},
        {"/opt/say \"hi\"/tolvan", R"("/opt/say \\"hi\\"/tolvan")"},
        {"/opt/back\\slash/tolvan", R"("/opt/back\\\\slash/tolvan")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec_line(startup::_desktop_entry(c.path)), c.exec) << c.path;
    }
}
