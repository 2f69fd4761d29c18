#pragma once
// Grammar clean-up of each dictation by a small local instruct model: grammar,
// spelling, capitals and punctuation corrected and filler words removed,
// without changing what was said. A reply that drops too many of the dictated
// words (an answer instead of a tidy-up), an empty reply and every failure
// give back the dictated text unchanged.
//
// Threads: load() and unload() run on background threads and are serialised
// by a plain lock; clean() runs on the dictation worker thread, its request
// outside the lock (the request holds its own reference to the model, so an
// unload meanwhile frees the model only after the request). ready() is read
// without the lock. Log lines go to the log callback (standard output unless
// another is given).

#include "models/llm.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::models::cleaner {

inline constexpr std::string_view REPO_ID = "Qwen/Qwen2.5-0.5B-Instruct-GGUF";
inline constexpr std::string_view FILENAME = "qwen2.5-0.5b-instruct-q4_k_m.gguf";
inline constexpr double MIN_WORD_OVERLAP = 0.7;
extern const std::vector<std::string> _FILLER_WORDS;
extern const std::string _SYSTEM_PROMPT;

// Lower-cased words: runs of ASCII letters and digits, optionally joined by one
// apostrophe to a second run ("don't" is one word).
std::vector<std::string> _words(std::string_view text);
// _words without the filler words, in order, repeats kept.
std::vector<std::string> _content_words(std::string_view text);
// Share of the original's content words (each occurrence) found anywhere
// among the cleaned text's content words; 1.0 when the original has none.
double _word_overlap_ratio(std::string_view original, std::string_view cleaned);

using LogCallback = std::function<void(const std::string&)>;

class TextCleaner
{
public:
    explicit TextCleaner(LogCallback log = {});

    // Fetches (first use) and opens the model; nothing when it is loaded.
    // Throws (llm::Error and the like) when it cannot.
    void load();
    void unload();
    bool ready() const { return ready_.load(); }

    // The cleaned text, or `text` itself. Never throws.
    std::string clean(const std::string& text);

private:
    LogCallback log_;
    std::mutex lock_;
    llm::Model::Ptr model_;
    std::atomic<bool> ready_{false};
};

} // namespace tolvan::models::cleaner
