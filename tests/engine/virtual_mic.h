#pragma once
// A private PulseAudio server whose default source is the monitor of a null
// sink: whatever is played into the sink is what a recorder hears. A silent
// low-latency stream keeps the sink rendering in small blocks (without it a
// fresh capture loses its first second). The server lives in a temporary
// HOME/XDG_RUNTIME_DIR and this process's PULSE_SERVER points at it, so the
// test neither needs nor disturbs any other sound server. Create it before the
// first recorder: PortAudio lists the devices when it is initialised.

#include "support/temp_folder.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvan::test {

class VirtualMic
{
public:
    VirtualMic();
    ~VirtualMic();
    VirtualMic(const VirtualMic&) = delete;
    VirtualMic& operator=(const VirtualMic&) = delete;

    // Empty when the server is up; otherwise why it is not.
    const std::string& error() const { return error_; }
    // Plays a WAV file into the microphone and returns when it has been played.
    bool play(const std::filesystem::path& wav) const;
    const std::filesystem::path& folder() const { return temp_.path(); }

private:
    pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log);
    std::vector<std::string> env() const;

    TempFolder temp_;
    std::string server_;
    std::vector<pid_t> pids_;
    std::string error_;
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// The samples of a 16-bit mono WAV file on the scale where full scale is 1.0.
std::vector<float> read_wav_s16(const std::filesystem::path& wav);

} // namespace tolvan::test
