// Audit-mode voice triggers and writing-command detection.

#include "text/commands.h"
#include "text/metaphone.h"
#include "text/triggers.h"

#include <gtest/gtest.h>
#include <set>

using namespace tolvan;

// Table-driven checks of two recognisers that read the start of a dictated text: triggers::detect
// finds the switch for audit mode, and commands::detect finds a writing command. A table row holds
// an input and what must come back, and a loop feeds the rows to the function under test. The
// detection tests take the whole path from text to result, while the others pin the helpers and
// the alias index by themselves.
TEST(Triggers, Detection)
{
    // An empty rest differs from a null one: in "Accounting one" the trigger uses up the whole
    // text, so "" must come back. "acount off" sits on the limit, as 6 shared letters in words of
    // 6 and 10 give 2 * 6 / 16 = 0.75, which still counts.
    struct Case
    {
        const char* text;
        std::optional<bool> mode;
        const char* rest; // null: the text comes back unchanged
    } cases[] = {
        {"Accounting on. Stock count at the main warehouse", true, "Stock count at the main warehouse"},
        {"a counting on, we tested three items", true, "we tested three items"}, // joined head, 18/19
        {"Accounting one", true, ""},
        {"ACCOUNTING OFF!", false, ""},
        {"Accounting on.", true, ""},
        {"Accounting in progress", true, "progress"},
        {"Accounting for the stock", false, "the stock"},
        {"The accounting on file", true, "file"}, // joined head, 20/23
        {"Account on", std::nullopt, nullptr},    // veto words
        {"Counting off", std::nullopt, nullptr},
        {"accounting", std::nullopt, nullptr},
        {"accounting-on", std::nullopt, nullptr}, // one token
        {"Accounting 1", std::nullopt, nullptr},
        {"We said accounting on", std::nullopt, nullptr},
        {"acount off", false, ""}, // ratio exactly 0.75
        {"", std::nullopt, nullptr},
        {"...  ", std::nullopt, nullptr},
        {"\"Accounting on - ; :next?", true, "next?"}, // leading characters go with the trigger
        {"Accounting on,\n\tKeep Case  ", true, "Keep Case  "},
        {"Accounting on\" quoted", true, "\" quoted"}, // only blanks and , . ; : ! ? - are trimmed
        {"Akounting own: stock", true, "stock"},       // sounds like the trigger word
        {"M\xc3\xbcller on it", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const triggers::Detection d = triggers::detect(c.text);
        EXPECT_EQ(d.mode, c.mode);
        // A null rest is replaced by the input itself, so a rejected text has to come back with
        // its case, blanks and punctuation intact.
        EXPECT_EQ(d.text, c.rest ? c.rest : c.text);
    }
}

TEST(Triggers, HeadTest)
{
    // The expected code is computed, not written out, which ties the first entry of the trigger
    // list to the word "accounting" itself.
    const metaphone::Codes codes = metaphone::double_metaphone("accounting");
    EXPECT_EQ(triggers::_TRIGGER_CODES()[0], codes.primary);
    struct Case
    {
        const char* word;
        bool head;
    } cases[] = {
        {"accounting", true}, {"Accounting's", true}, {"acounting", true},
        {"accountin", true},  {"account", false},     {"accounts", false},
        {"counting", false},  {"according", false},   {"accordingly", false},
        {"", false},          {"---", false},         {"banana", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(triggers::_is_trigger_head(c.word), c.head) << c.word;
    }
}

TEST(Commands, FormatTable)
{
    ASSERT_EQ(commands::FORMATS.size(), 8u);
    std::size_t aliases = 0;
    // Taken by reference because find_format is compared by address below: it has to return the
    // table's own entry, not a copy.
    for (const commands::Format& f : commands::FORMATS) {
        aliases += f.aliases.size();
        EXPECT_FALSE(f.prompt.empty()) << f.key;
        EXPECT_EQ(commands::find_format(f.key), &f);
    }
    EXPECT_EQ(aliases, 50u);
    EXPECT_EQ(commands::find_format("letter"), nullptr);
    EXPECT_EQ(commands::find_format("whatsapp")->label, "WhatsApp message");

    // The alias index: most tokens first, table order among equals.
    const auto& index = commands::_INDEX();
    ASSERT_EQ(index.size(), 50u);
    auto joined = [](const commands::Alias& a) {
        std::string s;
        for (const std::string& t : a.tokens) {
            s += (s.empty() ? "" : " ") + t;
        }
        return s;
    };
    // The first seven phrases have five tokens and the eighth has four. With index 22 as the first
    // of three tokens, positions 7 to 21 hold the 15 phrases of four. A new alias can shift these
    // positions as well as the totals.
    const std::vector<std::string> expected_head = {
        "write me a whatsapp message",  "write me a slack message",
        "write me a text message",      "write a text message saying",
        "turn this into bullet points", "make this into a list",
        "give me a summary of",         "write me an email"};
    for (std::size_t i = 0; i < expected_head.size(); ++i) {
        EXPECT_EQ(joined(index[i]), expected_head[i]);
    }
    EXPECT_EQ(joined(index[48]), "summarise");
    EXPECT_EQ(joined(index[49]), "summarize");
    EXPECT_EQ(joined(index[22]), "write an email"); // first of the three-token phrases
}

TEST(Commands, WordMatch)
{
    // The pairs mark out the tolerance: one letter more passes in "and" / "an" but not in "a" /
    // "an", where it is half the word. "right" / "write" shows that sounding alike is not enough
    // here.
    struct Case
    {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"and", "an", true},      {"summarize", "summarise", true}, {"emails", "email", true},
        {"a", "an", false},       {"test", "text", false},          {"right", "write", false},
        {"email", "email", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commands::_tok_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    }
}

TEST(Commands, Detection)
{
    // The phrase has to open the text, though quotes, digits and punctuation around its words are
    // skipped. A connector such as "saying" is dropped when a blank follows, while "saying: hi"
    // stays whole.
    struct Case
    {
        const char* text;
        const char* format; // null: no command, the text comes back unchanged
        const char* instruction;
    } cases[] = {
        {"Write me an email saying the audit starts on Monday", "email", "the audit starts on Monday"},
        {"Draft an email to Sam, the invoice is attached", "email", "to Sam, the invoice is attached"},
        {"Send a text message telling them that the van is late", "text", "the van is late"},
        {"Make this formal: we can't make it Friday", "formal", "we can't make it Friday"},
        {"Give me a summary of the call", "summary", "the call"},
        {"Summarize the meeting notes", "summary", "the meeting notes"},
        {"Bullet points are due Friday", "bullets", "are due Friday"},
        {"write me an email", "email", ""},
        {"Write me an emails saying hi", "email", "hi"},
        {"Write me an e-mail saying hi", nullptr, nullptr},
        {"Write me an email saying: hi", "email", "saying: hi"},
        {"Please write me an email", nullptr, nullptr},
        {"Write a text message saying hello", "text", "hello"}, // the longer phrase wins
        {"\"12 Write, me. an\nemail - , that the end.", "email", "the end."},
        {"Write me an email that: the end.", "email", "that: the end."},
        {"Make this formal. Thanks", "formal", ". Thanks"},
        {"write me a whatsapp message telling her we won", "whatsapp", "we won"},
        {"make it casual saying that ok", "casual", "ok"},
        {"summarise", "summary", ""},
        {"", nullptr, nullptr},
        {"123 !!", nullptr, nullptr},
        {"Write me an email SAYING THAT All good", "email", "All good"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const commands::Detection d = commands::detect(c.text);
        if (c.format == nullptr) {
            EXPECT_FALSE(d.format);
            EXPECT_EQ(d.instruction, c.text);
        } else {
            // Wrapping the expected key in an optional compares contents, not pointers, and lets
            // an empty result fail without being dereferenced.
            EXPECT_EQ(d.format, std::optional<std::string>(c.format));
            EXPECT_EQ(d.instruction, c.instruction);
        }
    }
}

TEST(Commands, ConnectorRemoval)
{
    // Connectors match as whole words and in either case: "offer" keeps its "of", and "to say
    // thatx" loses "to say" but not "that".
    struct Case
    {
        const char* text;
        const char* rest;
    } cases[] = {
        {"saying that hi", "hi"},
        {"saying hi", "hi"},
        {"saying: hi", "saying: hi"},
        {"saying, hi", "saying, hi"},
        {"that says , : x", "x"},
        {"to say thatx", "thatx"},
        {"telling him so", "so"},
        {"of course", "course"},
        {"offer", "offer"},
        {"", ""},
        {"Telling Them That yes", "yes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commands::_strip_connector(c.text), c.rest) << c.text;
    }
}
