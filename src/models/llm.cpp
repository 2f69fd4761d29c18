/*
 * Turns chat messages into a reply with a local GGUF model: the template renders the messages, the
 * result is split into tokens, and those are decoded and extended one token at a time. The public
 * calls that format, tokenise or generate take request_lock_ and hand over to the _locked methods,
 * which rely on it being held and never take it themselves. Requests on one model share its
 * context, so each generation first clears what the previous one left there. Failures the code
 * detects are thrown as Error, whereas a raised abort flag gives an ordinary Reply with whatever
 * text was ready.
 */
#include "models/llm.h"

#include "models/hub.h"

#include <chat.h>
#include <json-schema-to-grammar.h>
#include <json.h>
#include <llama.h>
#include <log.h>
#include <sampling.h>
#include <system_error>

namespace tolvan::models::llm {

namespace {

// The first error llama.cpp reported on this thread since it was cleared, so
// a failed load can say why ("invalid magic", "tensor data is not within the
// file bounds") rather than only that it failed.
thread_local std::string t_last_error;

// Keeps only the first error since the last clear; later ones do not overwrite it. Other log
// levels are dropped.
void quiet_log(ggml_log_level level, const char* text, void*)
{
    if (level == GGML_LOG_LEVEL_ERROR && text != nullptr && t_last_error.empty()) {
        t_last_error = text;
        // The text is appended to an Error message, so the line end that came with the log entry
        // has to go.
        while (!t_last_error.empty() && (t_last_error.back() == '\n' || t_last_error.back() == ' ')) {
            t_last_error.pop_back();
        }
    }
}

// Runs the process-wide set-up once. Threads that open models at the same moment wait here until
// it is complete, so none loads a model before the backend is initialised.
void init_runtime()
{
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(quiet_log, nullptr);
        common_log_set_verbosity_thold(-1);
        common_log_pause(common_log_main());
        llama_backend_init();
    });
}

// Stands in for one message's text while the template is rendered; never
// tokenised.
std::string marker(std::size_t i)
{
    // The dash and suffix after the number keep one marker from matching inside another: marker 1
    // contains "-1-", which does not occur in marker 10. tokenize_chat_locked searches for the
    // opening part as a literal, so the two must change together.
    return "[[tolvan-message-" + std::to_string(i) + "-7f3a]]";
}

std::vector<common_chat_msg> to_chat(const std::vector<Message>& messages)
{
    std::vector<common_chat_msg> out;
    out.reserve(messages.size());
    for (const Message& m : messages) {
        common_chat_msg c;
        c.role = m.role;
        c.content = m.content;
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace

// Builds the model in steps: weights, context, then templates. The destructor checks each pointer,
// so a throw at any step releases just what was obtained so far.
Model::Ptr Model::open(const std::filesystem::path& path, const OpenOptions& options)
{
    init_runtime();
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as missing instead of
    // raising a filesystem exception.
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw Error("the model file " + path.string() + " does not exist");
    }
    // The constructor is private, which rules out std::make_shared here.
    Ptr self(new Model());
    t_last_error.clear();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    self->model_ = llama_model_load_from_file(path.string().c_str(), mp);
    if (self->model_ == nullptr) {
        throw Error("cannot open the model file " + path.filename().string() +
                    (t_last_error.empty() ? std::string() : ": " + t_last_error));
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<std::uint32_t>(options.context_tokens);
    // A batch never exceeds the context: 2048 context tokens give batches of 512, 256 give 256.
    cp.n_batch = cp.n_ctx < 512 ? cp.n_ctx : 512;
    cp.n_ubatch = cp.n_batch;
    if (options.threads > 0) {
        cp.n_threads = options.threads;
        cp.n_threads_batch = options.threads;
    }
    cp.no_perf = true;
    self->ctx_ = llama_init_from_model(self->model_, cp);
    if (self->ctx_ == nullptr) {
        throw Error("cannot create a context of " + std::to_string(options.context_tokens) + " tokens" +
                    (t_last_error.empty() ? std::string() : ": " + t_last_error));
    }
    try {
        // The raw pointer lets the header get by with a forward declaration; the destructor puts
        // it back into its smart pointer to free it.
        self->templates_ = common_chat_templates_init(self->model_, "").release();
    } catch (const std::exception& e) {
        throw Error(std::string("the model's chat template cannot be read: ") + e.what());
    }
    return self;
}

Model::~Model()
{
    if (templates_ != nullptr) {
        common_chat_templates_ptr(templates_).reset();
    }
    // The context refers to the model, so it must be freed first.
    if (ctx_ != nullptr) {
        llama_free(ctx_);
    }
    if (model_ != nullptr) {
        llama_model_free(model_);
    }
}

int Model::context_tokens() const
{
    // Reads the size from the context, not from the options, so generate_locked checks against the
    // limit really in force.
    return static_cast<int>(llama_n_ctx(ctx_));
}

int Model::threads() const
{
    return static_cast<int>(llama_n_threads(ctx_));
}

std::string Model::format(const std::vector<Message>& messages) const
{
    std::lock_guard<std::mutex> hold(request_lock_);
    return format_locked(messages);
}

// Needs request_lock_ held by the caller. Tries the Jinja engine first and, if that throws,
// repeats the same inputs with the built-in formatter; only a second failure reaches the caller.
std::string Model::format_locked(const std::vector<Message>& messages) const
{
    common_chat_templates_inputs inputs;
    inputs.messages = to_chat(messages);
    inputs.add_generation_prompt = true;
    inputs.use_jinja = true;
    try {
        return common_chat_templates_apply(templates_, inputs).prompt;
    } catch (const std::exception&) {
        // Some templates use Jinja features the engine lacks; llama.cpp's
        // built-in formatter knows the common families by name.
    }
    inputs.use_jinja = false;
    try {
        return common_chat_templates_apply(templates_, inputs).prompt;
    } catch (const std::exception& e) {
        throw Error(std::string("the chat template cannot format the messages: ") + e.what());
    }
}

std::vector<std::int32_t> Model::tokenize(std::string_view text, bool add_special, bool parse_special) const
{
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    // The spare 8 entries leave room for added special tokens. If the buffer is still too small,
    // llama_tokenize returns the needed count negated: a 5-byte text gets 13 entries, and a result
    // of -20 would mean a second try with 20.
    std::vector<llama_token> out(text.size() + 8);
    int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                           static_cast<std::int32_t>(out.size()), add_special, parse_special);
    if (n < 0) {
        out.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                           static_cast<std::int32_t>(out.size()), add_special, parse_special);
    }
    if (n < 0) {
        throw Error("the text cannot be tokenised");
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<std::int32_t> Model::tokenize_chat(const std::vector<Message>& messages) const
{
    std::lock_guard<std::mutex> hold(request_lock_);
    return tokenize_chat_locked(messages);
}

std::vector<std::int32_t> Model::tokenize_chat_locked(const std::vector<Message>& messages) const
{
    // Render the template around markers, then tokenise the markup with
    // control tokens recognised and each message's text without.
    std::vector<Message> marked = messages;
    // Only the contents are swapped; roles and order stay, so the markup is rendered for the same
    // sequence of turns.
    for (std::size_t i = 0; i < marked.size(); ++i) {
        marked[i].content = marker(i);
    }
    const std::string rendered = format_locked(marked);
    std::vector<std::int32_t> tokens;
    std::size_t at = 0;
    bool first = true;
    bool split_ok = true;
    std::vector<std::pair<std::string_view, bool>> pieces; // (text, is message text)
    for (std::size_t i = 0; i < messages.size() && split_ok; ++i) {
        const std::string m = marker(i);
        // The search resumes after the previous marker, so a template that drops, alters or
        // reorders messages fails here and leads to the whole-prompt path below.
        std::size_t found = rendered.find(m, at);
        if (found == std::string::npos) {
            split_ok = false;
            break;
        }
        // The pieces are views into rendered and messages, which both must stay unchanged until
        // the tokens are built. Two messages give five pieces: markup, text, markup, text, markup.
        pieces.emplace_back(std::string_view(rendered).substr(at, found - at), false);
        pieces.emplace_back(messages[i].content, true);
        at = found + m.size();
    }
    pieces.emplace_back(std::string_view(rendered).substr(at), false);
    if (split_ok) {
        for (const auto& [text, is_message] : pieces) {
            // Only markup is searched, so a message that itself contains this prefix does not trip
            // the check.
            if (!is_message && text.find("[[tolvan-message-") != std::string_view::npos) {
                split_ok = false; // a template that repeats a message
            }
        }
    }
    if (split_ok) {
        for (const auto& [text, is_message] : pieces) {
            if (text.empty()) {
                continue;
            }
            // Special tokens such as a beginning-of-text token are requested at most once, for the
            // first non-empty piece, so they cannot recur in the middle of the prompt.
            std::vector<std::int32_t> part = tokenize(text, first && !is_message, !is_message);
            first = false;
            tokens.insert(tokens.end(), part.begin(), part.end());
        }
        return tokens;
    }
    // The template does not place message texts verbatim: tokenise the whole
    // prompt, which is safe only when no message holds control-token text.
    for (const Message& m : messages) {
        // The two results differ when the text spells out a control token, because only the first
        // call recognises it as one.
        if (tokenize(m.content, false, true) != tokenize(m.content, false, false)) {
            throw Error("a message holds chat markup that this model's template cannot keep apart");
        }
    }
    // Rendered again with the real contents, since the earlier rendering holds markers.
    return tokenize(format_locked(messages), true, true);
}

Reply Model::generate(const std::vector<Message>& messages, const GenerateOptions& options)
{
    // The template engine's state is shared too, so formatting happens under
    // the request lock as well.
    std::lock_guard<std::mutex> hold(request_lock_);
    return generate_locked(tokenize_chat_locked(messages), options);
}

Reply Model::generate_tokens(const std::vector<std::int32_t>& prompt, const GenerateOptions& options)
{
    std::lock_guard<std::mutex> hold(request_lock_);
    return generate_locked(prompt, options);
}

// Needs request_lock_ held by the caller. Decodes the prompt in batches, then repeats: pick a
// token, append its text, feed it back.
Reply Model::generate_locked(const std::vector<std::int32_t>& prompt, const GenerateOptions& options)
{
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    const int n_ctx = context_tokens();
    Reply reply;
    reply.prompt_tokens = static_cast<int>(prompt.size());
    if (prompt.empty()) {
        throw Error("the prompt is empty");
    }
    // Equality is refused too, as one position must remain for a new token: with 2048 positions
    // the longest prompt is 2047.
    if (reply.prompt_tokens >= n_ctx) {
        throw Error("the prompt (" + std::to_string(reply.prompt_tokens) +
                    " tokens) is longer than the context (" + std::to_string(n_ctx) + ")");
    }

    common_params_sampling sp;
    sp.temp = options.temperature;
    sp.seed = options.seed;
    sp.top_k = 40;
    sp.top_p = 0.95f;
    sp.min_p = 0.05f;
    if (options.temperature > 0.0f) {
        sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_MIN_P,
                       COMMON_SAMPLER_TYPE_TEMPERATURE};
    } else {
        // Greedy: one pass for the largest logit, no sorting of the vocabulary.
        sp.samplers = {COMMON_SAMPLER_TYPE_TEMPERATURE};
    }
    sp.no_perf = true;
    if (!options.grammar.empty()) {
        sp.grammar = common_grammar(COMMON_GRAMMAR_TYPE_USER, options.grammar);
    }
    // A grammar needs the sampler even at temperature 0; only unconstrained greedy text goes
    // without.
    const bool greedy_free = options.temperature <= 0.0f && options.grammar.empty();
    const int n_vocab = llama_vocab_n_tokens(vocab);
    std::unique_ptr<common_sampler, common_sampler_deleter> sampler;
    if (!greedy_free) {
        try {
            sampler.reset(common_sampler_init(model_, sp));
        } catch (const std::exception& e) {
            throw Error(std::string("the grammar cannot be used: ") + e.what());
        }
        if (!sampler) {
            throw Error("the sampler cannot be created");
        }
    }

    // The callback holds a pointer to the caller's flag, which may not outlive this call. The
    // guard detaches it on every way out, exceptions included.
    struct AbortGuard
    {
        llama_context* ctx;
        ~AbortGuard() { llama_set_abort_callback(ctx, nullptr, nullptr); }
    } abort_guard{ctx_};
    // llama.cpp polls this during computation, so a raised flag can stop a decode midway and not
    // just between tokens.
    llama_set_abort_callback(
        ctx_,
        [](void* flag) { return flag != nullptr && static_cast<const std::atomic<bool>*>(flag)->load(); },
        const_cast<std::atomic<bool>*>(options.abort));
    auto aborted = [&] { return options.abort != nullptr && options.abort->load(); };

    // Without this, positions would continue after the previous request's tokens and the model
    // would see its text.
    llama_memory_clear(llama_get_memory(ctx_), true);
    // Returns true on success and false only for an abort; other outcomes throw. Code 2 means the
    // callback stopped the computation.
    auto decode = [&](const llama_token* tokens, int n) {
        std::vector<llama_token> copy(tokens, tokens + n); // llama_batch_get_one takes a mutable pointer
        int rc = llama_decode(ctx_, llama_batch_get_one(copy.data(), n));
        if (rc == 0) {
            return true;
        }
        if (rc == 2 && aborted()) {
            return false;
        }
        throw Error(rc == 1 ? "no room left in the model's context"
                            : "the model failed (code " + std::to_string(rc) + ")");
    };
    const int batch = static_cast<int>(llama_n_batch(ctx_));
    // A prompt of 1300 tokens with a batch of 512 is decoded as 512, 512 and 276.
    for (int i = 0; i < reply.prompt_tokens; i += batch) {
        int n = std::min(batch, reply.prompt_tokens - i);
        if (aborted() || !decode(prompt.data() + i, n)) {
            reply.finish = Finish::Aborted;
            return reply;
        }
    }

    int n_past = reply.prompt_tokens;
    char piece[256];
    // Holds unless a branch below replaces it. With max_tokens at 0 the loop does not run, and the
    // reply is empty with this reason.
    reply.finish = Finish::Length;
    for (int i = 0; i < options.max_tokens; ++i) {
        if (aborted()) {
            reply.finish = Finish::Aborted;
            break;
        }
        llama_token tok = 0;
        if (greedy_free) {
            // Plain greedy text needs no sampler: the largest logit wins.
            const float* logits = llama_get_logits_ith(ctx_, -1);
            // Token 0 is the initial candidate, so the scan starts at 1. The strict comparison
            // lets the lowest id win a tie.
            for (int v = 1; v < n_vocab; ++v) {
                if (logits[v] > logits[tok]) {
                    tok = v;
                }
            }
        } else {
            tok = common_sampler_sample(sampler.get(), ctx_, -1, options.grammar_first);
            // Advances the sampler's grammar state past the chosen token; the next sample depends
            // on it.
            common_sampler_accept(sampler.get(), tok, true);
        }
        // The end token is neither added to the text nor counted.
        if (llama_vocab_is_eog(vocab, tok)) {
            reply.finish = Finish::Stop;
            break;
        }
        int n = llama_token_to_piece(vocab, tok, piece, sizeof(piece), 0, false);
        // A negative result is the needed size negated, so a piece over 256 bytes is fetched again
        // into a buffer of exactly that length.
        if (n < 0) {
            std::string big(static_cast<std::size_t>(-n), '\0');
            n = llama_token_to_piece(vocab, tok, big.data(), static_cast<std::int32_t>(big.size()), 0, false);
            reply.text.append(big.data(), static_cast<std::size_t>(std::max(n, 0)));
        } else {
            reply.text.append(piece, static_cast<std::size_t>(n));
        }
        ++reply.generated_tokens;
        // With 2048 positions and a 2046-token prompt, the first new token is fed back and the
        // second ends the loop, giving two tokens.
        if (n_past + 1 >= n_ctx || i + 1 == options.max_tokens) {
            break; // full: no need to feed the last token back
        }
        // The token's text and count are already in the reply, so an abort here keeps them.
        if (!decode(&tok, 1)) {
            reply.finish = Finish::Aborted;
            break;
        }
        ++n_past;
    }
    return reply;
}

// Any lookup failure, not just a missing file, leads to a download attempt. That call passes no
// progress callback or cancel flag, so it blocks until the transfer ends.
Model::Ptr open_from_hub(std::string_view repo_id, std::string_view filename, const OpenOptions& options)
{
    hub::Result found = hub::lookup(repo_id, filename);
    if (!found.ok()) {
        found = hub::download(repo_id, filename);
        if (!found.ok()) {
            // A result can fail ok() through an empty path alone, with no error text; the fixed
            // message covers that case.
            throw Error(found.error.empty() ? "the download failed" : found.error);
        }
    }
    return Model::open(found.path, options);
}

// Malformed JSON and a schema the converter rejects both end up as the same kind of Error. The
// result can be used as GenerateOptions::grammar.
std::string schema_to_grammar(const std::string& schema_json)
{
    try {
        return json_schema_to_grammar(common_json::parse(schema_json));
    } catch (const std::exception& e) {
        throw Error(std::string("the output schema cannot be turned into a grammar: ") + e.what());
    }
}

} // namespace tolvan::models::llm
