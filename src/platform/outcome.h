#pragma once
// The result of a desktop action that can fail: empty `error` means it worked.
// The error text is shown to the user as is (for instance inside
// "Transcription failed: {error}"), so it says what went wrong in plain words.

#include <string>
#include <utility>

namespace tolvan::platform {

struct Outcome
{
    std::string error;

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }

    static Outcome success() { return {}; }
    static Outcome failure(std::string message)
    {
        return Outcome{message.empty() ? std::string("unknown error") : std::move(message)};
    }
};

} // namespace tolvan::platform
