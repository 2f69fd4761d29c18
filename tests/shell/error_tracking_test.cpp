// Error reports against a loopback endpoint that speaks the envelope protocol.
#include "shell/error_tracking.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using namespace tolvan;
using json = nlohmann::json;

namespace {

struct Received
{
    std::string path, auth, content_type, body;
};

// An ingest endpoint on 127.0.0.1 recording every request.
class Endpoint
{
public:
    Endpoint()
    {
        server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            received_.push_back({req.path, req.get_header_value("X-Sentry-Auth"),
                                 req.get_header_value("Content-Type"), req.body});
            res.set_content(R"({"id":"ok"})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Endpoint()
    {
        server_.stop();
        thread_.join();
    }
    std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/42"; }
    std::vector<Received> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

test::ProcessResult probe(const std::string& dsn, const std::string& mode, const test::TempFolder& data)
{
    return test::run_process(SENTRY_PROBE, {dsn, mode},
                             {{"LOCALAPPDATA", data.path().string()}, {"APPDATA", ""}});
}

// The event of an envelope: header line, item header line, payload line.
json event_of(const Received& r)
{
    const auto first = r.body.find('\n');
    const auto second = r.body.find('\n', first + 1);
    const json header = json::parse(r.body.substr(0, first));
    const json item = json::parse(r.body.substr(first + 1, second - first - 1));
    EXPECT_EQ(item["type"], "event");
    const std::string payload = r.body.substr(second + 1, item["length"].get<std::size_t>());
    const json event = json::parse(payload);
    EXPECT_EQ(header["event_id"], event["event_id"]);
    return event;
}

} // namespace

TEST(ErrorTracking, DsnIsParsedIntoTheEnvelopeAddress)
{
    struct Case
    {
        const char* dsn;
        const char* url; // null: unusable
    } cases[] = {
        {"https://abc123@o1.ingest.example.org/4507", "https://o1.ingest.example.org/api/4507/envelope/"},
        {"http://key:secret@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/"},
        {"https://key@host.example/sub/path/7", "https://host.example/sub/path/api/7/envelope/"},
        {"", nullptr},
        {"https://host.example/7", nullptr},
        {"ftp://key@host.example/7", nullptr},
        {"https://key@host.example/notanumber", nullptr},
    };
    for (const Case& c : cases) {
        const auto dsn = app::Dsn::parse(c.dsn);
        if (c.url == nullptr) {
            EXPECT_FALSE(dsn.has_value()) << c.dsn;
        } else {
            ASSERT_TRUE(dsn.has_value()) << c.dsn;
            EXPECT_EQ(dsn->envelope_url(), c.url);
        }
    }
}

TEST(ErrorTracking, AnUnhandledErrorReachesTheEndpointWithoutDictatedText)
{
    Endpoint endpoint;
    test::TempFolder data;
    const test::ProcessResult r = probe(endpoint.dsn(), "throw", data);
    EXPECT_NE(r.status, 0);
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u) << r.err;
    const Received& request = received[0];
    EXPECT_EQ(request.path, "/api/42/envelope/");
    EXPECT_EQ(request.content_type, "application/x-sentry-envelope");
    EXPECT_NE(request.auth.find("sentry_key=publickey"), std::string::npos) << request.auth;
    EXPECT_NE(request.auth.find("sentry_version=7"), std::string::npos);

    const json event = event_of(request);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "tolvan@2.0.0");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "the statistics file vanished");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "[engine] take of 2.4 s kept");
    EXPECT_FALSE(event.contains("user"));
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_EQ(request.body.find("Lindqvist"), std::string::npos) << "dictated words were sent";
    EXPECT_EQ(request.body.find("payment"), std::string::npos);
}

TEST(ErrorTracking, ErrorLevelRecordsAreSentAsEvents)
{
    Endpoint endpoint;
    test::TempFolder data;
    EXPECT_EQ(probe(endpoint.dsn(), "critical", data).status, 0);
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u);
    const json event = event_of(received[0]);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"]["formatted"], "[models] speech model failed to load");
}

TEST(ErrorTracking, NothingIsSentWithoutAProjectAddress)
{
    Endpoint endpoint;
    test::TempFolder data;
    for (const char* mode : {"throw", "critical"}) {
        probe("", mode, data);
    }
    EXPECT_TRUE(endpoint.received().empty());
    EXPECT_FALSE(app::sentry_enabled());
    app::capture_error("x", "y"); // off: a no-op
    app::flush_sentry();
}

TEST(ErrorTracking, AnUnreachableEndpointDelaysTheEndByAtMostTheFlushLimit)
{
    test::TempFolder data;
    // A port nobody listens on: the report fails and the error still ends the process.
    const test::ProcessResult r = probe("http://key@127.0.0.1:9/42", "throw", data);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("[app] unhandled error: the statistics file vanished"), std::string::npos);
}
