/*
 * Runs a private PulseAudio server as a child process and points this process's audio clients at
 * it. The constructor works in a fixed order: server, wait for an answer, default devices, silent
 * stream, settling pause, and the environment variables last. A failed step stores its reason in
 * error_ and ends the constructor there, so the object exists either way and error() has to be
 * read before play() is of use. Each started child is kept in pids_ for the destructor to stop.
 * read_wav_s16 stands apart and needs no server.
 */
#include "virtual_mic.h"

#include "support/run_process.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tolvan::test {

namespace {

constexpr const char* SINK = "vmic_sink";

// The condition is tried once more after the deadline, so a change during the last 10 ms sleep
// still counts. The call can outlast the limit by the time ready() itself takes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

} // namespace

// spawn passes this list as the child's entire environment, so nothing from the caller's own
// session reaches the server or the silent stream.
std::vector<std::string> VirtualMic::env() const
{
    return {"HOME=" + (temp_.path() / "home").string(), "XDG_RUNTIME_DIR=" + (temp_.path() / "run").string(),
            "PULSE_SERVER=" + server_, "PATH=/usr/bin:/bin"};
}

pid_t VirtualMic::spawn(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: descriptor 1 must be the log before it is
    // duplicated onto 2, or errors would go elsewhere.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        // These pointers refer into argv, and those in envp into environment, so both must stay
        // alive and unchanged until posix_spawn returns.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    auto environment = env();
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value and does not search PATH, so argv[0]
    // has to be a path. Resetting pid gives callers one failure value, -1.
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) {
        pids_.push_back(pid);
    }
    return pid;
}

VirtualMic::VirtualMic()
{
    std::filesystem::create_directories(temp_.path() / "home");
    std::filesystem::create_directories(temp_.path() / "run");
    chmod((temp_.path() / "run").c_str(), 0700);
    auto socket = temp_.path() / "run" / "native";
    server_ = "unix:" + socket.string();

    // With -n the default start-up script is skipped and only the two modules named here are
    // loaded. Staying in the foreground keeps the returned pid that of the server, which the
    // destructor needs, and the idle time of -1 stops it from leaving while no client is
    // connected.
    pid_t server =
        spawn({PULSEAUDIO_BIN, "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr", "-L",
               "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "-L",
               std::string("module-null-sink sink_name=") + SINK + " rate=16000 channels=1"},
              temp_.path() / "pulse.log");
    if (server <= 0) {
        error_ = "cannot start pulseaudio";
        return;
    }
    std::map<std::string, std::string> vars;
    for (const auto& e : env()) {
        auto eq = e.find('=');
        vars[e.substr(0, eq)] = e.substr(eq + 1);
    }
    // A started process may not be listening yet, so pactl is run again until it gets an answer.
    bool up = wait_until([&] { return run_process(PACTL_BIN, {"info"}, vars).status == 0; },
                         std::chrono::seconds(15));
    if (!up) {
        error_ = "pulseaudio did not come up: " + read_bytes(temp_.path() / "pulse.log");
        return;
    }
    if (run_process(PACTL_BIN, {"set-default-source", std::string(SINK) + ".monitor"}, vars).status != 0 ||
        run_process(PACTL_BIN, {"set-default-sink", SINK}, vars).status != 0) {
        error_ = "cannot select the virtual microphone";
        return;
    }
    // /dev/zero never ends and zero bytes are silence in s16le, so this stream lasts until the
    // destructor stops it. A failed start shows in the wait below, which needs a listed sink
    // input.
    spawn({PACAT_BIN, "--playback", "--latency-msec=10", "-d", SINK, "--format=s16le", "--rate=16000",
           "--channels=1", "--raw", "/dev/zero"},
          temp_.path() / "keepalive.log");
    bool alive = wait_until(
        [&] {
            return !run_process(PACTL_BIN, {"list", "short", "sink-inputs"}, vars).out.empty();
        },
        std::chrono::seconds(5));
    if (!alive) {
        error_ = "the keep-alive stream did not start";
        return;
    }
    // The null sink renders in large blocks for a while after the keep-alive
    // stream joins; a capture opened in that time gets its first block only
    // after 1.5-1.9 s. Two seconds later it gets them within about 0.1 s.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // This process's audio clients (PortAudio through ALSA's pulse plugin)
    // find the private server through these.
    scoped_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", server_));
    scoped_.push_back(std::make_unique<ScopedEnv>("PULSE_SINK", std::string(SINK)));
    scoped_.push_back(std::make_unique<ScopedEnv>("PULSE_SOURCE", std::string(SINK) + ".monitor"));
}

// Stops the children in reverse order, the silent stream before its server. Each waitpid blocks
// until that child has ended, so none still uses the folder when temp_, the first declared member,
// is destroyed last.
VirtualMic::~VirtualMic()
{
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        kill(*it, SIGTERM);
        int status = 0;
        waitpid(*it, &status, 0);
    }
}

bool VirtualMic::play(const std::filesystem::path& wav) const
{
    std::map<std::string, std::string> vars;
    for (const auto& e : env()) {
        auto eq = e.find('=');
        vars[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return run_process(PAPLAY_BIN, {"--latency-msec=20", "-d", SINK, wav.string()}, vars).status == 0;
}

// Skips the 12-byte RIFF header and reads the first "data" chunk; without one the result is empty.
// Sizes and samples are copied in host byte order, so this needs a little-endian machine.
std::vector<float> read_wav_s16(const std::filesystem::path& wav)
{
    std::string bytes = read_bytes(wav);
    std::vector<float> samples;
    // Walk the RIFF chunks to "data".
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (bytes.compare(pos, 4, "data") == 0) {
            // A declared size beyond the end of the file is cut to the bytes present, and the loop
            // drops an odd last byte.
            std::size_t end = std::min(bytes.size(), pos + 8 + size);
            for (std::size_t i = pos + 8; i + 1 < end; i += 2) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + i, 2);
                // -32768 becomes -1.0 and 16384 becomes 0.5; the largest value, 32767, stays just
                // under 1.0.
                samples.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        // RIFF pads chunks to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return samples;
}

} // namespace tolvan::test
