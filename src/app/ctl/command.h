#pragma once
// The console companion's command table. Each subsystem adds its commands in a
// file of its own; main() only dispatches.

#include <functional>
#include <string>
#include <vector>

namespace tolvan::ctl {

// Exit statuses: 0 done, 1 the work failed, 2 bad arguments (nothing written).
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

using Args = std::vector<std::string>;

struct Command
{
    std::string name;  // first word on the command line
    std::string usage; // the rest of the usage line, e.g. "set KEY JSON"
    // Receives the words after the name; returns the exit status.
    std::function<int(const Args&)> run;
    // True for the arguments with which the command changes the program's data
    // files. Those runs are refused while the program is running, whose next
    // save would overwrite the change.
    std::function<bool(const Args&)> changes_data = {};
};

inline constexpr const char* PROGRAM_RUNNING_MESSAGE =
    "Tolvan is running: quit it first, or its next save would overwrite this change";

class Registry
{
public:
    void add(Command command) { commands_.push_back(std::move(command)); }
    int dispatch(const Args& argv) const;
    void print_usage() const;

private:
    std::vector<Command> commands_;
};

// Prints "usage: tolvanctl <name> <usage>" to standard error and returns EXIT_USAGE.
int usage(const std::string& name, const std::string& rest);

// Strict number parsing for arguments.
bool parse_double(const std::string& text, double& out);
bool parse_int(const std::string& text, long long& out);

void add_config_commands(Registry& registry);
void add_stats_commands(Registry& registry);
void add_keys_commands(Registry& registry);
void add_speech_commands(Registry& registry);
void add_llm_commands(Registry& registry);
void add_text_commands(Registry& registry);
void add_engine_commands(Registry& registry);

} // namespace tolvan::ctl
