// TDT greedy decoding, the token table and detokenisation, and where long
// takes are cut.

#include "models/speech_recognizer.h"
#include "models/tdt_decoder.h"
#include "models/vocabulary.h"

#include <gtest/gtest.h>
#include <map>

using namespace tolvan::models;

namespace {

// Tests the parts of speech recognition that need no model file. ScriptedJoint stands in for the
// network: decode() asks it for scores at a frame and target, picks a token and a duration, and
// calls accept() when it keeps the token. The vocabulary tests feed small tables to parse() and
// turn ids back into text, and the last test cuts synthetic samples with split_points().
constexpr int VOCAB = 6; // ids 0..4, blank 5
constexpr int BLANK = 5;
// Durations 0 to 3. Their scores follow the VOCAB token scores, so a full row holds ten values.
constexpr int DURATIONS = 4;

// Answers each (frame, target) from a script; a (frame, target) pair not in the
// script means the decoder asked something it should not have.
class ScriptedJoint : public tdt_decoder::Joint
{
public:
    struct Answer
    {
        int token;
        int duration;
    };
    // The key holds no step count, so asking twice for the same frame and target gives the same
    // answer; the max_tokens case relies on this.
    std::map<std::pair<std::int64_t, int>, Answer> script;
    std::vector<std::pair<std::int64_t, int>> calls;
    int accepted = 0;
    int pending_state = 0; // the state a step produced: the number of the step
    int state = 0;

    std::span<const float> step(std::int64_t frame, std::int32_t target) override
    {
        calls.emplace_back(frame, target);
        auto it = script.find({frame, target});
        if (it == script.end()) {
            // The throw fails the ASSERT_NO_THROW around decode() and names the frame and target
            // that were asked for.
            throw std::runtime_error("unscripted step at frame " + std::to_string(frame) + " after " +
                                     std::to_string(target));
        }
        // Each peak only has to beat the zeros in its own part of the row. For the answer {1, 0}
        // the peaks are at index 1 and at index 6 + 0 = 6.
        logits.assign(VOCAB + DURATIONS, 0.0f);
        logits[static_cast<std::size_t>(it->second.token)] = 5.0f;
        logits[static_cast<std::size_t>(VOCAB + it->second.duration)] = 3.0f;
        pending_state = static_cast<int>(calls.size());
        // The returned span views this member, so it holds good until the next step overwrites it.
        return logits;
    }
    void accept() override
    {
        ++accepted;
        state = pending_state;
    }
    std::vector<float> logits;
};

std::vector<int> ids_of(const std::vector<tdt_decoder::Token>& tokens)
{
    std::vector<int> ids;
    for (const auto& t : tokens) {
        ids.push_back(t.id);
    }
    return ids;
}

} // namespace

TEST(TdtDecoder, FollowsTokensAndDurations)
{
    struct Case
    {
        const char* name;
        std::int64_t frames;
        int max_tokens;
        std::map<std::pair<std::int64_t, int>, ScriptedJoint::Answer> script;
        std::vector<int> ids;
        std::vector<std::int64_t> at;
    };
    // Script entries read {frame, target} to {token, duration}. In the max_tokens case, frame 0
    // yields token 4 three times with duration 0; the limit of 3 then forces frame 1, where a
    // blank with duration 2 moves past the last frame. A blank with duration 0 still advances one
    // frame, since the decoder would otherwise ask the same question forever.
    const std::vector<Case> cases = {
        {"blank advances one frame; the first target is the blank",
         3,
         10,
         {{{0, BLANK}, {BLANK, 0}}, {{1, BLANK}, {2, 1}}, {{2, 2}, {BLANK, 1}}},
         {2},
         {1}},
        {"a blank with a duration skips frames",
         5,
         10,
         {{{0, BLANK}, {BLANK, 3}}, {{3, BLANK}, {1, 1}}, {{4, 1}, {BLANK, 1}}},
         {1},
         {3}},
        {"duration 0 keeps the frame; the next token sees the new target",
         2,
         10,
         {{{0, BLANK}, {1, 0}}, {{0, 1}, {2, 0}}, {{0, 2}, {BLANK, 0}}, {{1, 2}, {BLANK, 1}}},
         {1, 2},
         {0, 0}},
        {"at most max_tokens per frame",
         2,
         3,
         {{{0, BLANK}, {4, 0}}, {{0, 4}, {4, 0}}, {{1, 4}, {BLANK, 2}}},
         {4, 4, 4},
         {0, 0, 0}},
        {"a duration past the end stops", 4, 10, {{{0, BLANK}, {3, 3}}, {{3, 3}, {0, 3}}}, {3, 0}, {0, 3}},
        {"no frames, no calls", 0, 10, {}, {}, {}},
    };
    for (const auto& c : cases) {
        ScriptedJoint joint;
        joint.script = c.script;
        tdt_decoder::Options options{VOCAB, BLANK, c.max_tokens};
        std::vector<tdt_decoder::Token> tokens;
        ASSERT_NO_THROW(tokens = tdt_decoder::decode(joint, c.frames, options)) << c.name;
        EXPECT_EQ(ids_of(tokens), c.ids) << c.name;
        std::vector<std::int64_t> at;
        for (const auto& t : tokens) {
            at.push_back(t.frame);
        }
        EXPECT_EQ(at, c.at) << c.name;
        // In the first case the decoder takes three steps but emits one token, so accept() must
        // have run once. Accepting after a blank would move the state on without a token.
        EXPECT_EQ(joint.accepted, static_cast<int>(c.ids.size())) << c.name << ": state kept only for tokens";
    }
}

TEST(TdtDecoder, JointWithoutDurationsIsAnError)
{
    struct NoDurations : tdt_decoder::Joint
    {
        // Only the six token scores and nothing after them; the decoder has to check the length
        // before it looks for a duration.
        std::vector<float> logits = std::vector<float>(VOCAB, 0.0f);
        std::span<const float> step(std::int64_t, std::int32_t) override { return logits; }
        void accept() override {}
    } joint;
    EXPECT_THROW(tdt_decoder::decode(joint, 3, {VOCAB, BLANK, 10}), std::runtime_error);
}

TEST(Vocabulary, RejectsIncompleteTables)
{
    struct Case
    {
        const char* text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"", "no <blk>"},
        {"a 0\nb 1\n", "no <blk>"},
        {"a 0\n<blk> 2\n", "no token with id 1"},
        {"a 0\nb 0\n<blk> 1\n", "twice"},
        {"a 0\nnoid\n<blk> 1\n", "line 2"},
        {"a 0\nb x\n<blk> 2\n", "line 2"},
        {"a -1\n<blk> 0\n", "line 1"},
    };
    for (const auto& c : cases) {
        vocabulary::Vocabulary vocab;
        std::string error;
        EXPECT_FALSE(vocab.parse(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " -> " << error;
        // A failed parse leaves no half-filled table behind.
        EXPECT_EQ(vocab.size(), 0);
    }
}

TEST(Vocabulary, TurnsTokensIntoText)
{
    vocabulary::Vocabulary vocab;
    std::string error;
    // The bytes E2 96 81 are U+2581, the mark for the start of a word. The last line ends in \r\n,
    // so the carriage return must not spoil the id of the blank.
    const char* table = "<unk> 0\n\xE2\x96\x81Hello 1\n, 2\n\xE2\x96\x81world 3\n. 4\n\xE2\x96\x81( 5\n"
                        "x 6\n\xE2\x96\x81na\xC3\xAFve 7\n\xE2\x96\x81\xE2\x80\x94 8\n<blk> 9\r\n";
    ASSERT_TRUE(vocab.parse(table, &error)) << error;
    EXPECT_EQ(vocab.size(), 10);
    EXPECT_EQ(vocab.blank(), 9);
    struct Case
    {
        std::vector<int> ids;
        std::string text;
    };
    // Ids 1, 2, 3, 4 join as marked Hello, a comma, marked world and a full stop: marks become
    // spaces and the leading one is dropped. The blank, 9, adds nothing, so 1, 9, 3 reads like 1,
    // 3.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, "Hello, world."},
        {{}, ""},
        {{9, 9}, ""},
        {{1, 9, 3}, "Hello world"},
        {{1, 5, 6}, "Hello(x"},         // a marker before punctuation loses its space
        {{1, 7}, "Hello na\xC3\xAFve"}, // letters outside ASCII are word characters
        {{1, 8, 3}, "Hello\xE2\x80\x94 world"},
        {{2, 1}, ", Hello"},
        {{42, 1}, "Hello"}, // unknown ids give nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vocab.text_of(c.ids), c.text);
    }
}

TEST(SplitPoints, LongTakesAreCutAtTheQuietestMoment)
{
    using speech_recognizer::split_points;
    // At 16 kHz this is a limit of 10 s with a 3 s search. The quiet stretch at 8.5 s lies within
    // 3 s of the first limit. Counted from that cut the next limit is about 18.5 s, with the
    // stretch at 17 s in reach, and the remaining 8 s fit in one piece. That makes two cuts and,
    // with start and end, four bounds.
    const std::size_t piece = 16000 * 10;
    const std::size_t search = 16000 * 3;
    // Loud everywhere but one quiet 0.2 s stretch at 8.5 s and another at 17 s.
    std::vector<float> samples(16000 * 25, 0.5f);
    // Alternating signs keep the magnitude at 0.5 while a plain sum cancels out, so quiet has to
    // be judged by magnitude or energy.
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        samples[i] = -0.5f;
    }
    for (std::size_t at : {16000 * 85 / 10, 16000 * 17}) {
        for (std::size_t i = at; i < at + 3200; ++i) {
            samples[i] = 0.0f;
        }
    }
    auto bounds = split_points(samples, piece, search);
    ASSERT_EQ(bounds.size(), 4u);
    EXPECT_EQ(bounds.front(), 0u);
    EXPECT_EQ(bounds.back(), samples.size());
    EXPECT_GE(bounds[1], 16000u * 85 / 10);
    EXPECT_LE(bounds[1], 16000u * 85 / 10 + 3200);
    EXPECT_GE(bounds[2], 16000u * 17);
    EXPECT_LE(bounds[2], 16000u * 17 + 3200);
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        EXPECT_LE(bounds[i] - bounds[i - 1], piece);
    }
    // Short takes stay whole.
    EXPECT_EQ(split_points(std::vector<float>(1000), piece, search), (std::vector<std::size_t>{0, 1000}));
    // An empty take still has a first and a last bound, so front() and back() are valid for it
    // too.
    EXPECT_EQ(split_points({}, piece, search), (std::vector<std::size_t>{0, 0}));
}
