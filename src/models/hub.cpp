#include "models/hub.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace tolvan::models::hub {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

fs::path home_dir()
{
#ifdef _WIN32
    if (auto profile = env("USERPROFILE"); !profile.empty()) {
        return fs::path(profile);
    }
#endif
    return fs::path(env("HOME"));
}

} // namespace

fs::path cache_dir()
{
    if (auto hub = env("HF_HUB_CACHE"); !hub.empty()) {
        return fs::path(hub);
    }
    if (auto home = env("HF_HOME"); !home.empty()) {
        return fs::path(home) / "hub";
    }
    if (auto xdg = env("XDG_CACHE_HOME"); !xdg.empty()) {
        return fs::path(xdg) / "huggingface" / "hub";
    }
    return home_dir() / ".cache" / "huggingface" / "hub";
}

fs::path repo_folder(std::string_view repo_id)
{
    std::string name = "models--";
    for (char c : repo_id) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return cache_dir() / name;
}

fs::path blobs_folder(std::string_view repo_id)
{
    return repo_folder(repo_id) / "blobs";
}

Result lookup(std::string_view repo_id, std::string_view filename)
{
    Result result;
    std::ifstream ref(repo_folder(repo_id) / "refs" / "main", std::ios::binary);
    std::string commit;
    std::getline(ref, commit);
    if (commit.empty()) {
        result.error = "not in the model cache";
        return result;
    }
    fs::path pointer = repo_folder(repo_id) / "snapshots" / commit / fs::path(std::string(filename));
    std::error_code ec;
    if (!fs::exists(pointer, ec)) {
        result.error = "not in the model cache";
        return result;
    }
    result.path = pointer;
    return result;
}

Result
download(std::string_view repo_id, std::string_view filename, const Progress&, const std::atomic<bool>*)
{
    Result cached = lookup(repo_id, filename);
    if (!cached.ok()) {
        cached.error = "downloads are not available yet";
    }
    return cached;
}

} // namespace tolvan::models::hub
