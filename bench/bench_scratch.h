#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh scratch folder on the system's temporary volume for one benchmark
// (KELDRIN_BENCH_DIR moves it).
inline std::filesystem::path keldrin_bench_scratch(const std::string& name) {
  const char* chosen = std::getenv("KELDRIN_BENCH_DIR");
  std::filesystem::path root = chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
  std::filesystem::path dir = root / "keldrin-bench" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
