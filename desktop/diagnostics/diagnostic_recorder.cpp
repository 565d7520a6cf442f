/*
 * Keeps a rolling window of receive audio, with notes, emphasis rows and decode attempts beside
 * it, and writes it all into one zip on request. Producers try window_ without waiting: if they
 * get it, they first apply whatever the inbox holds and then store directly; if not, they leave a
 * Pending in the inbox under inboxLock_ for the next holder to apply. Methods ending in Locked
 * expect window_ to be held. A sample has three numberings, the device index, the running count
 * written to the ring and the offset into the saved WAV, and the segments convert between the
 * first two.
 */
#include "desktop/diagnostics/diagnostic_recorder.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/audio/output_drain.h"
#include "desktop/diagnostics/zip_writer.h"
#include "desktop/profile/save_file.h"

namespace tandrel::desktop {

namespace {

// Low byte first, as RIFF wants on a host of either byte order: 44100 (0xAC44) in 4 bytes comes
// out as 44 AC 00 00.
void putLe(QByteArray& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Clamps to the symmetric range -32767..32767, so -32768 is never produced. Infinities end up at
// the limits, and 0.5 becomes 16383.5 + 0.5 = 16384.
std::int16_t toSample(float x) {
  // A sample that is not a number (a broken device or filter) is silence.
  if (std::isnan(x)) return 0;
  if (x > 1.0f) return 32767;
  const double v = x < -1.0f ? -1.0 : static_cast<double>(x);
  // Halves away from zero, as lround rounds, without its call per sample:
  // v * 32767 and the added half are exact in a double (a float's 24 bits
  // times 15 bits), so the truncation gives the same sample.
  const double scaled = v * 32767.0;
  return static_cast<std::int16_t>(scaled + (scaled < 0.0 ? -0.5 : 0.5));
}

QString isoMs(const QDateTime& t) { return t.isValid() ? t.toString(Qt::ISODateWithMs) : QString(); }

// A negative result is a moment before start. An invalid time on either side also gives -1.0, so
// that value alone does not prove an event was one second early.
double secondsFrom(const QDateTime& start, const QDateTime& t) {
  if (!start.isValid() || !t.isValid()) return -1.0;
  return static_cast<double>(start.msecsTo(t)) / 1000.0;
}

// "members" is JSON object members without braces, from our own writers; an
// empty one must not leave a dangling comma behind the leading members.
QByteArray closeRow(QString head, const QString& members) {
  if (!members.isEmpty()) head += QLatin1Char(',') + members;
  head += QStringLiteral("}\n");
  return head.toUtf8();
}

QString numberOrNull(const std::optional<std::uint64_t>& v) {
  return v ? QString::number(*v) : QStringLiteral("null");
}

// Six decimals resolve a single sample at audio rates: one sample at 48000 Hz is 0.000021 s. A
// zero rate gives null instead of a division by zero.
QString secondsOrNull(const std::optional<std::uint64_t>& v, std::uint32_t rate) {
  if (!v || rate == 0) return QStringLiteral("null");
  return QString::number(static_cast<double>(*v) / rate, 'f', 6);
}

}  // namespace

// Builds a complete mono 16-bit WAV in memory: a 44-byte header, then the samples. Three samples
// give 6 data bytes, a RIFF size of 42 and a file of 50 bytes.
QByteArray wav_from(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  QByteArray out;
  out.reserve(static_cast<qsizetype>(44 + dataBytes));
  out.append("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file (the tag and this field), hence 36 of
  // the 44 header bytes plus the data.
  putLe(out, dataBytes + 36, 4);
  out.append("WAVEfmt ", 8);
  putLe(out, 16, 4);
  putLe(out, 1, 2);  // PCM
  putLe(out, 1, 2);  // mono
  putLe(out, rate, 4);
  // Bytes per second, then bytes per frame and bits per sample. All three follow from mono 16-bit
  // and must change together with the sample format.
  putLe(out, rate * 2, 4);
  putLe(out, 2, 2);
  putLe(out, 16, 2);
  out.append("data", 4);
  putLe(out, dataBytes, 4);
  for (const std::int16_t s : samples) putLe(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

// Relaxed order is enough because the flag publishes no other data; the recorded state has its own
// locks. Turning recording off clears nothing here, so what was recorded can still be saved.
void DiagnosticRecorder::setEnabled(bool on) {
  enabled_.store(on, std::memory_order_relaxed);
  platform::tx_path_trace().set_enabled(on);
}

// Shared path of the row-like events. The callable runs before feed returns or not at all, so
// callers may capture their arguments by reference; the Pending must own copies, since it can
// outlive the call.
template <typename Locked>
void DiagnosticRecorder::feed(Locked locked, Pending pending) {
  const QDateTime at = QDateTime::currentDateTime();
  std::unique_lock<std::mutex> lock(window_, std::try_to_lock);
  if (lock.owns_lock()) {
    // Older queued items go in before this one. Without this step an event that waited out a save
    // would land after newer ones, and queued audio would break the device numbering.
    drainInboxLocked();
    locked(at);
    return;
  }
  pending.at = at;
  queue(std::move(pending));
}

void DiagnosticRecorder::pushAudio(const float* samples, std::uint64_t count, std::uint32_t rate) {
  pushAudioFed(samples, count, rate, std::nullopt);
}

void DiagnosticRecorder::pushAudio(const float* samples, std::uint64_t count, std::uint32_t rate,
                                   std::uint64_t deviceIndex) {
  pushAudioFed(samples, count, rate, deviceIndex);
}

// Does by hand what feed does, because building a Pending up front would copy every audio block
// even when window_ is free.
void DiagnosticRecorder::pushAudioFed(const float* samples, std::uint64_t count, std::uint32_t rate,
                                      std::optional<std::uint64_t> deviceIndex) {
  if (!enabled() || samples == nullptr || count == 0 || rate == 0) return;
  const QDateTime at = QDateTime::currentDateTime();
  std::unique_lock<std::mutex> lock(window_, std::try_to_lock);
  if (lock.owns_lock()) {
    // The common case copies nothing: the samples go straight into the ring.
    drainInboxLocked();
    if (deviceIndex) {
      pushAudioLocked(samples, count, rate, *deviceIndex, at);
    } else {
      pushUnindexedLocked(samples, count, rate, at);
    }
    return;
  }
  Pending p;
  p.kind = 0;
  p.at = at;
  p.samples.assign(samples, samples + count);
  p.rate = rate;
  // Without a device index, first is only a placeholder. The real position is chosen when the item
  // is applied, because blocks queued ahead of it move the end of the newest segment.
  p.indexed = deviceIndex.has_value();
  p.first = deviceIndex.value_or(0);
  queue(std::move(p));
}

// Runs even while recording is off, so that generation_ is current when recording starts later.
// Only the note depends on the flag, which is read here so that a queued epoch keeps the state of
// the moment it happened.
void DiagnosticRecorder::beginReceiveEpoch(std::uint64_t generation, const QString& reason) {
  const bool withNote = enabled();
  Pending p;
  p.kind = 1;
  p.first = generation;
  p.flag = withNote;
  p.text = reason;
  feed([&](const QDateTime& at) { epochLocked(at, generation, withNote, reason); }, std::move(p));
}

void DiagnosticRecorder::note(const QString& source, const QString& text) {
  if (!enabled()) return;
  Pending p;
  p.kind = 2;
  p.source = source;
  p.text = text;
  feed([&](const QDateTime& at) { noteLocked(at, source, text); }, std::move(p));
}

// The text has to be JSON object members without the outer braces, because saveBundle splices it
// unescaped into a row.
void DiagnosticRecorder::emphasis(const QString& json) {
  if (!enabled()) return;
  Pending p;
  p.kind = 3;
  p.text = json;
  feed([&](const QDateTime& at) { emphasisLocked(at, json); }, std::move(p));
}

// The two device positions form a half-open range, end exclusive, and count only when indexed is
// true; otherwise the saved row shows null for them.
void DiagnosticRecorder::hx48Attempt(const QString& json, std::uint64_t deviceStart, std::uint64_t deviceEnd,
                                     bool indexed) {
  if (!enabled()) return;
  Pending p;
  p.kind = 4;
  p.text = json;
  p.first = deviceStart;
  p.second = deviceEnd;
  p.flag = indexed;
  feed([&](const QDateTime& at) { attemptLocked(at, json, deviceStart, deviceEnd, indexed); }, std::move(p));
}

// Bounds the memory a long save can cost, by item count and by total samples. inboxLock_ is held
// only for the bookkeeping and the move, so a producer does not wait for the save itself.
void DiagnosticRecorder::queue(Pending pending) {
  std::lock_guard<std::mutex> lock(inboxLock_);
  if (pending.kind == 0) {
    const auto n = static_cast<std::uint64_t>(pending.samples.size());
    // A block that does not fit is dropped whole, and its samples are counted so that the next
    // drain can leave a note with the total.
    if (inbox_.size() >= kInboxItems || queuedSamples_ + n > kInboxSamples) {
      droppedSamples_ += n;
      return;
    }
    queuedSamples_ += n;
  } else if (inbox_.size() >= kInboxItems) {
    return;
  }
  inbox_.push_back(std::move(pending));
}

// Needs window_ and takes inboxLock_ inside it. Keep that order: queue takes inboxLock_ without
// holding window_, so the two cannot deadlock.
void DiagnosticRecorder::drainInboxLocked() {
  std::deque<Pending> taken;
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(inboxLock_);
    // The swap empties the inbox in one step, and the items are applied after inboxLock_ is
    // released. The counters are zeroed in the same critical section, so they always describe the
    // inbox as it stands.
    taken.swap(inbox_);
    dropped = droppedSamples_;
    queuedSamples_ = 0;
    droppedSamples_ = 0;
  }
  for (Pending& item : taken) applyLocked(item);
  if (dropped != 0) {
    noteLocked(QDateTime::currentDateTime(), QStringLiteral("recorder"),
               QStringLiteral("%1 receive samples were dropped while a save held the window").arg(dropped));
  }
}

// The kind numbers must match those set by the producers above. Each item keeps the time of its
// original call, not that of the drain.
void DiagnosticRecorder::applyLocked(Pending& item) {
  switch (item.kind) {
    case 0: {
      // The same choice as in pushUnindexedLocked, made now that the earlier items of the batch
      // are in: carry on from the newest segment at an unchanged rate, otherwise start at 0.
      const std::uint64_t index =
          item.indexed ? item.first : (item.rate == rate_ && !segments_.empty() ? newestSegmentEndLocked() : 0);
      pushAudioLocked(item.samples.data(), item.samples.size(), item.rate, index, item.at);
      break;
    }
    case 1: epochLocked(item.at, item.first, item.flag, item.text); break;
    case 2: noteLocked(item.at, item.source, item.text); break;
    case 3: emphasisLocked(item.at, item.text); break;
    case 4: attemptLocked(item.at, item.text, item.first, item.second, item.flag); break;
    default: break;
  }
}

// The device index expected next, one past the last sample held: origin 1000 and length 480 give
// 1480. Requires at least one segment.
std::uint64_t DiagnosticRecorder::newestSegmentEndLocked() const {
  const Segment& s = segments_.back();
  return s.deviceOrigin + s.length;
}

void DiagnosticRecorder::pushUnindexedLocked(const float* samples, std::uint64_t count, std::uint32_t rate,
                                             const QDateTime& at) {
  const std::uint64_t index = rate == rate_ && !segments_.empty() ? newestSegmentEndLocked() : 0;
  pushAudioLocked(samples, count, rate, index, at);
}

// Appends a block to the ring and to the newest segment. If that segment ends at 1480, a block at
// 1480 extends it, while one at 2000 or at 0 opens a new segment; the ring itself stays gapless. A
// different rate discards the ring, since one WAV has one rate.
void DiagnosticRecorder::pushAudioLocked(const float* samples, std::uint64_t count, std::uint32_t rate,
                                         std::uint64_t deviceIndex, const QDateTime& at) {
  if (count == 0 || rate == 0) return;
  if (rate == rate_) {
    if (segments_.empty() || deviceIndex != newestSegmentEndLocked()) startSegmentLocked(deviceIndex, at);
  } else {
    resetRingLocked(rate, deviceIndex, at);
  }
  std::int16_t* const ring = ring_.get();
  const std::uint64_t size = ringSize_;
  // A block longer than the ring laps itself, which leaves just its newest samples, as the window
  // should.
  for (std::uint64_t i = 0; i < count; ++i) {
    ring[writeIndex_] = toSample(samples[i]);
    if (++writeIndex_ == size) {
      // Stays set until the ring is rebuilt: from the first wrap on, every slot holds a recorded
      // sample.
      wrapped_ = true;
      writeIndex_ = 0;
    }
  }
  // Both counts grow before the pruning, which compares segment ends with the start of the window.
  writtenTotal_ += count;
  segments_.back().length += count;
  pruneSegmentsLocked();
  lastPush_ = at;
}

// The new segment takes the generation in force and begins at the current written total. Numbers
// come from nextSegment_, which a ring reset leaves alone, so they are not reused after a rate
// change.
void DiagnosticRecorder::startSegmentLocked(std::uint64_t deviceIndex, const QDateTime& at) {
  segments_.push_back(Segment{nextSegment_++, generation_, deviceIndex, writtenTotal_, 0, at});
}

void DiagnosticRecorder::resetRingLocked(std::uint32_t rate, std::uint64_t deviceIndex, const QDateTime& at) {
  rate_ = rate;
  const std::size_t size = static_cast<std::size_t>(rate) * kWindowSeconds;
  // The old ring goes first, so two never live at once.
  ring_.reset();
  ringSize_ = 0;
  // Memory from calloc must go back through free, so the deleter of ring_ has to match this call.
  ring_.reset(static_cast<std::int16_t*>(std::calloc(size, sizeof(std::int16_t))));
  if (!ring_) throw std::bad_alloc();
  ringSize_ = size;
  writeIndex_ = 0;
  wrapped_ = false;
  // The written count restarts together with the segments, whose writtenStart values are measured
  // in it; clearing one without the other would misplace every lookup.
  writtenTotal_ = 0;
  segments_.clear();
  // Comes after the clear, so that the caller finds a segment at the back to extend.
  startSegmentLocked(deviceIndex, at);
}

std::uint64_t DiagnosticRecorder::fillLocked() const { return wrapped_ ? ringSize_ : writeIndex_; }

// Drops segments whose samples have all been overwritten. A segment written at 0 with length 500
// goes once the window starts at 500, because its end is exclusive. The newest one always stays,
// so segments_.back() remains valid.
void DiagnosticRecorder::pruneSegmentsLocked() {
  const std::uint64_t start = windowStartWrittenLocked();
  while (segments_.size() > 1 && segments_.front().writtenStart + segments_.front().length <= start) {
    segments_.pop_front();
  }
}

// Turns a device index into a written position: with origin 1000, writtenStart 5000 and length
// 480, index 1200 gives 5200.
std::optional<std::uint64_t> DiagnosticRecorder::writtenForLocked(std::uint64_t deviceIndex) const {
  if (rate_ == 0 || segments_.empty()) return std::nullopt;
  // Newest first, because device numbering can start over and the same index may then fit several
  // segments.
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    // The upper bound is inclusive so that the exclusive end of a range reaching the last sample
    // still resolves.
    if (it->deviceOrigin <= deviceIndex && deviceIndex <= it->deviceOrigin + it->length) {
      return it->writtenStart + (deviceIndex - it->deviceOrigin);
    }
  }
  return std::nullopt;
}

// With the window starting at 5000 and 9000 written in total, 5200 gives WAV offset 200 and 4999
// gives nothing. 9000 itself is accepted, since it can be an exclusive end.
std::optional<std::uint64_t> DiagnosticRecorder::wavForWrittenLocked(std::uint64_t written) const {
  if (rate_ == 0) return std::nullopt;
  const std::uint64_t start = windowStartWrittenLocked();
  if (written < start || written > writtenTotal_) return std::nullopt;
  return written - start;
}

void DiagnosticRecorder::noteLocked(const QDateTime& at, const QString& source, const QString& text) {
  if (notes_.size() >= kMaxNotes) notes_.pop_front();
  notes_.push_back(Note{at, source, text});
}

void DiagnosticRecorder::emphasisLocked(const QDateTime& at, const QString& text) {
  if (emphasis_.size() >= kMaxEmphasis) emphasis_.pop_front();
  // The source is stored to fill the Note; the saved emphasis rows carry just the time and the
  // text.
  emphasis_.push_back(Note{at, QStringLiteral("rx-emphasis"), text});
}

void DiagnosticRecorder::epochLocked(const QDateTime& at, std::uint64_t generation, bool withNote,
                                     const QString& reason) {
  generation_ = generation;
  if (!withNote) return;
  // The three values go in through a single arg call, which substitutes them in one pass; in
  // chained calls a percent sign and digit inside reason could be taken for a placeholder.
  noteLocked(at, QStringLiteral("recorder"),
             QStringLiteral("receive stream restarting (generation %1)%2%3")
                 .arg(QString::number(generation), reason.isEmpty() ? QString() : QStringLiteral(": "), reason));
}

// Records an attempt and, if indexed, fixes its place in the written count at once. A later save
// then only has to subtract the window start, even after the device numbering has restarted.
void DiagnosticRecorder::attemptLocked(const QDateTime& at, const QString& text, std::uint64_t start,
                                       std::uint64_t end, bool indexed) {
  if (attempts_.size() >= kMaxAttempts) attempts_.pop_front();
  Attempt a{at, text, start, end, indexed, std::nullopt, std::nullopt, 0};
  if (indexed) {
    if (rate_ != 0 && !segments_.empty()) {
      // Resolved now, while the segments that number them are still held.
      a.writtenStart = writtenForLocked(start);
      a.writtenEnd = writtenForLocked(end);
    }
    // 0 is stored when no segment exists yet.
    a.segment = segments_.empty() ? 0 : segments_.back().number;
  }
  attempts_.push_back(std::move(a));
}

// Counts back from the time of the last push by the length of audio held: 480000 samples at 48000
// Hz put the start 10000 ms earlier. Time in which no samples arrived is not part of that length.
QDateTime DiagnosticRecorder::windowStartLocked() const {
  if (rate_ == 0 || !lastPush_.isValid()) return {};
  return lastPush_.addMSecs(-static_cast<qint64>(fillLocked() * 1000 / rate_));
}

QDateTime DiagnosticRecorder::windowStart() const {
  std::lock_guard<std::mutex> lock(window_);
  return windowStartLocked();
}

double DiagnosticRecorder::windowSeconds() const {
  std::lock_guard<std::mutex> lock(window_);
  return rate_ == 0 ? 0.0 : static_cast<double>(fillLocked()) / rate_;
}

void DiagnosticRecorder::setSnapshotHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(window_);
  snapshotHook_ = std::move(hook);
}

// Copies everything needed under window_, then formats, zips and writes without it, so producers
// are held off only for the copy. Returns a sentence when there is nothing to save, otherwise
// whatever saveFileWhole returns.
QString DiagnosticRecorder::saveBundle(const QString& path, const QString& sessionText,
                                       const QByteArray& channelHistory, const QByteArray& hx48Summary) {
  struct SegmentRow {
    std::uint64_t number, generation, wavStart, length, deviceOrigin;
    QDateTime started;
  };
  struct AttemptCopy {
    Attempt attempt;
    std::optional<std::uint64_t> wavStart, wavEnd;
  };
  std::uint32_t rate = 0;
  std::vector<std::int16_t> audio;
  std::vector<Note> notes;
  std::vector<Note> emphasis;
  std::vector<AttemptCopy> attempts;
  std::vector<SegmentRow> segments;
  {
    // Room for the copy with its pages already touched, made before the
    // window is taken: under the lock the audio is a plain memory copy.
    std::size_t room = 0;
    {
      std::lock_guard<std::mutex> lock(window_);
      // Only a size hint. If the ring is rebuilt before the second lock, the resize below still
      // sets the right length.
      room = static_cast<std::size_t>(ringSize_);
    }
    audio.resize(room);
  }
  {
    std::lock_guard<std::mutex> lock(window_);
    drainInboxLocked();
    // Runs with window_ held, which lets a test push from another thread and see it queued. The
    // hook must not call anything on this thread that locks window_, as the mutex is not
    // recursive.
    if (snapshotHook_) snapshotHook_();
    rate = rate_;
    // Oldest first: after a wrap the oldest sample sits at the write index.
    audio.resize(static_cast<std::size_t>(fillLocked()));
    copyWindowLocked(audio.data());
    notes.assign(notes_.begin(), notes_.end());
    emphasis.assign(emphasis_.begin(), emphasis_.end());
    attempts.reserve(attempts_.size());
    for (const Attempt& a : attempts_) {
      AttemptCopy c{a, std::nullopt, std::nullopt};
      if (a.writtenStart) c.wavStart = wavForWrittenLocked(*a.writtenStart);
      if (a.writtenEnd) c.wavEnd = wavForWrittenLocked(*a.writtenEnd);
      attempts.push_back(std::move(c));
    }
    const std::uint64_t start = windowStartWrittenLocked();
    for (const Segment& s : segments_) {
      // Skips segments that are empty or wholly overwritten; a kept one may still have lost its
      // beginning.
      if (s.length == 0 || s.writtenStart + s.length <= start) continue;
      // Cuts off the overwritten part. With the window at 1000, a segment written at 900 with
      // length 300 is clipped at 1000: wavStart 0, length 200, and a device origin moved on by
      // 100.
      const std::uint64_t clip = std::max(s.writtenStart, start);
      segments.push_back(SegmentRow{s.number, s.generation, clip - start, s.writtenStart + s.length - clip,
                                    s.deviceOrigin + (clip - s.writtenStart), s.started});
    }
  }
  const QDateTime windowAt = windowStart();
  const platform::TxPathTraceSnapshot trace = platform::tx_path_trace().snapshot();
  // Has to come before the report, which divides by the rate; with nothing recorded the rate can
  // be 0.
  if (audio.empty()) {
    return QStringLiteral("Nothing recorded yet \u2014 enable diagnostic recording and run the radio first.");
  }

  QByteArray noteRows;
  // Notes hold free text, so QJsonObject does the escaping. The emphasis and attempt rows below
  // are assembled as strings, because their text is already JSON.
  for (const Note& n : notes) {
    QJsonObject row;
    row.insert(QStringLiteral("at"), isoMs(n.at));
    row.insert(QStringLiteral("source"), n.source);
    row.insert(QStringLiteral("t_wav_seconds"), secondsFrom(windowAt, n.at));
    row.insert(QStringLiteral("text"), n.text);
    noteRows += QJsonDocument(row).toJson(QJsonDocument::Compact) + '\n';
  }
  QByteArray emphasisRows;
  for (const Note& e : emphasis) {
    emphasisRows += closeRow(QStringLiteral("{\"at\":\"%1\",\"t_wav_seconds\":%2")
                                 .arg(isoMs(e.at), QString::number(secondsFrom(windowAt, e.at), 'f', 3)),
                             e.text);
  }
  QByteArray attemptRows;
  for (const AttemptCopy& c : attempts) {
    const Attempt& a = c.attempt;
    const QString indexedStart = a.indexed ? QString::number(a.deviceStart) : QStringLiteral("null");
    const QString indexedEnd = a.indexed ? QString::number(a.deviceEnd) : QStringLiteral("null");
    const QString segment = a.indexed ? QString::number(a.segment) : QStringLiteral("null");
    // All nine values are passed in one arg call, and the attempt's own JSON is appended by
    // closeRow, so percent signs in it are not treated as placeholders.
    const QString head =
        QStringLiteral("{\"at\":\"%1\",\"t_wav_seconds\":%2,\"wav_start_sample\":%3,\"wav_end_sample\":%4,"
                       "\"wav_start_seconds\":%5,\"wav_end_seconds\":%6,\"device_start_sample\":%7,"
                       "\"device_end_sample\":%8,\"audio_segment\":%9")
            .arg(isoMs(a.at), QString::number(secondsFrom(windowAt, a.at), 'f', 3), numberOrNull(c.wavStart),
                 numberOrNull(c.wavEnd), secondsOrNull(c.wavStart, rate), secondsOrNull(c.wavEnd, rate),
                 indexedStart, indexedEnd, segment);
    attemptRows += closeRow(head, a.text);
  }

  QString report = sessionText;
  report += QStringLiteral("\n--- recording window ---\n");
  report += QStringLiteral("audio file:      receive-audio.wav (16-bit mono, %1 Hz)\n").arg(rate);
  report += QStringLiteral("window start:    %1 (local)\n").arg(isoMs(windowAt));
  report += QStringLiteral("window length:   %1 s\n").arg(static_cast<double>(audio.size()) / rate, 0, 'f', 1);
  report += QStringLiteral(
      "\nEvery JSONL row carries t_wav_seconds: its offset into the WAV.\nA negative value means the event happened "
      "before the start of the\naudio window (the audio has since rolled past it).\n");
  report += QStringLiteral(
      "\nhx48-rx-attempts.jsonl carries exact positions as well: wav_start_sample and\nwav_end_sample index "
      "receive-audio.wav directly (0 = its first sample, end is\nexclusive), and wav_start_seconds/wav_end_seconds "
      "are those divided by the rate\nabove. Null means that capture has rolled out of the window; "
      "device_start_sample\nand device_end_sample still name it in the session's own sample stream.\n");
  report += QStringLiteral("\n--- audio segments ---\n");
  if (segments.size() > 1) {
    report += QStringLiteral(
                  "The receive stream restarted %1 time(s) inside this window (a mode or speed\nchange rebuilds the "
                  "radio and resets its sample index). receive-audio.wav holds\nevery epoch, joined end to end. Each "
                  "row below gives where an epoch starts in\nthe WAV and the device numbering that was in force "
                  "inside it:\n\n")
                  .arg(segments.size() - 1);
  } else {
    report += QStringLiteral("one segment: the receive stream ran unbroken through the whole window.\n");
  }
  report += QStringLiteral("  segment  generation  wav_start_sample  length_samples  device_origin  started\n");
  for (const SegmentRow& r : segments) {
    report += QStringLiteral("  %1  %2  %3  %4  %5  %6\n")
                  .arg(QStringLiteral("%1").arg(r.number, 7), QStringLiteral("%1").arg(r.generation, 10),
                       QStringLiteral("%1").arg(r.wavStart, 16), QStringLiteral("%1").arg(r.length, 14),
                       QStringLiteral("%1").arg(r.deviceOrigin, 13), isoMs(r.started));
  }
  if (segments.size() > 1) {
    report += QStringLiteral(
        "\nEach attempt row names its epoch in audio_segment, so a reader never has to\ninfer one from a device "
        "sample. wav_start_sample is already absolute in this\nfile and needs no segment arithmetic: it was resolved "
        "while its epoch was live.\nt_wav_seconds on the OTHER files counts samples, so across a join it runs\n"
        "shorter than wall-clock by however long the radio was down; the `started`\ncolumn above is what maps a "
        "segment back onto the clock.\n");
  }
  // Decides both the paragraph in the report and the file in the zip, so that session.txt does not
  // name a WAV that was left out.
  const bool txAudio = !trace.audio.empty() && trace.audio_sample_rate_hz != 0;
  if (!trace.json_lines.empty()) {
    report += QStringLiteral("\n--- transmit path trace ---\ntrace file:      tx-path.jsonl\n");
    if (txAudio) {
      report += QStringLiteral(
                    "tx audio file:   transmit-audio.wav (16-bit mono, %1 Hz)\ntx audio layout: accepted TX-ring "
                    "writes concatenated; each tx_write row carries capture_sample_start/end offsets into this WAV\n")
                    .arg(trace.audio_sample_rate_hz);
    }
    report += QStringLiteral(
        "PortAudio times:  pa_stream_time, last_tx_dac_time and callback_output_dac_time share PortAudio's stream "
        "clock; dac_seconds_remaining is last_tx_dac_time minus pa_stream_time. PTT request/complete rows are "
        "wall/steady-clock stamped.\n");
  }

  ZipWriter zip;
  // The entry names are quoted in the report text above, so a rename has to be made in both
  // places.
  zip.add(QStringLiteral("receive-audio.wav"), wav_from(audio, rate));
  zip.add(QStringLiteral("channel-history.jsonl"), channelHistory);
  zip.add(QStringLiteral("session-notes.jsonl"), noteRows);
  zip.add(QStringLiteral("rx-emphasis.jsonl"), emphasisRows);
  zip.add(QStringLiteral("hx48-rx-attempts.jsonl"), attemptRows);
  if (!hx48Summary.isEmpty()) zip.add(QStringLiteral("hx48-summary.json"), hx48Summary);
  if (!trace.json_lines.empty()) {
    zip.add(QStringLiteral("tx-path.jsonl"),
            QByteArray(trace.json_lines.data(), static_cast<qsizetype>(trace.json_lines.size())));
  }
  if (txAudio) zip.add(QStringLiteral("transmit-audio.wav"), wav_from(trace.audio, trace.audio_sample_rate_hz));
  zip.add(QStringLiteral("session.txt"), report.toUtf8());
  return saveFileWhole(path, zip.bytes(), false);
}

// The accessors for tests return copies made under the lock. They do not drain the inbox, so an
// item still queued does not show up in them.
std::vector<DiagnosticRecorder::Segment> DiagnosticRecorder::segmentsForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return {segments_.begin(), segments_.end()};
}

std::vector<DiagnosticRecorder::Note> DiagnosticRecorder::notesForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return {notes_.begin(), notes_.end()};
}

std::vector<DiagnosticRecorder::Note> DiagnosticRecorder::emphasisForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return {emphasis_.begin(), emphasis_.end()};
}

std::vector<DiagnosticRecorder::Attempt> DiagnosticRecorder::attemptsForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return {attempts_.begin(), attempts_.end()};
}

// The caller must provide room for fillLocked() samples. With 5 slots, a wrapped ring and write
// index 2, the order is slots 2, 3, 4, then 0, 1.
void DiagnosticRecorder::copyWindowLocked(std::int16_t* out) const {
  // Oldest first: after a wrap the oldest sample sits at the write index.
  const std::int16_t* const ring = ring_.get();
  if (ring == nullptr) return;
  // std::copy returns the position after the last sample written, which is where the newer part
  // has to follow.
  if (wrapped_) out = std::copy(ring + writeIndex_, ring + ringSize_, out);
  std::copy(ring, ring + writeIndex_, out);
}

std::vector<std::int16_t> DiagnosticRecorder::windowAudioLocked() const {
  std::vector<std::int16_t> out(static_cast<std::size_t>(fillLocked()));
  copyWindowLocked(out.data());
  return out;
}

std::vector<std::int16_t> DiagnosticRecorder::windowAudioForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return windowAudioLocked();
}

std::uint32_t DiagnosticRecorder::rateForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return rate_;
}

std::uint64_t DiagnosticRecorder::generationForTest() const {
  std::lock_guard<std::mutex> lock(window_);
  return generation_;
}

// Takes inboxLock_ alone, so it can be called while window_ is held, for instance from the
// snapshot hook.
std::size_t DiagnosticRecorder::inboxSizeForTest() const {
  std::lock_guard<std::mutex> lock(inboxLock_);
  return inbox_.size();
}

}  // namespace tandrel::desktop
