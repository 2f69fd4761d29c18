#pragma once
// The audit-note extractor: a small local extraction model restructures a
// dictated note into five working-paper sections, forced by a grammar to be
// one JSON object with the five members, and assemble_note turns the sections
// into the note that is inserted. On any failure extract() gives no result and
// the caller inserts the plain transcript, so the dictated words are kept.
//
// Threads: load() and unload() run on background threads, extract() on the
// dictation worker thread with one extra worker thread per request; one plain
// lock serialises them (see models/guarded_model.h). Status and progress
// callbacks arrive on those threads. ready() is read without the lock.

#include "models/guarded_model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::models::extractor {

struct ModelSpec
{
    std::string repo_id;
    std::string filename;
    std::string style; // "nuextract" or "instruct"
    std::uint64_t size_bytes;
};

// Keyed by the setting audit_model.
extern const std::vector<std::pair<std::string, ModelSpec>> MODELS;
inline constexpr std::string_view DEFAULT_MODEL = "nuextract-2.0-2b";

// Section keys and their headers, in the fixed order of the note.
extern const std::vector<std::pair<std::string, std::string>> SECTION_HEADERS;
// Each key mapped to the word "string", as the model is shown it.
extern const std::vector<std::pair<std::string, std::string>> AUDIT_TEMPLATE;
// The JSON Schema of the model's output.
extern const std::string AUDIT_SCHEMA;

inline constexpr std::uint64_t MIN_FREE_RAM_BYTES = 3221225472ull;
inline constexpr double IDLE_UNLOAD_SECONDS = 600;
inline constexpr double EXTRACT_TIMEOUT = 60;
inline constexpr double PROGRESS_INTERVAL_SECONDS = 0.5;

extern const std::string _INSTRUCT_SYSTEM;

inline constexpr std::string_view MEMORY_STATUS =
    "Not enough memory for Audit mode (needs ~3 GB free). Pasting plain transcripts instead.";
inline constexpr std::string_view DOWNLOADING_STATUS = "Downloading audit model (~1 GB, one-time)...";
inline constexpr std::string_view LOADING_STATUS = "Loading audit model...";
inline constexpr std::string_view READY_STATUS = "Audit model ready.";
inline constexpr std::string_view LOAD_FAILED_STATUS = "Audit model failed to load: ";
inline constexpr std::string_view TIMEOUT_STATUS = "Audit note took too long - pasting transcript.";
inline constexpr std::string_view EXTRACT_FAILED_STATUS = "Audit extraction failed: ";

// Section key → text; a result always holds all five keys.
using Sections = std::map<std::string, std::string>;

// The time constants and machine readings; the tests shorten and replace them.
struct Options
{
    double extract_timeout = EXTRACT_TIMEOUT;
    double idle_unload_seconds = IDLE_UNLOAD_SECONDS;
    double progress_interval_seconds = PROGRESS_INTERVAL_SECONDS;
    std::function<std::optional<std::uint64_t>()> available_memory; // default: the platform reading
    std::function<std::optional<unsigned>()> processor_count;       // default: the platform reading
};

class AuditExtractor
{
public:
    // An absent or unknown model key chooses DEFAULT_MODEL.
    explicit AuditExtractor(const std::optional<std::string>& model_key = std::nullopt,
                            StatusCallback status = {},
                            ProgressCallback progress = {},
                            Options options = {});

    const ModelSpec& spec() const { return spec_; }
    bool ready() const { return model_.ready(); }
    bool is_downloaded() const { return model_.is_downloaded(); }
    bool load() { return model_.load(); }
    void unload() { model_.unload(); }

    // The five sections, or absent (empty text, no model, time-out, failure).
    std::optional<Sections> extract(const std::string& text,
                                    const std::vector<std::string>& known_entities = {});

    // The messages sent for `text` in this model's prompt style.
    std::vector<llm::Message> _messages(const std::string& text,
                                        const std::vector<std::string>& known_entities) const;

    int model_threads() const { return model_.model_threads(); }

private:
    ModelSpec spec_;
    StatusCallback status_;
    GuardedModel model_;
};

// The sections of a model reply: all five keys, each member as trimmed text
// (a missing member gives ""); absent when the reply is JSON but not an
// object. Throws when the reply is not JSON.
std::optional<Sections> _parse_sections(const std::string& reply);

// The note text: "Header:\nvalue" blocks for the non-empty sections, in order,
// separated by an empty line; `fallback` when there is none.
std::string assemble_note(const std::optional<Sections>& data, const std::string& fallback);

} // namespace tolvan::models::extractor
