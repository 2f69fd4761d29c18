// The model hub client against a real HTTP server on loopback (the fake hub).

#include "models/hub.h"
#include "models/hub_fixture.h"
#include "support/temp_folder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using tolvan::test::FakeHub;
using tolvan::test::read_bytes;
using tolvan::test::ScopedEnv;
using tolvan::test::TempFolder;
using tolvan::test::write_bytes;
namespace hub = tolvan::models::hub;

namespace {

constexpr const char* REPO = "acme/tiny-model";
// Must equal the commit that the fake hub reports, since the tests look for it in refs/main and as
// the snapshot folder's name.
constexpr const char* COMMIT = "0123456789abcdef0123456789abcdef01234567";

// The standard fixes the output of mt19937 for a given seed, so the same n and seed give the same
// contents, and with them the same ETag, on every run.
std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

// A cache folder (HF_HUB_CACHE) and a fake hub serving one repository with a
// large file (LFS, through the CDN redirect), a small git file and a file in
// a subfolder.
class HubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // At 700 KiB this is far below the 10 MiB limit in hub_etag; the .onnx suffix is what
        // makes it an LFS file. The contents are kept in big so that tests can compare downloads
        // with them.
        big = random_bytes(700 * 1024, 1);
        write_bytes(root.path() / REPO / "model.onnx", big);
        write_bytes(root.path() / REPO / "config.json", "{\"a\": 1}");
        write_bytes(root.path() / REPO / "sub" / "weights.bin", random_bytes(5000, 2));
        server = std::make_unique<FakeHub>(root.path());
    }

    fs::path repo() const { return cache.path() / "models--acme--tiny-model"; }
    std::string big_etag() const
    {
        return tolvan::test::hub_etag(root.path() / REPO / "model.onnx", "model.onnx");
    }

    // The order of these members matters. The folder has to exist before cache_env reads its path,
    // and server comes last so that it is destroyed first: the process is gone and HF_ENDPOINT
    // restored before the served folder is removed.
    TempFolder cache;
    TempFolder root;
    ScopedEnv cache_env{"HF_HUB_CACHE", cache.path().string()};
    ScopedEnv offline_env{"HF_HUB_OFFLINE", std::nullopt};
    std::string big;
    std::unique_ptr<FakeHub> server;
};

} // namespace

TEST(HubPaths, CacheFolderFollowsTheEnvironment)
{
    // The first four rows drop one variable at a time and so pin the precedence: HF_HUB_CACHE is
    // used as it stands, HF_HOME gains "/hub", XDG_CACHE_HOME gains "/huggingface/hub", and the
    // home folder comes last. The other two rows check that "~" and "$NAME" are expanded.
    struct Case
    {
        std::optional<std::string> hub_cache, hf_home, xdg;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/c/hub", "/h", "/x", "/c/hub"},
        {std::nullopt, "/h", "/x", "/h/hub"},
        {std::nullopt, std::nullopt, "/x", "/x/huggingface/hub"},
        {std::nullopt, std::nullopt, std::nullopt, "/home/u/.cache/huggingface/hub"},
        {"~/models", std::nullopt, std::nullopt, "/home/u/models"},
        {std::nullopt, "$TOLVAN_TEST_BASE/hf", std::nullopt, "/base/hf/hub"},
    };
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv base("TOLVAN_TEST_BASE", "/base");
    // Keeps a value set on the machine that runs the test from influencing the result.
    ScopedEnv legacy("HUGGINGFACE_HUB_CACHE", std::nullopt);
    for (const auto& c : cases) {
        // These live for one iteration, so each row starts from the surrounding environment and
        // not from the row before.
        ScopedEnv a("HF_HUB_CACHE", c.hub_cache);
        ScopedEnv b("HF_HOME", c.hf_home);
        ScopedEnv d("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(hub::cache_dir(), fs::path(c.expected)) << c.expected;
    }
    ScopedEnv a("HF_HUB_CACHE", "/c");
    EXPECT_EQ(hub::repo_folder("numind/NuExtract-2.0-2B-GGUF"),
              fs::path("/c/models--numind--NuExtract-2.0-2B-GGUF"));
    EXPECT_EQ(hub::blobs_folder("a/b"), fs::path("/c/models--a--b/blobs"));
}

TEST_F(HubTest, RejectsNamesThatWouldLeaveTheCache)
{
    // One name for each way out of the folder or into an ambiguous path: empty, absolute, leading
    // and inner "..", an empty segment, a "." segment, a backslash and a drive letter. Lookup and
    // download must both refuse them.
    for (const char* name : {"", "/etc/passwd", "../x", "a/../../b", "a//b", "./a", "a\\b", "C:x"}) {
        auto found = hub::lookup(REPO, name);
        EXPECT_FALSE(found.ok()) << name;
        EXPECT_TRUE(found.path.empty()) << name;
        auto fetched = hub::download(REPO, name);
        EXPECT_FALSE(fetched.ok()) << name;
    }
    for (const char* repo_id : {"noslash", "../x", "a/..", "a/b/c", "a/b c"}) {
        EXPECT_FALSE(hub::download(repo_id, "config.json").ok()) << repo_id;
    }
    // An empty log shows that the bad names were refused before any request was made, not by an
    // answer from the server.
    EXPECT_TRUE(server->log().empty());
}

TEST_F(HubTest, ServerSuppliedBlobNamesCannotEscapeTheBlobsFolder)
{
    // Joined to the blobs folder, this name would climb over blobs, the repository folder and the
    // cache folder, and land beside the cache. That is where the last check looks for it.
    server->control({{"etag", "../../../evil"}});
    auto fetched = hub::download(REPO, "config.json");
    EXPECT_FALSE(fetched.ok());
    EXPECT_NE(fetched.error.find("lacks the file's version"), std::string::npos) << fetched.error;
    EXPECT_FALSE(fs::exists(cache.path().parent_path() / "evil"));
}

TEST_F(HubTest, DownloadWritesThePythonClientLayout)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The callback runs during the transfer, so the folder is measured while the file is still
    // partial. Bytes must be on disk before they are reported, or a display that reads the folder
    // would lag behind the callback.
    auto big_file = hub::download(REPO, "model.onnx", [&](std::uint64_t r, std::uint64_t t) {
        calls.emplace_back(r, t);
        // What progress displays read: the blobs folder holds what arrived.
        std::uint64_t on_disk = 0;
        for (const auto& e : fs::directory_iterator(hub::blobs_folder(REPO))) {
            on_disk += e.is_regular_file() ? e.file_size() : 0;
        }
        EXPECT_GE(on_disk, r);
    });
    ASSERT_TRUE(big_file.ok()) << big_file.error;
    auto small = hub::download(REPO, "config.json");
    ASSERT_TRUE(small.ok()) << small.error;
    auto nested = hub::download(REPO, "sub/weights.bin");
    ASSERT_TRUE(nested.ok()) << nested.error;

    const std::string etag = big_etag();
    EXPECT_EQ(etag.size(), 64u);
    EXPECT_EQ(read_bytes(repo() / "blobs" / etag), big);
    EXPECT_EQ(read_bytes(repo() / "refs" / "main"), COMMIT); // no newline
    const fs::path snap = repo() / "snapshots" / COMMIT;
    EXPECT_EQ(big_file.path, snap / "model.onnx");
    ASSERT_TRUE(fs::is_symlink(snap / "model.onnx"));
    // The link is resolved from snapshots/<commit>, two levels below the repository folder. For
    // sub/weights.bin the link sits one level deeper and needs a third "..".
    EXPECT_EQ(fs::read_symlink(snap / "model.onnx"), fs::path("../../blobs") / etag);
    const std::string small_etag = tolvan::test::hub_etag(root.path() / REPO / "config.json", "config.json");
    EXPECT_EQ(small_etag.size(), 40u); // git blob id
    EXPECT_EQ(fs::read_symlink(snap / "config.json"), fs::path("../../blobs") / small_etag);
    const std::string nested_etag =
        tolvan::test::hub_etag(root.path() / REPO / "sub" / "weights.bin", "sub/weights.bin");
    EXPECT_EQ(fs::read_symlink(snap / "sub" / "weights.bin"), fs::path("../../../blobs") / nested_etag);
    EXPECT_TRUE(fs::exists(cache.path() / ".locks" / "models--acme--tiny-model" / (etag + ".lock")));
    // A finished blob is named by its bare digest, so any extension here would be a leftover such
    // as ".incomplete".
    for (const auto& entry : fs::directory_iterator(repo() / "blobs")) {
        EXPECT_EQ(entry.path().extension(), "") << entry.path();
    }

    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, big.size());
    EXPECT_EQ(calls.back().second, big.size());
    // Progress may repeat a value but must not go backwards.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_LE(calls[i - 1].first, calls[i].first);
    }

    // Found again locally, also with the hub switched off.
    auto found = hub::lookup(REPO, "sub/weights.bin");
    ASSERT_TRUE(found.ok()) << found.error;
    EXPECT_EQ(found.path, snap / "sub" / "weights.bin");
    // The metadata request does not follow the CDN redirect; the body comes from the CDN.
    bool head = false, cdn_get = false;
    for (const auto& request : server->log()) {
        std::string path = request["path"];
        head = head || (request["method"] == "HEAD" && path == "/acme/tiny-model/resolve/main/model.onnx");
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        cdn_get = cdn_get || (request["method"] == "GET" && path.rfind("/cdn/", 0) == 0);
        EXPECT_FALSE(request["method"] == "HEAD" && path.rfind("/cdn/", 0) == 0);
    }
    EXPECT_TRUE(head);
    EXPECT_TRUE(cdn_get);
}

TEST_F(HubTest, LookupMissesWhatIsNotCompletelyThere)
{
    EXPECT_FALSE(hub::lookup(REPO, "model.onnx").ok());
    ASSERT_TRUE(hub::download(REPO, "model.onnx").ok());
    // The snapshot folder exists by now, but a hit is decided for each file and not for the
    // repository.
    EXPECT_FALSE(hub::lookup(REPO, "config.json").ok());
    // A link whose blob went missing is not a cached file.
    fs::remove(repo() / "blobs" / big_etag());
    auto gone = hub::lookup(REPO, "model.onnx");
    EXPECT_FALSE(gone.ok());
    EXPECT_NE(gone.error.find("not in the model cache"), std::string::npos);
    // A garbled ref is a miss, not a path.
    write_bytes(repo() / "refs" / "main", "../../etc");
    EXPECT_FALSE(hub::lookup(REPO, "model.onnx").ok());
    // The download repairs the cache.
    ASSERT_TRUE(hub::download(REPO, "model.onnx").ok());
    EXPECT_TRUE(hub::lookup(REPO, "model.onnx").ok());
}

TEST_F(HubTest, ResumesAPartialFileWithARangeRequest)
{
    // The planted part is a true prefix of the file, 307200 of its 716800 bytes, so the client
    // should ask for "bytes=307200-" and join the rest to it. Comparing the whole file afterwards
    // would show a gap or an overlap at the seam.
    const std::size_t have = 300 * 1024;
    write_bytes(repo() / "blobs" / (big_etag() + ".incomplete"), big.substr(0, have));
    auto fetched = hub::download(REPO, "model.onnx");
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    EXPECT_EQ(read_bytes(fetched.path), big);
    bool ranged = false;
    for (const auto& request : server->log()) {
        ranged = ranged || request["range"] == "bytes=" + std::to_string(have) + "-";
    }
    EXPECT_TRUE(ranged);
    EXPECT_FALSE(fs::exists(repo() / "blobs" / (big_etag() + ".incomplete")));
}

TEST_F(HubTest, ReconnectsAfterADroppedConnection)
{
    // Two drops must be absorbed inside a single download call. The next test uses a hundred,
    // which is more than the client will reconnect for.
    server->control({{"drop_after", 200 * 1024}, {"drop_count", 2}});
    auto fetched = hub::download(REPO, "model.onnx");
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    EXPECT_EQ(read_bytes(fetched.path), big);
}

TEST_F(HubTest, AnInterruptedTransferKeepsItsPartAndResumesNextTime)
{
    server->control({{"drop_after", 20 * 1024}, {"drop_count", 100}});
    auto failed = hub::download(REPO, "model.onnx");
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.error.find("connection to the model hub dropped"), std::string::npos) << failed.error;
    const fs::path partial = repo() / "blobs" / (big_etag() + ".incomplete");
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    // The kept part must not pass for a cached file.
    EXPECT_FALSE(hub::lookup(REPO, "model.onnx").ok());

    // Reset clears the request log as well as the faults. The index used below depends on that:
    // entry 0 is the metadata request, and entry 1 is the first request for the body.
    server->control({{"reset", true}});
    auto fetched = hub::download(REPO, "model.onnx");
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    EXPECT_EQ(read_bytes(fetched.path), big);
    EXPECT_EQ(server->log()[1]["range"], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(HubTest, FailuresLeaveNoFileBehindAndSayWhatFailed)
{
    struct Case
    {
        const char* name;
        nlohmann::json faults;
        const char* file;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"size mismatch", {{"size_offset", 10}}, "model.onnx", "has the wrong size"},
        {"corrupt", {{"corrupt", true}}, "model.onnx", "is corrupt"},
        {"missing file", {}, "nope.bin", "the model hub answered 404 for nope.bin of acme/tiny-model"},
        {"server error", {{"status", 503}, {"status_count", 1}}, "model.onnx", "answered 503"},
    };
    for (const auto& c : cases) {
        // Faults stay set on the server until they are changed, so each case clears those of the
        // case before it.
        server->control({{"reset", true}});
        server->control(c.faults);
        auto fetched = hub::download(REPO, c.file);
        EXPECT_FALSE(fetched.ok()) << c.name;
        EXPECT_TRUE(fetched.path.empty()) << c.name;
        EXPECT_NE(fetched.error.find(c.message), std::string::npos) << c.name << ": " << fetched.error;
        EXPECT_FALSE(hub::lookup(REPO, c.file).ok()) << c.name;
        // Unlike a dropped connection, these failures must leave no partial file, because resuming
        // from wrong bytes could never give the right file. The folder may be absent altogether
        // when the request failed before anything was stored.
        if (fs::exists(repo() / "blobs")) {
            EXPECT_TRUE(fs::is_empty(repo() / "blobs")) << c.name;
        }
    }
    // A missing repository answers 404 just as a missing file does, so the message has to tell the
    // two apart.
    auto no_repo = hub::download("acme/absent", "config.json");
    EXPECT_NE(no_repo.error.find("answered 404"), std::string::npos) << no_repo.error;
    EXPECT_NE(no_repo.error.find("no such repository"), std::string::npos) << no_repo.error;
}

TEST_F(HubTest, FollowsTheRelativeRedirectOfARenamedRepository)
{
    server->control({{"aliases", {{"acme/old-name", REPO}}}});
    auto fetched = hub::download("acme/old-name", "config.json");
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    EXPECT_EQ(read_bytes(fetched.path), "{\"a\": 1}");
    // The caller goes on using the old name, so the cache has to answer to that name too.
    EXPECT_TRUE(hub::lookup("acme/old-name", "config.json").ok());
}

TEST_F(HubTest, WithoutTheHubTheCacheStillServes)
{
    ASSERT_TRUE(hub::download(REPO, "config.json").ok());
    {
        // Nothing is expected to listen on port 1, so connecting fails at once. The braces limit
        // the override: after them HF_ENDPOINT points at the fake hub again, which the offline
        // part needs for its log check to mean anything.
        ScopedEnv dead("HF_ENDPOINT", "http://127.0.0.1:1");
        auto cached = hub::download(REPO, "config.json");
        ASSERT_TRUE(cached.ok()) << cached.error;
        auto missing = hub::download(REPO, "model.onnx");
        EXPECT_FALSE(missing.ok());
        EXPECT_EQ(missing.error.rfind("no network", 0), 0u) << missing.error;
    }
    // Empties the log of the first download's requests, so that the final check covers the offline
    // part alone.
    server->control({{"reset", true}});
    {
        ScopedEnv off("HF_HUB_OFFLINE", "yes");
        EXPECT_TRUE(hub::download(REPO, "config.json").ok());
        auto missing = hub::download(REPO, "model.onnx");
        EXPECT_FALSE(missing.ok());
        EXPECT_NE(missing.error.find("offline mode"), std::string::npos) << missing.error;
    }
    EXPECT_TRUE(server->log().empty()); // offline means no request at all
}

TEST_F(HubTest, CancelStopsTheTransferAndKeepsThePart)
{
    // Slows the body down so that the flag set in the callback is seen well before the file is
    // complete.
    server->control({{"chunk_delay", 0.05}});
    std::atomic<bool> cancel{false};
    auto fetched = hub::download(
        REPO, "model.onnx",
        [&](std::uint64_t received, std::uint64_t) {
            // Waiting for the first bytes makes sure there is a part to keep; cancelling at zero
            // would not test that.
            if (received > 0) {
                cancel = true;
            }
        },
        &cancel);
    EXPECT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error, "download cancelled");
    EXPECT_TRUE(fs::exists(repo() / "blobs" / (big_etag() + ".incomplete")));
    EXPECT_FALSE(hub::lookup(REPO, "model.onnx").ok());
}

TEST_F(HubTest, AFullDiskIsNamedAsSuch)
{
    // Every write to /dev/full fails with "no space left on device".
    fs::create_directories(repo() / "blobs");
    // The device is planted under the name of the partial file, so the client's own writes run
    // into the error without a disk having to be filled.
    fs::create_symlink("/dev/full", repo() / "blobs" / (big_etag() + ".incomplete"));
    auto fetched = hub::download(REPO, "model.onnx");
    EXPECT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error.rfind("disk full", 0), 0u) << fetched.error;
    EXPECT_FALSE(hub::lookup(REPO, "model.onnx").ok());
}

TEST_F(HubTest, ConcurrentDownloadsOfOneFileShareTheBlob)
{
    // The delay keeps the first transfer running long enough for the other threads to arrive while
    // it is still under way.
    server->control({{"chunk_delay", 0.01}});
    // Sized before the threads start and never resized, so each thread can safely hold a reference
    // to its own element. They are read only after every join.
    std::vector<hub::Result> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&result] { result = hub::download(REPO, "model.onnx"); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(read_bytes(result.path), big);
    }
    int bodies = 0;
    for (const auto& request : server->log()) {
        bodies += request["method"] == "GET";
    }
    // A single GET also shows that the body is requested straight from the CDN address, with no
    // GET to the resolve path first.
    EXPECT_EQ(bodies, 1); // the others waited for the lock and found the blob
}

TEST_F(HubTest, AServerThatIgnoresTheRangeGetsTheFileAnew)
{
    server->control({{"ignore_range", true}});
    // These bytes are not a prefix of the real file. A client that appended the full reply to them
    // would end up with 1000 bytes too many and a wrong start, so it has to discard the part.
    write_bytes(repo() / "blobs" / (big_etag() + ".incomplete"), std::string(1000, '?'));
    auto fetched = hub::download(REPO, "model.onnx");
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    EXPECT_EQ(read_bytes(fetched.path), big);
}

TEST_F(HubTest, CopiesWhereLinksAreNotWanted)
{
    ScopedEnv no_links("HF_HUB_DISABLE_SYMLINKS", "1");
    auto fetched = hub::download(REPO, "sub/weights.bin");
    ASSERT_TRUE(fetched.ok()) << fetched.error;
    EXPECT_FALSE(fs::is_symlink(fetched.path));
    EXPECT_EQ(read_bytes(fetched.path), read_bytes(root.path() / REPO / "sub" / "weights.bin"));
    // Lookup has to accept a plain file in the snapshot folder as well as a link.
    EXPECT_EQ(hub::lookup(REPO, "sub/weights.bin").path, fetched.path);
}
