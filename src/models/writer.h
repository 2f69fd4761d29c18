#pragma once
// The writing-command writer: a small general instruct model composes one
// dictation into a format (an e-mail, a chat message, a formal or casual
// rewrite, a bullet list, a summary). It carries the audit extractor's rails
// (memory guard, one-time download, thread count, time limit, idle unload);
// on any failure write() gives no result and the caller inserts the
// instruction as dictated.
//
// Threads: as the audit extractor (models/extractor.h): load() and unload() on
// background threads, write() on the dictation worker thread with one worker
// thread per request, one plain lock serialising them.

#include "models/extractor.h"
#include "models/guarded_model.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::models::writer {

inline constexpr std::string_view REPO_ID = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
inline constexpr std::string_view FILENAME = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr std::uint64_t SIZE_BYTES = 1120000000;
inline constexpr double WRITE_TIMEOUT = 60;

inline constexpr std::string_view MEMORY_STATUS =
    "Not enough memory for writing commands (needs ~3 GB free). Pasting plain text.";
inline constexpr std::string_view DOWNLOADING_STATUS = "Downloading writing model (~1 GB, one-time)...";
inline constexpr std::string_view LOADING_STATUS = "Loading writing model...";
inline constexpr std::string_view READY_STATUS = "Writing model ready.";
inline constexpr std::string_view LOAD_FAILED_STATUS = "Writing model failed to load: ";
inline constexpr std::string_view TIMEOUT_STATUS = "Writing took too long - pasting plain text.";
inline constexpr std::string_view WRITE_FAILED_STATUS = "Writing failed: ";

struct Options
{
    double write_timeout = WRITE_TIMEOUT;
    double idle_unload_seconds = extractor::IDLE_UNLOAD_SECONDS;
    double progress_interval_seconds = extractor::PROGRESS_INTERVAL_SECONDS;
    std::function<std::optional<std::uint64_t>()> available_memory; // default: the platform reading
    std::function<std::optional<unsigned>()> processor_count;       // default: the platform reading
};

// The system prompt of a writing format, word for word; absent for an unknown key.
std::optional<std::string> format_prompt(std::string_view fmt_key);

// The reply as inserted: trimmed; only what follows the first "</think>";
// one pair of matching surrounding quotes (" or ') removed. Absent when empty.
std::optional<std::string> _finish_reply(std::string_view reply);

class Writer
{
public:
    explicit Writer(StatusCallback status = {}, ProgressCallback progress = {}, Options options = {});

    bool ready() const { return model_.ready(); }
    bool is_downloaded() const { return model_.is_downloaded(); }
    bool load() { return model_.load(); }
    void unload() { model_.unload(); }

    // The composed text, or absent (unknown format, blank instruction, no
    // model, time-out, failure, empty reply).
    std::optional<std::string> write(std::string_view fmt_key, const std::optional<std::string>& instruction);

    int model_threads() const { return model_.model_threads(); }

private:
    StatusCallback status_;
    GuardedModel model_;
};

} // namespace tolvan::models::writer
