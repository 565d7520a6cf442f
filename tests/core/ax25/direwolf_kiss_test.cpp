// Checks the UI frame writer and reader against direwolf, a real AX.25
// decoder, over KISS on a loopback TCP port. direwolf runs headless: no audio
// output, and received audio piped into its standard input.
//
//  - Frames built by encode_ui_frame go through KissFrameLink to direwolf,
//    which prints each one it transmits in its monitor format; the printed
//    addresses, SSIDs, digipeater path (with the repeated marks) and
//    information field must be the ones we built.
//  - Frames made by gen_packets (direwolf's own frame generator) are decoded
//    by direwolf from audio and handed to us as KISS; KissFrameLink and
//    decode_ui_frame must read them back as the monitor text says.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_frame.h"
#include "core/ax25/frame_link.h"
#include "core/ax25/tdn2_packet.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/core/ax25/direwolf_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

extern char** environ;

namespace tandrel::link::ax25 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::address;
using test::bytes_of;

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A loopback port that was free a moment ago. direwolf refuses KISS ports in
// the ephemeral range (49152 and up), where the system would pick one, so the
// candidates are drawn below it.
int free_port() {
  std::random_device device;
  std::uniform_int_distribution<int> pick(20000, 49151);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = pick(device);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

int run_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// direwolf as a child process: KISS over TCP on a loopback port, audio in
// from a pipe, no audio out. Always stopped when the object goes away.
class Direwolf {
 public:
  enum class Input { none, standard_input };

  Direwolf(const std::filesystem::path& program, const keldrin::test::TempDir& dir, Input input) : dir_(dir) {
    for (int attempt = 0; attempt < 3 && kiss_fd_ < 0; ++attempt) {
      stop();
      if (start(program, input)) connect_kiss();
    }
  }
  ~Direwolf() { stop(); }
  Direwolf(const Direwolf&) = delete;
  Direwolf& operator=(const Direwolf&) = delete;

  bool ready() const { return kiss_fd_ >= 0; }

  bool send(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(kiss_fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Bytes direwolf sent to its KISS client within `wait`.
  std::vector<std::uint8_t> receive(std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    pollfd p{kiss_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      std::uint8_t buf[2048];
      const ssize_t n = ::recv(kiss_fd_, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, buf + n);
    }
    return out;
  }

  bool write_audio(const std::vector<std::int16_t>& samples) {
    const auto* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    while (left > 0) {
      const ssize_t n = ::write(audio_fd_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string output() const { return keldrin::test::read_file(dir_ / "direwolf.out"); }

 private:
  bool start(const std::filesystem::path& program, Input input) {
    port_ = free_port();
    if (port_ == 0) return false;
    if (!ax1200::test::write_private_alsa_home(dir_.path())) return false;
    const std::string silent = ax1200::test::kDirewolfSilentDevice;
    std::string adevice = "ADEVICE ";
    adevice.append(input == Input::none ? silent : "stdin").append(" ").append(silent);
    keldrin::test::write_file(dir_ / "direwolf.conf", adevice + "\nARATE 44100\nCHANNEL 0\nMYCALL N0CALL\n"
                                                      "MODEM 1200\nAGWPORT 0\nKISSPORT " + std::to_string(port_) + "\n"
                                                      // Short keying and no random wait keep the test quick.
                                                      "TXDELAY 1\nTXTAIL 1\nPERSIST 255\nSLOTTIME 1\nDWAIT 0\n");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    const std::string conf = (dir_ / "direwolf.conf").string();
    const std::string out = (dir_ / "direwolf.out").string();
    const std::string prog = program.string();
    // -t 0: no colours; -q hd: no audio-level lines or APRS decoding; -a 0: no statistics.
    std::vector<std::string> args = {prog, "-c", conf, "-t", "0", "-q", "hd", "-a", "0"};
    if (input == Input::standard_input) args.push_back("-");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_storage;
    std::vector<char*> env = ax1200::test::environment_with_home(dir_.path(), env_storage);
    const int rc = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    audio_fd_ = pipe_fds[1];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void connect_kiss() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        kiss_fd_ = fd;
        return;
      }
      ::close(fd);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (port taken?)
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  void stop() {
    if (kiss_fd_ >= 0) ::close(kiss_fd_);
    kiss_fd_ = -1;
    if (audio_fd_ >= 0) ::close(audio_fd_);
    audio_fd_ = -1;
    if (pid_ <= 0) return;
    // direwolf takes seconds over a polite stop; nothing of it needs saving.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const keldrin::test::TempDir& dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int kiss_fd_ = -1;
  int audio_fd_ = -1;
};

class DirewolfKiss : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = find_program("direwolf");
    if (!program_) GTEST_SKIP() << "direwolf is not installed (Debian package direwolf); skipping the check against it";
    // A peer that dies must fail the test, not kill it through its closed pipe.
    ::signal(SIGPIPE, SIG_IGN);
  }
  std::optional<std::filesystem::path> program_;
  keldrin::test::TempDir dir_{"keldrin-direwolf"};
};

// The monitor lines of the frames direwolf transmitted, in order.
std::vector<std::string> transmitted_lines(const std::string& output) {
  // "[0L] " or "[0H] ": channel 0, low or high transmit priority.
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    if (text.size() >= 5 && text.compare(0, 2, "[0") == 0 && (text[2] == 'H' || text[2] == 'L') &&
        text.compare(3, 2, "] ") == 0) {
      lines.push_back(text.substr(5));
    }
  }
  return lines;
}

TEST_F(DirewolfKiss, ReadsOurFramesWithTheirAddressesPathAndInfo) {
  // An information field as the endpoint sends it on an APRS channel.
  transport::ax25::Tdn2PacketView chat;
  chat.type = transport::ax25::Tdn2PacketType::chat;
  chat.session_id = 0x11223344;
  chat.object_id = 0x55667788;
  chat.fragment_count = 1;
  const std::string text = "hello over direwolf";
  chat.payload = bytes_of(text);
  PacketBuffer packet;
  ASSERT_TRUE(transport::ax25::encode_tdn2_packet(chat, packet));
  PacketBuffer wrapped;
  ASSERT_TRUE(encode_aprs_user_defined({packet.bytes.data(), packet.length}, wrapped));
  const std::string aprs_info(wrapped.bytes.begin(), wrapped.bytes.begin() + wrapped.length);

  struct Case {
    Ax25UiFrameView view;
    std::string monitor;  // what direwolf must print
  };
  std::vector<Case> cases;
  cases.push_back({test::ui_view("APZTV1", "N0CALL-7", {address("WIDE1-1"), address("WIDE2-2")}, aprs_info),
                   "N0CALL-7>APZTV1,WIDE1-1,WIDE2-2:" + aprs_info});
  cases.push_back({test::ui_view("APZTV1-15", "K1ABC", {}, "no path here"), "K1ABC>APZTV1-15:no path here"});
  cases.push_back({test::ui_view("APZTV1", "VE3XYZ-12",
                                 {address("RELAY1-2", true), address("RELAY2", true), address("WIDE2-1")}, "relayed"),
                   "VE3XYZ-12>APZTV1,RELAY1-2,RELAY2*,WIDE2-1:relayed"});
  cases.push_back({test::ui_view("APZTV1-1", "A1B",
                                 {address("D1"), address("D2-3"), address("D3-15"), address("D4"), address("D5"),
                                  address("D6"), address("D7"), address("D8-9")},
                                 "eight hops"),
                   "A1B>APZTV1-1,D1,D2-3,D3-15,D4,D5,D6,D7,D8-9:eight hops"});

  Direwolf dw(*program_, dir_, Direwolf::Input::none);
  ASSERT_TRUE(dw.ready()) << "direwolf did not start listening:\n" << dw.output();
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  link.set_connection_state(KissConnectionState::connected);
  for (const Case& c : cases) {
    PacketBuffer frame;
    ASSERT_TRUE(encode_ui_frame(c.view, frame));
    ASSERT_EQ(link.try_transmit_frame(frame.view()), FrameTransmitResult::accepted);
    KissBuffer out;
    std::uint64_t token = 0;
    ASSERT_TRUE(link.begin_output(out, token));
    ASSERT_TRUE(dw.send(out.bytes.data(), out.length));
    link.complete_output(token);
  }

  std::vector<std::string> lines;
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    lines = transmitted_lines(dw.output());
    if (lines.size() >= cases.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  // direwolf sends frames that a digipeater has already repeated first, so
  // only the set of lines is compared.
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.monitor);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << dw.output();
}

TEST_F(DirewolfKiss, WeReadTheFramesDirewolfDecodes) {
  const auto gen_packets = find_program("gen_packets");
  if (!gen_packets) GTEST_SKIP() << "gen_packets (Debian package direwolf) is not installed";
  struct Case {
    std::string monitor;  // handed to gen_packets
    Ax25UiFrameView expected;
  };
  const std::string info1 = "{{Zhi there";
  const std::string info2 = "second";
  const Case cases[] = {
      {"N0CALL-7>APZTV1,WIDE1-1*,WIDE2-2:" + info1,
       test::ui_view("APZTV1", "N0CALL-7", {address("WIDE1-1", true), address("WIDE2-2")}, info1)},
      {"K1ABC>APZTV1-3:" + info2, test::ui_view("APZTV1-3", "K1ABC", {}, info2)},
  };
  // direwolf's standard input takes raw 16-bit samples.
  std::vector<std::int16_t> audio;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto text = dir_ / ("frame" + std::to_string(i) + ".txt");
    const auto wav = dir_ / ("frame" + std::to_string(i) + ".wav");
    keldrin::test::write_file(text, cases[i].monitor);
    ASSERT_EQ(run_and_wait({gen_packets->string(), "-r", "44100", "-o", wav.string(), text.string()}), 0);
    const auto samples = keldrin::test::read_wav(wav);
    ASSERT_TRUE(samples && samples->sample_rate == 44100);
    for (float s : samples->samples) audio.push_back(static_cast<std::int16_t>(s * 32767.0f));
  }
  audio.insert(audio.end(), 44100 / 2, 0);  // let the last frame's closing flag through

  Direwolf dw(*program_, dir_, Direwolf::Input::standard_input);
  ASSERT_TRUE(dw.ready()) << "direwolf did not start listening:\n" << dw.output();
  ASSERT_TRUE(dw.write_audio(audio));
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  link.set_connection_state(KissConnectionState::connected);
  std::vector<FrameEvent> frames;
  const auto deadline = Clock::now() + 15s;
  while (frames.size() < std::size(cases) && Clock::now() < deadline) {
    const auto bytes = dw.receive(200ms);
    link.feed_bytes(bytes);
    while (auto e = link.poll_received_frame()) frames.push_back(*e);
  }
  ASSERT_EQ(frames.size(), std::size(cases)) << dw.output();
  EXPECT_EQ(link.runtime_stats().malformed, 0u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Ax25UiFrameView got;
    ASSERT_TRUE(decode_ui_frame({frames[i].frame.bytes.data(), frames[i].frame.length}, got)) << cases[i].monitor;
    const Ax25UiFrameView& want = cases[i].expected;
    EXPECT_EQ(got.destination, want.destination) << cases[i].monitor;
    EXPECT_EQ(got.source, want.source) << cases[i].monitor;
    ASSERT_EQ(got.digipeater_count, want.digipeater_count) << cases[i].monitor;
    for (std::size_t d = 0; d < want.digipeater_count; ++d) EXPECT_EQ(got.digipeaters[d], want.digipeaters[d]);
    EXPECT_EQ(got.control, kAx25ControlUi);
    EXPECT_EQ(got.pid, kAx25PidNoLayer3);
    EXPECT_EQ(std::string(got.info.begin(), got.info.end()), std::string(want.info.begin(), want.info.end()));
    // What direwolf hands over re-encodes to the same bytes.
    PacketBuffer again;
    ASSERT_TRUE(encode_ui_frame(got, again));
    EXPECT_EQ(again.length, frames[i].frame.length);
    EXPECT_TRUE(std::equal(again.bytes.begin(), again.bytes.begin() + again.length, frames[i].frame.bytes.begin()));
  }
}

}  // namespace
}  // namespace tandrel::link::ax25
