#pragma once
// The similarity ratio of two sequences, computed exactly as Python's
// difflib.SequenceMatcher does with autojunk on and no junk function:
//
// - the matching blocks come from taking the longest common block (ties: the
//   one starting earliest in the first sequence, then earliest in the second)
//   and recursing on the pieces to its left and right;
// - when the second sequence has 200 items or more, items that occur in it more
//   than len/100 + 1 times are "popular": a block is first sought without them
//   and only then extended over them;
// - ratio = 2·M / (|a| + |b|), where M is the total size of the blocks; two
//   empty inputs give 1.0.
//
// Texts are compared by Unicode code points (UTF-8 decoded), word lists by
// exact word equality.
//
// Thread use: pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::similarity {

// a[a .. a+size) equals b[b .. b+size).
struct Block
{
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t size = 0;
    bool operator==(const Block&) const = default;
};

// The matching blocks in increasing order, adjacent blocks merged, followed by
// the sentinel (|a|, |b|, 0), as SequenceMatcher.get_matching_blocks gives them.
// Elements are dense ids below `alphabet`.
std::vector<Block>
matching_blocks_ids(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::size_t alphabet);

std::vector<Block> matching_blocks(std::u32string_view a, std::u32string_view b);
std::vector<Block> matching_blocks(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Total size of the blocks.
std::size_t match_count(std::span<const Block> blocks);

// 2·matches / total, 1.0 when total is 0.
double ratio_of(std::size_t matches, std::size_t total);

double ratio(std::u32string_view a, std::u32string_view b);
// Over the code points of two UTF-8 texts.
double ratio(std::string_view a, std::string_view b);
double ratio(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Number of matching characters of two ASCII texts (the fast path the
// dictionary's correction uses; bytes are the characters).
std::size_t ascii_matches(std::string_view a, std::string_view b);

} // namespace tolvan::similarity
