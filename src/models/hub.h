#pragma once
// Client of the public model hub and its standard local cache (the layout the
// common Python client writes: models--<owner>--<name>/{blobs,snapshots,refs}),
// so that a model downloaded by either is found by the other.
//
// Thread use: any thread; concurrent downloads of one blob are serialised by a
// lock file per blob.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvan::models::hub {

// The outcome of a lookup or a download: the local path of the complete file,
// or an error a user can act on ("no network", "disk full", "the model hub
// answered 404 for …").
struct Result
{
    std::filesystem::path path;
    std::string error;
    bool ok() const { return error.empty() && !path.empty(); }
};

// The hub cache root: HF_HUB_CACHE, else HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path cache_dir();

// <cache>/models--<owner>--<name> and its "blobs" folder, which grows while a
// download of that repository runs.
std::filesystem::path repo_folder(std::string_view repo_id);
std::filesystem::path blobs_folder(std::string_view repo_id);

// Local only: the cached file of the repository's main revision. Never uses
// the network.
Result lookup(std::string_view repo_id, std::string_view filename);

// Bytes received so far and the expected total (0 when unknown).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Fetches the file into the cache (resuming a partial download) and gives its
// local path. `cancel`, when given and set, stops the transfer with an error.
Result download(std::string_view repo_id,
                std::string_view filename,
                const Progress& progress = {},
                const std::atomic<bool>* cancel = nullptr);

} // namespace tolvan::models::hub
