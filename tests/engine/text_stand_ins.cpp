// Text stages for the engine tests.
#include "engine_test_support.h"

namespace tolvan::test {

namespace {

// Text made up only of these characters runs i to text.size(), and substr(size()) then gives an
// empty string, not an exception.
std::string strip_leading(std::string text, std::string_view chars)
{
    std::size_t i = 0;
    while (i < text.size() && chars.find(text[i]) != std::string_view::npos) {
        ++i;
    }
    return text.substr(i);
}

} // namespace

engine::TextStages real_text_stages()
{
    engine::TextStages t;
    // Matches the exact lower-case spelling and replaces only its first occurrence; 12 is the
    // length of "batia and co".
    t.correct = [](const std::string& text) {
        std::string out = text;
        auto at = out.find("batia and co");
        if (at != std::string::npos) {
            out.replace(at, 12, "Bhatia & Co");
        }
        return out;
    };
    t.detect_trigger = [](const std::string& text) -> std::pair<std::optional<bool>, std::string> {
        for (auto [phrase, mode] : {std::pair{"accounting on", true}, std::pair{"accounting off", false}}) {
            std::string p = phrase;
            // The phrase has to open the text and end at a non-letter. "accounting on, tested"
            // gives true and "tested", while "accounting only" is no trigger because an "l"
            // follows.
            if (text.rfind(p, 0) == 0 && (text.size() == p.size() || !isalpha(text[p.size()]))) {
                return {mode, strip_leading(text.substr(p.size()), " \t,.;:!?-")};
            }
        }
        return {std::nullopt, text};
    };
    t.detect_command = [](const std::string& text) -> std::pair<std::optional<std::string>, std::string> {
        std::string p = "write me an email";
        if (text.rfind(p, 0) == 0) {
            std::string rest = strip_leading(text.substr(p.size()), " ,:-");
            // The longer phrase is tried first: with "saying " in front, "saying that we met"
            // would leave "that we met" as the body.
            for (std::string c : {"saying that ", "saying "}) {
                if (rest.rfind(c, 0) == 0) {
                    rest = strip_leading(rest.substr(c.size()), " ,:-");
                    break;
                }
            }
            return {std::string("email"), rest};
        }
        return {std::nullopt, text};
    };
    t.format_label = [](const std::string& key) { return key == "email" ? std::string("Email") : key; };
    t.known_names = [] { return std::vector<std::string>{"Bhatia & Co"}; };
    t.normalize_binding = [](const nlohmann::ordered_json& v) -> std::string {
        // Null, numbers, objects and the empty string all fall back to the default key.
        if (!v.is_string() || v.get<std::string>().empty()) {
            return "key:right ctrl";
        }
        std::string s = v.get<std::string>();
        if (s.rfind("key:", 0) == 0 || s.rfind("mouse:", 0) == 0) {
            return s;
        }
        // A bare name counts as a key, so "f9" becomes "key:f9".
        return "key:" + s;
    };
    // Expects the prefixed form that normalize_binding returns. An unlisted binding comes back
    // unchanged, and a value that is not a string gives an empty label.
    t.binding_label = [](const nlohmann::ordered_json& v) -> std::string {
        std::string s = v.is_string() ? v.get<std::string>() : "";
        if (s == "key:right ctrl")
            return "Right Ctrl";
        if (s == "key:f9")
            return "F9";
        if (s == "mouse:x")
            return "Mouse 4";
        if (s == "mouse:left")
            return "Left Mouse";
        return s;
    };
    return t;
}

} // namespace tolvan::test
