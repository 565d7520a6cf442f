#pragma once

// Shared by the targets whose sessions keep files: a folder for one input,
// emptied before it and gone with it, so a finding reproduces from its input.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace keldrin::fuzz {

struct InputFolder {
  std::filesystem::path root;
  explicit InputFolder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    root = base / (prefix + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ~InputFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  InputFolder(const InputFolder&) = delete;
  InputFolder& operator=(const InputFolder&) = delete;
};

}  // namespace keldrin::fuzz
