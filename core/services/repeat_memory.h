#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tandrel {

// Which waveform service transmitted a remembered text.
enum class RepeatSource : std::uint8_t { none = 0, fsq = 1, ax1200 = 2, hx48 = 3 };

struct RepeatMatch {
  std::string text;
  RepeatSource source = RepeatSource::none;
};

// The last text this station sent to each station, for "say again" requests. Not locked: a
// component's own memory belongs to its owner; the shared one sits in SharedRepeatMemory.
class RepeatMemory {
 public:
  using Clock = std::chrono::steady_clock;

  struct Transmission {
    std::string text;
    Clock::time_point sent_at{};
    std::string path;
    std::uint32_t id = 0;
    RepeatSource source = RepeatSource::none;
  };

  static constexpr std::int64_t kDefaultMaxAgeSeconds = 1800;
  static constexpr std::size_t kDefaultCapacity = 128;

  explicit RepeatMemory(std::int64_t max_age_seconds = kDefaultMaxAgeSeconds,
                        std::size_t capacity = kDefaultCapacity);

  void note_transmitted(std::string_view station, std::string_view text, Clock::time_point now,
                        std::string_view path, std::uint32_t id, RepeatSource source);
  std::optional<RepeatMatch> find(std::string_view station, Clock::time_point now, std::string_view path,
                                  std::uint32_t id, RepeatSource source) const;
  static std::string normalized_path(std::string_view path);
  void prune_expired(Clock::time_point now);

  std::size_t size() const { return entries_.size(); }
  std::int64_t max_age_seconds() const { return max_age_seconds_; }
  void clear() { entries_.clear(); }

 private:
  bool expired(const Transmission& entry, Clock::time_point now) const;

  std::int64_t max_age_seconds_;
  std::size_t capacity_;
  std::unordered_map<std::string, Transmission> entries_;
};

// One memory shared by every waveform, so a repeat request heard on one finds a text sent on
// another. Hold `mutex` for exactly one note (with its prune) or one look-up.
struct SharedRepeatMemory {
  std::mutex mutex;
  RepeatMemory memory;
};

}  // namespace tandrel
