#pragma once
// Reads an audio file (WAV, FLAC, OGG and the other formats libsndfile knows)
// as 16 kHz mono float samples: channels are averaged, other rates are
// converted with libsamplerate's best sinc converter.
//
// Thread use: any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::models::audio_file {

inline constexpr int TARGET_RATE = 16000;

// Absent with a message in *error when the file cannot be read as audio.
std::optional<std::vector<float>> read_16k_mono(const std::filesystem::path& path, std::string* error);

} // namespace tolvan::models::audio_file
