/*
 * Two console commands: one turns an audio file into text, the other looks up or downloads one
 * file of a model repository. Both check their words first and answer a wrong form with the usage
 * text, then hand the work to the models layer and turn its outcome into an exit status. Only
 * results go to standard output; errors and progress go to standard error, so a script can capture
 * the transcript or the path alone.
 */
#include "app/ctl/command.h"
#include "models/audio_file.h"
#include "models/hub.h"
#include "models/speech_recognizer.h"

#include <chrono>
#include <cstdio>
#include <iostream>

namespace tolvan::ctl {

namespace {

// Decimal megabytes, not units of 1024 x 1024: 2480000 bytes gives "2.5 MB".
std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

int transcribe(const Args& args)
{
    if (args.size() != 1) {
        return usage("transcribe", "FILE");
    }
    std::string error;
    auto samples = models::audio_file::read_16k_mono(args[0], &error);
    if (!samples) {
        std::cerr << "tolvanctl: " << error << "\n";
        return EXIT_FAILED;
    }
    models::speech_recognizer::ParakeetRecognizer recognizer;
    if (!recognizer.load(models::speech_recognizer::PARAKEET_MODEL_NAME, &error)) {
        std::cerr << "tolvanctl: the speech model failed to load: " << error << "\n";
        return EXIT_FAILED;
    }
    // Loading reports failure by its return value and `error`, but recognition can throw, so the
    // exception is turned into the same message and status here.
    try {
        std::cout << recognizer.recognize(*samples) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "tolvanctl: transcription failed: " << e.what() << "\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int hub_command(const Args& args)
{
    static const char* const kUsage = "lookup|download REPO FILE";
    if (args.size() != 3 || (args[0] != "lookup" && args[0] != "download")) {
        return usage("hub", kUsage);
    }
    const std::string& repo = args[1];
    const std::string& file = args[2];
    models::hub::Result result;
    if (args[0] == "lookup") {
        result = models::hub::lookup(repo, file);
    } else {
        // One progress line on standard error, redrawn at most ten times a second.
        auto last = std::chrono::steady_clock::time_point{};
        bool drawn = false;
        result = models::hub::download(repo, file, [&](std::uint64_t received, std::uint64_t total) {
            auto now = std::chrono::steady_clock::now();
            // The first report and the one where `received` equals `total` are let through
            // whatever the clock says: reports at 0, 40 and 120 ms draw the first and the third.
            if (drawn && received != total && now - last < std::chrono::milliseconds(100)) {
                return;
            }
            last = now;
            drawn = true;
            std::cerr << "\rdownloading " << file << ": " << megabytes(received);
            // A total of zero would divide by zero, so then only the received amount is shown.
            if (total > 0) {
                std::cerr << " of " << megabytes(total) << " (" << received * 100 / total << "%)";
            }
            std::cerr << std::flush;
        });
        if (drawn) {
            std::cerr << "\n";
        }
    }
    if (!result.ok()) {
        std::cerr << "tolvanctl: " << result.error << "\n";
        return EXIT_FAILED;
    }
    std::cout << result.path.string() << "\n";
    return EXIT_OK;
}

} // namespace

void add_speech_commands(Registry& registry)
{
    registry.add({"transcribe", "FILE", transcribe});
    registry.add({"hub", "lookup|download REPO FILE", hub_command});
}

} // namespace tolvan::ctl
