#pragma once

#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services/capability_record.h"

class QJsonValue;
class QTimer;

namespace tandrel::desktop {

class BackgroundWriter;

// One capability-record arrival of a station, or a question this station sent.
struct CapabilityArrivalEntry {
  CapabilityTime when{};
  CapabilityWaveform waveform = CapabilityWaveform::fsq;
  bool asked = false;
  CapabilityRecord record;
  CapabilityRecordSource source = CapabilityRecordSource::answer;
  friend bool operator==(const CapabilityArrivalEntry&, const CapabilityArrivalEntry&) = default;
};

// What the chats page shows of one stored record.
struct CapabilityRecordView {
  CapabilityWaveform waveform = CapabilityWaveform::fsq;
  CapabilityRecord record;
  CapabilityTime asOf{};
  CapabilityRecordSource source = CapabilityRecordSource::answer;
  bool newerAnnounced = false;
  bool noCounter = false;
};

CapabilityRecordView capabilityRecordView(CapabilityWaveform waveform, const StoredCapabilityRecord& stored);

// The profile's capability records ("capability_records.jsonl"): this
// station's own, those learned from others, and recent arrivals per station.
// GUI thread only.
//
// Records arrive for every station heard, and the file is rewritten whole:
// it is written at most once a second. A write due sooner waits on a timer of
// the thread's event loop; what is unsaved at destruction is written then.
// With a background writer set, the rewrite and its sync run there: the
// memory and the file's text stay on this thread.
class CapabilityRecordMemory {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kArrivalsPerStation = 16;
  static constexpr std::size_t kArrivalStations = 256;
  static constexpr std::chrono::milliseconds kWriteSpacing{1000};

  explicit CapabilityRecordMemory(QString path);
  ~CapabilityRecordMemory();
  CapabilityRecordMemory(const CapabilityRecordMemory&) = default;
  CapabilityRecordMemory& operator=(const CapabilityRecordMemory&) = default;

  void load();
  // Writes now, whatever the spacing. True when the file holds the memory as
  // it now is; false when the write failed, or when it went to the writer
  // and is on its way (its failure then shows in `writeOwed`).
  bool save();
  // Writes when dirty and the last write is a second old; otherwise the write
  // waits for the timer. True only when nothing is left to write: no change
  // put off, no write on its way or failed.
  bool flush();
  // Also true when the last write of this memory failed: the next flush
  // writes again.
  bool dirty() const { return dirty_ || writes_->failed; }
  // The last write of this memory (here or the writer's) failed and none has
  // succeeded since: the file lacks what memory holds.
  bool writeOwed() const { return writes_->failed; }
  const QString& path() const { return path_; }
  // A write the spacing holds back, and how long until it is due.
  bool writeWaiting() const;
  std::chrono::milliseconds writeDueIn() const;
  // The clock the spacing is measured on; the steady clock when none is set.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // Off: a change of substance waits for the owner's next flush instead of
  // rewriting the file at once (the owner bounds how often it flushes).
  void setSaveAtOnce(bool on) { saveAtOnce_ = on; }
  // While set, a save hands the file's new text to the writer and returns
  // without waiting for the disk; null writes on the calling thread. A change
  // of writer first waits for the old one, so no older text lands after a
  // newer one. The writer must outlive its use here.
  void setBackgroundWriter(BackgroundWriter* writer);

  std::optional<CapabilityRecord> localRecord(CapabilityWaveform waveform) const;
  std::uint16_t localCounter() const { return localCounter_; }
  bool adoptLocalRecords(const std::array<std::optional<CapabilityRecord>, 3>& records);
  static std::uint16_t firstCounter();

  std::uint8_t learn(const std::string& station, CapabilityWaveform waveform, const CapabilityRecord& record,
                     CapabilityRecordSource source, CapabilityTime when);
  std::uint8_t heardCounter(const std::string& station, CapabilityWaveform waveform, std::uint16_t counter,
                            CapabilityTime when);

  void noteArrival(const std::string& station, const CapabilityArrivalEntry& entry);
  std::vector<CapabilityArrivalEntry> arrivals(const std::string& station) const;
  std::size_t arrivalStations() const { return arrivals_.size(); }

  const CapabilityRecordStore& store() const { return store_; }

 private:
  std::uint8_t followStore(std::uint8_t result);
  std::chrono::steady_clock::time_point now() const;
  void addArrival(const std::string& station, const CapabilityArrivalEntry& entry, bool fold);

  QString path_;
  CapabilityRecordStore store_;
  std::uint16_t localCounter_ = 0;
  std::array<std::optional<CapabilityRecord>, 3> local_{};
  bool dirty_ = false;
  bool saveAtOnce_ = true;
  BackgroundWriter* writer_ = nullptr;
  // How the writes went, kept up by the writer's jobs themselves, so that
  // a drain alone (at a change of writer, at the end) knows the outcome.
  struct Writes {
    std::atomic<bool> failed{false};
    // Writes handed to the writer, and the latest of them it made (one
    // replaced while it waited is made by its replacement).
    std::uint64_t asked = 0;
    std::atomic<std::uint64_t> made{0};
  };
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
  std::map<std::string, std::deque<CapabilityArrivalEntry>> arrivals_;
  std::map<std::string, std::uint64_t> touched_;
  std::uint64_t touchCounter_ = 0;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;
  // The timer that writes a held-back change; a copy of the memory starts
  // without one (the timer calls back the memory that made it).
  struct WriteTimer {
    WriteTimer() = default;
    WriteTimer(const WriteTimer&) {}
    WriteTimer& operator=(const WriteTimer&) { return *this; }
    ~WriteTimer();
    std::unique_ptr<QTimer> timer;
  };
  WriteTimer writeTimer_;
};

}  // namespace tandrel::desktop
