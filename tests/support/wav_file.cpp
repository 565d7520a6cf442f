/*
 * Turns WAV bytes into mono float samples and back. Reading loads the whole file, walks its RIFF
 * chunks to find the format and the data, and decodes only after the walk, so the two may come in
 * either order. Writing builds the 44-byte header and the samples in one string and stores it in
 * one go. The header fields and integer samples are put together byte by byte, so the host's byte
 * order does not matter to them.
 */
#include "tests/support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace keldrin::test {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
std::optional<WavAudio> fail(std::string* error, const char* why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

std::optional<WavAudio> read_wav(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open file");
  std::ostringstream whole;  // through the buffer whole, not a character at a time
  whole << in.rdbuf();
  const std::string raw = std::move(whole).str();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return fail(error, "not a RIFF/WAVE file");

  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  std::size_t data_size = 0;
  std::size_t pos = 12;
  while (pos + 8 <= raw.size()) {
    const std::uint32_t chunk = le32(bytes + pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = raw.size() - body;
    // A chunk that claims more than the file holds is cut to what is left, so a truncated
    // recording still gives its samples and no read passes the end.
    const std::size_t size = std::min<std::size_t>(chunk, avail);
    if (std::memcmp(bytes + pos, "fmt ", 4) == 0 && size >= 16) {
      format = le16(bytes + body);
      channels = le16(bytes + body + 2);
      rate = le32(bytes + body + 4);
      bits = le16(bytes + body + 14);
      // The extensible header keeps the real format code at offset 24, hence the 26 bytes needed.
      if (format == 0xFFFE && size >= 26) format = le16(bytes + body + 24);  // extensible
    } else if (std::memcmp(bytes + pos, "data", 4) == 0) {
      data = bytes + body;
      data_size = size;
    }
    // RIFF pads odd chunks to an even length: a 5-byte body at 20 puts the next header at 26.
    pos = body + size + (size & 1u);
  }
  if (channels == 0 || rate == 0) return fail(error, "missing fmt chunk");
  if (data == nullptr) return fail(error, "missing data chunk");
  const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool flt = format == 3 && bits == 32;
  if (!pcm && !flt) return fail(error, "unsupported sample format");

  const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
  WavAudio audio;
  audio.sample_rate = rate;
  audio.samples.reserve(data_size / frame);
  // Steps by whole frames but decodes only the first channel of each; a partial frame at the end
  // is dropped. In 16-bit stereo a frame is 4 bytes, so 10 data bytes give 2 samples.
  for (std::size_t off = 0; off + frame <= data_size; off += frame) {
    const unsigned char* s = data + off;
    float v = 0.0f;
    if (flt) {
      std::uint32_t u = le32(s);
      std::memcpy(&v, &u, sizeof v);
    } else if (bits == 8) {
      // 8-bit samples are unsigned with silence at 128: 0 gives -1 and 192 gives 0.5.
      v = (static_cast<int>(s[0]) - 128) / 128.0f;
    } else if (bits == 16) {
      v = static_cast<std::int16_t>(le16(s)) / 32768.0f;
    } else if (bits == 24) {
      std::int32_t x = static_cast<std::int32_t>(s[0] | (s[1] << 8) | (s[2] << 16));
      // Bit 23 is the sign: 0xFFFFFF is 16777215, and less 16777216 it is -1.
      if (x & 0x800000) x -= 0x1000000;
      v = static_cast<float>(x) / 8388608.0f;
    } else {
      v = static_cast<float>(static_cast<std::int32_t>(le32(s)) / 2147483648.0);
    }
    audio.samples.push_back(v);
  }
  return audio;
}

bool write_wav(const std::filesystem::path& path, const WavAudio& audio) {
  std::string out;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, audio.sample_rate);
  put32(out, audio.sample_rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data_bytes);
  for (float s : audio.samples) {
    const float c = std::clamp(s, -1.0f, 1.0f);
    // Scaling by 32767 keeps +1 within 16 bits; read_wav divides by 32768, so 1.0 comes back as
    // 32767/32768.
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

}  // namespace keldrin::test
