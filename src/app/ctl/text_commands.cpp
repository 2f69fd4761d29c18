// Console commands for the text transforms: correction with the user's
// dictionary, the voice triggers, writing commands, the learning-loop test,
// bindings, Double Metaphone, the similarity ratio, the dictionary store and
// the audit note.

#include "app/ctl/command.h"
#include "text/binding.h"
#include "text/commands.h"
#include "text/dictionary.h"
#include "text/metaphone.h"
#include "text/sections.h"
#include "text/similarity.h"
#include "text/triggers.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

namespace tolvan::ctl {

namespace {

using Json = nlohmann::ordered_json;

// A command that takes exactly `count` words.
void add_fixed(Registry& registry,
               const std::string& name,
               const std::string& usage_text,
               std::size_t count,
               std::function<int(const Args&)> run)
{
    // The strings and `run` are captured by copy because the registry keeps the handler after this
    // call's parameters are gone. The count check comes before `run`, so a handler may index its
    // words up to `count` without testing again.
    registry.add({name, usage_text, [name, usage_text, count, run](const Args& args) {
                      if (args.size() != count) {
                          return usage(name, usage_text);
                      }
                      return run(args);
                  }});
}

// Returns the success status so that a handler can print and finish in one statement. Answers such
// as "false", "no" or "none" therefore still exit with success; a script has to read the text.
int print_line(const std::string& text)
{
    std::cout << text << "\n";
    return EXIT_OK;
}

// An empty list prints nothing and still succeeds.
int print_list(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        std::cout << line << "\n";
    }
    return EXIT_OK;
}

// Each form is matched on both its word and its count, so "add" without a term, or "list" with an
// extra word, falls through to the usage text at the end.
int dictionary_command(const Args& args)
{
    static const std::string kUsage = "list | all | add TERM | remove TERM | decline TERM";
    if (args.size() == 1 && args[0] == "list") {
        return print_list(dictionary::user_entries());
    }
    if (args.size() == 1 && args[0] == "all") {
        return print_list(dictionary::all_entries());
    }
    if (args.size() == 2 && args[0] == "add") {
        return print_line(dictionary::add(args[1]) ? "true" : "false");
    }
    if (args.size() == 2 && args[0] == "remove") {
        return print_line(dictionary::remove(args[1]) ? "true" : "false");
    }
    // Unlike add and remove, this form prints nothing on success.
    if (args.size() == 2 && args[0] == "decline") {
        dictionary::decline(args[1]);
        return EXIT_OK;
    }
    return usage("dictionary", kUsage);
}

int note_command(const Args& args)
{
    static const std::string kUsage = "JSON [FALLBACK]";
    if (args.empty() || args.size() > 2) {
        return usage("note", kUsage);
    }
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next test catches together with arrays, numbers and strings.
    const Json value = Json::parse(args[0], nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_null())) {
        std::cerr << "tolvanctl: not a JSON object: " << args[0] << "\n";
        return usage("note", kUsage);
    }
    // JSON null leaves this unset, while "{}" sets it to an empty map, so the note builder can
    // tell no data from data without sections.
    std::optional<sections::Sections> data;
    if (value.is_object()) {
        data.emplace();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Strings are taken by value because dump() would keep their quotes. Null members are
            // left out altogether: {"a":"x","b":3,"c":null} gives a = x and b = 3, with no entry
            // for c.
            if (it.value().is_string()) {
                (*data)[it.key()] = it.value().get<std::string>();
            } else if (!it.value().is_null()) {
                (*data)[it.key()] = it.value().dump(); // numbers and the like as their JSON text
            }
        }
    }
    return print_line(sections::assemble_note(data, args.size() == 2 ? args[1] : std::string()));
}

} // namespace

void add_text_commands(Registry& registry)
{
    add_fixed(registry, "correct", "TEXT", 1,
              [](const Args& a) { return print_line(dictionary::correct(a[0])); });
    add_fixed(registry, "trigger", "TEXT", 1, [](const Args& a) {
        // The mode has three states: unset prints "none", otherwise its value prints "on" or
        // "off". The unset test has to come first, since the mode is dereferenced after it. A tab
        // parts the state from the text.
        const triggers::Detection d = triggers::detect(a[0]);
        return print_line(std::string(!d.mode ? "none" : (*d.mode ? "on" : "off")) + "\t" + d.text);
    });
    add_fixed(registry, "command", "TEXT", 1, [](const Args& a) {
        // Same layout as trigger: the format, or "none" when there is none, then a tab and the
        // instruction.
        const commands::Detection d = commands::detect(a[0]);
        return print_line(d.format.value_or("none") + "\t" + d.instruction);
    });
    add_fixed(registry, "plausible", "WORD EDITED", 2, [](const Args& a) {
        return print_line(dictionary::is_plausible_new_term(a[0], a[1]) ? "yes" : "no");
    });
    add_fixed(registry, "label", "BINDING", 1,
              [](const Args& a) { return print_line(binding::binding_label(a[0])); });
    add_fixed(registry, "normalize", "VALUE", 1, [](const Args& a) {
        // VALUE is read as JSON, so a plain binding needs its own quotes inside the shell word:
        // "mouse:x2" parses with them, but the bare word mouse:x2 is refused.
        const Json value = Json::parse(a[0], nullptr, false);
        if (value.is_discarded()) {
            std::cerr << "tolvanctl: not a JSON value: " << a[0] << "\n";
            return usage("normalize", "VALUE");
        }
        return print_line(binding::normalize_binding(value));
    });
    add_fixed(registry, "metaphone", "WORD", 1, [](const Args& a) {
        const metaphone::Codes c = metaphone::double_metaphone(a[0]);
        return print_line(c.primary + "\t" + c.secondary);
    });
    add_fixed(registry, "ratio", "A B", 2, [](const Args& a) {
        char buffer[32];
        // Fixed at six decimals, so one half prints as 0.500000 and outputs compare as text.
        std::snprintf(buffer, sizeof buffer, "%.6f",
                      similarity::ratio(std::string_view(a[0]), std::string_view(a[1])));
        return print_line(buffer);
    });
    // add, remove and decline write "dictionary.json", which a running program
    // would overwrite from its own copy at its next change.
    registry.add({"dictionary", "list | all | add TERM | remove TERM | decline TERM", dictionary_command,
                  [](const Args& args) {
                      // True only for the three forms that write; the emptiness test must stay
                      // first, because args[0] needs a word to exist.
                      return !args.empty() &&
                             (args[0] == "add" || args[0] == "remove" || args[0] == "decline");
                  }});
    // Registered directly, as is dictionary, because add_fixed allows just one word count and the
    // fallback here is optional.
    registry.add({"note", "JSON [FALLBACK]", note_command});
}

} // namespace tolvan::ctl
