/*
 * Gives hub tests a server process on loopback and a cache folder that looks as if a download had
 * filled it. The constructor forks the server, reads its port from the first line of its output
 * and points HF_ENDPOINT at it; control and log are then HTTP calls to that address. Cache seeding
 * needs no server: hub_etag names each blob, and seed_hub_cache ties blob, snapshot link, lock
 * file and ref together. The parakeet helpers put the same file lists either into such a cache or
 * into a folder for the server.
 */
#include "models/hub_fixture.h"

#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvan::test {

namespace fs = std::filesystem;

namespace {

// Hashes prefix and bytes as one stream, so a header can be put before the contents without
// joining the two strings. Each byte becomes two lowercase digits, high half first: 0x5e gives
// "5e".
std::string digest_hex(const EVP_MD* md, const std::string& prefix, const std::string& bytes)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// libcurl may hand over a reply in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string http(const std::string& url, const std::string* post_body)
{
    CURL* curl = curl_easy_init();
    std::string out;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_slist* headers = nullptr;
    if (post_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // This also turns the request into a POST. libcurl keeps only the pointer, so the caller's
        // string has to stay alive until the transfer is done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // Only transport failures end up here. A reply with an HTTP error status still counts as
    // CURLE_OK, and its body goes back to the caller.
    if (code != CURLE_OK) {
        throw std::runtime_error("fake hub request failed: " + url);
    }
    return out;
}

const char* const FP32_FILES[] = {"config.json", "vocab.txt", "encoder-model.onnx", "encoder-model.onnx.data",
                                  "decoder_joint-model.onnx"};
const char* const INT8_FILES[] = {"config.json", "vocab.txt", "encoder-model.int8.onnx",
                                  "decoder_joint-model.int8.onnx"};

} // namespace

FakeHub::FakeHub(const fs::path& root)
{
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string root_text = root.string();
        execl(TOLVAN_FAKE_HUB_PYTHON, TOLVAN_FAKE_HUB_PYTHON, TOLVAN_FAKE_HUB_SCRIPT, "--root",
              root_text.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
        // child inherited from the test process.
        _exit(127);
    }
    // While the parent holds its own copy of the write end, the pipe can't reach end of file, and
    // fgets below would wait forever for a child that died without printing.
    close(out[1]);
    std::FILE* stream = fdopen(out[0], "r");
    char line[128] = {};
    int port = 0;
    if (!stream || !std::fgets(line, sizeof line, stream) || std::sscanf(line, "PORT %d", &port) != 1) {
        if (stream) {
            std::fclose(stream);
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the fake hub did not start");
    }
    std::fclose(stream);
    url_ = "http://127.0.0.1:" + std::to_string(port);
    // Set last, so a failed start leaves HF_ENDPOINT as it was. As a member it is destroyed after
    // the destructor's body, when the server has already been stopped and reaped.
    endpoint_ = std::make_unique<ScopedEnv>("HF_ENDPOINT", url_);
}

FakeHub::~FakeHub()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

nlohmann::json FakeHub::control(const nlohmann::json& changes)
{
    std::string body = changes.dump();
    return nlohmann::json::parse(http(url_ + "/_control", &body));
}

nlohmann::json FakeHub::log()
{
    return nlohmann::json::parse(http(url_ + "/_log", nullptr));
}

std::string hub_etag(const fs::path& file, std::string_view name)
{
    std::string bytes = read_bytes(file);
    // Strictly more than 10 MiB: a file of exactly 10485760 bytes is hashed as a git blob unless
    // its suffix is in the list below.
    bool lfs = bytes.size() > 10 * 1024 * 1024;
    for (const char* suffix : {".onnx", ".data", ".gguf", ".bin", ".safetensors", ".ort"}) {
        lfs = lfs || ends_with(name, suffix);
    }
    if (lfs) {
        return digest_hex(EVP_sha256(), "", bytes);
    }
    // Git hashes a header before the contents: for 8 bytes that is "blob 8" and a zero byte. The
    // zero is built by count because a "\0" literal would be appended as an empty string.
    return digest_hex(EVP_sha1(), "blob " + std::to_string(bytes.size()) + std::string(1, '\0'), bytes);
}

fs::path seed_hub_cache(const fs::path& cache,
                        std::string_view repo_id,
                        const std::vector<std::pair<std::string, fs::path>>& files,
                        const std::string& commit)
{
    std::string folder_name = "models--";
    for (char c : repo_id) {
        // "acme/tiny-model" becomes "models--acme--tiny-model".
        folder_name += c == '/' ? std::string("--") : std::string(1, c);
    }
    const fs::path repo = cache / folder_name;
    const fs::path snapshot = repo / "snapshots" / commit;
    for (const auto& [name, source] : files) {
        const std::string etag = hub_etag(source, name);
        fs::create_directories(repo / "blobs");
        fs::copy_file(source, repo / "blobs" / etag, fs::copy_options::overwrite_existing);
        const fs::path pointer = snapshot / name;
        fs::create_directories(pointer.parent_path());
        // create_symlink fails on an existing name, so an old link has to go before the same cache
        // can be seeded again.
        fs::remove(pointer);
        fs::create_symlink(fs::relative(repo / "blobs" / etag, pointer.parent_path()), pointer);
        write_bytes(cache / ".locks" / folder_name / (etag + ".lock"), "");
    }
    write_bytes(repo / "refs" / "main", commit);
    return snapshot;
}

fs::path seed_parakeet(const fs::path& cache, const fs::path& variant, bool int8_only)
{
    std::vector<std::pair<std::string, fs::path>> files;
    if (int8_only) {
        for (const char* name : INT8_FILES) {
            files.emplace_back(name, variant / name);
        }
    } else {
        for (const char* name : FP32_FILES) {
            files.emplace_back(name, variant / name);
        }
    }
    return seed_hub_cache(cache, PARAKEET_REPO, files);
}

void stage_parakeet_repo(const fs::path& root, const fs::path& variant)
{
    const fs::path repo = root / PARAKEET_REPO;
    fs::create_directories(repo);
    for (const char* name : FP32_FILES) {
        fs::copy_file(variant / name, repo / name, fs::copy_options::overwrite_existing);
    }
    for (const char* name : INT8_FILES) {
        fs::copy_file(variant / name, repo / name, fs::copy_options::overwrite_existing);
    }
}

} // namespace tolvan::test
