/*
 * Finds the command named by the first argument, runs it with the remaining words and hands its
 * exit status back. A command that says its arguments change data runs only while this process
 * holds the program's single-instance lock; the others run without it. The helpers below give the
 * commands a common usage error and number parsing that accepts a text only as a whole.
 */
#include "app/ctl/command.h"

#include "shell/single_instance.h"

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
        if (command.name != argv.front()) {
            continue;
        }
        const Args rest(argv.begin() + 1, argv.end());
        // A command without a changes_data function counts as read-only and takes no lock.
        if (!command.changes_data || !command.changes_data(rest)) {
            return command.run(rest);
        }
        // Holding the program's own lock keeps it from starting mid-change. The
        // program holds it for its whole run; another tolvanctl only briefly,
        // which the attempts wait out.
        if (!app::_acquire_single_instance()) {
            std::cerr << "tolvanctl: " << PROGRAM_RUNNING_MESSAGE << "\n";
            return EXIT_FAILED;
        }
        const int status = command.run(rest);
        app::_release_single_instance();
        return status;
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
    // strtod stops at the first character it cannot use. For "1.5x" that is the x, so the result
    // is false although out already holds 1.5.
    return end == text.c_str() + text.size();
}

bool parse_int(const std::string& text, long long& out)
{
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, out);
    // "12x" leaves ptr at the x and an out-of-range number sets ec, so both fail. Callers must
    // check the result before using out.
    return !text.empty() && ec == std::errc() && ptr == last;
}

} // namespace tolvan::ctl
