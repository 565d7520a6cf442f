#pragma once

// direwolf as a black-box peer: its command-line tools (gen_packets, atest)
// and direwolf itself as a KISS TNC over TCP with no sound card.
//
// direwolf opens its audio devices through ALSA, whose configuration is the
// machine's: PulseAudio's ALSA configuration, for one, replaces the devices a
// test would name. The peer gets a configuration of its own (ALSA_CONFIG_PATH,
// read instead of the machine's, and a private HOME), defining the two
// devices it uses: a silent capture device and a transmit device that writes
// the transmitted audio, raw, to a file of the peer's folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace keldrin::test {

std::optional<std::filesystem::path> find_program(const std::string& name);
inline bool have_program(const std::string& name) { return find_program(name).has_value(); }
// Standard output of a shell command.
std::string run_command(const std::string& command);
// Runs a program with its output discarded; its exit code, -1 on failure.
int run_and_wait(const std::vector<std::string>& args);
// A loopback TCP port that was free a moment ago, below the ephemeral range
// (direwolf refuses ports of 49152 and up).
int free_tcp_port();

// The monitor lines ("[0L] ..." or "[0H] ...") of the frames direwolf
// transmitted, in order, without the channel mark.
std::vector<std::string> direwolf_transmitted_lines(const std::string& output);

class DirewolfPeer {
 public:
  struct Options {
    bool audio_from_stdin = false;  // receive audio is written with write_audio
    bool agw_port = false;          // also listen on an AGW port
    int kiss_port = 0;              // this KISS port (a TNC started again where it was), not a free one
  };

  // Starts direwolf (a few tries, each on a fresh port unless one is named)
  // and connects a KISS client of its own to it; `ready` says whether that
  // worked.
  DirewolfPeer(const TempDir& dir, Options options);
  ~DirewolfPeer();
  DirewolfPeer(const DirewolfPeer&) = delete;
  DirewolfPeer& operator=(const DirewolfPeer&) = delete;

  static std::optional<std::filesystem::path> program() { return find_program("direwolf"); }

  bool ready() const { return kiss_fd_ >= 0; }
  int kiss_port() const { return kiss_port_; }
  int agw_port() const { return agw_port_; }

  // The peer's own KISS connection.
  bool send(const std::uint8_t* data, std::size_t size);
  std::vector<std::uint8_t> receive(std::chrono::milliseconds wait);
  void close_kiss();

  // Raw 16-bit samples at 44100 Hz into direwolf's standard input.
  bool write_audio(const std::vector<std::int16_t>& samples);
  // gen_packets' audio (44100 Hz) of the given monitor-format lines.
  static std::optional<std::vector<std::int16_t>> generate_audio(const TempDir& dir,
                                                                 const std::vector<std::string>& monitor_lines);

  std::string output() const;
  std::vector<std::string> transmitted_lines() const { return direwolf_transmitted_lines(output()); }
  // Waits until at least `count` frames were transmitted, or `wait` passed.
  std::vector<std::string> wait_for_transmitted(std::size_t count, std::chrono::milliseconds wait) const;
  // What atest decodes of the audio direwolf has transmitted so far: its
  // lines for decoded frames, in monitor format ("SRC>DST,PATH:info").
  std::vector<std::string> decode_transmitted_audio() const;

 private:
  bool start(const std::filesystem::path& program);
  void connect_kiss();
  void stop();

  const TempDir& dir_;
  Options options_;
  pid_t pid_ = -1;
  int kiss_port_ = 0;
  int agw_port_ = 0;
  int kiss_fd_ = -1;
  int audio_fd_ = -1;
};

}  // namespace keldrin::test

namespace tandrel::ax1200::test {
using keldrin::test::have_program;
using keldrin::test::run_command;
}  // namespace tandrel::ax1200::test
