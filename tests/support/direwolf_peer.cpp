/*
 * Runs direwolf and its companion tools as child processes and exchanges data with them through a
 * TCP socket, a pipe and files in the test's folder. The constructor writes the configuration,
 * spawns direwolf and connects to its KISS port; an open kiss_fd_ is the mark of success. From
 * then on frames travel over that socket and receive audio goes down the pipe to standard input,
 * while direwolf's log and raw transmit audio are read back from files. stop() undoes all of this
 * and runs before each attempt to start as well as at destruction.
 */
#include "tests/support/direwolf_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/wav_file.h"

extern char** environ;

namespace keldrin::test {

namespace {

using DirewolfClock = std::chrono::steady_clock;

// Has to agree with the ARATE written in start(): generated audio, the WAV header for atest and
// the lengths of added silence all rest on it.
constexpr int kDirewolfRate = 44100;

// Our environment with HOME and ALSA_CONFIG_PATH replaced; `storage` owns
// the strings the returned pointers point into.
std::vector<char*> direwolf_environment(const std::filesystem::path& home, const std::filesystem::path& alsa,
                                        std::vector<std::string>& storage) {
  storage.clear();
  for (char** e = environ; *e != nullptr; ++e) {
    // The compared lengths take in the "=", so a variable such as HOMEDIR is kept. The old entries
    // have to go, since with two of one name the child might read the wrong one.
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) != 0) storage.emplace_back(*e);
  }
  storage.push_back("HOME=" + home.string());
  storage.push_back("ALSA_CONFIG_PATH=" + alsa.string());
  std::vector<char*> out;
  // Pointers are taken only once storage has stopped growing; a later push_back could move the
  // strings and leave them dangling.
  for (std::string& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Without `defaults.pcm.compat` (which the machine's alsa.conf would give)
// direwolf's output device never starts, and it transmits nothing.
std::string direwolf_alsa_config(const std::filesystem::path& transmit_file) {
  std::string c = "defaults.pcm.compat 0\n";
  c += "pcm.keldrin_silent { type null }\n";
  // The null slave swallows the sound after it has been copied to the file. Raw format means no
  // header, which is why decode_transmitted_audio builds a WAV from it.
  c += "pcm.keldrin_transmit {\n  type file\n  slave.pcm { type null }\n  file \"";
  c += transmit_file.string();
  c += "\"\n  format raw\n}\n";
  return c;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Empty PATH entries, which a shell would read as the current directory, are passed over.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string run_command(const std::string& command) {
  std::string out;
  // pclose also waits for the shell to end. Its exit status is dropped, so a command that could
  // not be run looks the same as one that printed nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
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
  // posix_spawn does not search PATH, so args[0] has to be a path, such as find_program returns.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_tcp_port() {
  std::random_device device;
  std::uniform_int_distribution<int> pick(20000, 49151);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = pick(device);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding to all addresses fails if the port is in use on any one of them. The port is
    // released again at once, so another process can still take it before direwolf does; the
    // constructor's repeated attempts allow for that.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

std::vector<std::string> direwolf_transmitted_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    // "[0L] A>B:hi" yields "A>B:hi", while a line starting "[0.3] " fails at its third character.
    if (text.size() >= 5 && text.compare(0, 2, "[0") == 0 && (text[2] == 'H' || text[2] == 'L') &&
        text.compare(3, 2, "] ") == 0) {
      lines.push_back(text.substr(5));
    }
  }
  return lines;
}

// Keeps a reference to dir, which must therefore outlive the peer. Ignoring SIGPIPE holds for the
// whole process and lets write_audio return false instead.
DirewolfPeer::DirewolfPeer(const TempDir& dir, Options options) : dir_(dir), options_(options) {
  // A peer that dies must fail the test, not kill it through a closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const auto prog = program();
  if (!prog) return;
  for (int attempt = 0; attempt < 3 && kiss_fd_ < 0; ++attempt) {
    // Clears away a child from the previous attempt that started but never accepted a connection.
    stop();
    if (start(*prog)) connect_kiss();
  }
}

DirewolfPeer::~DirewolfPeer() { stop(); }

bool DirewolfPeer::start(const std::filesystem::path& program) {
  kiss_port_ = options_.kiss_port != 0 ? options_.kiss_port : free_tcp_port();
  agw_port_ = options_.agw_port ? free_tcp_port() : 0;
  // The two ports are picked independently and neither is held, so they can coincide; that counts
  // as a failed attempt.
  if (kiss_port_ == 0 || (options_.agw_port && (agw_port_ == 0 || agw_port_ == kiss_port_))) return false;
  const std::filesystem::path alsa = dir_ / "direwolf-alsa.conf";
  // The sound file is named from the peer's own folder: direwolf transmits
  // nothing once that path passes about 72 characters, which a long TMPDIR
  // reaches.
  write_file(alsa, direwolf_alsa_config("direwolf-transmit.raw"));
  std::string conf = "ADEVICE ";
  conf += options_.audio_from_stdin ? "stdin" : "keldrin_silent";
  conf += " keldrin_transmit\nARATE 44100\nCHANNEL 0\nMYCALL N0CALL\nMODEM 1200\n";
  conf += "AGWPORT " + std::to_string(agw_port_) + "\nKISSPORT " + std::to_string(kiss_port_) + "\n";
  // Short keying and no random wait keep the tests quick.
  conf += "TXDELAY 1\nTXTAIL 1\nPERSIST 255\nSLOTTIME 1\nDWAIT 0\n";
  write_file(dir_ / "direwolf.conf", conf);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const std::string conf_path = (dir_ / "direwolf.conf").string();
  const std::string out = (dir_ / "direwolf.out").string();
  const std::string prog = program.string();
  // -t 0: no colours; -q hd: no audio-level lines or APRS decoding; -a 0: no statistics.
  std::vector<std::string> args = {prog, "-c", conf_path, "-t", "0", "-q", "hd", "-a", "0"};
  if (options_.audio_from_stdin) args.push_back("-");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  // Without this the child would hold a write end of its own input and never see end of file.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // File actions run in the order they were added. The working directory set here is what places
  // the relative direwolf-transmit.raw in the peer's folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  std::vector<std::string> env_storage;
  std::vector<char*> env = direwolf_environment(dir_.path(), alsa, env_storage);
  const int rc = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  // With our copy of the read end closed, writing to a dead direwolf gives an error instead of
  // blocking on a full pipe. Close-on-exec keeps programs spawned later from inheriting the write
  // end.
  audio_fd_ = pipe_fds[1];
  ::fcntl(audio_fd_, F_SETFD, FD_CLOEXEC);
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure, and stop() must not signal a stray one.
    pid_ = -1;
    return false;
  }
  return true;
}

void DirewolfPeer::connect_kiss() {
  using namespace std::chrono_literals;
  const auto deadline = DirewolfClock::now() + 5s;
  while (DirewolfClock::now() < deadline) {
    // direwolf needs a moment before it listens, so refused connections are retried every 50 ms,
    // each on a new socket. If the deadline passes, kiss_fd_ stays -1 and the child is left for
    // the next stop().
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(kiss_port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      kiss_fd_ = fd;
      return;
    }
    ::close(fd);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (port taken?)
      // The waitpid above has already reaped the child, so its pid may be reused and must be
      // forgotten.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void DirewolfPeer::stop() {
  close_kiss();
  if (audio_fd_ >= 0) ::close(audio_fd_);
  audio_fd_ = -1;
  // This guard matters: kill with -1 would signal every process we are allowed to reach. It also
  // makes repeated calls harmless.
  if (pid_ <= 0) return;
  // direwolf takes seconds over a polite stop; nothing of it needs saving.
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void DirewolfPeer::close_kiss() {
  if (kiss_fd_ >= 0) ::close(kiss_fd_);
  kiss_fd_ = -1;
}

bool DirewolfPeer::send(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A stream socket may take only part of the data, hence the loop. After a false return some of
    // the bytes may already have gone out.
    const ssize_t n = ::send(kiss_fd_, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns what a single read yields, at most 2048 bytes, so a KISS frame can arrive split or
// joined to others. Timeout, error and a closed connection all give an empty result.
std::vector<std::uint8_t> DirewolfPeer::receive(std::chrono::milliseconds wait) {
  std::vector<std::uint8_t> out;
  pollfd p{kiss_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    std::uint8_t buf[2048];
    const ssize_t n = ::recv(kiss_fd_, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, buf + n);
  }
  return out;
}

bool DirewolfPeer::write_audio(const std::vector<std::int16_t>& samples) {
  const auto* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(std::int16_t);
  // Counted in bytes because a partial write may end in the middle of a sample. The call blocks
  // while the pipe is full.
  while (left > 0) {
    const ssize_t n = ::write(audio_fd_, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::int16_t>> DirewolfPeer::generate_audio(const TempDir& dir,
                                                                      const std::vector<std::string>& monitor_lines) {
  const auto gen_packets = find_program("gen_packets");
  if (!gen_packets) return std::nullopt;
  std::vector<std::int16_t> audio;
  for (std::size_t i = 0; i < monitor_lines.size(); ++i) {
    const auto text = dir / ("frame" + std::to_string(i) + ".txt");
    const auto wav = dir / ("frame" + std::to_string(i) + ".wav");
    write_file(text, monitor_lines[i]);
    if (run_and_wait({gen_packets->string(), "-r", std::to_string(kDirewolfRate), "-o", wav.string(),
                      text.string()}) != 0) {
      return std::nullopt;
    }
    const auto samples = read_wav(wav);
    // Audio at another rate would reach direwolf at the wrong speed, so it is refused.
    if (!samples || samples->sample_rate != kDirewolfRate) return std::nullopt;
    // Full scale 1.0 becomes 32767; 0.5 becomes 16383, as the cast truncates.
    for (float s : samples->samples) audio.push_back(static_cast<std::int16_t>(s * 32767.0f));
  }
  audio.insert(audio.end(), kDirewolfRate / 2, 0);  // let the last frame's closing flag through
  return audio;
}

std::string DirewolfPeer::output() const { return read_file(dir_ / "direwolf.out"); }

std::vector<std::string> DirewolfPeer::wait_for_transmitted(std::size_t count, std::chrono::milliseconds wait) const {
  using namespace std::chrono_literals;
  const auto deadline = DirewolfClock::now() + wait;
  std::vector<std::string> lines = transmitted_lines();
  // The log is read again every 100 ms. The result may hold fewer lines than count after a
  // timeout, or more, so callers check its size.
  while (lines.size() < count && DirewolfClock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    lines = transmitted_lines();
  }
  return lines;
}

std::vector<std::string> DirewolfPeer::decode_transmitted_audio() const {
  std::vector<std::string> frames;
  const auto atest = find_program("atest");
  if (!atest) return frames;
  const std::string raw = read_file(dir_ / "direwolf-transmit.raw");
  // The extra zeros are a fifth of a second of silence, 8820 samples, after the last frame.
  std::vector<float> samples(raw.size() / 2 + kDirewolfRate / 5, 0.0f);
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(raw[i]);
    const auto hi = static_cast<std::uint8_t>(raw[i + 1]);
    // Samples are little-endian: bytes 00 80 form 0x8000, which is -32768 and so -1.0. An odd last
    // byte, from a file still being written, is left out.
    samples[i / 2] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
  }
  const auto wav = dir_ / "direwolf-transmit.wav";
  if (!write_wav(wav, WavAudio{kDirewolfRate, std::move(samples)})) return frames;
  // atest prints each decoded frame as "[0] SRC>DST...", after colour codes.
  std::istringstream in(run_command("HOME='" + dir_.path().string() + "' '" + atest->string() + "' '" +
                                    wav.string() + "' 2>&1"));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find("[0] ");
    if (at != std::string::npos) frames.push_back(line.substr(at + 4));
  }
  return frames;
}

}  // namespace keldrin::test
