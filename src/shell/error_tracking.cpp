/*
 * Turns reported errors into JSON events and posts them to a Sentry-compatible service through
 * libcurl. _init_sentry parses the DSN, builds the one Client and installs a Qt message handler
 * that feeds it. The capture functions queue finished envelopes, with the breadcrumbs held at that
 * moment, and leave the network to a worker thread owned by the Client, which sends them in order.
 * client_mutex guards which Client is current, while the Client's own mutex guards its queue,
 * breadcrumbs and flags.
 */
#include "shell/error_tracking.h"

#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <curl/curl.h>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#ifndef TOLVAN_SENTRY_DSN
#define TOLVAN_SENTRY_DSN ""
#endif
#ifndef TOLVAN_RELEASE
#define TOLVAN_RELEASE "tolvan@2.0.0"
#endif

namespace tolvan::app {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* SDK_NAME = "tolvan.error_tracking";
constexpr const char* SDK_VERSION = "1.0";
// Limits one whole transfer. The destructor drains the queue, so shutting down can take this long
// for each waiting event: three events against a silent server may need 30 seconds.
constexpr long REQUEST_TIMEOUT_S = 10;

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Builds 32 random hex digits. The generator is shared between reporting threads, hence the lock.
// A drawn value of 26, for example, gives 26 % 16 = 10 and the digit "a".
std::string new_event_id()
{
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    static const char* digits = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        id += digits[generator() % 16];
    }
    return id;
}

// Callers append under mutex_ and the worker sends with mutex_ released, so a slow server does not
// hold up a report.
class Client
{
public:
    Client(Dsn dsn, std::string dsn_text, std::string release)
        : dsn_(std::move(dsn))
        , dsn_text_(std::move(dsn_text))
        , release_(std::move(release))
        , worker_([this] { run(); })
    {}
    ~Client()
    {
        {
            // Set under the lock, so the worker cannot test its wait condition, miss the change
            // and then sleep through the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // run() returns only once the queue is empty, so this waits until the queued events have
        // been tried.
        worker_.join();
    }

    void breadcrumb(const std::string& level, const std::string& message)
    {
        std::lock_guard lock(mutex_);
        breadcrumbs_.push_back(
            {{"timestamp", now_seconds()}, {"category", "log"}, {"level", level}, {"message", message}});
        while (breadcrumbs_.size() > MAX_BREADCRUMBS) {
            breadcrumbs_.pop_front();
        }
    }

    void capture(json body, const std::string& level)
    {
        const std::string id = new_event_id();
        json event = {{"event_id", id},
                      {"timestamp", now_seconds()},
                      {"platform", "native"},
                      {"level", level},
                      {"logger", "tolvan"},
                      {"release", release_},
                      {"environment", std::string(SENTRY_ENVIRONMENT)},
                      {"sdk", {{"name", SDK_NAME}, {"version", SDK_VERSION}}}};
        // Members of the body are laid over the common ones; a body with its own "level" would
        // replace the argument.
        for (auto& [key, value] : body.items()) {
            event[key] = value;
        }
        std::lock_guard lock(mutex_);
        // The breadcrumbs are copied, not cleared, so later events carry them again until newer
        // ones push them out.
        event["breadcrumbs"] = {
            {"values", json(std::vector<json>(breadcrumbs_.begin(), breadcrumbs_.end()))}};
        queue_.push_back(_envelope(id, dsn_text_, event.dump()));
        wake_.notify_all();
    }

    void flush(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        // The worker pops an envelope before sending it, so an empty queue can still mean one in
        // flight; sending_ covers that gap. At the limit the wait ends even if work remains.
        idle_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Queued work goes before stopping: with stopping_ set and two envelopes waiting, the
            // loop sends both and returns on its third pass.
            if (queue_.empty()) {
                return; // stopping
            }
            std::string envelope = std::move(queue_.front());
            queue_.pop_front();
            sending_ = true;
            lock.unlock();
            send(envelope);
            lock.lock();
            sending_ = false;
            idle_.notify_all();
        }
    }

    void send(const std::string& envelope) const
    {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            return;
        }
        const std::string url = dsn_.envelope_url();
        const std::string auth =
            "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(SDK_NAME) + "/" +
            SDK_VERSION + ", sentry_key=" + dsn_.public_key;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, auth.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the data, so the envelope must live until
        // curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
        // Keeps libcurl from using signals for its timeouts, which would not suit a process with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Discards the reply, which libcurl would otherwise write to standard output. The plus
        // turns the lambda into a plain function pointer, as the variadic call needs.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        curl_easy_perform(curl); // failures are dropped: reporting never gets in the way
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }

    Dsn dsn_;
    std::string dsn_text_;
    std::string release_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::deque<json> breadcrumbs_;
    bool sending_ = false;
    bool stopping_ = false;
    // Must stay the last member: members are built in declaration order, and the thread uses the
    // mutex, queue and flags as soon as it starts.
    std::thread worker_;
};

// Held throughout each call into the client, so a new _init_sentry cannot destroy it while another
// thread is using it.
std::mutex client_mutex;
std::unique_ptr<Client> client;
QtMessageHandler previous_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const std::string text = message.toStdString();
    switch (type) {
    case QtInfoMsg:
        add_breadcrumb("info", text);
        break;
    case QtWarningMsg:
        add_breadcrumb("warning", text);
        break;
    case QtCriticalMsg:
        capture_message(text);
        break;
    case QtFatalMsg:
        // Qt ends the process after a fatal message, so the event has to leave before this handler
        // returns.
        capture_error("fatal", text, true);
        flush_sentry();
        break;
    case QtDebugMsg:
        break;
    }
    if (previous_handler != nullptr) {
        previous_handler(type, context, message);
    }
}

} // namespace

// Splits from the left, then takes the project from the end of the path. After the scheme,
// "abc:def@host:8443/base/42" gives key "abc", host "host", port 8443, path "base" and project
// "42"; envelope_url then ends in "/base/api/42/envelope/".
std::optional<Dsn> Dsn::parse(std::string_view text)
{
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") {
        return std::nullopt;
    }
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Text after a colon in the user part is dropped. Without a colon find gives npos and the
    // whole part is the key.
    dsn.public_key = std::string(rest.substr(0, rest.substr(0, at).find(':')));
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    // A host with a closing bracket (an IPv6 literal) is not split, since its own colons would be
    // mistaken for the port's. A port behind it stays in the host text, and envelope_url writes it
    // out unchanged.
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
        try {
            dsn.port = std::stoi(std::string(host.substr(colon + 1)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        host = host.substr(0, colon);
    }
    dsn.host = std::string(host);
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto last = path.rfind('/');
    dsn.project_id = std::string(last == std::string_view::npos ? path : path.substr(last + 1));
    dsn.path = last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
    if (dsn.public_key.empty() || dsn.host.empty() || dsn.project_id.empty() ||
        dsn.project_id.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return dsn;
}

std::string Dsn::envelope_url() const
{
    std::string url = scheme + "://" + host;
    if (port != 0) {
        url += ":" + std::to_string(port);
    }
    url += "/";
    if (!path.empty()) {
        url += path + "/";
    }
    return url + "api/" + project_id + "/envelope/";
}

// Three lines: envelope header, item header, payload. "length" counts the payload's bytes without
// the final newline, so {"a":1} gives 7. dump() without indentation keeps each header on one line,
// which the format relies on.
std::string _envelope(const std::string& event_id, const std::string& dsn, const std::string& payload)
{
    const json header = {{"event_id", event_id}, {"dsn", dsn}};
    const json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

void _init_sentry()
{
    _init_sentry(TOLVAN_SENTRY_DSN, TOLVAN_RELEASE);
}

void _init_sentry(const std::string& dsn_text, const std::string& release)
{
    try {
        const std::optional<Dsn> dsn = Dsn::parse(dsn_text);
        std::lock_guard lock(client_mutex);
        // The former client goes before the new DSN is judged, so an unusable DSN also turns
        // tracking off. Its destructor sends what was still queued.
        client.reset();
        if (!dsn) {
            return;
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);
        client = std::make_unique<Client>(*dsn, dsn_text, release);
        previous_handler = qInstallMessageHandler(on_qt_message);
        // On a second call Qt hands back this same handler; keeping it would make on_qt_message
        // call itself without end.
        if (previous_handler == on_qt_message) {
            previous_handler = nullptr;
        }
    } catch (const std::exception&) {
        // Runs without error tracking.
    }
}

bool sentry_enabled()
{
    std::lock_guard lock(client_mutex);
    return client != nullptr;
}

// The fatal flag changes only the event's level; the exception is marked as unhandled either way.
void capture_error(const std::string& type, const std::string& message, bool fatal)
{
    std::lock_guard lock(client_mutex);
    if (client) {
        client->capture(
            {{"exception",
              {{"values", json::array({{{"type", type},
                                        {"value", message},
                                        {"mechanism", {{"type", "generic"}, {"handled", false}}}}})}}}},
            fatal ? "fatal" : "error");
    }
}

void capture_message(const std::string& message)
{
    std::lock_guard lock(client_mutex);
    if (client) {
        client->capture({{"message", {{"formatted", message}}}}, "error");
    }
}

void add_breadcrumb(const std::string& level, const std::string& message)
{
    std::lock_guard lock(client_mutex);
    if (client) {
        client->breadcrumb(level, message);
    }
}

void flush_sentry(std::chrono::milliseconds limit)
{
    std::lock_guard lock(client_mutex);
    if (client) {
        client->flush(limit);
    }
}

} // namespace tolvan::app
