#pragma once

// Running direwolf's command-line tools as black-box peers.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace tandrel::ax1200::test
