// Font registration against real font files in a folder laid out per case,
// each run in a fresh process of font_probe.
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvan;

namespace {

const fs::path kShipped = fs::path(TOLVAN_SOURCE_ROOT) / "assets" / "fonts";

// A resource root whose fonts folder holds the named shipped files; a name
// given as "NAME!" becomes a file of that name that is no font at all.
struct Root
{
    test::TempFolder temp;
    explicit Root(const std::vector<std::string>& files, bool with_folder = true)
    {
        if (!with_folder) {
            return;
        }
        const fs::path fonts = temp.path() / "assets" / "fonts";
        fs::create_directories(fonts);
        for (std::string name : files) {
            if (name.back() == '!') {
                name.pop_back();
                test::write_bytes(fonts / name, "not a font file");
            } else {
                fs::copy_file(kShipped / name, fonts / name);
            }
        }
    }
};

std::string probe(const Root& root, std::vector<std::string> args = {})
{
    args.insert(args.begin(), root.temp.path().string());
    const test::ProcessResult r = test::run_process(FONT_PROBE, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

const std::vector<std::string> kAllFiles = {
    "HankenGrotesk-var.ttf", "InstrumentSerif-Regular.ttf", "InstrumentSerif-Italic.ttf", "GeistMono-var.ttf",
    "Inter-var.ttf",         "SourceSerif4-var.ttf"};

} // namespace

TEST(ThemeFonts, ShippedFilesProvideTheTokenFamilies)
{
    const std::string out = probe(Root(kAllFiles));
    EXPECT_EQ(out, "loaded sans=1 serif=1 mono=1\n"
                   "family sans=Hanken Grotesk\n"
                   "family serif=Instrument Serif\n"
                   "family mono=Geist Mono\n"
                   "font micro/700/mono=Geist Mono\n"
                   "registered=Hanken Grotesk,Instrument Serif,Instrument Serif,Geist Mono\n");
}

TEST(ThemeFonts, MissingOrRejectedFilesFallBackPerKind)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files;
        bool with_folder;
        std::string expected;
    } cases[] = {
        {"no fonts folder",
         {},
         false,
         "loaded sans=0 serif=0 mono=0\nfamily sans=Segoe UI\nfamily serif=Georgia\nfamily mono=Consolas\n"
         "font micro/700/mono=Consolas\nregistered=\n"},
        {"empty fonts folder",
         {},
         true,
         "loaded sans=0 serif=0 mono=0\nfamily sans=Segoe UI\nfamily serif=Georgia\nfamily mono=Consolas\n"
         "font micro/700/mono=Consolas\nregistered=\n"},
        {"only the italic serif",
         {"InstrumentSerif-Italic.ttf"},
         true,
         "loaded sans=0 serif=1 mono=0\nfamily sans=Segoe UI\nfamily serif=Instrument Serif\n"
         "family mono=Consolas\nfont micro/700/mono=Consolas\nregistered=Instrument Serif\n"},
        {"a damaged mono file",
         {"HankenGrotesk-var.ttf", "GeistMono-var.ttf!"},
         true,
         "loaded sans=1 serif=0 mono=0\nfamily sans=Hanken Grotesk\nfamily serif=Georgia\n"
         "family mono=Consolas\nfont micro/700/mono=Consolas\nregistered=Hanken Grotesk\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(probe(Root(c.files, c.with_folder)), c.expected);
    }
}

TEST(ThemeFonts, BrandFilesComeFirstAndItsFamiliesAreRequested)
{
    // Brand files before the program's own of the same kind; a kind of its own last.
    const std::string ordered = probe(
        Root(kAllFiles), {"files:sans=Inter-var.ttf", "files:serif=SourceSerif4-var.ttf",
                          "files:display=Inter-var.ttf", "font:sans=Inter", "font:serif=Source Serif 4"});
    EXPECT_NE(ordered.find("family sans=Inter\nfamily serif=Source Serif 4\nfamily mono=Geist Mono\n"),
              std::string::npos)
        << ordered;
    EXPECT_NE(ordered.find("registered=Inter,Hanken Grotesk,Source Serif 4,Instrument Serif,Instrument "
                           "Serif,Geist Mono,Inter\n"),
              std::string::npos)
        << ordered;

    // The brand's sans file is missing but the program's own registered: the
    // kind counts as loaded and the brand's family is still what is asked for.
    const std::string missing =
        probe(Root({"HankenGrotesk-var.ttf"}), {"files:sans=Inter-var.ttf", "font:sans=Inter"});
    EXPECT_NE(missing.find("loaded sans=1 serif=0 mono=0\nfamily sans=Inter\n"), std::string::npos)
        << missing;
}
