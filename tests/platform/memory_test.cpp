// Available physical memory and the processor count, as the model loaders read them.

#include "platform/memory.h"

#include <gtest/gtest.h>

namespace {

using tolvan::platform::parse_meminfo_available;

// A kB value is multiplied by 1024: 3145728 becomes 3221225472. An unknown unit, a word in place
// of the number or a value too large for 64 bits gives nothing rather than a wrong figure.
TEST(Memory, MeminfoAvailableLine)
{
    struct Case
    {
        std::string text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       24546980 kB\nMemFree:        23000000 kB\nMemAvailable:   3145728 kB\n",
         3221225472ull},
        {"MemAvailable:\t1 kB", 1024},
        {"MemAvailable: 12345\n", 12345}, // no unit: bytes
        {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},
        {"MemAvailable: lots kB\n", std::nullopt},
        {"MemAvailable: 12 MB\n", std::nullopt},
        {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_meminfo_available(c.text), c.bytes) << c.text;
    }
}

TEST(Memory, ThisMachineAnswers)
{
    std::optional<std::uint64_t> free_ram = tolvan::platform::available_physical_memory();
    ASSERT_TRUE(free_ram.has_value());
    // 16ull << 20 is 16777216 bytes, or 16 MiB. The real figure varies by machine, so only a low
    // floor is checked.
    EXPECT_GT(*free_ram, 16ull << 20);
    std::optional<unsigned> cpus = tolvan::platform::logical_processor_count();
    ASSERT_TRUE(cpus.has_value());
    EXPECT_GE(*cpus, 1u);
}

} // namespace
