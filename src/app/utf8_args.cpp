/*
 * Returns the words after the program name as UTF-8, converted from the wide command line on
 * Windows and copied from argv elsewhere.
 */
#include "app/utf8_args.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace tolvan::app {

std::vector<std::string> utf8_args(int argc, char** argv)
{
    std::vector<std::string> words;
#ifdef _WIN32
    // argv is in the ANSI code page on Windows; take the wide command line.
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide != nullptr && i < count; ++i) {
        // With length -1 the size includes the closing null, so "abc" reports 4 and the string
        // gets 3 characters.
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, word.data(), size, nullptr, nullptr);
        words.push_back(std::move(word));
    }
    LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
#endif
    return words;
}

} // namespace tolvan::app
