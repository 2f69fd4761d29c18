#pragma once
// Machine resources the model loaders size themselves by. Any thread may call
// these; each call reads the system afresh.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvan::platform {

// Physical memory that can be given to a new allocation without swapping, in
// bytes (MemAvailable on Linux, ullAvailPhys on Windows); absent when the
// system does not say.
std::optional<std::uint64_t> available_physical_memory();

// Logical processors of the machine; absent when the system does not say.
std::optional<unsigned> logical_processor_count();

// Reads the "MemAvailable:" line of /proc/meminfo-formatted text, in bytes.
// Exposed for the tests; absent when the line is missing or malformed.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo);

} // namespace tolvan::platform
