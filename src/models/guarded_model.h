#pragma once
// The safety rails the audit extractor and the writer share around one local
// language model: a free-memory check before loading, a one-time download
// with status texts and progress read from the hub cache's blobs folder, a
// thread count that leaves two processors free, a time limit per request (the
// abandoned request runs on to its end on its own thread, holding its model),
// and an unload after an idle time.
//
// Threads: load(), unload() and request() may be called from any thread; one
// plain lock serialises them, so an unload waits for a running request (at
// most the time limit) and a request waits for a load in progress. The idle
// timer calls unload() on its own thread. Status and progress callbacks run on
// whichever of these threads does the work. ready() is read without the lock.

#include "models/llm.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::models {

using StatusCallback = std::function<void(const std::string&)>;
using ProgressCallback = std::function<void(int)>;

// Machine readings and time constants, replaceable by the tests.
struct Rails
{
    std::uint64_t min_free_ram_bytes = 3221225472ull;
    double request_timeout_seconds = 60;
    double idle_unload_seconds = 600;
    double progress_interval_seconds = 0.5;
    std::function<std::optional<std::uint64_t>()> available_memory;
    std::function<std::optional<unsigned>()> processor_count;
};

// Logical processors minus two, at least one; 4 − 2 when unknown.
int thread_count(std::optional<unsigned> processors);

// Total size of the regular files directly in `folder`; 0 when it cannot be read.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

// A restartable one-shot timer on one thread of its own. The callback runs on
// that thread with no lock of the timer held, so it may cancel or restart it.
class OneShotTimer
{
public:
    OneShotTimer() = default;
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Cancels any pending run and schedules `fn` after `seconds`.
    void start(double seconds, std::function<void()> fn);
    void cancel();
    bool pending() const;

private:
    void loop();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::function<void()> fn_;
    bool stop_ = false;
    std::thread thread_;
};

// Reports download progress while a file of `size_bytes` arrives in `folder`:
// every interval, min(99, new bytes × 100 / size_bytes), counting only bytes
// that were not there when the watcher started.
class DownloadWatcher
{
public:
    DownloadWatcher(std::filesystem::path folder,
                    std::uint64_t size_bytes,
                    double interval_seconds,
                    ProgressCallback progress);
    ~DownloadWatcher(); // stops
    void stop();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

struct ModelFile
{
    std::string repo_id;
    std::string filename;
    std::uint64_t size_bytes = 0; // denominator of the download progress
    int context_tokens = 2048;
    std::string grammar_schema; // JSON Schema of the output; empty for free text
};

struct LoadTexts
{
    std::string not_enough_memory;
    std::string downloading;
    std::string loading;
    std::string ready;
    std::string failed_prefix; // followed by the error text
};

class GuardedModel
{
public:
    enum class Outcome
    {
        NotLoaded, // no model (unloaded in between)
        Done,
        TimedOut, // the model has been forgotten; the next load reopens it
        Failed,
    };
    struct Result
    {
        Outcome outcome = Outcome::NotLoaded;
        std::string text;  // the reply, when Done
        std::string error; // when Failed
    };

    GuardedModel(
        ModelFile file, LoadTexts texts, StatusCallback status, ProgressCallback progress, Rails rails);
    // Raises the abort flag of abandoned requests and waits for them to end.
    ~GuardedModel();
    GuardedModel(const GuardedModel&) = delete;
    GuardedModel& operator=(const GuardedModel&) = delete;

    bool is_downloaded() const;
    bool load();
    void unload();
    bool ready() const { return ready_.load(); }

    // One chat request on a worker thread, waited for at most the time limit;
    // restarts the idle timer whatever the outcome. Holds the lock throughout.
    Result request(const std::vector<llm::Message>& messages, float temperature, int max_tokens);

    // Threads the model was opened with (0 when none is loaded).
    int model_threads() const;

private:
    bool load_locked();
    void unload_locked();
    // Restarts the idle timer that unloads the model.
    void _touch();
    // Reports download progress from the repository's blobs folder until the
    // returned watcher is stopped or destroyed.
    std::unique_ptr<DownloadWatcher> _watch_download() const;

    struct Workers
    {
        std::mutex lock;
        std::condition_variable done;
        int running = 0;
        std::atomic<bool> abort{false};
    };

    ModelFile file_;
    LoadTexts texts_;
    StatusCallback status_;
    ProgressCallback progress_;
    Rails rails_;

    mutable std::mutex lock_;
    llm::Model::Ptr model_;
    std::string grammar_;
    std::atomic<bool> ready_{false};
    std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
    OneShotTimer idle_; // last member: stopped first on destruction
};

} // namespace tolvan::models
