#pragma once
// The speech model's token table (vocab.txt: one "piece id" pair a line, the
// blank written "<blk>") and the turning of token ids into text: "▁" (U+2581)
// marks the start of a word and becomes a space; a space at the very start,
// and one before a character that is not part of a word (punctuation, the
// end), is dropped.
//
// Thread use: parse once, then any number of threads may read.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::models::vocabulary {

class Vocabulary
{
public:
    // False with a message when the text is not a complete table: ids must be
    // 0..n-1, each once, and "<blk>" must be one of them.
    bool parse(std::string_view text, std::string* error);

    int size() const { return static_cast<int>(pieces_.size()); }
    int blank() const { return blank_; }
    const std::string& piece(int id) const { return pieces_.at(static_cast<std::size_t>(id)); }

    // The text of a token sequence; the blank and unknown ids give nothing.
    std::string text_of(std::span<const int> ids) const;

private:
    std::vector<std::string> pieces_;
    int blank_ = -1;
};

// The spacing rule alone, on text whose markers are already spaces.
std::string tidy_spaces(std::string_view joined);

} // namespace tolvan::models::vocabulary
