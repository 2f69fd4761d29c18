#pragma once
// The llama.cpp layer shared by the three text-model wrappers (clean-up, audit
// extraction, writing): open a GGUF model, format chat messages with the
// model's own template, and generate one reply greedily or with a temperature,
// optionally constrained by a grammar.
//
// Ownership: a Model is held through std::shared_ptr. Every request holds its
// own reference for as long as it runs, so dropping the wrappers' reference
// (an unload, a time-out) never frees memory under a running request; the
// model is freed when the last request on it ends.
//
// Threads: any thread may open a model or call generate(). Requests on one
// Model are serialised (it has one llama.cpp context); requests on different
// Models run in parallel. llama.cpp's own logging is off for the whole process
// once the first model is opened.
//
// Errors: open() and generate() throw llm::Error with a message fit for a
// status line ("cannot open the model file …", "the prompt is longer than the
// context …").

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct llama_model;
struct llama_context;
struct common_chat_templates;

namespace tolvan::models::llm {

struct Error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Message
{
    std::string role; // "system", "user" or "assistant"
    std::string content;
};

struct OpenOptions
{
    int context_tokens = 2048;
    // Threads for generation and prompt processing; 0 keeps llama.cpp's default.
    int threads = 0;
};

struct GenerateOptions
{
    float temperature = 0.0f; // 0 or below: greedy
    int max_tokens = 256;     // cap on new tokens
    std::string grammar;      // GBNF; empty for free text
    // Checks the grammar before sampling over the whole vocabulary (slow) rather
    // than sampling first and checking only the chosen token.
    bool grammar_first = false;
    std::uint32_t seed = 0xC0FFEE;
    // When set and true, the request stops early (finish reason Aborted).
    const std::atomic<bool>* abort = nullptr;
};

enum class Finish
{
    Stop,    // the model ended its reply
    Length,  // max_tokens or the context was reached
    Aborted, // the abort flag was raised
};

struct Reply
{
    std::string text;
    int prompt_tokens = 0;
    int generated_tokens = 0;
    Finish finish = Finish::Stop;
};

class Model
{
public:
    using Ptr = std::shared_ptr<Model>;

    // Opens a GGUF file on the CPU. Throws Error.
    static Ptr open(const std::filesystem::path& path, const OpenOptions& options);

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // The prompt text for `messages`, ending with the assistant's turn opener,
    // as the model's chat template writes it (ChatML when the file has none).
    std::string format(const std::vector<Message>& messages) const;

    // The prompt as tokens. The template's own markup is parsed for control
    // tokens; message contents are not, so a message holding "<|im_end|>" or
    // "</s>" reaches the model as those characters. Throws Error.
    std::vector<std::int32_t> tokenize_chat(const std::vector<Message>& messages) const;

    // One chat completion: formats, tokenises and generates. Throws Error.
    Reply generate(const std::vector<Message>& messages, const GenerateOptions& options);

    // Generation from a ready token list (used by generate()). Throws Error.
    Reply generate_tokens(const std::vector<std::int32_t>& prompt, const GenerateOptions& options);

    int context_tokens() const;
    int threads() const;

private:
    Model() = default;
    std::string format_locked(const std::vector<Message>& messages) const;
    std::vector<std::int32_t> tokenize_chat_locked(const std::vector<Message>& messages) const;
    Reply generate_locked(const std::vector<std::int32_t>& prompt, const GenerateOptions& options);
    std::vector<std::int32_t> tokenize(std::string_view text, bool add_special, bool parse_special) const;

    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    common_chat_templates* templates_ = nullptr;
    mutable std::mutex request_lock_; // one request at a time on the context and templates
};

// The fetch-and-open call: the cached copy of `filename` from the hub
// repository `repo_id`, downloaded first when it is not cached, opened with
// `options`. Throws Error (with the download's own error text).
Model::Ptr open_from_hub(std::string_view repo_id, std::string_view filename, const OpenOptions& options);

// The GBNF grammar that admits exactly the JSON documents of `schema_json` (a
// JSON Schema), as llama.cpp's common library builds it. Throws Error.
std::string schema_to_grammar(const std::string& schema_json);

} // namespace tolvan::models::llm
