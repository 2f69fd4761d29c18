/*
 * Turns a format key and a dictated instruction into composed text. write() checks both inputs,
 * makes sure the model is loaded, sends the format's prompt and the trimmed instruction as one
 * chat request, and passes the raw reply through _finish_reply(). Each way of failing ends in an
 * absent result; a time-out or failed request also reports through the status callback.
 */
#include "models/writer.h"

#include "text/commands.h"
#include "text/unicode.h"

#include <utility>

namespace tolvan::models::writer {

namespace {

constexpr float TEMPERATURE = 0.4f;
constexpr int MAX_NEW_TOKENS = 700;

} // namespace

std::optional<std::string> format_prompt(std::string_view fmt_key)
{
    const commands::Format* format = commands::find_format(fmt_key);
    if (format == nullptr) {
        return std::nullopt;
    }
    return std::string(format->prompt);
}

std::optional<std::string> _finish_reply(std::string_view reply)
{
    // For example, "<think>plan</think> 'Hi' " is trimmed, cut to "'Hi'", then unquoted to "Hi".
    std::string text = unicode::trim(reply);
    constexpr std::string_view kThinkEnd = "</think>";
    if (std::size_t at = text.find(kThinkEnd); at != std::string::npos) {
        text = unicode::trim(std::string_view(text).substr(at + kThinkEnd.size()));
    }
    // The size check keeps a lone quote character, which is its own front and back, from counting
    // as a pair.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        text = unicode::trim(std::string_view(text).substr(1, text.size() - 2));
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// status_ is declared before model_, so it is already initialised when model_ receives it. An
// empty callback becomes a no-op, which lets write() call status_ without a check.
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
    // Bad input is turned away before load(), so it can't set off a download or a load.
    if (!prompt || !instruction || unicode::trim(*instruction).empty()) {
        return std::nullopt;
    }
    if (!model_.load()) {
        return std::nullopt;
    }
    GuardedModel::Result result = model_.request({{"system", *prompt}, {"user", unicode::trim(*instruction)}},
                                                 TEMPERATURE, MAX_NEW_TOKENS);
    switch (result.outcome) {
    // Possible even after load() succeeded, because unload() may run on another thread in between.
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
