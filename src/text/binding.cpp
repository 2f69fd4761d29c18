/*
 * Turns a stored binding value into its normal "kind:name" text and that text into a label for
 * display. The label function normalises first, splits at the first colon, looks the name up in a
 * fixed table for its kind, and falls back to title-casing names the table lacks.
 */
#include "text/binding.h"

#include "text/unicode.h"

#include <algorithm>
#include <utility>

namespace tolvan::binding {

namespace {

constexpr std::pair<std::string_view, std::string_view> KEY_LABELS[] = {
    {"right ctrl", "Right Ctrl"},
    {"left ctrl", "Left Ctrl"},
    {"right alt", "Right Alt"},
    {"left alt", "Left Alt"},
    {"right shift", "Right Shift"},
    {"left shift", "Left Shift"},
    {"caps lock", "Caps Lock"},
    {"space", "Space"},
    {"ctrl", "Ctrl"},
};

constexpr std::pair<std::string_view, std::string_view> MOUSE_LABELS[] = {
    {"left", "Left Mouse"}, {"right", "Right Mouse"}, {"middle", "Middle Mouse"},
    {"x", "Mouse 4"},       {"x2", "Mouse 5"},
};

template <std::size_t N>
const std::string_view* lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                               std::string_view name)
{
    // The loop binds by reference, so the returned pointer leads into the constant table and stays
    // valid for the whole run.
    for (const auto& [k, v] : table) {
        if (k == name) {
            return &v;
        }
    }
    return nullptr;
}

} // namespace

std::string normalize_binding(const nlohmann::ordered_json& value)
{
    if (!value.is_string()) {
        return std::string(DEFAULT_BINDING);
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) {
        return std::string(DEFAULT_BINDING);
    }
    if (text.starts_with("key:") || text.starts_with("mouse:")) {
        return text;
    }
    return "key:" + text;
}

std::string _title_case(std::string_view text)
{
    // An apostrophe or digit ends a run of letters, so "don't" becomes "Don'T" and "f9" becomes
    // "F9".
    std::u32string out;
    bool after_letter = false;
    for (char32_t c : unicode::decode(text)) {
        if (unicode::is_letter(c)) {
            out += after_letter ? unicode::lower(std::u32string_view(&c, 1)) : unicode::upper(c);
            after_letter = true;
        } else {
            out += c;
            after_letter = false;
        }
    }
    return unicode::encode(out);
}

std::string binding_label(const nlohmann::ordered_json& value)
{
    const std::string binding = normalize_binding(value);
    // The normal form contains a colon in every case, so the search cannot fail. With
    // "key:Mouse:left" only the first colon splits, leaving the name "Mouse:left".
    const std::size_t colon = binding.find(':');
    const std::string_view kind = std::string_view(binding).substr(0, colon);
    const std::string_view name = std::string_view(binding).substr(colon + 1);
    if (kind == "mouse") {
        if (const std::string_view* label = lookup(MOUSE_LABELS, name)) {
            return std::string(*label);
        }
        return "Mouse " + _title_case(name);
    }
    if (const std::string_view* label = lookup(KEY_LABELS, name)) {
        return std::string(*label);
    }
    std::string spaced(name);
    // Names missing from the table may use underscores: "page_up" becomes "page up" and then "Page
    // Up".
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return _title_case(spaced);
}

} // namespace tolvan::binding
