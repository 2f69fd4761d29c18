#pragma once
// Test helpers: a temporary folder removed at the end of the test, and one that
// also becomes the program's data-folder base (LOCALAPPDATA) for the test.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvan::test {

class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for its lifetime, then restores it.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// LOCALAPPDATA points into a fresh temporary folder, APPDATA is unset; the data
// folder is therefore base()/"Tolvan".
class TempDataFolder
{
public:
    TempDataFolder();
    const std::filesystem::path& base() const { return temp_.path(); }
    std::filesystem::path data() const { return temp_.path() / "Tolvan"; }

private:
    TempFolder temp_;
    ScopedEnv local_;
    ScopedEnv roaming_;
};

// Writes bytes to a file, creating its folder.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

} // namespace tolvan::test
