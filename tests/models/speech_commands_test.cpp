// tolvanctl transcribe and tolvanctl hub, run as the user runs them.

#include "models/hub_fixture.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tolvan::test::run_process;
using tolvan::test::TempFolder;

namespace {

// Starts the built tolvanctl as a child process and judges it by exit status, standard output and
// standard error. Each test makes a Ctl, which holds a private model cache and the hub address
// handed to every run, then fills the cache with the constant model, leaves it empty or points the
// address at a FakeHub. Status 0 means the work was done, 1 that it failed and 2 that the
// arguments were wrong.
const fs::path FIXTURE = PARAKEET_FIXTURE;

// Runs made through one Ctl share its cache folder, so a download in one run is visible to a
// lookup in the next. A test may replace the endpoint between runs.
struct Ctl
{
    TempFolder cache;
    std::string endpoint = "http://127.0.0.1:1";

    tolvan::test::ProcessResult run(const std::vector<std::string>& args) const
    {
        // The variables are set for the child only, so the test process keeps its own environment.
        return run_process(
            TOLVANCTL, args,
            {{"HF_HUB_CACHE", cache.path().string()}, {"HF_ENDPOINT", endpoint}, {"HF_HUB_OFFLINE", ""}});
    }
};

} // namespace

TEST(TranscribeCommand, PrintsWhatTheModelHearsInAFile)
{
    Ctl ctl;
    tolvan::test::seed_parakeet(ctl.cache.path(), FIXTURE / "constant");
    TempFolder temp;
    const fs::path wav = temp.path() / "hello.wav";
    ASSERT_EQ(run_process(ESPEAK_NG, {"-w", wav.string(), "Hello there."}).status, 0);
    auto heard = ctl.run({"transcribe", wav.string()});
    EXPECT_EQ(heard.status, 0) << heard.err;
    // The constant model answers with the same sentence whatever is spoken. This checks the path
    // from file to output, not recognition quality; the newline is added by the command.
    EXPECT_EQ(heard.out, std::string(tolvan::test::CONSTANT_SENTENCE) + "\n");

    tolvan::test::write_bytes(temp.path() / "notes.txt", "plain text, not audio");
    struct Case
    {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // A file that cannot be used gives status 1, a wrong number of arguments gives 2.
    const std::vector<Case> cases = {
        {{"transcribe", (temp.path() / "notes.txt").string()}, 1, "as audio"},
        {{"transcribe", (temp.path() / "missing.wav").string()}, 1, "no such file"},
        {{"transcribe"}, 2, "usage: tolvanctl transcribe FILE"},
        {{"transcribe", "a", "b"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        auto r = ctl.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Standard output is kept for the transcript, so a script reading it never takes an error
        // for text.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(TranscribeCommand, SaysWhenTheModelCannotLoad)
{
    Ctl ctl; // empty cache, no hub
    TempFolder temp;
    const fs::path wav = temp.path() / "hello.wav";
    ASSERT_EQ(run_process(ESPEAK_NG, {"-w", wav.string(), "Hello."}).status, 0);
    auto r = ctl.run({"transcribe", wav.string()});
    EXPECT_EQ(r.status, 1);
    // The message joins the general failure to its cause and names config.json, the file whose
    // download failed.
    EXPECT_NE(r.err.find("the speech model failed to load: cannot download config.json: no network"),
              std::string::npos)
        << r.err;
}

TEST(HubCommand, LooksUpAndDownloads)
{
    Ctl ctl;
    TempFolder root;
    // The folders under the root follow the repository id acme/tiny. The 300000 bytes are what the
    // progress line shows as 0.3 MB.
    tolvan::test::write_bytes(root.path() / "acme" / "tiny" / "model.gguf", std::string(300000, 'x'));
    tolvan::test::FakeHub server(root.path());
    ctl.endpoint = server.url();

    // The hub is up and has the file at this point, so a miss shows that lookup consults the cache
    // and does not download.
    auto miss = ctl.run({"hub", "lookup", "acme/tiny", "model.gguf"});
    EXPECT_EQ(miss.status, 1);
    EXPECT_NE(miss.err.find("not in the model cache"), std::string::npos) << miss.err;

    auto fetched = ctl.run({"hub", "download", "acme/tiny", "model.gguf"});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_NE(fetched.err.find("downloading model.gguf: 0.3 MB of 0.3 MB (100%)"), std::string::npos)
        << fetched.err;
    // Removes the newline after the printed path. The status was asserted first, as a failed run
    // might have printed nothing to cut.
    const std::string path = fetched.out.substr(0, fetched.out.size() - 1);
    EXPECT_EQ(tolvan::test::read_bytes(path), std::string(300000, 'x'));

    auto hit = ctl.run({"hub", "lookup", "acme/tiny", "model.gguf"});
    EXPECT_EQ(hit.status, 0);
    // Lookup must print the very path that download printed.
    EXPECT_EQ(hit.out, fetched.out);

    auto absent = ctl.run({"hub", "download", "acme/tiny", "other.gguf"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("the model hub answered 404 for other.gguf of acme/tiny"), std::string::npos)
        << absent.err;

    // A missing subcommand, an unknown one and a missing file name. The first entry spells out its
    // type because the element type of the list is deduced from it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hub"}, {"hub", "fetch", "a/b", "c"}, {"hub", "lookup", "a/b"}}) {
        EXPECT_EQ(ctl.run(args).status, 2);
    }
}

TEST(TranscribeCommand, WorksOnACacheSeededByTheScript)
{
    // Each precision gets a fresh cache, so the int8 run cannot succeed on full-precision files
    // left by the first.
    for (bool int8 : {false, true}) {
        Ctl ctl;
        std::vector<std::string> args = {SEED_SCRIPT, ctl.cache.path().string(),
                                         (FIXTURE / "constant").string()};
        if (int8) {
            args.push_back("--int8");
        }
        auto seeded = run_process(TOLVAN_PYTHON, args);
        ASSERT_EQ(seeded.status, 0) << seeded.err;
        TempFolder temp;
        const fs::path wav = temp.path() / "take.wav";
        ASSERT_EQ(run_process(ESPEAK_NG, {"-w", wav.string(), "One more take."}).status, 0);
        auto heard = ctl.run({"transcribe", wav.string()});
        EXPECT_EQ(heard.status, 0) << heard.err;
        EXPECT_EQ(heard.out, std::string(tolvan::test::CONSTANT_SENTENCE) + "\n") << (int8 ? "int8" : "fp32");
    }
}
