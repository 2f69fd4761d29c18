/*
 * Turns a dictated note into named sections by prompting a local model and parsing its JSON reply.
 * The section list is the single source for the prompt template, the output schema and the keys
 * the parser looks up, so a new section must also be named in the instruct prompt. extract() loads
 * the model through GuardedModel, sends the messages for the model's prompt style and maps each
 * outcome to sections or to nothing. assemble_note then turns that result, or the fallback text,
 * into the final note.
 */
#include "models/extractor.h"

#include "text/sections.h"
#include "text/unicode.h"

#include <nlohmann/json.hpp>

namespace tolvan::models::extractor {

// The style string selects the prompt layout in _messages; a value other than "nuextract" gets the
// instruct layout.
const std::vector<std::pair<std::string, ModelSpec>> MODELS = {
    {"nuextract-2.0-2b",
     {"numind/NuExtract-2.0-2B-GGUF", "NuExtract-2.0-2B-Q4_K_M.gguf", "nuextract", 990000000}},
    {"qwen3-1.7b", {"unsloth/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q4_K_M.gguf", "instruct", 1110000000}},
};

// Must stay above AUDIT_TEMPLATE and AUDIT_SCHEMA: both are built from it during static
// initialisation, which runs in order of definition within a source file.
const std::vector<std::pair<std::string, std::string>> SECTION_HEADERS = {
    {"area", "Area"}, {"work_performed", "Work performed"}, {"findings", "Findings"},
    {"risk", "Risk"}, {"recommendation", "Recommendation"},
};

const std::vector<std::pair<std::string, std::string>> AUDIT_TEMPLATE = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, header] : SECTION_HEADERS) {
        out.emplace_back(key, "string");
    }
    return out;
}();

// The ordered JSON type keeps the properties in section order instead of sorting them by name.
// Each key is also listed as required, giving
// {"type":"object","properties":{"area":{"type":"string"},...},"required":["area",...]}.
const std::string AUDIT_SCHEMA = [] {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"] = nlohmann::ordered_json::object();
    nlohmann::ordered_json required = nlohmann::ordered_json::array();
    for (const auto& [key, header] : SECTION_HEADERS) {
        schema["properties"][key] = {{"type", "string"}};
        required.push_back(key);
    }
    schema["required"] = required;
    return schema.dump();
}();

const std::string _INSTRUCT_SYSTEM =
    "/no_think You convert an auditor's dictated note into JSON with keys area, work_performed, findings, "
    "risk, recommendation. Use only information from the note. Leave a field as an empty string if that "
    "information is not mentioned. Fix grammar and remove filler words but keep all facts, names and "
    "figures. Output only JSON.";

namespace {

constexpr int MAX_NEW_TOKENS = 512;

// The returned reference points into MODELS, which lives as long as the program. The second loop
// serves unknown keys, and the first entry is the last resort should DEFAULT_MODEL not be in the
// list.
const ModelSpec& choose(const std::optional<std::string>& key)
{
    const std::string wanted = key.value_or(std::string(DEFAULT_MODEL));
    for (const auto& [k, spec] : MODELS) {
        if (k == wanted) {
            return spec;
        }
    }
    for (const auto& [k, spec] : MODELS) {
        if (k == DEFAULT_MODEL) {
            return spec;
        }
    }
    return MODELS.front().second;
}

std::string join(const std::vector<std::string>& items, std::string_view sep)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += items[i];
    }
    return out;
}

// Keeps values of an unexpected type as their JSON text: the number 12 becomes "12", while null
// becomes an empty string.
std::string as_text(const nlohmann::json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump();
}

} // namespace

AuditExtractor::AuditExtractor(const std::optional<std::string>& model_key,
                               StatusCallback status,
                               ProgressCallback progress,
                               Options options)
    : spec_(choose(model_key))
    , status_(status ? std::move(status) : StatusCallback([](const std::string&) {}))
    , model_(ModelFile{spec_.repo_id, spec_.filename, spec_.size_bytes, 2048, AUDIT_SCHEMA},
             LoadTexts{std::string(MEMORY_STATUS), std::string(DOWNLOADING_STATUS),
                       std::string(LOADING_STATUS), std::string(READY_STATUS),
                       std::string(LOAD_FAILED_STATUS)},
             status_,
             std::move(progress),
             Rails{MIN_FREE_RAM_BYTES, options.extract_timeout, options.idle_unload_seconds,
                   options.progress_interval_seconds, std::move(options.available_memory),
                   std::move(options.processor_count)})
{}

// The nuextract style puts everything in one user message: the template, an optional line such as
// "[Known entities: Payroll, Leeds]", then the note. The instruct style appends the entities to
// the system message and leaves the user message as the bare note.
std::vector<llm::Message> AuditExtractor::_messages(const std::string& text,
                                                    const std::vector<std::string>& known_entities) const
{
    const std::string entities = join(known_entities, ", ");
    if (spec_.style == "nuextract") {
        std::string content = "# Template:\n{\n";
        for (std::size_t i = 0; i < AUDIT_TEMPLATE.size(); ++i) {
            content += "    \"" + AUDIT_TEMPLATE[i].first + "\": \"" + AUDIT_TEMPLATE[i].second + "\"";
            // A comma follows each template line but the last, so the template reads as valid
            // JSON.
            content += i + 1 < AUDIT_TEMPLATE.size() ? ",\n" : "\n";
        }
        content += "}\n# Context:\n";
        if (!entities.empty()) {
            content += "[Known entities: " + entities + "]\n";
        }
        content += text;
        return {{"user", content}};
    }
    std::string system = _INSTRUCT_SYSTEM;
    if (!entities.empty()) {
        system += " Known entities: " + entities + ".";
    }
    return {{"system", system}, {"user", text}};
}

std::optional<Sections> AuditExtractor::extract(const std::string& text,
                                                const std::vector<std::string>& known_entities)
{
    if (unicode::trim(text).empty()) {
        return std::nullopt;
    }
    // load() has already sent a status explaining the failure, so none is added here.
    if (!model_.load()) {
        return std::nullopt;
    }
    GuardedModel::Result result = model_.request(_messages(text, known_entities), 0.0f, MAX_NEW_TOKENS);
    switch (result.outcome) {
    // Possible even after a successful load(), since load() and request() take the lock separately
    // and an unload can fall between them.
    case GuardedModel::Outcome::NotLoaded:
        return std::nullopt;
    case GuardedModel::Outcome::TimedOut:
        status_(std::string(TIMEOUT_STATUS));
        return std::nullopt;
    case GuardedModel::Outcome::Failed:
        status_(std::string(EXTRACT_FAILED_STATUS) + result.error);
        return std::nullopt;
    case GuardedModel::Outcome::Done:
        break;
    }
    // A reply that stops before its closing brace, for instance at the token limit, makes the
    // parser throw; it is reported like any other failed extraction.
    try {
        return _parse_sections(result.text);
    } catch (const std::exception& e) {
        status_(std::string(EXTRACT_FAILED_STATUS) + e.what());
        return std::nullopt;
    }
}

// Looks up the known keys rather than walking the reply, so extra members are dropped. {"area":"
// Payroll ","risk":null} gives "Payroll" for area and an empty string for the other four.
std::optional<Sections> _parse_sections(const std::string& reply)
{
    const nlohmann::json data = nlohmann::json::parse(reply);
    if (!data.is_object()) {
        return std::nullopt;
    }
    Sections sections;
    for (const auto& [key, header] : SECTION_HEADERS) {
        auto it = data.find(key);
        sections[key] = it == data.end() ? std::string() : unicode::trim(as_text(*it));
    }
    return sections;
}

// Absent sections mean that extraction failed, and the fallback is returned untouched. Otherwise
// the map is copied into the type the sections module works with, and the fallback goes along for
// the case that nothing was filled in.
std::string assemble_note(const std::optional<Sections>& data, const std::string& fallback)
{
    if (!data) {
        return fallback;
    }
    return sections::assemble_note(sections::Sections(data->begin(), data->end()), fallback);
}

} // namespace tolvan::models::extractor
