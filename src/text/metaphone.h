#pragma once
// Double Metaphone (Lawrence Philips, 2000): two phonetic keys for a word, the
// primary for the most common pronunciation and the secondary for an
// alternative one. Codes are full length (the original's cut to four
// characters is not applied). The secondary is empty when it equals the
// primary. Characters the algorithm does not know (digits, punctuation,
// letters other than A-Z, Ç and Ñ) give no code.
//
// Thread use: a pure function, callable from any thread.

#include <string>
#include <string_view>

namespace tolvan::metaphone {

struct Codes
{
    std::string primary;
    std::string secondary;
    bool operator==(const Codes&) const = default;
};

// `word` is UTF-8; letters are compared without regard to case.
Codes double_metaphone(std::string_view word);

} // namespace tolvan::metaphone
