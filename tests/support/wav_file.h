#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldrin::test {

// Mono audio as the modem tests use it: samples in -1..1.
struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;
};

// Reads RIFF/WAVE with 8, 16, 24 or 32-bit PCM or 32-bit float; a file with
// several channels is read as its first channel. Nothing on a malformed file;
// `error` then says why.
std::optional<WavAudio> read_wav(const std::filesystem::path& path, std::string* error = nullptr);

// Writes 16-bit PCM mono, clipping to -1..1. False when the file cannot be written.
bool write_wav(const std::filesystem::path& path, const WavAudio& audio);

}  // namespace keldrin::test
