#pragma once
// Test helpers around the model hub cache:
//  - FakeHub runs tools/fake_hub/fake_hub.py on loopback for the life of the
//    object and sets HF_ENDPOINT to it (restored afterwards);
//  - seed_hub_cache lays files out in a cache folder exactly as a download
//    leaves them (blobs named by their hub ETag, refs/main, relative snapshot
//    links, lock files), so the real lookup and load path finds them;
//  - seed_parakeet does that for one variant of the tiny speech models.
//
// Typical use in a test that needs the speech model:
//   tolvan::test::TempFolder cache;
//   tolvan::test::ScopedEnv env("HF_HUB_CACHE", cache.path().string());
//   tolvan::test::seed_parakeet(cache.path(), PARAKEET_FIXTURE "/constant");
//   // any recognise call now gives tolvan::test::CONSTANT_SENTENCE

#include "support/temp_folder.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::test {

inline constexpr const char* PARAKEET_REPO = "istupakov/parakeet-tdt-0.6b-v2-onnx";
// What the "constant" variant hears in any take (once per piece of a very long take).
inline constexpr const char* CONSTANT_SENTENCE = "Hello from the Tolvan test model.";
inline constexpr const char* SEED_COMMIT = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

class FakeHub
{
public:
    // Serves root/<owner>/<name>/<files>. Throws when the server does not start.
    explicit FakeHub(const std::filesystem::path& root);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    const std::string& url() const { return url_; }
    // POST /_control (see fake_hub.py); returns the faults now set.
    nlohmann::json control(const nlohmann::json& changes);
    // GET /_log: every request so far.
    nlohmann::json log();

private:
    int pid_ = -1;
    std::string url_;
    std::unique_ptr<ScopedEnv> endpoint_;
};

// The hub's ETag of a file: the SHA-256 of large (LFS) files, the git blob SHA-1
// of the others, by the same rule as the fake hub.
std::string hub_etag(const std::filesystem::path& file, std::string_view name);

// files: (name in the repository, source file). Returns the snapshot folder.
std::filesystem::path seed_hub_cache(const std::filesystem::path& cache,
                                     std::string_view repo_id,
                                     const std::vector<std::pair<std::string, std::filesystem::path>>& files,
                                     const std::string& commit = SEED_COMMIT);

// One variant folder of the generated speech models ("<fixture>/crafted" or
// "<fixture>/constant"): the fp32 set, or only the int8 set.
std::filesystem::path seed_parakeet(const std::filesystem::path& cache,
                                    const std::filesystem::path& variant,
                                    bool int8_only = false);

// Copies the variant's files into root/<owner>/<name>/ for a FakeHub.
void stage_parakeet_repo(const std::filesystem::path& root, const std::filesystem::path& variant);

} // namespace tolvan::test
