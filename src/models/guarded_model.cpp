/*
 * Keeps one local model behind a mutex and guards its use with a memory check, a download progress
 * thread, a request time limit and an idle unload. A request runs on a detached thread while the
 * caller waits for it with the lock held; on a time-out the model is dropped and the thread
 * finishes on its own references. Finished and abandoned requests restart the idle timer, whose
 * callback unloads the model. Lock order matters: the timer runs its callback without its own
 * lock, because unloading takes the model lock and then cancels the timer.
 */
#include "models/guarded_model.h"

#include "models/hub.h"
#include "platform/memory.h"

#include <future>

namespace tolvan::models {

namespace {

std::chrono::steady_clock::duration seconds(double s)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

} // namespace

// Leaves two processors for the rest of the machine: 8 gives 6, 2 gives the minimum of 1, and an
// unknown count is taken as 4 and gives 2.
int thread_count(std::optional<unsigned> processors)
{
    const int n = static_cast<int>(processors.value_or(4u)) - 2;
    return n < 1 ? 1 : n;
}

// Counts regular files directly in the folder, not in subfolders. A folder that cannot be opened
// counts as 0, and a file whose size cannot be read, perhaps because it was just renamed, is
// skipped.
std::uint64_t folder_bytes(const std::filesystem::path& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return 0;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            std::uintmax_t size = it->file_size(size_ec);
            if (!size_ec) {
                total += size;
            }
        }
    }
    return total;
}

// ---------------------------------------------------------------------------

OneShotTimer::~OneShotTimer()
{
    {
        // The flag is set under the lock so that the loop cannot miss it between its test and its
        // wait. The join comes after the lock is released because the loop needs it to finish; a
        // callback in progress is waited for.
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        deadline_.reset();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Replaces any earlier deadline and callback. The thread is created at the first start and then
// reused; the notification makes it wait for the new deadline, which may be sooner than the old
// one.
void OneShotTimer::start(double secs, std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        deadline_ = std::chrono::steady_clock::now() + seconds(secs);
        fn_ = std::move(fn);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { loop(); });
        }
    }
    wake_.notify_all();
}

// The stored callback stays but cannot run without a deadline. One that the loop has already taken
// out still runs.
void OneShotTimer::cancel()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        deadline_.reset();
    }
    wake_.notify_all();
}

bool OneShotTimer::pending() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return deadline_.has_value();
}

void OneShotTimer::loop()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        if (!deadline_) {
            wake_.wait(hold);
            continue;
        }
        if (std::chrono::steady_clock::now() < *deadline_) {
            // After each wake-up the loop looks at the deadline afresh. With a start of 600 s at
            // time 0 and another at time 100, it wakes for the second and then waits until 700.
            wake_.wait_until(hold, *deadline_);
            continue;
        }
        // Cleared before the call so that a start() made from the callback or meanwhile is not
        // wiped out afterwards.
        deadline_.reset();
        std::function<void()> fn = std::move(fn_);
        fn_ = nullptr;
        // The callback may call start() or cancel(), which take this lock; unload() does so
        // through cancel() and would deadlock if it were still held.
        hold.unlock();
        if (fn) {
            fn();
        }
        hold.lock();
    }
}

// ---------------------------------------------------------------------------

DownloadWatcher::DownloadWatcher(std::filesystem::path folder,
                                 std::uint64_t size_bytes,
                                 double interval_seconds,
                                 ProgressCallback progress)
{
    // Measured in the constructor, before the thread starts, so files already in the folder are
    // not counted as progress.
    const std::uint64_t base = folder_bytes(folder);
    thread_ = std::thread([this, folder = std::move(folder), size_bytes, base, interval_seconds,
                           progress = std::move(progress)] {
        std::unique_lock<std::mutex> hold(lock_);
        // A time-out with stop_ unset returns false and leads to a report; a stop ends the wait at
        // once instead of after the interval.
        while (!wake_.wait_for(hold, seconds(interval_seconds), [this] { return stop_; })) {
            hold.unlock();
            const std::uint64_t now = folder_bytes(folder);
            // The folder can shrink below its starting size when files are removed, and an
            // unsigned subtraction would then wrap to a huge number.
            const std::uint64_t got = now > base ? now - base : 0;
            std::uint64_t pct = size_bytes == 0 ? 99 : got * 100 / size_bytes;
            if (got > 0 && size_bytes > 0 && got > UINT64_MAX / 100) {
                pct = 99; // overflow guard for absurd sizes
            }
            if (progress) {
                // Capped at 99 because the expected size is only a configured figure;
                // load_locked() reports 100 once the download has succeeded. With a size of 1000
                // MB, a base of 200 MB and 450 MB now, this reports 25.
                progress(static_cast<int>(pct < 99 ? pct : 99));
            }
            hold.lock();
        }
    });
}

DownloadWatcher::~DownloadWatcher()
{
    stop();
}

// No progress call arrives after this returns. The joinable test allows the destructor to call it
// again after an explicit stop.
void DownloadWatcher::stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// ---------------------------------------------------------------------------

GuardedModel::GuardedModel(
    ModelFile file, LoadTexts texts, StatusCallback status, ProgressCallback progress, Rails rails)
    : file_(std::move(file))
    , texts_(std::move(texts))
    , status_(std::move(status))
    , progress_(std::move(progress))
    , rails_(std::move(rails))
{
    if (!status_) {
        status_ = [](const std::string&) {};
    }
    if (!progress_) {
        progress_ = [](int) {};
    }
    if (!rails_.available_memory) {
        rails_.available_memory = platform::available_physical_memory;
    }
    if (!rails_.processor_count) {
        rails_.processor_count = platform::logical_processor_count;
    }
}

GuardedModel::~GuardedModel()
{
    idle_.cancel();
    // Program end: abandoned requests need not finish their replies.
    workers_->abort = true;
    // The wait is limited to 30 seconds so that a stuck request cannot hold up the exit for ever.
    // A thread that outlasts it uses its own references to the model and to the counters, not this
    // object.
    std::unique_lock<std::mutex> hold(workers_->lock);
    workers_->done.wait_for(hold, std::chrono::seconds(30), [this] { return workers_->running == 0; });
}

bool GuardedModel::is_downloaded() const
{
    try {
        return hub::lookup(file_.repo_id, file_.filename).ok();
    } catch (...) {
        return false;
    }
}

bool GuardedModel::load()
{
    std::lock_guard<std::mutex> hold(lock_);
    return load_locked();
}

// The caller must hold lock_, which is not recursive. On failure the model, the grammar and the
// ready flag are all cleared, and a later call starts afresh.
bool GuardedModel::load_locked()
{
    if (model_) {
        return true;
    }
    std::optional<std::uint64_t> free_ram;
    try {
        free_ram = rails_.available_memory();
    } catch (...) {
        free_ram.reset(); // an unreadable statistic skips the guard
    }
    // Tested before the lookup, so a machine short of memory does not start a large download.
    if (free_ram && *free_ram < rails_.min_free_ram_bytes) {
        status_(texts_.not_enough_memory);
        return false;
    }
    try {
        hub::Result found = hub::lookup(file_.repo_id, file_.filename);
        if (!found.ok()) {
            status_(texts_.downloading);
            hub::Result fetched;
            // Created before the download so that its starting size excludes the new data. If the
            // download throws, the destructor stops the thread.
            std::unique_ptr<DownloadWatcher> watcher = _watch_download();
            fetched = hub::download(file_.repo_id, file_.filename);
            watcher->stop(); // whether or not the download succeeded
            if (!fetched.ok()) {
                throw llm::Error(fetched.error.empty() ? "the download failed" : fetched.error);
            }
            // Sent after the watcher has stopped, so no lower percentage can follow it.
            progress_(100);
            found = fetched;
        }
        status_(texts_.loading);
        llm::OpenOptions options;
        options.context_tokens = file_.context_tokens;
        std::optional<unsigned> processors;
        try {
            processors = rails_.processor_count();
        } catch (...) {
            processors.reset();
        }
        options.threads = thread_count(processors);
        // Model and grammar are built in local variables and stored only when both exist, so a
        // request never meets a model without its grammar.
        llm::Model::Ptr model = llm::Model::open(found.path, options);
        std::string grammar;
        if (!file_.grammar_schema.empty()) {
            grammar = llm::schema_to_grammar(file_.grammar_schema);
        }
        model_ = std::move(model);
        grammar_ = std::move(grammar);
        ready_ = true;
        status_(texts_.ready);
        return true;
    } catch (const std::exception& e) {
        model_.reset();
        grammar_.clear();
        ready_ = false;
        status_(texts_.failed_prefix + e.what());
        return false;
    }
}

void GuardedModel::unload()
{
    std::lock_guard<std::mutex> hold(lock_);
    unload_locked();
}

// The caller must hold lock_. Cancelling the timer keeps an old countdown from unloading a model
// that is loaded again soon afterwards.
void GuardedModel::unload_locked()
{
    idle_.cancel();
    model_.reset(); // a request still running keeps its own reference
    grammar_.clear();
    ready_ = false;
}

int GuardedModel::model_threads() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return model_ ? model_->threads() : 0;
}

std::unique_ptr<DownloadWatcher> GuardedModel::_watch_download() const
{
    return std::make_unique<DownloadWatcher>(hub::blobs_folder(file_.repo_id), file_.size_bytes,
                                             rails_.progress_interval_seconds, progress_);
}

// Restarts the full idle period. It is called as a request ends, so the time spent generating does
// not count as idle.
void GuardedModel::_touch()
{
    idle_.start(rails_.idle_unload_seconds, [this] { unload(); });
}

GuardedModel::Result
GuardedModel::request(const std::vector<llm::Message>& messages, float temperature, int max_tokens)
{
    // Held until the reply or the time-out, so load(), unload() and other requests wait; an idle
    // unload cannot interrupt a request that is being waited for.
    std::lock_guard<std::mutex> hold(lock_);
    Result result;
    if (!model_) {
        return result;
    }
    struct Shared
    {
        std::promise<llm::Reply> reply;
    };
    // Shared with the worker so that the promise still exists if the reply comes after this
    // function has given up.
    auto shared = std::make_shared<Shared>();
    std::future<llm::Reply> future = shared->reply.get_future();
    llm::GenerateOptions options;
    options.temperature = temperature;
    options.max_tokens = max_tokens;
    options.grammar = grammar_;
    std::shared_ptr<Workers> workers = workers_;
    // Points into the Workers object, which the worker's captured reference keeps alive even after
    // this GuardedModel is gone.
    options.abort = &workers->abort;
    {
        // Counted before the thread starts, so the destructor cannot see zero while a worker is
        // about to run.
        std::lock_guard<std::mutex> count(workers->lock);
        ++workers->running;
    }
    try {
        // Captures everything by value, including the messages, since the caller's arguments may
        // be gone before an abandoned request ends. It is detached because joining would wait past
        // the time limit.
        std::thread([model = model_, messages, options, shared, workers] {
            try {
                shared->reply.set_value(model->generate(messages, options));
            } catch (...) {
                // Passes the failure to the waiting caller, where future.get() throws it again; an
                // exception leaving the thread would end the program.
                shared->reply.set_exception(std::current_exception());
            }
            std::lock_guard<std::mutex> count(workers->lock);
            --workers->running;
            workers->done.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        // The thread could not be created, so nobody else will take back the count added above.
        std::lock_guard<std::mutex> count(workers->lock);
        --workers->running;
        result.outcome = Outcome::Failed;
        result.error = e.what();
        _touch();
        return result;
    }

    if (future.wait_for(seconds(rails_.request_timeout_seconds)) != std::future_status::ready) {
        // The worker holds its own reference; forget ours so the next request
        // loads a fresh model instead of queueing behind the abandoned one.
        model_.reset();
        grammar_.clear();
        ready_ = false;
        result.outcome = Outcome::TimedOut;
        _touch();
        return result;
    }
    try {
        llm::Reply reply = future.get();
        result.outcome = Outcome::Done;
        result.text = std::move(reply.text);
    } catch (const std::exception& e) {
        result.outcome = Outcome::Failed;
        result.error = e.what();
    }
    _touch();
    return result;
}

} // namespace tolvan::models
