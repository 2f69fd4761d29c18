/*
 * Fetches one file of a model repository from the hub into a local cache, or finds it there
 * without the network. A download asks for the file's commit, ETag and size, then takes a per-blob
 * lock, fills a resumable partial file, checks it and renames it to its blob name. After that it
 * links the blob under the commit's snapshot folder and writes the ref. Lookup walks the other
 * way, from ref to commit to snapshot, which is why the ref is written last. The calls share no
 * state in memory beyond curl's one-time start; what they share is the environment and the cache
 * folder.
 */
#include "models/hub.h"

#include "platform/atomic_file.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tolvan::models::hub {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
constexpr const char* REVISION = "main";
constexpr const char* USER_AGENT = "tolvan/0.1";
// Limits the connection phase; fetch_metadata also uses three times this value as the limit for
// its whole request.
constexpr long CONNECT_TIMEOUT_SECONDS = 10;
constexpr long STALL_SECONDS = 30;    // a transfer that moves nothing this long is dropped
// The loop in fetch_blob counts from 0 to this value inclusive, so 5 gives six attempts in total.
constexpr int RECONNECTS = 5;         // resumed attempts within one download
constexpr int RELATIVE_REDIRECTS = 5; // hops followed by hand for a renamed repository

// An unset variable and one set to nothing both come back empty, so callers need only test
// empty().
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Empty when none of the variables read here is set; paths built on it are then relative to the
// working directory.
fs::path home_dir()
{
#ifdef _WIN32
    if (auto profile = env("USERPROFILE"); !profile.empty()) {
        return fs::path(profile);
    }
#endif
    return fs::path(env("HOME"));
}

// "~" at the start and $NAME / ${NAME} anywhere, as the Python client expands them.
fs::path expand(const std::string& text)
{
    std::string out;
    std::size_t i = 0;
    // Only a lone "~" or one followed by a separator is replaced; "~name" stays as written.
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/' || text[1] == '\\')) {
        out = home_dir().string();
        i = 1;
    }
    while (i < text.size()) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::size_t start = i + 1;
        bool braced = start < text.size() && text[start] == '{';
        if (braced) {
            ++start;
        }
        std::size_t end = start;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
            ++end;
        }
        // A "$" with no name after it, or a "${" that is never closed, is ordinary text: copy the
        // "$" alone and go on with the next character.
        if (end == start || (braced && (end >= text.size() || text[end] != '}'))) {
            out += text[i++];
            continue;
        }
        // Calls getenv directly because env() cannot tell unset from empty: a variable set to
        // nothing expands to nothing, while an unset one keeps its "$NAME" text. The value goes
        // straight to the output, so a "$" inside it is not expanded again.
        const char* value = std::getenv(text.substr(start, end - start).c_str());
        if (value) {
            out += value;
        } else {
            out += text.substr(i, end + (braced ? 1 : 0) - i); // unknown names stay as written
        }
        // Continues after the name and its closing brace. For "${A}/x", start is 2 and end is 3,
        // so i becomes 4, the "/"; for "$A/x", end is 2 and i becomes 2.
        i = end + (braced ? 1 : 0);
    }
    return fs::path(out);
}

// Exactly four spellings count, in upper or lower case; an empty value, "0" or any other word is
// false.
bool truthy(std::string value)
{
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

bool offline()
{
    return truthy(env("HF_HUB_OFFLINE")) || truthy(env("TRANSFORMERS_OFFLINE"));
}

std::string endpoint()
{
    std::string url = env("HF_ENDPOINT");
    if (url.empty()) {
        url = DEFAULT_ENDPOINT;
    }
    // fetch_metadata adds its own "/" after the endpoint, so trailing ones here would double it.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// Accepts lower case only and the exact length: 40 for a commit id, 64 for a SHA-256.
// sha256_of_file writes lower case too, so the two can be compared as plain strings.
bool is_hex(std::string_view text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool name_char(char c)
{
    // The cast matters: std::isalnum is undefined for a negative value, which a plain char can
    // hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// "owner/name", each part made of letters, digits, "-", "_" and "." and
// neither "." nor "..".
bool valid_repo_id(std::string_view repo_id)
{
    auto slash = repo_id.find('/');
    if (slash == std::string_view::npos || repo_id.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    for (auto part : {repo_id.substr(0, slash), repo_id.substr(slash + 1)}) {
        // "." and ".." consist of permitted characters, so name_char alone would let them through
        // as path parts.
        if (part.empty() || part == "." || part == ".." ||
            !std::all_of(part.begin(), part.end(), name_char)) {
            return false;
        }
    }
    return true;
}

// A file name inside the repository: relative, "/"-separated, no empty, "." or
// ".." parts, no backslashes or drive letters. Anything else could lead out of
// the snapshot folder.
bool valid_filename(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    // The "<=" lets a trailing slash be seen as an empty last part. For "a/", start reaches 2,
    // which equals the size, and the empty part is refused; for "a", start becomes 2 against a
    // size of 1 and the loop ends.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Blob names come from the server's ETag; only plain names may become files.
bool valid_etag(std::string_view etag)
{
    // The ETag becomes a file name with suffixes added, so its length is bounded: 128 characters
    // plus ".incomplete" makes at most 139.
    return !etag.empty() && etag.size() <= 128 && etag != "." && etag != ".." &&
           std::all_of(etag.begin(), etag.end(), name_char);
}

// Both lookup and download call this before they build a path or URL from the names; on false,
// error holds text for the user.
bool check_names(std::string_view repo_id, std::string_view filename, std::string& error)
{
    if (!valid_repo_id(repo_id)) {
        error = "not a model repository id: " + std::string(repo_id);
        return false;
    }
    if (!valid_filename(filename)) {
        error = "not a file name inside a repository: " + std::string(filename);
        return false;
    }
    return true;
}

// Maps "owner/name" to "models--owner--name", the folder name used both in the cache and under
// ".locks".
std::string repo_folder_name(std::string_view repo_id)
{
    std::string name = "models--";
    for (char c : repo_id) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return name;
}

std::string what(std::string_view repo_id, std::string_view filename)
{
    return std::string(filename) + " of " + std::string(repo_id);
}

// Text made only of white space becomes empty: the first erase removes it all and the second has
// nothing left to do.
std::string trim(std::string text)
{
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

// Works byte by byte, so a UTF-8 character of two bytes yields two escapes. A space is 0x20: the
// high half gives 2 and the low half 0, hence "%20". keep_slash leaves the folders in a file name
// as URL path segments.
std::string percent_encode(std::string_view text, bool keep_slash)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> sha256_of_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet gcount()
        // still reports its bytes; they must be hashed before the loop condition ends the loop.
        if (in.gcount() > 0) {
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    // Tells a read error from the normal end of file, so a digest of half a file is not returned
    // as if it covered the whole.
    if (in.bad()) {
        return std::nullopt;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Two digits for each byte, so the 32-byte digest becomes 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- blob lock

// An exclusive lock on <cache>/.locks/<repo folder>/<etag>.lock, held while a
// blob is downloaded and linked. Other processes (ours or the Python client)
// wait for it.
class BlobLock
{
public:
    // Only remembers the path; the file is opened and locked in acquire().
    explicit BlobLock(const fs::path& path)
        : path_(path)
    {}
    ~BlobLock() { release(); }
    // A copy would hold the same handle and close it a second time.
    BlobLock(const BlobLock&) = delete;
    BlobLock& operator=(const BlobLock&) = delete;

    // Waits until the lock is ours; false with an error when it cannot be
    // taken or `cancel` was set while waiting.
    bool acquire(const std::atomic<bool>* cancel, std::string& error)
    {
        // The error is not looked at here, because a missing folder makes the open below fail with
        // a message of its own.
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
#ifdef _WIN32
        // The sharing flags let other processes open the same file while we hold it; the exclusion
        // comes from LockFileEx, not from the open.
        handle_ = CreateFileW(path_.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            error = "cannot create the lock file " + path_.string();
            return false;
        }
        for (;;) {
            OVERLAPPED overlapped{};
            // Asks without blocking and polls every 100 ms, since a blocking wait could not notice
            // the cancel flag.
            if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                           MAXDWORD, &overlapped)) {
                locked_ = true;
                return true;
            }
            if (cancel && cancel->load()) {
                error = "download cancelled";
                return false;
            }
            Sleep(100);
        }
#else
        // O_CLOEXEC keeps the descriptor out of programs started by this process. A flock lasts as
        // long as some copy of the descriptor is open, so an inherited one could hold the lock
        // after we close ours.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
        if (fd_ < 0) {
            error = "cannot create the lock file " + path_.string() + ": " + std::strerror(errno);
            return false;
        }
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return true;
            }
            // EWOULDBLOCK means someone else has the lock and EINTR that a signal came in between;
            // both lead to another try.
            if (errno != EWOULDBLOCK && errno != EINTR) {
                // No flock on this filesystem: go on unlocked; every writer
                // still renames a finished file into place.
                return true;
            }
            if (cancel && cancel->load()) {
                error = "download cancelled";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
#endif
    }

    // May be called repeatedly: after the first call the handle is reset and nothing is left to
    // close. The lock file stays on disk, because deleting it could leave one process locking the
    // old file and another a new one of the same name.
    void release()
    {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            if (locked_) {
                OVERLAPPED overlapped{};
                UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &overlapped);
            }
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
#else
        if (fd_ >= 0) {
            if (locked_) {
                ::flock(fd_, LOCK_UN);
            }
            ::close(fd_);
            fd_ = -1;
        }
#endif
        locked_ = false;
    }

private:
    fs::path path_;
    // Can be false while the file is open, after a cancelled wait or where flock is not supported;
    // release() then closes without unlocking.
    bool locked_ = false;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// ---------------------------------------------------------------- HTTP

void curl_init_once()
{
    static std::once_flag once;
    // The global start of libcurl is not thread-safe in every build and has to come before the
    // first handle; call_once makes concurrent downloads wait until it has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// HTTP header names ignore case, so they are stored in one form and get() must be asked with
// lower-case names.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Response headers of the last response, names in lower case.
struct Headers
{
    // Stays 0 until a status line has been read, which the callers' range tests treat as no
    // success.
    long status = 0;
    std::map<std::string, std::string> values;

    // A missing header and an empty one look the same to the caller.
    std::string get(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// libcurl calls this once for each header line, status lines included. Returning anything but the
// number of bytes given would abort the transfer, so lines without a colon are skipped and still
// counted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* headers = static_cast<Headers*>(user);
    // The data has no terminating zero, so the length must be passed along.
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->values.clear(); // a new response (after a redirect or a 100)
        auto space = line.find(' ');
        // Reads the number after the first space: "HTTP/1.1 302 Found" gives 302.
        headers->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        // Splits at the first colon only, so a value that holds colons itself, such as an address,
        // stays whole. A repeated header keeps its last value.
        headers->values[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
}

// Turns a transport failure into words a user can act on.
std::string transport_error(CURLcode code, const std::string& url)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return "no network: cannot reach the model hub at " + url;
    case CURLE_OPERATION_TIMEDOUT:
        return "the model hub did not answer in time (" + url + ")";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return "secure connection to the model hub failed (" + url + ")";
    // These four codes, together with the timeout, are the ones after which fetch_blob resumes.
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        return "the connection to the model hub dropped";
    default:
        return std::string("network error: ") + curl_easy_strerror(code);
    }
}

std::string
http_error(long status, const Headers& headers, std::string_view repo_id, std::string_view filename)
{
    std::string text = "the model hub answered " + std::to_string(status) + " for " + what(repo_id, filename);
    std::string code = headers.get("x-error-code");
    // The hub's own error code is tested before the status, so a 401 that carries RepoNotFound is
    // reported as a missing repository and not as a needed sign-in.
    if (code == "RepoNotFound") {
        text += " (no such repository)";
    } else if (code == "EntryNotFound") {
        text += " (no such file)";
    } else if (code == "GatedRepo" || status == 401 || status == 403) {
        text += " (the repository needs a sign-in)";
    } else if (status >= 500) {
        text += " (the hub has a problem; try again later)";
    }
    return text;
}

// Settings shared by the metadata request and the download. The caller owns the handle and must
// pass it to curl_easy_cleanup.
CURL* new_handle(const std::string& url)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    // Less than 1 byte per second for STALL_SECONDS ends the transfer as a timeout. There is no
    // limit on the total time here, so a large file may take as long as it needs while data still
    // moves.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
    // Keeps libcurl from using signals for its timeouts, which do not go together with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are bound to the same two protocols, so a server's answer cannot lead to a local
    // file or another scheme.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    return curl;
}

// What the hub says about one file. The commit names the snapshot folder; the ETag names the blob,
// its partial file and its lock.
struct Metadata
{
    std::string commit;
    std::string etag;
    std::uint64_t size = 0;
    std::string download_url;
};

// HEAD on the resolve URL. Relative redirects (a renamed repository) are
// followed here; an absolute one (the CDN) is where the GET goes.
bool fetch_metadata(std::string_view repo_id,
                    std::string_view filename,
                    Metadata& meta,
                    std::string& error,
                    bool& network_failed)
{
    const std::string base = endpoint();
    std::string url = base + "/" + std::string(repo_id) + "/resolve/" + percent_encode(REVISION, false) +
                      "/" + percent_encode(filename, true);
    // Tells download() whether a cached copy may stand in: true for transport errors and 5xx
    // answers, false when the hub gave a definite refusal such as 404 or an answer that cannot be
    // used.
    network_failed = false;
    for (int hop = 0; hop <= RELATIVE_REDIRECTS; ++hop) {
        Headers headers;
        CURL* curl = new_handle(url);
        // Without compression the reported length is that of the file itself, which is what the
        // received bytes are compared with.
        curl_slist* list = curl_slist_append(nullptr, "Accept-Encoding: identity");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        // The file's version and size are read from the hub's own answer. Following an absolute
        // redirect would lose them, because on_header clears the values at each new response.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, CONNECT_TIMEOUT_SECONDS * 3);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
        CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        curl_slist_free_all(list);
        if (code != CURLE_OK) {
            error = transport_error(code, base);
            network_failed = true;
            return false;
        }
        const long status = headers.status;
        const std::string location = headers.get("location");
        const bool redirect = status >= 300 && status < 400;
        // A location that starts with "//" names another host, so it is not treated as a path on
        // this one.
        if (redirect && location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0) {
            // Same host: take the new path and ask again.
            auto scheme_end = url.find("://");
            // Finds the end of the host name. With a five-letter scheme, "://" begins at position
            // 5 and the search starts at 8, past both slashes, so the first "/" found belongs to
            // the path.
            auto host_end = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
            url = url.substr(0, host_end) + location;
            continue;
        }
        if (!redirect && status != 200) {
            error = http_error(status, headers, repo_id, filename);
            network_failed = status >= 500;
            return false;
        }
        meta.commit = headers.get("x-repo-commit");
        // The linked headers are preferred over the plain ones.
        std::string etag = headers.get("x-linked-etag");
        if (etag.empty()) {
            etag = headers.get("etag");
        }
        // Drops the weak marker and the quotes: W/"abc" becomes abc.
        if (etag.rfind("W/", 0) == 0) {
            etag = etag.substr(2);
        }
        etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
        meta.etag = etag;
        std::string size = headers.get("x-linked-size");
        // The content length of a redirect counts the redirect's own body, so it stands in for the
        // file size only on a direct answer.
        if (size.empty() && !redirect) {
            size = headers.get("content-length");
        }
        // Commit and ETag become parts of paths below, so they are checked before use. At most 18
        // digits always fit in 64 bits, so std::stoull cannot overflow, and the digit test means
        // it cannot fail on other text.
        if (!is_hex(meta.commit, 40) || !valid_etag(meta.etag) || size.empty() || size.size() > 18 ||
            size.find_first_not_of("0123456789") != std::string::npos) {
            error = "the model hub's answer for " + what(repo_id, filename) +
                    " lacks the file's version or size (is a proxy in the way, or HF_ENDPOINT wrong?)";
            return false;
        }
        meta.size = std::stoull(size);
        meta.download_url = redirect && !location.empty() ? location : url;
        return true;
    }
    error = "the model hub redirected too often for " + what(repo_id, filename);
    return false;
}

// State of one attempt, shared by the three curl callbacks. on_header fills the headers before
// on_body sees the first byte, so on_body can decide by the status; a new attempt starts with a
// new Transfer.
struct Transfer
{
    std::FILE* file = nullptr;
    std::uint64_t received = 0; // bytes now in the partial file
    std::uint64_t total = 0;
    const Progress* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    Headers headers;
    bool write_failed = false;
    int write_errno = 0;
    bool first_body = true;
    std::uint64_t range_from = 0; // bytes asked to be skipped (files pass 2 GiB)
};

// Returning fewer bytes than were given makes libcurl stop; fetch_blob then finds write_failed and
// reports the disk error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (t->first_body) {
        t->first_body = false;
        if (t->headers.status < 200 || t->headers.status >= 300) {
            return bytes; // an error page; the status is reported afterwards
        }
        // A resumed request expects 206. With 500 of 800 bytes present, a 206 continues at byte
        // 500, but a 200 starts again at byte 0; appending that would give 1300 bytes, so the file
        // is emptied first.
        if (t->range_from > 0 && t->headers.status == 200) {
            // The server sent the whole file: drop what we had.
            std::fflush(t->file);
#ifdef _WIN32
            _chsize_s(_fileno(t->file), 0);
#else
            if (ftruncate(fileno(t->file), 0) != 0) {
                t->write_failed = true;
                t->write_errno = errno;
                return 0;
            }
#endif
            std::fseek(t->file, 0, SEEK_SET);
            t->received = 0;
        }
    }
    // Tested for every piece, since an error page can arrive in several and none of it may get
    // into the partial file.
    if (t->headers.status < 200 || t->headers.status >= 300) {
        return bytes;
    }
    // Flushing each piece brings a full disk to light here, while errno still tells the reason,
    // and keeps the file's size on disk up to date for anyone who watches the folder.
    if (std::fwrite(data, 1, bytes, t->file) != bytes || std::fflush(t->file) != 0) {
        t->write_failed = true;
        t->write_errno = errno;
        return 0;
    }
    t->received += bytes;
    // The pointer is set by fetch_blob, but the std::function behind it may be empty, and calling
    // an empty one throws.
    if (t->progress && *t->progress) {
        (*t->progress)(t->received, t->total);
    }
    return bytes;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
// while no data arrives, so cancelling works during a stall.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    return t->cancel && t->cancel->load() ? 1 : 0;
}

std::string disk_error(int err, const fs::path& path)
{
#ifdef ENOSPC
    if (err == ENOSPC) {
        return "disk full: no room for " + path.filename().string() + " in " + path.parent_path().string();
    }
#endif
    return "cannot write " + path.string() + ": " + std::strerror(err);
}

// Fills `partial` up to the expected size, resuming from what it holds.
bool fetch_blob(const Metadata& meta,
                const fs::path& partial,
                std::string_view repo_id,
                std::string_view filename,
                const Progress& progress,
                const std::atomic<bool>* cancel,
                std::string& error)
{
    for (int attempt = 0; attempt <= RECONNECTS; ++attempt) {
        std::error_code ec;
        // Measured anew at each attempt, so a retry continues from what the previous one managed
        // to write.
        std::uint64_t have = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
        if (ec) {
            have = 0;
        }
        // A partial file completed by an earlier run needs no request. An expected size of 0 skips
        // this test: the open below creates the empty file and the later size check passes with 0
        // equal to 0.
        if (meta.size > 0 && have >= meta.size) {
            error.clear();
            return true;
        }
        if (cancel && cancel->load()) {
            error = "download cancelled";
            return false;
        }
        Transfer t;
#ifdef _WIN32
        // Append mode creates the file when it is missing and keeps the bytes already there.
        t.file = _wfopen(partial.wstring().c_str(), L"ab");
#else
        t.file = std::fopen(partial.c_str(), "ab");
#endif
        if (!t.file) {
            error = disk_error(errno, partial);
            return false;
        }
        t.received = have;
        t.total = meta.size;
        t.progress = &progress;
        t.cancel = cancel;
        t.range_from = have;
        // Reports the starting point, so a resumed download does not appear to begin at zero.
        if (progress) {
            progress(have, meta.size);
        }
        CURL* curl = new_handle(meta.download_url);
        curl_slist* list = curl_slist_append(nullptr, "Accept-Encoding: identity");
        std::string range;
        if (have > 0) {
            // Offsets count from 0: with 500 bytes present, "bytes=500-" asks for everything from
            // the 501st byte on.
            range = "Range: bytes=" + std::to_string(have) + "-";
            list = curl_slist_append(list, range.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t.headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // Progress reporting is off by default in libcurl, and on_xfer would never be called
        // without this.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_xfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        curl_slist_free_all(list);
        // Closed before the size is read and before the file may be removed or renamed, which
        // Windows does not allow while it is open this way.
        std::fclose(t.file);

        // Tested before the curl code, because a stopped write also comes back as a curl error and
        // would be described as a network problem.
        if (t.write_failed) {
            error = disk_error(t.write_errno, partial);
            return false;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            error = "download cancelled";
            return false;
        }
        const long status = t.headers.status;
        if (code == CURLE_OK && status == 416 && have > 0) {
            // Our partial file is not a prefix of this file: start over.
            fs::remove(partial, ec);
            // With the file gone, the next attempt sends no Range header. It still counts towards
            // the limit, so the loop ends even if the server keeps answering this way.
            continue;
        }
        if (code == CURLE_OK && (status < 200 || status >= 300)) {
            error = http_error(status, t.headers, repo_id, filename);
            return false;
        }
        if (code == CURLE_OK) {
            std::uint64_t now = fs::file_size(partial, ec);
            // Removed on a wrong size so that the next call starts from nothing and does not build
            // on these bytes.
            if (ec || now != meta.size) {
                fs::remove(partial, ec);
                error = "the download of " + what(repo_id, filename) + " has the wrong size: expected " +
                        std::to_string(meta.size) + " bytes, received " + std::to_string(ec ? 0 : now) +
                        "; try again";
                return false;
            }
            error.clear();
            return true;
        }
        error = transport_error(code, endpoint());
        // Only a transfer that broke off or stalled is worth repeating at once; an unknown host, a
        // refused connection or a TLS failure ends here.
        bool retryable = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                         code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR ||
                         code == CURLE_OPERATION_TIMEDOUT;
        if (!retryable) {
            return false;
        }
    }
    error += " (" + std::to_string(RECONNECTS + 1) +
             " attempts); the part received so far is kept for the next try";
    return false;
}

// Relative path from `from_dir` to `target`, both inside the cache.
fs::path relative_link(const fs::path& target, const fs::path& from_dir)
{
    std::error_code ec;
    fs::path rel = fs::relative(target, from_dir, ec);
    // From snapshots/<commit>, a blob is reached as ../../blobs/<etag>, so the links survive
    // moving the whole cache. Where no relative path can be formed, the target is used as given.
    return ec || rel.empty() ? target : rel;
}

// snapshots/<commit>/<filename> → the blob: a relative symbolic link, or a copy
// where links cannot be made.
bool make_pointer(const fs::path& blob, const fs::path& pointer, std::string& error)
{
    std::error_code ec;
    fs::create_directories(pointer.parent_path(), ec);
    if (ec) {
        error = "cannot create " + pointer.parent_path().string() + ": " + ec.message();
        return false;
    }
    // The caller comes here only when the pointer is not a usable file, for instance a dangling
    // link. It has to go, because create_symlink fails on a name that exists.
    fs::remove(pointer, ec);
    ec.clear();
    const bool links = env("HF_HUB_DISABLE_SYMLINKS").empty() || !truthy(env("HF_HUB_DISABLE_SYMLINKS"));
    if (links) {
        fs::create_symlink(relative_link(blob, pointer.parent_path()), pointer, ec);
        if (!ec) {
            return true;
        }
        ec.clear();
    }
    // The copy grows under another name and is renamed when complete; a half-copied file under the
    // final name would pass lookup's test as a cached model.
    fs::path temp = pointer;
    temp += ".copying";
    fs::copy_file(blob, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        fs::rename(temp, pointer, ec);
    }
    if (ec) {
        fs::remove(temp, ec);
        error = "cannot place " + pointer.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace

// The first variable that is not empty wins. The first two name the hub folder itself, HF_HOME its
// parent, and XDG_CACHE_HOME the folder above that. The environment is read anew at each call.
fs::path cache_dir()
{
    if (auto hub = env("HF_HUB_CACHE"); !hub.empty()) {
        return expand(hub);
    }
    if (auto legacy = env("HUGGINGFACE_HUB_CACHE"); !legacy.empty()) {
        return expand(legacy);
    }
    if (auto home = env("HF_HOME"); !home.empty()) {
        return expand(home) / "hub";
    }
    if (auto xdg = env("XDG_CACHE_HOME"); !xdg.empty()) {
        return expand(xdg) / "huggingface" / "hub";
    }
    return home_dir() / ".cache" / "huggingface" / "hub";
}

fs::path repo_folder(std::string_view repo_id)
{
    return cache_dir() / repo_folder_name(repo_id);
}

// Partial downloads grow in this folder too, under ".incomplete" names, so its size shows how far
// a download has come.
fs::path blobs_folder(std::string_view repo_id)
{
    return repo_folder(repo_id) / "blobs";
}

// Uses the disk only. On a miss the path stays empty and error says what was not found.
Result lookup(std::string_view repo_id, std::string_view filename)
{
    Result result;
    if (!check_names(repo_id, filename, result.error)) {
        return result;
    }
    const fs::path folder = repo_folder(repo_id);
    auto ref = platform::read_file(folder / "refs" / REVISION);
    std::string commit = ref ? trim(*ref) : std::string();
    // A missing ref gives an empty string and fails here as well; the check also keeps odd content
    // of the ref file out of the path below.
    if (!is_hex(commit, 40)) {
        result.error = what(repo_id, filename) + " is not in the model cache";
        return result;
    }
    fs::path pointer = folder / "snapshots" / commit / fs::path(std::string(filename));
    std::error_code ec;
    if (!fs::is_regular_file(pointer, ec)) { // follows the link: a dangling one is a miss
        result.error = what(repo_id, filename) + " is not in the model cache";
        return result;
    }
    result.path = pointer;
    return result;
}

// Returns the snapshot path, or an error text. Blocks the calling thread throughout, and runs the
// progress callback on it; both progress and cancel may be empty.
Result download(std::string_view repo_id,
                std::string_view filename,
                const Progress& progress,
                const std::atomic<bool>* cancel)
{
    Result result;
    if (!check_names(repo_id, filename, result.error)) {
        return result;
    }
    if (offline()) {
        // The lookup's error is replaced by one that names offline mode, so the user learns why
        // nothing was fetched.
        result = lookup(repo_id, filename);
        if (!result.ok()) {
            result.path.clear();
            result.error = "offline mode (HF_HUB_OFFLINE) is on and " + what(repo_id, filename) +
                           " is not in the model cache";
        }
        return result;
    }
    curl_init_once();

    Metadata meta;
    bool network_failed = false;
    if (!fetch_metadata(repo_id, filename, meta, result.error, network_failed)) {
        if (network_failed) {
            // Without the hub a cached copy still serves.
            Result cached = lookup(repo_id, filename);
            // If the cache has no copy either, the network error is returned and not the cache
            // miss, since it is the cause.
            if (cached.ok()) {
                return cached;
            }
        }
        return result;
    }

    const fs::path folder = repo_folder(repo_id);
    const fs::path blobs = folder / "blobs";
    const fs::path blob = blobs / meta.etag;
    const fs::path pointer = folder / "snapshots" / meta.commit / fs::path(std::string(filename));
    std::error_code ec;
    fs::create_directories(blobs, ec);
    if (ec) {
        result.error = "cannot create the model cache folder " + blobs.string() + ": " + ec.message();
        return result;
    }

    // One lock for each ETag, so downloads of different blobs do not wait for each other. The
    // destructor gives it up on every return below.
    BlobLock lock(cache_dir() / ".locks" / repo_folder_name(repo_id) / (meta.etag + ".lock"));
    if (!lock.acquire(cancel, result.error)) {
        return result;
    }

    // Checked only once the lock is held: another process may have finished this blob while we
    // waited, and then only the link and the ref remain to be done.
    if (!fs::is_regular_file(blob, ec)) {
        fs::path partial = blobs / (meta.etag + ".incomplete");
        if (!fetch_blob(meta, partial, repo_id, filename, progress, cancel, result.error)) {
            return result;
        }
        // An ETag of 64 hex digits is taken as the file's SHA-256; for other forms the size check
        // in fetch_blob has to do. The file is read back from disk because a resumed download has
        // bytes this run never received.
        if (is_hex(meta.etag, 64)) {
            auto digest = sha256_of_file(partial);
            if (!digest) {
                result.error = "cannot read back " + partial.string();
                return result;
            }
            if (*digest != meta.etag) {
                // Must be removed: the file has its full size, so fetch_blob would accept it again
                // on the next try without asking the server.
                fs::remove(partial, ec);
                result.error = "the download of " + what(repo_id, filename) +
                               " is corrupt (its SHA-256 does not match); try again";
                return result;
            }
        }
        // Makes the blob readable by all and writable by its owner. A failure here does not stop
        // the download, as the rename sets ec anew.
        fs::permissions(partial,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
        // Both names are in the same folder, so the rename is a single step and the blob name
        // appears only once the content is complete and checked.
        fs::rename(partial, blob, ec);
        if (ec) {
            result.error = "cannot move the finished download into " + blob.string() + ": " + ec.message();
            return result;
        }
    }

    // An existing pointer is left alone, so a read-only cache still serves.
    if (!fs::is_regular_file(pointer, ec) && !make_pointer(blob, pointer, result.error)) {
        return result;
    }
    const fs::path ref = folder / "refs" / REVISION;
    auto old = platform::read_file(ref);
    // Written only when the commit has changed, so a cache that is already up to date needs no
    // write access here.
    if (!old || trim(*old) != meta.commit) {
        fs::create_directories(ref.parent_path(), ec);
        if (!platform::write_file_atomic(ref, meta.commit)) {
            result.error = "cannot write " + ref.string();
            return result;
        }
    }
    // Also reached when the blob was already there and fetch_blob never ran, so a caller sees the
    // full size at the end in either case.
    if (progress) {
        progress(meta.size, meta.size);
    }
    result.path = pointer;
    return result;
}

} // namespace tolvan::models::hub
