/*
 * Turns a word into Double Metaphone codes, a primary and sometimes a secondary one, so that words
 * can be compared by sound instead of spelling. The constructor upper-cases the word and works out
 * whether it looks Slavic or Germanic; `run` then walks it once from left to right. At each letter
 * the rules look at its neighbours, add to one or both codes and move the position past the
 * letters they used up. C, G and S have the longest rules, kept in helpers that return the next
 * position. Within each letter the special spellings are tested before the general ones, so the
 * order of the tests is part of the result.
 */
#include "text/metaphone.h"

#include "text/unicode.h"

#include <initializer_list>

namespace tolvan::metaphone {

namespace {

constexpr char32_t C_CEDILLA = 0x00C7;
constexpr char32_t N_TILDE = 0x00D1;

// Holds one word and the two codes growing from it. `run` appends to the codes without clearing
// them first, so an encoder serves for a single call.
class Encoder
{
public:
    explicit Encoder(std::string_view word)
    {
        // Upper-cases a to z and the two accented letters that have rules of their own. Other
        // characters stay as they are, match no rule and are passed over by the default case in
        // `run`.
        for (char32_t c : unicode::decode(word)) {
            if (c >= 'a' && c <= 'z') {
                c -= 'a' - 'A';
            } else if (c == 0x00E7) {
                c = C_CEDILLA;
            } else if (c == 0x00F1) {
                c = N_TILDE;
            }
            w_ += c;
        }
        n_ = static_cast<int>(w_.size());
        last_ = n_ - 1;
        // Judged once for the whole word: a single W or K anywhere is enough. It switches off
        // several softer or Romance readings of G, J, S and R, and switches on the "TS"
        // alternative for Z.
        slavo_germanic_ = w_.find(U'W') != std::u32string::npos || w_.find(U'K') != std::u32string::npos ||
                          w_.find(U"CZ") != std::u32string::npos || w_.find(U"WITZ") != std::u32string::npos;
    }

    Codes run();

private:
    // The word is read as if padded with blanks after its end; before its
    // start there is nothing.
    char32_t at(int i) const
    {
        // The blanks after the end let a pattern such as "IER " match only where the word stops.
        // They also make the bare word "van" match the prefix "VAN ".
        if (i < 0) {
            return 0;
        }
        return i < n_ ? w_[static_cast<std::size_t>(i)] : U' ';
    }

    bool is_vowel(int i) const
    {
        if (i < 0 || i >= n_) {
            return false;
        }
        const char32_t c = w_[static_cast<std::size_t>(i)];
        return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y';
    }

    // True when one of `options` (all of the same length) starts at `start`.
    bool string_at(int start, std::initializer_list<std::string_view> options) const
    {
        // A start before the word never matches, even if later letters of the option would fall
        // inside it. Rules can therefore look back from the first letters without checking the
        // position.
        if (start < 0) {
            return false;
        }
        for (std::string_view opt : options) {
            bool equal = true;
            for (std::size_t k = 0; k < opt.size(); ++k) {
                if (at(start + static_cast<int>(k)) != static_cast<char32_t>(opt[k])) {
                    equal = false;
                    break;
                }
            }
            if (equal) {
                return true;
            }
        }
        return false;
    }

    void add(std::string_view both)
    {
        primary_ += both;
        secondary_ += both;
    }

    // A blank as the alternative means "nothing in the secondary".
    void add(std::string_view main, std::string_view alt)
    {
        // There are three ways to use this: an empty `main` adds to the secondary only, a blank
        // `alt` adds to the primary only, and an empty `alt` puts `main` into both.
        primary_ += main;
        if (!alt.empty()) {
            if (alt[0] != ' ') {
                secondary_ += alt;
            }
        } else if (!main.empty() && main[0] != ' ') {
            secondary_ += main;
        }
    }

    int case_c(int cur);
    int case_g(int cur);
    int case_s(int cur);

    std::u32string w_;
    int n_ = 0;
    int last_ = -1;
    bool slavo_germanic_ = false;
    std::string primary_;
    std::string secondary_;
};

// Handles a C at `cur` and returns the position to go on from. In "michael" the "CHAE" test gives
// K or X, so the codes become MKL and MXL.
int Encoder::case_c(int cur)
{
    // Germanic "-ach-", as in "bacher", "macher".
    if (cur > 1 && !is_vowel(cur - 2) && string_at(cur - 1, {"ACH"}) &&
        (at(cur + 2) != 'I' && (at(cur + 2) != 'E' || string_at(cur - 2, {"BACHER", "MACHER"})))) {
        // "bach" arrives here, because a blank follows its CH. An E after the CH is accepted only
        // in the two listed words, so "bachelor" goes on to the rules below.
        add("K");
        return cur + 2;
    }
    if (cur == 0 && string_at(cur, {"CAESAR"})) {
        add("S");
        return cur + 2;
    }
    if (string_at(cur, {"CHIA"})) { // "chianti"
        add("K");
        return cur + 2;
    }
    if (string_at(cur, {"CH"})) {
        if (cur > 0 && string_at(cur, {"CHAE"})) { // "michael"
            add("K", "X");
            return cur + 2;
        }
        // Greek roots: "chemistry", "chorus".
        if (cur == 0 &&
            (string_at(cur + 1, {"HARAC", "HARIS"}) || string_at(cur + 1, {"HOR", "HYM", "HIA", "HEM"})) &&
            !string_at(0, {"CHORE"})) {
            add("K");
            return cur + 2;
        }
        // Germanic, Greek or otherwise "ch" for the "kh" sound.
        if (string_at(0, {"VAN ", "VON "}) || string_at(0, {"SCH"}) ||
            string_at(cur - 2, {"ORCHES", "ARCHIT", "ORCHID"}) || string_at(cur + 2, {"T", "S"}) ||
            ((string_at(cur - 1, {"A", "O", "U", "E"}) || cur == 0) &&
             string_at(cur + 2, {"L", "R", "N", "M", "B", "H", "F", "V", "W", " "}))) {
            add("K");
        } else if (cur > 0) {
            if (string_at(0, {"MC"})) { // "mchugh"
                add("K");
            } else {
                add("X", "K");
            }
        } else {
            add("X");
        }
        return cur + 2;
    }
    if (string_at(cur, {"CZ"}) && !string_at(cur - 2, {"WICZ"})) { // "czerny"
        add("S", "X");
        return cur + 2;
    }
    if (string_at(cur + 1, {"CIA"})) { // "focaccia"
        add("X");
        return cur + 3;
    }
    // Double "C", but not as in "mcclellan".
    if (string_at(cur, {"CC"}) && !(cur == 1 && at(0) == 'M')) {
        // "bellocchio" but not "bacchus".
        if (string_at(cur + 2, {"I", "E", "H"}) && !string_at(cur + 2, {"HU"})) {
            // "accident" matches by the A before a C at position 1, "succeed" by its "UCCEE".
            if ((cur == 1 && at(cur - 1) == 'A') || string_at(cur - 1, {"UCCEE", "UCCES"})) {
                add("KS"); // "accident", "accede", "succeed"
            } else {
                add("X"); // "bacci", "bertucci"
            }
            // Passes both Cs and the letter after them, since the code just added already accounts
            // for all three.
            return cur + 3;
        }
        add("K"); // Pierce's rule
        return cur + 2;
    }
    if (string_at(cur, {"CK", "CG", "CQ"})) {
        add("K");
        return cur + 2;
    }
    if (string_at(cur, {"CI", "CE", "CY"})) {
        if (string_at(cur, {"CIO", "CIE", "CIA"})) { // Italian against English
            add("S", "X");
        } else {
            add("S");
        }
        return cur + 2;
    }
    // The general case is a hard C. What follows only decides how many letters this K covers: in
    // "mcclellan" the second C is passed as well, so the pair gives one K.
    add("K");
    if (string_at(cur + 1, {" C", " Q", " G"})) { // "mac caffrey", "mac gregor"
        return cur + 3;
    }
    if (string_at(cur + 1, {"C", "K", "Q"}) && !string_at(cur + 1, {"CE", "CI"})) {
        return cur + 2;
    }
    return cur + 1;
}

// Handles a G at `cur` and returns the next position. "GH" comes first because its sound depends
// on the letters before it: hard after a consonant, otherwise F, K or silent.
int Encoder::case_g(int cur)
{
    if (at(cur + 1) == 'H') {
        if (cur > 0 && !is_vowel(cur - 1)) {
            add("K");
            return cur + 2;
        }
        if (cur == 0) { // "ghislane", "ghiradelli"
            if (at(cur + 2) == 'I') {
                add("J");
            } else {
                add("K");
            }
            return cur + 2;
        }
        // Parker's rule: "hugh", "bough", "broughton".
        if ((cur > 1 && string_at(cur - 2, {"B", "H", "D"})) ||
            (cur > 2 && string_at(cur - 3, {"B", "H", "D"})) || (cur > 3 && string_at(cur - 4, {"B", "H"}))) {
            // Silent: nothing is added. In "bough" the B stands three letters before the G, so the
            // whole word gives just P.
            return cur + 2;
        }
        // "laugh", "mclaughlin", "cough", "gough", "rough", "tough".
        if (cur > 2 && at(cur - 1) == 'U' && string_at(cur - 3, {"C", "G", "L", "R", "T"})) {
            add("F");
        } else if (cur > 0 && at(cur - 1) != 'I') {
            add("K");
        }
        return cur + 2;
    }
    if (at(cur + 1) == 'N') {
        if (cur == 1 && is_vowel(0) && !slavo_germanic_) {
            // "agnes" gives AKNS with ANS as its alternative. A word that begins with "GN" does
            // not get here with its G, because `run` steps over it.
            add("KN", "N");
        } else if (!string_at(cur + 2, {"EY"}) && at(cur + 1) != 'Y' && !slavo_germanic_) { // not "cagney"
            add("N", "KN");
        } else {
            add("KN");
        }
        return cur + 2;
    }
    if (string_at(cur + 1, {"LI"}) && !slavo_germanic_) { // "tagliaro"
        add("KL", "L");
        return cur + 2;
    }
    // "-ges-", "-gep-", "-gel-", "-gie-" at the start.
    if (cur == 0 && (at(cur + 1) == 'Y' || string_at(cur + 1, {"ES", "EP", "EB", "EL", "EY", "IB", "IL", "IN",
                                                               "IE", "EI", "ER"}))) {
        add("K", "J");
        return cur + 2;
    }
    // "-ger-", "-gy-".
    if ((string_at(cur + 1, {"ER"}) || at(cur + 1) == 'Y') && !string_at(0, {"DANGER", "RANGER", "MANGER"}) &&
        !string_at(cur - 1, {"E", "I"}) && !string_at(cur - 1, {"RGY", "OGY"})) {
        // The hard reading is the primary one here. "danger", "ranger" and "manger" are kept out
        // so that they reach the next rule, where J comes first: "danger" gives TNJR and TNKR.
        add("K", "J");
        return cur + 2;
    }
    // Italian, as in "biaggi".
    if (string_at(cur + 1, {"E", "I", "Y"}) || string_at(cur - 1, {"AGGI", "OGGI"})) {
        // The "ET" test keeps the G hard in words such as "target".
        if (string_at(0, {"VAN ", "VON "}) || string_at(0, {"SCH"}) || string_at(cur + 1, {"ET"})) {
            add("K"); // obviously Germanic
        } else if (string_at(cur + 1, {"IER "})) {
            add("J"); // always soft with a French ending
        } else {
            add("J", "K");
        }
        return cur + 2;
    }
    add("K");
    return at(cur + 1) == 'G' ? cur + 2 : cur + 1;
}

// Handles an S at `cur` and returns the next position; a return without an `add` means the S is
// silent, as in "isle", which gives AL.
int Encoder::case_s(int cur)
{
    if (string_at(cur - 1, {"ISL", "YSL"})) { // "island", "isle", "carlisle"
        return cur + 1;
    }
    if (cur == 0 && string_at(cur, {"SUGAR"})) {
        add("X", "S");
        return cur + 1;
    }
    if (string_at(cur, {"SH"})) {
        if (string_at(cur + 1, {"HEIM", "HOEK", "HOLM", "HOLZ"})) { // Germanic
            add("S");
        } else {
            add("X");
        }
        return cur + 2;
    }
    if (string_at(cur, {"SIO", "SIA"}) || string_at(cur, {"SIAN"})) { // Italian and Armenian
        if (!slavo_germanic_) {
            add("S", "X");
        } else {
            add("S");
        }
        return cur + 3;
    }
    // German and anglicisations ("smith" against "schmidt", "snider" against
    // "schneider"); "-sz-" in Slavic languages.
    if ((cur == 0 && string_at(cur + 1, {"M", "N", "L", "W"})) || string_at(cur + 1, {"Z"})) {
        // "smith" gives SM0 and XMT, and "schmidt" gives XMT and SMT. The two meet because the
        // secondary of one is the primary of the other.
        add("S", "X");
        return string_at(cur + 1, {"Z"}) ? cur + 2 : cur + 1;
    }
    if (string_at(cur, {"SC"})) {
        if (at(cur + 2) == 'H') { // Schlesinger's rule
            // Dutch origin: "school", "schooner".
            if (string_at(cur + 3, {"OO", "ER", "EN", "UY", "ED", "EM"})) {
                if (string_at(cur + 3, {"ER", "EN"})) { // "schermerhorn", "schenker"
                    add("X", "SK");
                } else {
                    add("SK");
                }
                return cur + 3;
            }
            // Position 3 is the letter after "SCH" at the start of the word. A consonant there
            // other than W, as in "schmidt", also allows the plain S.
            if (cur == 0 && !is_vowel(3) && at(3) != 'W') {
                add("X", "S");
            } else {
                add("X");
            }
            return cur + 3;
        }
        if (string_at(cur + 2, {"I", "E", "Y"})) {
            add("S");
            return cur + 3;
        }
        add("SK");
        return cur + 3;
    }
    // French, as in "resnais", "artois".
    if (cur == last_ && string_at(cur - 2, {"AI", "OI"})) {
        // The final S is silent in the primary code only: "artois" gives ART and ARTS.
        add("", "S");
    } else {
        add("S");
    }
    return string_at(cur + 1, {"S", "Z"}) ? cur + 2 : cur + 1;
}

Codes Encoder::run()
{
    if (n_ < 1) {
        return {};
    }
    int cur = 0;
    // Silent first letters.
    if (string_at(0, {"GN", "KN", "PN", "WR", "PS"})) {
        // Only the first letter is dropped, so "knight" gives NT just as "night" does. The
        // position is then no longer 0, and rules for the start of a word do not apply to the
        // second letter.
        cur += 1;
    }
    // A first "X" sounds like "Z" ("xavier"), which is written S.
    if (at(0) == 'X') {
        add("S");
        cur += 1;
    }

    // Every path through the switch must move `cur` forward or the loop would not end. A jump may
    // overshoot the end, which is harmless because `at` reads blanks there. The codes are not cut
    // to a fixed length.
    while (cur < n_) {
        const char32_t c = at(cur);
        switch (c) {
        case 'A':
        case 'E':
        case 'I':
        case 'O':
        case 'U':
        case 'Y':
            // Later vowels leave no trace, which is why "smith" and "smyth" get the same codes.
            if (cur == 0) {
                add("A"); // every first vowel is A
            }
            cur += 1;
            break;
        case 'B':
            add("P"); // "-mb" as in "dumb" was skipped at the M
            // A doubled letter is taken in one step so that it gives one code letter; many of the
            // cases below do the same.
            cur += at(cur + 1) == 'B' ? 2 : 1;
            break;
        case C_CEDILLA:
            add("S");
            cur += 1;
            break;
        case 'C':
            cur = case_c(cur);
            break;
        case 'D':
            if (string_at(cur, {"DG"})) {
                if (string_at(cur + 2, {"I", "E", "Y"})) { // "edge"
                    add("J");
                    cur += 3;
                } else { // "edgar"
                    // The K stands for the G, which is passed here and never reaches `case_g`.
                    add("TK");
                    cur += 2;
                }
                break;
            }
            add("T");
            cur += string_at(cur, {"DT", "DD"}) ? 2 : 1;
            break;
        case 'F':
            add("F");
            cur += at(cur + 1) == 'F' ? 2 : 1;
            break;
        case 'G':
            cur = case_g(cur);
            break;
        case 'H':
            // Kept only at the start or between vowels, and before a vowel.
            if ((cur == 0 || is_vowel(cur - 1)) && is_vowel(cur + 1)) {
                add("H");
                // The vowel is passed too, as it is not the first letter and would add nothing.
                cur += 2;
            } else {
                cur += 1;
            }
            break;
        case 'J':
            // Obviously Spanish: "jose", "san jacinto".
            if (string_at(cur, {"JOSE"}) || string_at(0, {"SAN "})) {
                // The blank test means the word ends after "jose", which gives HS. "joseph" is
                // ambiguous and gives JSF and HSF.
                if ((cur == 0 && at(cur + 4) == ' ') || string_at(0, {"SAN "})) {
                    add("H");
                } else {
                    add("J", "H");
                }
                cur += 1;
                break;
            }
            if (cur == 0 && !string_at(cur, {"JOSE"})) {
                add("J", "A"); // "yankelovich" against "jankelowicz"
            } else if (is_vowel(cur - 1) && !slavo_germanic_ && (at(cur + 1) == 'A' || at(cur + 1) == 'O')) {
                add("J", "H"); // Spanish, as in "bajador"
            } else if (cur == last_) {
                add("J", " ");
            } else if (!string_at(cur + 1, {"L", "T", "K", "S", "N", "M", "B", "Z"}) &&
                       !string_at(cur - 1, {"S", "K", "L"})) {
                // Beside one of the listed consonants the J adds nothing to either code.
                add("J");
            }
            cur += at(cur + 1) == 'J' ? 2 : 1;
            break;
        case 'K':
            add("K");
            cur += at(cur + 1) == 'K' ? 2 : 1;
            break;
        case 'L':
            if (at(cur + 1) == 'L') {
                // Spanish: "cabrillo", "gallegos".
                if ((cur == n_ - 3 && string_at(cur - 1, {"ILLO", "ILLA", "ALLE"})) ||
                    ((string_at(last_ - 1, {"AS", "OS"}) || string_at(last_, {"A", "O"})) &&
                     string_at(cur - 1, {"ALLE"}))) {
                    // The blank keeps the L out of the secondary, where the Spanish "ll" is
                    // silent: "cabrillo" gives KPRL and KPR.
                    add("L", " ");
                    cur += 2;
                    break;
                }
                cur += 2;
            } else {
                cur += 1;
            }
            add("L");
            break;
        case 'M':
            // "dumb", "thumb".
            if ((string_at(cur - 1, {"UMB"}) && (cur + 1 == last_ || string_at(cur + 2, {"ER"}))) ||
                at(cur + 1) == 'M') {
                // Passes a silent B together with the M, so "dumb" gives TM; the same step takes
                // the second M of a pair.
                cur += 2;
            } else {
                cur += 1;
            }
            add("M");
            break;
        case 'N':
            add("N");
            cur += at(cur + 1) == 'N' ? 2 : 1;
            break;
        case N_TILDE:
            add("N");
            cur += 1;
            break;
        case 'P':
            if (at(cur + 1) == 'H') {
                add("F");
                cur += 2;
                break;
            }
            // "campbell", "raspberry".
            cur += string_at(cur + 1, {"P", "B"}) ? 2 : 1;
            // In "campbell" the step above has already passed the B, so "PB" gives a single P and
            // the word KMPL.
            add("P");
            break;
        case 'Q':
            add("K");
            cur += at(cur + 1) == 'Q' ? 2 : 1;
            break;
        case 'R':
            // French, as in "rogier", but not "hochmeier".
            if (cur == last_ && !slavo_germanic_ && string_at(cur - 2, {"IE"}) &&
                !string_at(cur - 4, {"ME", "MA"})) {
                // "rogier" gives RJ and RJR: the G is soft before the final "IER", and the R is
                // heard only in the secondary.
                add("", "R");
            } else {
                add("R");
            }
            cur += at(cur + 1) == 'R' ? 2 : 1;
            break;
        case 'S':
            cur = case_s(cur);
            break;
        case 'T':
            if (string_at(cur, {"TION"})) {
                add("X");
                // Stops at the N of "TION", which then adds its own code: "nation" gives NXN.
                cur += 3;
                break;
            }
            if (string_at(cur, {"TIA", "TCH"})) {
                add("X");
                // Passing all of "TCH" keeps its C away from `case_c`, which would add a second
                // sound; "match" gives MX.
                cur += 3;
                break;
            }
            if (string_at(cur, {"TH"}) || string_at(cur, {"TTH"})) {
                // "thomas", "thames", or Germanic.
                if (string_at(cur + 2, {"OM", "AM"}) || string_at(0, {"VAN ", "VON "}) ||
                    string_at(0, {"SCH"})) {
                    add("T");
                } else {
                    // The digit 0 is the code for the "th" sound. For "TTH" the step of two leaves
                    // the H to the next round, where it adds nothing because a consonant precedes
                    // it.
                    add("0", "T");
                }
                cur += 2;
                break;
            }
            cur += string_at(cur + 1, {"T", "D"}) ? 2 : 1;
            add("T");
            break;
        case 'V':
            add("F");
            cur += at(cur + 1) == 'V' ? 2 : 1;
            break;
        case 'W':
            if (string_at(cur, {"WR"})) {
                add("R");
                cur += 2;
                break;
            }
            // This does not finish the letter: after the first code is added, the tests below
            // still run for the same W.
            if (cur == 0 && (is_vowel(cur + 1) || string_at(cur, {"WH"}))) {
                if (is_vowel(cur + 1)) {
                    add("A", "F"); // "wasserman" against "vasserman"
                } else {
                    add("A"); // "uomo" against "womo"
                }
            }
            // "arnow" against "arnoff".
            if ((cur == last_ && is_vowel(cur - 1)) ||
                string_at(cur - 1, {"EWSKI", "EWSKY", "OWSKI", "OWSKY"}) || string_at(0, {"SCH"})) {
                // The secondary of "arnow" becomes ARNF, which is the primary of "arnoff".
                add("", "F");
                cur += 1;
                break;
            }
            if (string_at(cur, {"WICZ", "WITZ"})) { // Polish, as in "filipowicz"
                // All four letters are covered at once, so "filipowicz" gives FLPTS and FLPFX.
                add("TS", "FX");
                cur += 4;
                break;
            }
            cur += 1;
            break;
        case 'X':
            // French, as in "breaux".
            if (!(cur == last_ && (string_at(cur - 3, {"IAU", "EAU"}) || string_at(cur - 2, {"AU", "OU"})))) {
                // When the test fails the X is silent, so "breaux" gives only PR.
                add("KS");
            }
            cur += string_at(cur + 1, {"C", "X"}) ? 2 : 1;
            break;
        case 'Z':
            if (at(cur + 1) == 'H') { // Chinese pinyin, as in "zhao"
                add("J");
                cur += 2;
                break;
            }
            if (string_at(cur + 1, {"ZO", "ZI", "ZA"}) ||
                (slavo_germanic_ && cur > 0 && at(cur - 1) != 'T')) {
                // "pizza" gives PS and PTS. The second Z is passed below with the first.
                add("S", "TS");
            } else {
                add("S");
            }
            cur += at(cur + 1) == 'Z' ? 2 : 1;
            break;
        default:
            // Digits, blanks, hyphens and accented letters without a rule add nothing but still
            // take up a position. In "élan" the A is therefore not a first vowel, and the code is
            // LN.
            cur += 1;
            break;
        }
    }

    Codes codes{primary_, secondary_};
    // Equal codes are reported once, so an empty secondary means there is no separate alternative
    // to compare. A word without any coded letter leaves both empty.
    if (codes.secondary == codes.primary) {
        codes.secondary.clear();
    }
    return codes;
}

} // namespace

// Builds a fresh encoder for each call, so nothing carries over from one word to the next.
Codes double_metaphone(std::string_view word)
{
    return Encoder(word).run();
}

} // namespace tolvan::metaphone
