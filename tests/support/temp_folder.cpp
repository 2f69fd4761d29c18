/*
 * Gives tests a private folder and temporary environment variables, both undone by destructors.
 * Nested ScopedEnv objects for one variable unwind correctly because each saves the value it
 * found.
 */
#include "support/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace tolvan::test {

namespace fs = std::filesystem;

TempFolder::TempFolder()
{
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tolvan-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
{
    if (const char* old = std::getenv(name_.c_str())) {
        // Copied, because the setenv below may invalidate the pointer. An unset variable leaves
        // old_ empty, which the destructor answers with unsetenv.
        old_ = old;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

TempDataFolder::TempDataFolder()
    : local_("LOCALAPPDATA", temp_.path().string())
    , roaming_("APPDATA", std::nullopt)
{
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace tolvan::test
