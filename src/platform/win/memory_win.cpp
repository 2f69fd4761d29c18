#include "platform/memory.h"

#include <windows.h>

namespace tolvan::platform {

std::optional<std::uint64_t> available_physical_memory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.ullAvailPhys);
}

std::optional<unsigned> logical_processor_count()
{
    // Counts across all processor groups, so machines with more than 64
    // logical processors are seen whole.
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(n);
}

} // namespace tolvan::platform
