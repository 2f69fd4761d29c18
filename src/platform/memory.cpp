/*
 * Finds the MemAvailable line in meminfo text and turns its number and unit into bytes. The scan
 * goes line by line and the first match decides: either it parses completely or the result is
 * absent, without a look at later lines.
 */
#include "platform/memory.h"

#include <charconv>

namespace tolvan::platform {

std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo)
{
    constexpr std::string_view kKey = "MemAvailable:";
    std::size_t at = 0;
    while (at < meminfo.size()) {
        std::size_t end = meminfo.find('\n', at);
        if (end == std::string_view::npos) {
            end = meminfo.size();
        }
        std::string_view line = meminfo.substr(at, end - at);
        // For the last line this passes the end of the text, which ends the loop.
        at = end + 1;
        if (!line.starts_with(kKey)) {
            continue;
        }
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        std::uint64_t value = 0;
        auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // No digits, a minus sign and a number too large for 64 bits all end here.
        if (ec != std::errc() || rest == line.data()) {
            return std::nullopt;
        }
        std::string_view unit(rest, static_cast<std::size_t>(line.data() + line.size() - rest));
        while (!unit.empty() && unit.front() == ' ') {
            unit.remove_prefix(1);
        }
        while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) {
            unit.remove_suffix(1);
        }
        // The kernel always writes kB (meaning KiB); a bare number is bytes.
        if (unit == "kB") {
            // The bound keeps the product from wrapping; 2048 kB passes and gives 2097152.
            if (value > UINT64_MAX / 1024) {
                return std::nullopt;
            }
            return value * 1024;
        }
        if (unit.empty()) {
            return value;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tolvan::platform
