/*
 * Scores how alike two sequences are by finding their matching blocks and dividing twice the
 * matched size by the combined length. Texts and word lists are first turned into dense numeric
 * ids; Matcher indexes the second sequence by id, then repeatedly takes the longest common block
 * of a range and queues what lies on either side. Its working memory is shared per thread, so one
 * matcher must be finished with before another is built on that thread. ASCII texts of at most 64
 * characters take a separate path that counts matches without building blocks.
 */
#include "text/similarity.h"

#include "text/unicode.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace tolvan::similarity {

namespace {

// Reusable working memory of one matcher run.
struct Scratch
{
    std::vector<std::uint32_t> offsets; // b2j as CSR: positions of id k in [offsets[k], offsets[k+1])
    // Ascending within each id, because b is scanned from left to right; the binary search in
    // longest relies on it.
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> prev; // length of the match ending at j-1 of the previous row, at index j
    std::vector<std::uint32_t> cur;
    // Indexes written in prev, so that clearing a row costs only its matches and not lb + 1
    // entries.
    std::vector<std::uint32_t> touched_prev;
    std::vector<std::uint32_t> touched_cur;
};

// Holds views of both inputs and a reference to the scratch, so they must outlive it. Ids in a and
// b must be below the alphabet, since they index offsets directly.
class Matcher
{
public:
    Matcher(std::span<const std::uint32_t> a,
            std::span<const std::uint32_t> b,
            std::size_t alphabet,
            Scratch& s)
        : a_(a)
        , b_(b)
        , s_(s)
    {
        const std::size_t lb = b.size();
        // Counts go one slot up, so that the running sum turns them into start offsets. For b =
        // {2, 0, 2} and an alphabet of 3 the counts {0, 1, 0, 2} become offsets {0, 1, 1, 3} and
        // positions {1, 0, 2}.
        s_.offsets.assign(alphabet + 1, 0);
        for (std::uint32_t id : b) {
            ++s_.offsets[id + 1];
        }
        // Autojunk: with 200 items or more in b, ids occurring more than
        // lb/100 + 1 times are left out of the index.
        if (lb >= 200) {
            // With lb = 200 the limit is 3, so an id seen four times is already popular.
            const std::size_t ntest = lb / 100 + 1;
            for (std::size_t k = 1; k <= alphabet; ++k) {
                if (s_.offsets[k] > ntest) {
                    // Must happen before the running sum: a zero count leaves the id with an empty
                    // range of positions.
                    s_.offsets[k] = 0;
                    popular_ = true;
                }
            }
        }
        std::partial_sum(s_.offsets.begin(), s_.offsets.end(), s_.offsets.begin());
        s_.positions.resize(s_.offsets[alphabet]);
        std::vector<std::uint32_t>& fill = s_.touched_cur; // borrowed as a cursor array
        fill.assign(s_.offsets.begin(), s_.offsets.end() - 1);
        for (std::size_t j = 0; j < lb; ++j) {
            const std::uint32_t id = b[j];
            if (s_.offsets[id + 1] != s_.offsets[id]) {
                s_.positions[fill[id]++] = static_cast<std::uint32_t>(j);
            }
        }
        // longest expects this list to start empty; leftover cursors would be taken for row
        // indexes.
        fill.clear();
        s_.prev.assign(lb + 1, 0);
        s_.cur.assign(lb + 1, 0);
        s_.touched_prev.clear();
    }

    // Finds the longest common block inside two half-open ranges, going through a row by row and
    // visiting only the places in b that hold the same id. It needs prev to be zero on entry and
    // leaves it zero for the next range.
    Block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi)
    {
        std::size_t besti = alo;
        std::size_t bestj = blo;
        std::size_t bestsize = 0;
        for (std::size_t i = alo; i < ahi; ++i) {
            const std::uint32_t id = a_[i];
            const std::uint32_t* first = s_.positions.data() + s_.offsets[id];
            const std::uint32_t* last = s_.positions.data() + s_.offsets[id + 1];
            first = std::lower_bound(first, last, static_cast<std::uint32_t>(blo));
            for (const std::uint32_t* p = first; p != last; ++p) {
                const std::size_t j = *p;
                if (j >= bhi) {
                    break;
                }
                // For a = "ab" and b = "xab", the match at j = 1 stores 1 at index 2; the next row
                // reads it at j = 2, gets k = 2 and places the block at 0 in a and 1 in b.
                const std::uint32_t k = s_.prev[j] + 1;
                s_.cur[j + 1] = k;
                s_.touched_cur.push_back(static_cast<std::uint32_t>(j + 1));
                // Strictly greater, so that the earliest block in a, then in b, wins a tie.
                if (k > bestsize) {
                    besti = i + 1 - k;
                    bestj = j + 1 - k;
                    bestsize = k;
                }
            }
            // The old row is zeroed before the swap because it becomes the next cur, and entries
            // without a match have to read as 0.
            for (std::uint32_t t : s_.touched_prev) {
                s_.prev[t] = 0;
            }
            s_.prev.swap(s_.cur);
            s_.touched_prev.swap(s_.touched_cur);
            s_.touched_cur.clear();
        }
        for (std::uint32_t t : s_.touched_prev) {
            s_.prev[t] = 0;
        }
        s_.touched_prev.clear();

        // Extend over equal neighbours; without autojunk the search above
        // already found maximal blocks and this changes nothing.
        if (popular_) {
            while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
                --besti;
                --bestj;
                ++bestsize;
            }
            // This can also start from an empty block: if both inputs are the same item 200 times,
            // the search finds nothing, and this loop grows the block from the range starts to
            // 200.
            while (besti + bestsize < ahi && bestj + bestsize < bhi &&
                   a_[besti + bestsize] == b_[bestj + bestsize]) {
                ++bestsize;
            }
        }
        return {besti, bestj, bestsize};
    }

    // Works through a list of pending ranges instead of recursing, so long inputs cannot exhaust
    // the call stack. The order of handling is free, as the blocks are sorted afterwards.
    std::vector<Block> blocks()
    {
        const std::size_t la = a_.size();
        const std::size_t lb = b_.size();
        struct Range
        {
            std::size_t alo, ahi, blo, bhi;
        };
        std::vector<Range> queue{{0, la, 0, lb}};
        std::vector<Block> found;
        while (!queue.empty()) {
            const Range r = queue.back();
            queue.pop_back();
            const Block x = longest(r.alo, r.ahi, r.blo, r.bhi);
            if (x.size != 0) {
                found.push_back(x);
                if (r.alo < x.a && r.blo < x.b) {
                    queue.push_back({r.alo, x.a, r.blo, x.b});
                }
                if (x.a + x.size < r.ahi && x.b + x.size < r.bhi) {
                    queue.push_back({x.a + x.size, r.ahi, x.b + x.size, r.bhi});
                }
            }
        }
        std::sort(found.begin(), found.end(), [](const Block& l, const Block& r) {
            return std::tie(l.a, l.b, l.size) < std::tie(r.a, r.b, r.size);
        });
        std::vector<Block> merged;
        Block run{0, 0, 0};
        for (const Block& x : found) {
            // The empty starting run also accepts a first block at (0, 0). Blocks (0, 0, 2) and
            // (2, 2, 3) become (0, 0, 5).
            if (run.a + run.size == x.a && run.b + run.size == x.b) {
                run.size += x.size;
            } else {
                if (run.size != 0) {
                    merged.push_back(run);
                }
                run = x;
            }
        }
        if (run.size != 0) {
            merged.push_back(run);
        }
        merged.push_back({la, lb, 0});
        return merged;
    }

private:
    std::span<const std::uint32_t> a_;
    std::span<const std::uint32_t> b_;
    Scratch& s_;
    bool popular_ = false;
};

Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

// Dense ids for two code point sequences.
std::size_t dense_ids(std::u32string_view a,
                      std::u32string_view b,
                      std::vector<std::uint32_t>& ia,
                      std::vector<std::uint32_t>& ib)
{
    char32_t max = 0;
    for (char32_t c : a) {
        max = std::max(max, c);
    }
    for (char32_t c : b) {
        max = std::max(max, c);
    }
    ia.resize(a.size());
    ib.resize(b.size());
    // Small code points serve as their own ids, which saves the sorting; the alphabet is then 256
    // even if few values occur.
    if (max < 0x100) {
        std::copy(a.begin(), a.end(), ia.begin());
        std::copy(b.begin(), b.end(), ib.begin());
        return 0x100;
    }
    std::u32string all;
    all.reserve(a.size() + b.size());
    all.append(a);
    all.append(b);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    auto id = [&](char32_t c) {
        return static_cast<std::uint32_t>(std::lower_bound(all.begin(), all.end(), c) - all.begin());
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        ia[i] = id(a[i]);
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
        ib[j] = id(b[j]);
    }
    return all.size();
}

} // namespace

std::vector<Block>
matching_blocks_ids(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::size_t alphabet)
{
    Matcher m(a, b, alphabet, scratch());
    return m.blocks();
}

std::vector<Block> matching_blocks(std::u32string_view a, std::u32string_view b)
{
    std::vector<std::uint32_t> ia;
    std::vector<std::uint32_t> ib;
    const std::size_t alphabet = dense_ids(a, b, ia, ib);
    return matching_blocks_ids(ia, ib, alphabet);
}

std::vector<Block> matching_blocks(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::unordered_map<std::string_view, std::uint32_t> ids;
    auto id = [&](const std::string& w) {
        // The size is read before the insertion, so a new word gets the next number, while a known
        // word keeps its first one. Words {on, off} and {off, in} give {0, 1} and {1, 2}.
        auto [it, added] = ids.emplace(w, static_cast<std::uint32_t>(ids.size()));
        return it->second;
    };
    std::vector<std::uint32_t> ia;
    std::vector<std::uint32_t> ib;
    ia.reserve(a.size());
    ib.reserve(b.size());
    for (const std::string& w : a) {
        ia.push_back(id(w));
    }
    for (const std::string& w : b) {
        ib.push_back(id(w));
    }
    return matching_blocks_ids(ia, ib, ids.size());
}

std::size_t match_count(std::span<const Block> blocks)
{
    std::size_t m = 0;
    for (const Block& x : blocks) {
        m += x.size;
    }
    return m;
}

double ratio_of(std::size_t matches, std::size_t total)
{
    if (total == 0) {
        return 1.0;
    }
    return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

double ratio(std::u32string_view a, std::u32string_view b)
{
    return ratio_of(match_count(matching_blocks(a, b)), a.size() + b.size());
}

double ratio(std::string_view a, std::string_view b)
{
    const bool ascii = std::all_of(a.begin(), a.end(), [](char c) { return (c & 0x80) == 0; }) &&
                       std::all_of(b.begin(), b.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
        return ratio_of(ascii_matches(a, b), a.size() + b.size());
    }
    // Both decoded temporaries live until the end of the full expression, so the views stay valid
    // during the call.
    return ratio(std::u32string_view(unicode::decode(a)), std::u32string_view(unicode::decode(b)));
}

double ratio(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return ratio_of(match_count(matching_blocks(a, b)), a.size() + b.size());
}

namespace {

// Match count of two short texts (both at most SMALL characters). Without the
// popular-item rule, which needs 200 items, the longest block of a range is
// the first maximum of the plain dynamic programme in row order, exactly as
// the indexed search finds it; no allocation.
constexpr std::size_t SMALL = 64;

std::size_t small_matches(std::string_view a, std::string_view b)
{
    struct Range
    {
        std::uint8_t alo, ahi, blo, bhi;
    };
    // Waiting ranges do not overlap in a, and those pushed later hold at least one character each,
    // so 64 characters cannot fill more than the 65 slots.
    Range stack[SMALL + 1];
    std::size_t top = 0;
    stack[top++] = {0, static_cast<std::uint8_t>(a.size()), 0, static_cast<std::uint8_t>(b.size())};
    std::size_t total = 0;
    std::uint8_t row[2][SMALL + 1];
    while (top > 0) {
        const Range r = stack[--top];
        std::size_t besti = r.alo;
        std::size_t bestj = r.blo;
        std::size_t bestsize = 0;
        std::uint8_t* prev = row[0];
        std::uint8_t* cur = row[1];
        std::fill(prev + r.blo, prev + r.bhi + 1, std::uint8_t{0});
        cur[r.blo] = 0;
        for (std::size_t i = r.alo; i < r.ahi; ++i) {
            const char ai = a[i];
            for (std::size_t j = r.blo; j < r.bhi; ++j) {
                // cur[j + 1]: length of the common block ending at a[i], b[j].
                const std::uint8_t k = ai == b[j] ? static_cast<std::uint8_t>(prev[j] + 1) : std::uint8_t{0};
                cur[j + 1] = k;
                if (k > bestsize) {
                    besti = i + 1 - k;
                    bestj = j + 1 - k;
                    bestsize = k;
                }
            }
            std::swap(prev, cur);
            cur[r.blo] = 0;
        }
        if (bestsize == 0) {
            continue;
        }
        total += bestsize;
        if (r.alo < besti && r.blo < bestj) {
            stack[top++] = {r.alo, static_cast<std::uint8_t>(besti), r.blo, static_cast<std::uint8_t>(bestj)};
        }
        if (besti + bestsize < r.ahi && bestj + bestsize < r.bhi) {
            stack[top++] = {static_cast<std::uint8_t>(besti + bestsize), r.ahi,
                            static_cast<std::uint8_t>(bestj + bestsize), r.bhi};
        }
    }
    return total;
}

} // namespace

std::size_t ascii_matches(std::string_view a, std::string_view b)
{
    if (a.size() <= SMALL && b.size() <= SMALL) {
        return small_matches(a, b);
    }
    thread_local std::vector<std::uint32_t> ia;
    thread_local std::vector<std::uint32_t> ib;
    ia.assign(a.begin(), a.end());
    ib.assign(b.begin(), b.end());
    for (auto& c : ia) {
        // Keeps the ids below the 0x80 passed as the alphabet, as char may be signed and widen to
        // a large value.
        c &= 0x7F;
    }
    for (auto& c : ib) {
        c &= 0x7F;
    }
    Matcher m(ia, ib, 0x80, scratch());
    return match_count(m.blocks());
}

} // namespace tolvan::similarity
