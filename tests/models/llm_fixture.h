#pragma once
// Shared pieces of the language-model tests: the generated tiny models, a
// private hub cache with no reachable hub, and a thread-safe recorder of the
// wrappers' status, progress and log callbacks.

#include "models/hub_fixture.h"
#include "support/temp_folder.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::test {

// Replies, greedy, after any chat prompt:
//   bigram  "Hello from the tiny model."
//   quoted  "\"Hello from the tiny model.\""
//   think   "<think>Hmm</think>\n\nHello there."
//   empty   "" (ends at once)
//   loop    "Hello from the tiny model." over and over, never ending
inline std::filesystem::path tiny_gguf(const std::string& name)
{
    return std::filesystem::path(TINY_GGUF_DIR) / (name + ".gguf");
}

inline constexpr const char* BIGRAM_REPLY = "Hello from the tiny model.";

// HF_HUB_CACHE points at a fresh folder; HF_ENDPOINT at a closed loopback
// port, so a missing model fails to download at once.
class ModelCache
{
public:
    ModelCache()
        : cache_env_("HF_HUB_CACHE", dir_.path().string())
        , endpoint_("HF_ENDPOINT", "http://127.0.0.1:9")
    {}
    const std::filesystem::path& path() const { return dir_.path(); }
    void seed(const std::string& repo, const std::string& file, const std::string& model)
    {
        seed_hub_cache(dir_.path(), repo, {{file, tiny_gguf(model)}});
    }
    void seed_bytes(const std::string& repo, const std::string& file, const std::string& bytes)
    {
        TempFolder scratch;
        const std::filesystem::path source = scratch.path() / file;
        write_bytes(source, bytes);
        seed_hub_cache(dir_.path(), repo, {{file, source}});
    }

private:
    TempFolder dir_;
    ScopedEnv cache_env_;
    ScopedEnv endpoint_;
};

class Recorder
{
public:
    std::function<void(const std::string&)> text()
    {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> hold(lock_);
            texts_.push_back(s);
        };
    }
    std::function<void(int)> number()
    {
        return [this](int n) {
            std::lock_guard<std::mutex> hold(lock_);
            numbers_.push_back(n);
        };
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return texts_;
    }
    std::vector<int> numbers() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return numbers_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
    std::vector<int> numbers_;
};

// Polls `done` until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = 10)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace tolvan::test
