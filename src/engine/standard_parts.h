#pragma once
// The parts the program builds its dictation engine from: the Parakeet speech
// recogniser, the clean-up model, the audit extractor and the writer, the
// PortAudio recorder and the program's own text stages, on the desktop the
// caller supplies (the platform's services, or a stand-in that only records
// what would be inserted).
//
// Threads: call on the user-interface thread, before the engine is made.

#include "engine/parts.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace tolvan::engine {

// Readings the tests replace; absent ones come from the platform.
struct StandardOptions
{
    // Free physical memory in bytes, for the language models' memory guard.
    std::function<std::optional<std::uint64_t>()> available_memory;
    // Logical processors, from which the language models' thread count follows.
    std::function<std::optional<unsigned>()> processor_count;
};

EngineParts standard_parts(platform::Services desktop, StandardOptions options = {});

} // namespace tolvan::engine
