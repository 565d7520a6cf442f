/*
 * Remembers what other stations announced about their capabilities, this station's own records
 * under one shared counter, and a short history of arrivals for each station. All three live in
 * one JSON-lines file, where an "arrival" or "local" mark tells load() which kind a line is.
 * Changes set a dirty mark; flush() spaces the writes with a timer, and save() takes a snapshot
 * and hands it to the background writer if one is set, or writes it on the calling thread. The
 * result flags are shared with the queued job, which therefore uses nothing of this object.
 */
#include "desktop/stores/memory/capability_record_memory.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "desktop/stores/json_lines.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/stored_time.h"

namespace tandrel::desktop {
namespace {

// Content: valid with or without a record, or invalid.
struct CapabilityContent {
  // False means malformed, while true without a record means deliberately empty. The local line in
  // load() needs the difference: an empty slot is accepted, a malformed one discards the line.
  bool valid = false;
  std::optional<CapabilityRecord> record;
};

// JSON numbers arrive as doubles, so 5 passes while 5.5 and "5" do not. The range, with both ends
// included, is checked before the cast because casting a double that does not fit is undefined.
std::optional<std::int64_t> capability_whole(const QJsonValue& v, std::int64_t lo, std::int64_t hi) {
  if (!v.isDouble()) return std::nullopt;
  const double n = v.toDouble();
  if (!std::isfinite(n) || std::trunc(n) != n || n < static_cast<double>(lo) || n > static_cast<double>(hi)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(n);
}

// 0 is accepted, as it stands for a record without a counter.
std::optional<std::uint16_t> capability_counter(const QJsonValue& v) {
  const auto n = capability_whole(v, 0, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Writes [capabilities, hops], plus the waveform's value plus one if it is set: 5, 2 and waveform
// value 1 give [5,2,2]. The counter is not part of it and is stored under its own key.
QJsonValue contentToJson(const std::optional<CapabilityRecord>& record) {
  if (!record) return QJsonValue(QJsonValue::Null);
  QJsonArray array{static_cast<int>(record->capabilities), static_cast<int>(record->relay_hops)};
  if (record->works_on) array.append(static_cast<int>(*record->works_on) + 1);
  return array;
}

// A missing key counts as null and is valid without a record. Otherwise one bad element or a wrong
// length makes the whole content invalid, so no half-read record gets through.
CapabilityContent contentFromJson(const QJsonValue& v) {
  if (v.isNull() || v.isUndefined()) return {true, std::nullopt};
  if (!v.isArray()) return {};
  const QJsonArray a = v.toArray();
  if (a.size() != 2 && a.size() != 3) return {};
  const auto bits = capability_whole(a.at(0), 0, 65535);
  const auto hops = capability_whole(a.at(1), 0, 15);
  if (!bits || !hops) return {};
  CapabilityRecord record;
  record.capabilities = static_cast<std::uint16_t>(*bits);
  record.relay_hops = static_cast<std::uint8_t>(*hops);
  if (a.size() == 3) {
    const auto wave = capability_whole(a.at(2), 1, 3);
    if (!wave) return {};
    // Takes back the one added in contentToJson. This holds only while kCapabilityWaveforms lists
    // the waveforms in the order of their enum values.
    record.works_on = kCapabilityWaveforms[static_cast<std::size_t>(*wave - 1)];
  }
  return {true, record};
}

// Anything finer than a millisecond is dropped when a time is saved.
std::int64_t capability_ms(CapabilityTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

CapabilityTime capability_time(std::int64_t ms) { return storedTime(ms); }

// Makes spellings such as " N0CALL" and "n0call" share one history. A blank name gives an empty
// key, which addArrival refuses.
std::string capability_station_key(const std::string& station) {
  return QString::fromUtf8(station.data(), static_cast<qsizetype>(station.size())).trimmed().toLower().toStdString();
}

std::optional<CapabilityWaveform> capability_waveform_of(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  return capability_waveform_from_name(v.toString().toStdString());
}

std::optional<CapabilityRecordSource> capability_source_of(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  return capability_record_source_from_name(v.toString().toStdString());
}

// Leaves out the counter, which adoptLocalRecords assigns itself and which says nothing about a
// change in content.
bool capability_same_local(const std::optional<CapabilityRecord>& a, const std::optional<CapabilityRecord>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->capabilities == b->capabilities && a->relay_hops == b->relay_hops && a->works_on == b->works_on);
}

}  // namespace

CapabilityRecordView capabilityRecordView(CapabilityWaveform waveform, const StoredCapabilityRecord& stored) {
  CapabilityRecordView view;
  view.waveform = waveform;
  view.record = stored.record;
  view.asOf = stored.as_of;
  view.source = stored.source;
  // Tests for a different counter, not a greater one, because counters wrap: with 999 stored, a
  // heard 1 is newer. A heard 0 means none was heard.
  view.newerAnnounced = stored.heard_counter != 0 && stored.heard_counter != stored.record.counter;
  view.noCounter = stored.record.counter == 0;
  return view;
}

// Reads nothing; the file's contents come in with load().
CapabilityRecordMemory::CapabilityRecordMemory(QString path) : path_(std::move(path)) {}

// Defined here, where QTimer is a complete type, as deleting the timer requires.
CapabilityRecordMemory::WriteTimer::~WriteTimer() = default;

CapabilityRecordMemory::~CapabilityRecordMemory() {
  // The end's write lands after every one still with the writer.
  setBackgroundWriter(nullptr);
  // Calls save() rather than flush(), which might only start a timer that dies with this object.
  if (dirty()) save();
}

// Drains the old writer before letting go of it; otherwise a job still queued there could
// overwrite a newer file. The writer must stay alive until it is replaced here.
void CapabilityRecordMemory::setBackgroundWriter(BackgroundWriter* writer) {
  if (writer != writer_ && writer_ != nullptr) writer_->drain();
  writer_ = writer;
}

// A steady clock, so setting the system time neither holds up a write nor hastens it; clock_ can
// stand in for it.
std::chrono::steady_clock::time_point CapabilityRecordMemory::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Zero means a write may go now. With a spacing of 1000 ms and a last write 300 ms ago, the answer
// is 700 ms.
std::chrono::milliseconds CapabilityRecordMemory::writeDueIn() const {
  if (!lastWrite_) return std::chrono::milliseconds(0);
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now() - *lastWrite_);
  return since >= kWriteSpacing ? std::chrono::milliseconds(0) : kWriteSpacing - since;
}

bool CapabilityRecordMemory::writeWaiting() const { return writeTimer_.timer && writeTimer_.timer->isActive(); }

// Starts from empty state and then skips bad lines one at a time, so a damaged line costs only
// itself.
void CapabilityRecordMemory::load() {
  store_.clear();
  dirty_ = false;
  writes_->failed.store(false);
  localCounter_ = 0;
  local_ = {};
  arrivals_.clear();
  touched_.clear();
  touchCounter_ = 0;
  const auto objects = jsonlines::read(path_);
  if (!objects) return;
  for (const QJsonObject& o : *objects) {
    if (o.value("arrival").toBool(false)) {
      const QString call = jsonlines::text(o.value("call"));
      const auto waveform = capability_waveform_of(o.value("waveform"));
      const std::int64_t when = jsonlines::truncated(o.value("when_ms"), 0);
      if (call.isEmpty() || !waveform || when <= 0 || !storedTimeFits(when)) continue;
      CapabilityArrivalEntry entry;
      entry.when = capability_time(when);
      entry.waveform = *waveform;
      if (o.value("asked").toBool(false)) {
        entry.asked = true;
      } else {
        const auto source = capability_source_of(o.value("source"));
        const CapabilityContent content = contentFromJson(o.value("content"));
        const auto counter = capability_counter(o.value("counter"));
        if (!source || !content.record || !counter) continue;
        entry.record = *content.record;
        entry.record.counter = *counter;
        entry.source = *source;
      }
      // Not folded: folding was done when the arrivals were noted. Adding them in file order also
      // rebuilds which station was touched last.
      addArrival(call.toStdString(), entry, false);
      continue;
    }
    if (o.value("local").toBool(false)) {
      const auto counter = capability_counter(o.value("counter"));
      if (!counter) continue;
      // Filled aside first, so a malformed slot leaves the local records read so far untouched.
      std::array<std::optional<CapabilityRecord>, 3> records{};
      bool valid = true;
      for (CapabilityWaveform w : kCapabilityWaveforms) {
        const CapabilityContent content = contentFromJson(o.value(capability_waveform_name(w)));
        if (!content.valid) {
          valid = false;
          break;
        }
        records[static_cast<std::size_t>(w)] = content.record;
      }
      if (!valid) continue;
      // Brings larger counters into 1 to 999: 1000 becomes 1 and 1998 becomes 999. 0 stays 0 and
      // means there are no local records.
      localCounter_ = *counter <= 999 ? *counter : static_cast<std::uint16_t>((*counter - 1) % 999 + 1);
      local_ = localCounter_ == 0 ? std::array<std::optional<CapabilityRecord>, 3>{} : records;
      continue;
    }
    const QString call = jsonlines::text(o.value("call"));
    const auto waveform = capability_waveform_of(o.value("waveform"));
    const auto source = capability_source_of(o.value("source"));
    const CapabilityContent content = contentFromJson(o.value("content"));
    const auto counter = capability_counter(o.value("counter"));
    const auto heard = capability_counter(o.value("heard_counter"));
    const std::int64_t as_of = jsonlines::truncated(o.value("as_of_ms"), 0);
    if (call.isEmpty() || !waveform || !source || !content.record || !counter || !heard || as_of <= 0 ||
        !storedTimeFits(as_of)) {
      continue;
    }
    StoredCapabilityRecord stored;
    stored.record = *content.record;
    stored.record.counter = *counter;
    stored.as_of = capability_time(as_of);
    stored.source = *source;
    stored.heard_counter = *heard;
    // Goes straight to the store, past followStore, so loading neither marks the memory dirty nor
    // starts a write.
    store_.restore(call.toStdString(), *waveform, stored);
  }
}

// Writes at once, whatever the spacing. True means the file was written during this call; a write
// handed to the background writer returns false, and flush() tells later whether it has ended.
bool CapabilityRecordMemory::save() {
  std::vector<QJsonObject> lines;
  if (localCounter_ != 0) {
    QJsonObject local{{"local", true}, {"counter", localCounter_}};
    for (CapabilityWaveform w : kCapabilityWaveforms) {
      local.insert(capability_waveform_name(w), contentToJson(local_[static_cast<std::size_t>(w)]));
    }
    lines.push_back(local);
  }
  for (const CapabilityRecordEntry& e : store_.entries()) {
    lines.push_back(QJsonObject{{"call", QString::fromStdString(e.station)},
                                {"waveform", capability_waveform_name(e.waveform)},
                                {"content", contentToJson(e.stored.record)},
                                {"counter", e.stored.record.counter},
                                {"heard_counter", e.stored.heard_counter},
                                {"as_of_ms", qint64{capability_ms(e.stored.as_of)}},
                                {"source", capability_record_source_name(e.stored.source)}});
  }
  // Stations go out with the least recently touched first, so that load(), adding them in this
  // order, restores the order in which they would be evicted.
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [station, touch] : touched_) order.emplace_back(touch, station);
  std::sort(order.begin(), order.end());
  for (const auto& [touch, station] : order) {
    const auto it = arrivals_.find(station);
    if (it == arrivals_.end()) continue;
    for (const CapabilityArrivalEntry& entry : it->second) {
      QJsonObject line{{"arrival", true},
                       {"call", QString::fromStdString(station)},
                       {"waveform", capability_waveform_name(entry.waveform)},
                       {"when_ms", qint64{capability_ms(entry.when)}}};
      if (entry.asked) {
        line.insert("asked", true);
      } else {
        line.insert("source", capability_record_source_name(entry.source));
        line.insert("content", contentToJson(entry.record));
        line.insert("counter", entry.record.counter);
      }
      lines.push_back(line);
    }
  }
  // A failed write counts too: the next try waits its second like any other.
  lastWrite_ = now();
  // This write already covers what the timer was waiting to write.
  if (writeTimer_.timer) writeTimer_.timer->stop();
  if (writer_ != nullptr) {
    // The writer keeps only the newest text waiting, and reports in order:
    // the flag ends as the last write went.
    const std::shared_ptr<Writes> writes = writes_;
    // Numbers the writes. A job replaced in the queue never reports its number, but its successor
    // has a higher one: if 5 replaces 4, made goes from 3 to 5, which is why flush() compares with
    // >=.
    const std::uint64_t asked = writes->asked + 1;
    const bool queued = writer_->submit(
        path_.toStdString(),
        [path = path_, lines, writes, asked] {
          const bool ok = jsonlines::write(path, lines);
          writes->failed.store(!ok);
          writes->made.store(asked);
          return ok;
        },
        {});
    if (queued) {
      // Raised only once the job is accepted; a refused number would leave flush() waiting for a
      // write that never comes.
      writes->asked = asked;
      // Cleared when queued, not when written, so changes made meanwhile mark it again; a failure
      // shows in the shared flag.
      dirty_ = false;
      return false;
    }
    // Full or stopping: written here, after everything already queued.
    writer_->drain();
  }
  const bool written = jsonlines::write(path_, lines);
  writes_->failed.store(!written);
  // After a failure the mark stays, so the next flush tries again.
  if (written) dirty_ = false;
  return written;
}

// True when nothing is dirty and the last queued write has ended, well or not, or when save()
// wrote the file here. Otherwise the write is still to come.
bool CapabilityRecordMemory::flush() {
  if (!dirty()) return writes_->made.load() >= writes_->asked;
  const std::chrono::milliseconds due = writeDueIn();
  if (due.count() == 0) return save();
  if (!writeTimer_.timer) {
    writeTimer_.timer = std::make_unique<QTimer>();
    writeTimer_.timer->setSingleShot(true);
    // The timer belongs to this object, so the captured pointer cannot outlive it.
    QObject::connect(writeTimer_.timer.get(), &QTimer::timeout, [this] { flush(); });
  }
  // A running timer is left alone; restarting it would let frequent calls put the write off again
  // and again.
  if (!writeTimer_.timer->isActive()) writeTimer_.timer->start(due);
  return false;
}

// Puts the shared counter on the copy, since the counters inside local_ are not kept up to date.
std::optional<CapabilityRecord> CapabilityRecordMemory::localRecord(CapabilityWaveform waveform) const {
  const auto index = static_cast<std::size_t>(waveform);
  if (localCounter_ == 0 || index >= local_.size() || !local_[index]) return std::nullopt;
  CapabilityRecord record = *local_[index];
  record.counter = localCounter_;
  return record;
}

std::uint16_t CapabilityRecordMemory::firstCounter() {
  const std::uint64_t r = QRandomGenerator::global()->generate();
  // Scales a 32-bit random number to 1 to 999: 0 gives 1, half the range gives 500 and the largest
  // gives 999. The product fits in 64 bits.
  return static_cast<std::uint16_t>(((r * 999) >> 32) + 1);
}

// The three records share one counter, so a change in one of them raises it for all. True means
// the set was adopted, not that it has been written.
bool CapabilityRecordMemory::adoptLocalRecords(const std::array<std::optional<CapabilityRecord>, 3>& records) {
  if (localCounter_ != 0) {
    bool same = true;
    for (std::size_t i = 0; i < records.size(); ++i) same = same && capability_same_local(records[i], local_[i]);
    if (same) return false;
  }
  // After 999 comes 1, never 0, because 0 means no local records. The first counter is random.
  localCounter_ = localCounter_ == 0 ? firstCounter()
                  : localCounter_ >= 999 ? std::uint16_t{1}
                                         : static_cast<std::uint16_t>(localCounter_ + 1);
  local_ = records;
  dirty_ = true;
  flush();
  return true;
}

// Turns the store's answer into write marks and passes it on unchanged; 0 leaves the marks alone.
std::uint8_t CapabilityRecordMemory::followStore(std::uint8_t result) {
  // A change of substance is written as soon as the spacing allows; a
  // refresh waits for a flush.
  if (result == 2) {
    dirty_ = true;
    if (saveAtOnce_) flush();
  } else if (result == 1) {
    dirty_ = true;
  }
  return result;
}

std::uint8_t CapabilityRecordMemory::learn(const std::string& station, CapabilityWaveform waveform,
                                           const CapabilityRecord& record, CapabilityRecordSource source,
                                           CapabilityTime when) {
  return followStore(store_.learn(station, waveform, record, source, when));
}

std::uint8_t CapabilityRecordMemory::heardCounter(const std::string& station, CapabilityWaveform waveform,
                                                  std::uint16_t counter, CapabilityTime when) {
  return followStore(store_.heard_counter(station, waveform, counter, when));
}

// Only marks the memory dirty; the arrival is written with the next flush or save.
void CapabilityRecordMemory::noteArrival(const std::string& station, const CapabilityArrivalEntry& entry) {
  addArrival(station, entry, true);
  dirty_ = true;
}

// Returns copies in the order they were noted, the latest last.
std::vector<CapabilityArrivalEntry> CapabilityRecordMemory::arrivals(const std::string& station) const {
  const std::string key = capability_station_key(station);
  const auto it = arrivals_.find(key);
  if (key.empty() || it == arrivals_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Keeps arrivals_ and touched_ holding the same stations: both gain a key here and both lose it on
// eviction.
void CapabilityRecordMemory::addArrival(const std::string& station, const CapabilityArrivalEntry& entry, bool fold) {
  const std::string key = capability_station_key(station);
  if (key.empty()) return;
  // Only a station not yet known can push another out.
  if (arrivals_.size() >= kArrivalStations && arrivals_.count(key) == 0) {
    // Forged callsigns cannot grow the history: the least recently touched station goes.
    const auto oldest = std::min_element(touched_.begin(), touched_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest != touched_.end()) {
      arrivals_.erase(oldest->first);
      touched_.erase(oldest);
    }
  }
  touched_[key] = ++touchCounter_;
  std::deque<CapabilityArrivalEntry>& queue = arrivals_[key];
  // An arrival within 60 seconds of the last one on the same waveform replaces it. As the newer
  // time stands, arrivals at 0, 50 and 100 seconds leave just the one at 100. Asked entries are
  // never folded and break such a run.
  if (fold && !entry.asked && !queue.empty() && !queue.back().asked && queue.back().waveform == entry.waveform &&
      entry.when - queue.back().when <= std::chrono::seconds(60)) {
    queue.pop_back();
  }
  queue.push_back(entry);
  while (queue.size() > kArrivalsPerStation) queue.pop_front();
}

}  // namespace tandrel::desktop
