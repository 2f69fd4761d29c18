// tolvanctl clean | extract | write: the three text-model wrappers on the model
// in the hub cache (downloaded first when missing, with progress on standard
// error). The result goes to standard output; where a wrapper falls back, the
// fallback text goes there instead, its status messages to standard error, and
// the exit status is 1.

#include "app/ctl/command.h"
#include "models/cleaner.h"
#include "models/extractor.h"
#include "models/hub.h"
#include "models/writer.h"
#include "shell/config.h"

#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tolvan::ctl {

namespace {

std::mutex g_err_lock;

void status_line(const std::string& text)
{
    std::lock_guard<std::mutex> hold(g_err_lock);
    std::cerr << text << "\n" << std::flush;
}

// "\r<what>: N%" while a download runs; the line is closed at 100.
models::ProgressCallback progress_line(std::string what)
{
    return [what = std::move(what)](int pct) {
        std::lock_guard<std::mutex> hold(g_err_lock);
        std::cerr << "\r" << what << ": " << pct << "%" << (pct >= 100 ? "\n" : "") << std::flush;
    };
}

int clean(const Args& args)
{
    if (args.size() != 1) {
        return usage("clean", "TEXT");
    }
    const std::string repo(models::cleaner::REPO_ID);
    const std::string file(models::cleaner::FILENAME);
    if (!models::hub::lookup(repo, file).ok()) {
        // The wrapper fetches silently; fetch here to show progress.
        bool drawn = false;
        models::hub::Result got =
            models::hub::download(repo, file, [&](std::uint64_t received, std::uint64_t total) {
                if (total > 0) {
                    drawn = true;
                    std::cerr << "\rdownloading " << file << ": " << received * 100 / total << "%"
                              << std::flush;
                }
            });
        if (drawn) {
            std::cerr << "\n";
        }
        if (!got.ok()) {
            std::cerr << "tolvanctl: " << got.error << "\n";
        }
    }
    bool failed = false;
    models::cleaner::TextCleaner cleaner([&](const std::string& line) {
        if (line.rfind("  ! cleanup failed: ", 0) == 0) {
            failed = true;
        }
        status_line(line);
    });
    std::cout << cleaner.clean(args[0]) << "\n";
    return failed ? EXIT_FAILED : EXIT_OK;
}

int extract(const Args& args)
{
    if (args.empty()) {
        return usage("extract", "TEXT [ENTITY...]");
    }
    std::optional<std::string> model_key;
    const config::Map settings = config::load_config();
    if (auto it = settings.find("audit_model"); it != settings.end() && it->is_string()) {
        model_key = it->get<std::string>();
    }
    models::extractor::AuditExtractor extractor(model_key, status_line,
                                                progress_line("downloading audit model"));
    const std::vector<std::string> entities(args.begin() + 1, args.end());
    std::optional<models::extractor::Sections> data = extractor.extract(args[0], entities);
    if (!data) {
        std::cout << args[0] << "\n";
        return EXIT_FAILED;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, header] : models::extractor::SECTION_HEADERS) {
        out[key] = data->at(key);
    }
    std::cout << out.dump(2) << "\n";
    return EXIT_OK;
}

int write_command(const Args& args)
{
    static const char* const kUsage =
        "FORMAT TEXT (FORMAT: email whatsapp slack text formal casual bullets summary)";
    if (args.size() != 2 || !models::writer::format_prompt(args[0])) {
        return usage("write", kUsage);
    }
    models::writer::Writer writer(status_line, progress_line("downloading writing model"));
    std::optional<std::string> text = writer.write(args[0], args[1]);
    if (!text) {
        std::cout << args[1] << "\n";
        return EXIT_FAILED;
    }
    std::cout << *text << "\n";
    return EXIT_OK;
}

} // namespace

void add_llm_commands(Registry& registry)
{
    registry.add({"clean", "TEXT", clean});
    registry.add({"extract", "TEXT [ENTITY...]", extract});
    registry.add({"write", "FORMAT TEXT", write_command});
}

} // namespace tolvan::ctl
