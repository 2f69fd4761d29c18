#pragma once
// The command line as UTF-8 words, on every system.

#include <string>
#include <vector>

namespace tolvan::app {

// The arguments after the program name.
std::vector<std::string> utf8_args(int argc, char** argv);

} // namespace tolvan::app
