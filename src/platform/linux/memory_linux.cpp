/*
 * Reads the available memory from /proc/meminfo and the online processor count from sysconf,
 * giving nullopt when either source yields nothing usable.
 */
#include "platform/atomic_file.h"
#include "platform/memory.h"

#include <unistd.h>

namespace tolvan::platform {

std::optional<std::uint64_t> available_physical_memory()
{
    std::optional<std::string> meminfo = read_file("/proc/meminfo");
    if (!meminfo) {
        return std::nullopt;
    }
    return parse_meminfo_available(*meminfo);
}

std::optional<unsigned> logical_processor_count()
{
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which the unsigned cast would turn into a huge count.
    if (n < 1) {
        return std::nullopt;
    }
    return static_cast<unsigned>(n);
}

} // namespace tolvan::platform
