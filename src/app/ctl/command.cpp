#include "app/ctl/command.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

namespace tolvan::ctl {

int Registry::dispatch(const Args& argv) const
{
    if (argv.empty()) {
        print_usage();
        return EXIT_USAGE;
    }
    for (const Command& command : commands_) {
        if (command.name == argv.front()) {
            return command.run(Args(argv.begin() + 1, argv.end()));
        }
    }
    print_usage();
    return EXIT_USAGE;
}

void Registry::print_usage() const
{
    std::cerr << "usage: tolvanctl <command> [arguments]\n";
    for (const Command& command : commands_) {
        std::cerr << "  tolvanctl " << command.name << (command.usage.empty() ? "" : " ") << command.usage
                  << "\n";
    }
}

int usage(const std::string& name, const std::string& rest)
{
    std::cerr << "usage: tolvanctl " << name << (rest.empty() ? "" : " ") << rest << "\n";
    return EXIT_USAGE;
}

bool parse_double(const std::string& text, double& out)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

bool parse_int(const std::string& text, long long& out)
{
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, out);
    return !text.empty() && ec == std::errc() && ptr == last;
}

} // namespace tolvan::ctl
