#pragma once
// Greedy decoding of a token-and-duration transducer (TDT), as onnx-asr does
// it for Parakeet:
//   t = 0; the first target is the blank.
//   While t < frames: run the joint on frame t with the last emitted token;
//   token = argmax of the first vocab_size logits, step = argmax index of the
//   duration logits (durations 0, 1, 2, ...). A non-blank token is emitted and
//   its new prediction state kept. If step > 0, t += step; otherwise, if the
//   token was the blank or max_tokens_per_step tokens came from this frame,
//   t += 1; else the next token is predicted on the same frame.
//
// Thread use: decode() runs on the caller's thread and only calls the Joint.

#include <cstdint>
#include <span>
#include <vector>

namespace tolvan::models::tdt_decoder {

struct Token
{
    int id = 0;
    std::int64_t frame = 0; // encoder frame (0.08 s each for Parakeet)
};

// The prediction and joint networks behind one call.
class Joint
{
public:
    virtual ~Joint() = default;
    // Logits for encoder frame `frame` given the previous token `target` and
    // the current prediction state: vocab_size token logits, then one logit per
    // duration. The state this produces is held as a candidate.
    virtual std::span<const float> step(std::int64_t frame, std::int32_t target) = 0;
    // The candidate state of the last step becomes the current state.
    virtual void accept() = 0;
};

struct Options
{
    int vocab_size = 0; // token logits, the blank included
    int blank = 0;
    int max_tokens_per_step = 10;
};

std::vector<Token> decode(Joint& joint, std::int64_t frames, const Options& options);

} // namespace tolvan::models::tdt_decoder
