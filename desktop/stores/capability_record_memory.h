#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/services/capability_record.h"

class QJsonValue;

namespace tandrel::desktop {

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
class CapabilityRecordMemory {
 public:
  static constexpr std::size_t kArrivalsPerStation = 16;
  static constexpr std::size_t kArrivalStations = 256;

  explicit CapabilityRecordMemory(QString path);

  void load();
  bool save();
  bool flush();
  bool dirty() const { return dirty_; }
  // Off: a change of substance waits for the owner's next flush instead of
  // rewriting the file at once (the owner bounds how often it flushes).
  void setSaveAtOnce(bool on) { saveAtOnce_ = on; }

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
  void addArrival(const std::string& station, const CapabilityArrivalEntry& entry, bool fold);

  QString path_;
  CapabilityRecordStore store_;
  std::uint16_t localCounter_ = 0;
  std::array<std::optional<CapabilityRecord>, 3> local_{};
  bool dirty_ = false;
  bool saveAtOnce_ = true;
  std::map<std::string, std::deque<CapabilityArrivalEntry>> arrivals_;
  std::map<std::string, std::uint64_t> touched_;
  std::uint64_t touchCounter_ = 0;
};

}  // namespace tandrel::desktop
