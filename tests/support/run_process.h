#pragma once
// Runs a program with extra environment variables and captures its output.

#include <map>
#include <string>
#include <vector>

namespace tolvan::test {

struct ProcessResult
{
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

} // namespace tolvan::test
