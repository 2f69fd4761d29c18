// Bindings, the audit note and the comparisons of the learning loop.

#include "support/temp_folder.h"
#include "text/binding.h"
#include "text/dictionary.h"
#include "text/edits.h"
#include "text/sections.h"

#include <gtest/gtest.h>

using namespace tolvan;
using nlohmann::ordered_json;

// Runs the binding, section and edit-comparison functions over tables of inputs with expected
// results: bindings are normalised and labelled, sections are assembled into a note, and two
// versions of a text are compared to find a corrected word. The tests loop over their rows, so a
// new case is one new row. Binding and section tests set up no state. The learning-loop tests
// share a fixture that resets the dictionary before and after each test, because a declined word
// changes which corrections are offered.
TEST(Binding, Normalize)
{
    struct Case
    {
        // Held as JSON rather than as a string, because null, numbers, booleans and arrays must
        // also be accepted and give the default binding, just as the empty string does.
        ordered_json value;
        const char* binding;
    } cases[] = {
        {nullptr, "key:right ctrl"},
        {5, "key:right ctrl"},
        {true, "key:right ctrl"},
        {ordered_json::array({"key:f9"}), "key:right ctrl"},
        {"", "key:right ctrl"},
        {"mouse:x2", "mouse:x2"},
        {"key:f9", "key:f9"},
        {"f9", "key:f9"},
        {"Key:f9", "key:Key:f9"}, // the prefix test is case-sensitive
        {"MOUSE:left", "key:MOUSE:left"},
        {"right alt", "key:right alt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binding::normalize_binding(c.value), c.binding) << c.value.dump();
    }
}

// Only the first prefix is removed, so "key:num:lock" keeps its second colon. Mouse names x and x2
// become buttons 4 and 5, while an unknown one such as x3 is title-cased after "Mouse".
// Underscores turn into spaces for keys but stay for mouse buttons.
TEST(Binding, Label)
{
    struct Case
    {
        // Null gets the label of the default binding, "Right Ctrl", whereas "key:" has a prefix
        // with no name and gives an empty label.
        ordered_json value;
        const char* label;
    } cases[] = {
        {"key:right ctrl", "Right Ctrl"},
        {"key:f9", "F9"},
        {"mouse:x", "Mouse 4"},
        {"mouse:x2", "Mouse 5"},
        {"mouse:left", "Left Mouse"},
        {"mouse:middle", "Middle Mouse"},
        {"mouse:x3", "Mouse X3"},
        {"mouse:back_button", "Mouse Back_Button"},
        {"right alt", "Right Alt"},
        {"key:page down", "Page Down"},
        {"key:page_down", "Page Down"},
        {"key:PRINT SCREEN", "Print Screen"},
        {"key:f9x", "F9X"},           // a letter after a digit is upper-cased
        {"key:num:lock", "Num:Lock"}, // the name may hold colons
        {"key:caps lock", "Caps Lock"},
        {"key:space", "Space"},
        {"key:ctrl", "Ctrl"},
        {nullptr, "Right Ctrl"},
        {"key:", ""},
        {"key:\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"}, // été -> Été
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binding::binding_label(c.value), c.label) << c.value.dump();
    }
}

// The note follows a fixed section order, not the order of the input: a row that lists findings
// before area still prints Area first. Values are trimmed, and blank or unknown sections are left
// out. If nothing remains, the fallback text is returned unchanged.
TEST(Sections, AssembleNote)
{
    using sections::Sections;
    struct Case
    {
        std::optional<Sections> data;
        const char* note;
    } cases[] = {
        {std::nullopt, "FALLBACK"},
        {Sections{}, "FALLBACK"},
        {Sections{{"area", "  "}, {"risk", "\n\t"}}, "FALLBACK"},
        {Sections{{"findings", " Two errors. "}, {"area", "Stock"}},
         "Area:\nStock\n\nFindings:\nTwo errors."},
        {Sections{{"recommendation", "Fix\nit"}, {"unknown", "ignored"}}, "Recommendation:\nFix\nit"},
        {Sections{{"area", "A"},
                  {"work_performed", "W"},
                  {"findings", "F"},
                  {"risk", "R"},
                  {"recommendation", "X"}},
         "Area:\nA\n\nWork performed:\nW\n\nFindings:\nF\n\nRisk:\nR\n\nRecommendation:\nX"},
        {Sections{{"unknown", "only"}}, "FALLBACK"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sections::assemble_note(c.data, "FALLBACK"), c.note);
    }
    // Pins the second place in the header table, where the key used in the data sits beside the
    // heading printed in the note.
    EXPECT_EQ(sections::SECTION_HEADERS[1].first, "work_performed");
    EXPECT_EQ(sections::SECTION_HEADERS[1].second, "Work performed");
}

namespace {

// Dictionary state lives outside the fixture object and would otherwise carry over, so a name
// declined in one test could suppress a correction expected in the next.
class LearningLoop : public ::testing::Test
{
protected:
    void SetUp() override { dictionary::_reset(); }
    void TearDown() override { dictionary::_reset(); }
    // As a member it is built before SetUp and destroyed after TearDown, so both resets run while
    // the data folder is in place.
    test::TempDataFolder data_;
};

} // namespace

// A correction needs a pasted word that has gone from the field and a new word that took its
// place. Additions alone, deletions alone, or a removed word that still stands elsewhere in the
// field give nothing.
TEST_F(LearningLoop, FindCorrection)
{
    using edits::Correction;
    // Must come before the loop, since the "declined before" row expects no correction for this
    // name.
    dictionary::decline("Devesh");
    const std::string pasted = "we met batia at the office";
    // The field holds "Notes: " ahead of the pasted text, so the rows also cover a paste into a
    // field that already had content.
    const std::string baseline = "Notes: we met batia at the office";
    struct Case
    {
        const char* what;
        std::string pasted;
        std::string baseline;
        // No value means that the field could not be read, which is different from a field that is
        // unchanged or empty.
        std::optional<std::string> current;
        std::optional<Correction> expected;
    } cases[] = {
        {"a corrected name", pasted, baseline, "Notes: we met Bhatia at the office",
         Correction{"batia", "Bhatia"}},
        {"unchanged field", pasted, baseline, baseline, std::nullopt},
        {"unreadable field", pasted, baseline, std::nullopt, std::nullopt},
        {"nothing pasted", "", baseline, "Notes: we met Bhatia at the office", std::nullopt},
        {"only added words", pasted, baseline, baseline + " Bhatia", std::nullopt},
        {"only deleted words", pasted, baseline, "Notes: we met at the office", std::nullopt},
        {"short words never count", "we at ox", "we at ox", "we at Oxx", std::nullopt},
        {"a removed word still elsewhere", pasted, baseline, "Notes: we met Bhatia at the office batia",
         std::nullopt},
        {"declined before", "we met devish", "we met devish", "we met Devesh", std::nullopt},
        {"first plausible added word in text order", pasted, baseline,
         "Notes: we met Zoey Bhatia at the office", Correction{"batia", "Zoey"}},
        {"three-letter added words are tried", "sent to zed ltd", "sent to zed ltd", "sent to Zedd ltd",
         Correction{"zed", "Zedd"}},
        {"names with apostrophes and hyphens", "saw o'brian-smith", "saw o'brian-smith", "saw O'Brien-Smith",
         Correction{"o'brian-smith", "O'Brien-Smith"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(edits::find_correction(c.pasted, c.baseline, c.current), c.expected);
    }
}

// Replaced words are paired by position within one section. Going from "batia co" to "Bhatia"
// pairs batia with Bhatia and leaves co without a partner. From "ab batia" to "cd Bhatia" the
// first pair is rejected and the second is offered. A run of three replaced words gives nothing.
TEST_F(LearningLoop, SuggestFromEdits)
{
    using edits::Correction;
    using sections::Sections;
    struct Case
    {
        const char* what;
        Sections extracted;
        Sections edited;
        // Words come back without the punctuation around them: "batia," changed to "Bhatia." is
        // reported as batia and Bhatia.
        std::optional<Correction> expected;
    } cases[] = {
        {"punctuation stripped",
         {{"findings", "We met batia, then left"}},
         {{"findings", "We met Bhatia. then left"}},
         Correction{"batia", "Bhatia"}},
        {"three words replaced",
         {{"area", "met batia and co today"}},
         {{"area", "met Bhatia Limited Group today"}},
         std::nullopt},
        {"pure insertion", {{"area", "met today"}}, {{"area", "met Bhatia today"}}, std::nullopt},
        {"pure deletion", {{"area", "met batia today"}}, {{"area", "met today"}}, std::nullopt},
        {"empty extracted section", {{"risk", ""}}, {{"risk", "Bhatia risk"}}, std::nullopt},
        {"earlier section wins",
         {{"area", "visit to sharmah"}, {"findings", "met batia"}},
         {{"area", "visit to Sharma"}, {"findings", "met Bhatia"}},
         Correction{"sharmah", "Sharma"}},
        {"two by one pairs only the first",
         {{"area", "met batia co today"}},
         {{"area", "met Bhatia today"}},
         Correction{"batia", "Bhatia"}},
        {"two by two tries the second pair",
         {{"area", "the x1 okonkwo ltd"}},
         {{"area", "the Y2 Okonkwo ltd"}},
         std::nullopt},
        {"common word edits are not offered",
         {{"area", "stock take"}},
         {{"area", "stock test"}},
         std::nullopt},
        {"second pair of a two by two",
         {{"area", "we ab batia here"}},
         {{"area", "we cd Bhatia here"}},
         Correction{"batia", "Bhatia"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(edits::_suggest_from_edits(c.extracted, c.edited), c.expected);
    }
}
