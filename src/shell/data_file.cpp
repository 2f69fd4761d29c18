#include "shell/data_file.h"

#include "platform/atomic_file.h"

namespace tolvan::data_file {

std::optional<Json> parse_object(const std::string& text)
{
    // The parser rejects invalid UTF-8 inside strings; a byte-order mark is
    // accepted, as editors on Windows write one.
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<Json> read_object(const std::filesystem::path& path)
{
    std::optional<std::string> text = platform::read_file(path);
    if (!text) {
        return std::nullopt;
    }
    return parse_object(*text);
}

std::string dump(const Json& value)
{
    return value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

bool write(const std::filesystem::path& path, const Json& value)
{
    return platform::write_file_atomic(path, dump(value));
}

} // namespace tolvan::data_file
