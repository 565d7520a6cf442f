#pragma once

// Running direwolf's command-line tools as black-box peers.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tandrel::ax1200::test {

inline bool have_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Standard output of a shell command.
inline std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

// direwolf opens its sound devices through ALSA, whose configuration is the
// machine's: with PulseAudio's ALSA configuration installed, for one, the
// plain "null" device never lets it transmit. The peer gets a HOME of its own
// whose .asoundrc defines the one device it uses, so the test passes on any
// machine. The device writes to /dev/null and captures silence.
inline constexpr const char* kDirewolfSilentDevice = "keldrin_silent";

inline bool write_private_alsa_home(const std::filesystem::path& home) {
  std::ofstream rc(home / ".asoundrc", std::ios::trunc);
  rc << "pcm.!" << kDirewolfSilentDevice << " {\n"
     << "  type file\n"
     << "  slave.pcm { type null }\n"
     << "  file \"/dev/null\"\n"
     << "  format raw\n"
     << "}\n";
  return static_cast<bool>(rc.flush());
}

// Our environment with HOME replaced, for posix_spawn; `storage` owns the
// strings the returned pointers point into.
inline std::vector<char*> environment_with_home(const std::filesystem::path& home, std::vector<std::string>& storage) {
  storage.clear();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) storage.emplace_back(*e);
  }
  storage.push_back("HOME=" + home.string());
  std::vector<char*> out;
  for (std::string& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace tandrel::ax1200::test
