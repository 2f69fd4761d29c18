#include "models/writer.h"

#include <array>
#include <utility>

namespace tolvan::models::writer {

namespace {

constexpr float TEMPERATURE = 0.4f;
constexpr int MAX_NEW_TOKENS = 700;

// The writing formats' system prompts, by format key.
// TODO: read these from the writing-command table once the text module has it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PROMPTS = {{
    {"email",
     "You are an email-writing assistant. The user dictates who the email is for and what to say. Write one "
     "complete, well-structured email: a greeting, clear paragraphs, and a sign-off. Keep their intent and "
     "facts; "
     "fix grammar; keep a professional but natural tone. If no name is given, use a neutral greeting. Output "
     "ONLY "
     "the email text - no preamble, no explanation, no quotation marks."},
    {"whatsapp", "Rewrite the user's dictation as a casual, friendly WhatsApp message - short, warm and "
                 "natural, like texting "
                 "a friend. Keep their meaning and any names. A relevant emoji or two is fine but don't "
                 "overdo it. Output ONLY "
                 "the message text."},
    {"slack", "Rewrite the user's dictation as a clear, friendly Slack message for a work team - concise and "
              "professional "
              "but relaxed. Keep their meaning, names and any facts. Output ONLY the message."},
    {"text", "Rewrite the user's dictation as a short, natural SMS text message. Keep it brief and clear. "
             "Output ONLY the "
             "message."},
    {"formal",
     "Rewrite the user's text in a formal, professional register. Keep the meaning, facts and names exactly; "
     "improve grammar and word choice. Output ONLY the rewritten text."},
    {"casual", "Rewrite the user's text in a relaxed, friendly, conversational tone while keeping the "
               "meaning and any names. "
               "Output ONLY the rewritten text."},
    {"bullets", "Turn the user's dictation into a tight bulleted list. Each bullet starts with '- '. Keep "
                "all facts, names and "
                "figures; drop filler. Output ONLY the bullets."},
    {"summary", "Summarise the user's dictation concisely in a few clear sentences, keeping the key facts, "
                "names and figures. "
                "Output ONLY the summary."},
}};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

std::optional<std::string> format_prompt(std::string_view fmt_key)
{
    for (const auto& [key, prompt] : PROMPTS) {
        if (key == fmt_key) {
            return std::string(prompt);
        }
    }
    return std::nullopt;
}

std::optional<std::string> _finish_reply(std::string_view reply)
{
    std::string_view text = trim(reply);
    constexpr std::string_view kThinkEnd = "</think>";
    if (std::size_t at = text.find(kThinkEnd); at != std::string_view::npos) {
        text = trim(text.substr(at + kThinkEnd.size()));
    }
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        text = trim(text.substr(1, text.size() - 2));
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

Writer::Writer(StatusCallback status, ProgressCallback progress, Options options)
    : status_(status ? std::move(status) : StatusCallback([](const std::string&) {}))
    , model_(ModelFile{std::string(REPO_ID), std::string(FILENAME), SIZE_BYTES, 4096, {}},
             LoadTexts{std::string(MEMORY_STATUS), std::string(DOWNLOADING_STATUS),
                       std::string(LOADING_STATUS), std::string(READY_STATUS),
                       std::string(LOAD_FAILED_STATUS)},
             status_,
             std::move(progress),
             Rails{extractor::MIN_FREE_RAM_BYTES, options.write_timeout, options.idle_unload_seconds,
                   options.progress_interval_seconds, std::move(options.available_memory),
                   std::move(options.processor_count)})
{}

std::optional<std::string> Writer::write(std::string_view fmt_key,
                                         const std::optional<std::string>& instruction)
{
    std::optional<std::string> prompt = format_prompt(fmt_key);
    if (!prompt || !instruction || trim(*instruction).empty()) {
        return std::nullopt;
    }
    if (!model_.load()) {
        return std::nullopt;
    }
    GuardedModel::Result result = model_.request(
        {{"system", *prompt}, {"user", std::string(trim(*instruction))}}, TEMPERATURE, MAX_NEW_TOKENS);
    switch (result.outcome) {
    case GuardedModel::Outcome::NotLoaded:
        return std::nullopt;
    case GuardedModel::Outcome::TimedOut:
        status_(std::string(TIMEOUT_STATUS));
        return std::nullopt;
    case GuardedModel::Outcome::Failed:
        status_(std::string(WRITE_FAILED_STATUS) + result.error);
        return std::nullopt;
    case GuardedModel::Outcome::Done:
        break;
    }
    return _finish_reply(result.text);
}

} // namespace tolvan::models::writer
