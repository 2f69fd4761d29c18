/*
 * Walks the encoder frames greedily, feeding each emitted token back into the joint until the
 * frames run out. Each pass moves to a later frame or emits a token under a per-frame cap of at
 * least 1, so the loop ends.
 */
#include "models/tdt_decoder.h"

#include <algorithm>
#include <stdexcept>

namespace tolvan::models::tdt_decoder {

std::vector<Token> decode(Joint& joint, std::int64_t frames, const Options& options)
{
    std::vector<Token> tokens;
    const int max_tokens = std::max(1, options.max_tokens_per_step);
    std::int32_t last = options.blank;
    int emitted_here = 0;
    std::int64_t t = 0;
    while (t < frames) {
        std::span<const float> logits = joint.step(t, last);
        if (static_cast<int>(logits.size()) <= options.vocab_size) {
            throw std::runtime_error("the speech model's joint gives no duration logits");
        }
        // With vocab_size 4 and 7 logits, indices 4 to 6 stand for durations 0 to 2, so a maximum
        // at index 6 gives step 2.
        const auto token_end = logits.begin() + options.vocab_size;
        const int token = static_cast<int>(std::max_element(logits.begin(), token_end) - logits.begin());
        const auto step = static_cast<std::int64_t>(std::max_element(token_end, logits.end()) - token_end);
        if (token != options.blank) {
            joint.accept();
            tokens.push_back({token, t});
            last = token;
            ++emitted_here;
        }
        if (step > 0) {
            t += step;
            emitted_here = 0;
        } else if (token == options.blank || emitted_here >= max_tokens) {
            t += 1;
            emitted_here = 0;
        }
    }
    return tokens;
}

} // namespace tolvan::models::tdt_decoder
