#pragma once

// While diagnostic recording is on: the last 600 s of receive audio as 16-bit
// samples, with what happened around it (session notes, receive-emphasis
// records, HX48 receive attempts, restarts of the receive stream), saved on
// request as a ZIP bundle whose every row carries its offset into the audio.
//
// Fed from the GUI thread, saved from a background thread. Feeders only ever
// try the window lock: while a save holds it they queue into a bounded inbox,
// applied in order at the next chance, so the GUI thread never waits.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tandrel::desktop {

// A complete WAV file of 16-bit mono samples.
QByteArray wav_from(const std::vector<std::int16_t>& samples, std::uint32_t rate);

class DiagnosticRecorder {
 public:
  static constexpr std::uint64_t kWindowSeconds = 600;
  static constexpr std::size_t kMaxNotes = 2000;
  static constexpr std::size_t kMaxEmphasis = 2000;
  static constexpr std::size_t kMaxAttempts = 4000;
  static constexpr std::size_t kInboxItems = 4096;
  static constexpr std::uint64_t kInboxSamples = 1'440'000;  // 30 s at 48 kHz

  struct Segment {
    std::uint64_t number = 0;
    std::uint64_t generation = 0;
    std::uint64_t deviceOrigin = 0;
    std::uint64_t writtenStart = 0;
    std::uint64_t length = 0;
    QDateTime started;
  };
  struct Note {
    QDateTime at;
    QString source;
    QString text;
  };
  struct Attempt {
    QDateTime at;
    QString text;
    std::uint64_t deviceStart = 0;
    std::uint64_t deviceEnd = 0;  // exclusive
    bool indexed = false;
    std::optional<std::uint64_t> writtenStart;
    std::optional<std::uint64_t> writtenEnd;
    std::uint64_t segment = 0;
  };

  DiagnosticRecorder() = default;
  DiagnosticRecorder(const DiagnosticRecorder&) = delete;
  DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

  // Also switches the process-wide transmit-path trace, so the transmit path
  // is traced exactly while recording is on. Nothing recorded is cleared.
  void setEnabled(bool on);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Receive audio continuing the newest segment.
  void pushAudio(const float* samples, std::uint64_t count, std::uint32_t rate);
  // Receive audio whose first sample has this index in the device's stream.
  void pushAudio(const float* samples, std::uint64_t count, std::uint32_t rate, std::uint64_t deviceIndex);
  // The receive stream restarts under a new generation; a note only while on.
  void beginReceiveEpoch(std::uint64_t generation, const QString& reason);
  void note(const QString& source, const QString& text);
  // JSON object members without the braces.
  void emphasis(const QString& json);
  void hx48Attempt(const QString& json, std::uint64_t deviceStart, std::uint64_t deviceEnd, bool indexed);

  // Wall-clock time of the saved WAV's first sample; invalid before audio.
  QDateTime windowStart() const;
  double windowSeconds() const;

  // Writes the bundle; empty on success, else a sentence for the operator.
  // Any thread; the window lock is held only while the window is copied.
  QString saveBundle(const QString& path, const QString& sessionText, const QByteArray& channelHistory,
                     const QByteArray& hx48Summary);

  // Run by saveBundle while it holds the window, right after draining the inbox.
  void setSnapshotHookForTest(std::function<void()> hook);

  // For tests and the bundle's checks: copies taken under the window lock.
  std::vector<Segment> segmentsForTest() const;
  std::vector<Note> notesForTest() const;
  std::vector<Note> emphasisForTest() const;
  std::vector<Attempt> attemptsForTest() const;
  std::vector<std::int16_t> windowAudioForTest() const;
  std::uint32_t rateForTest() const;
  std::uint64_t generationForTest() const;
  std::size_t inboxSizeForTest() const;

 private:
  struct Pending {
    std::uint8_t kind = 0;  // 0 audio, 1 epoch, 2 note, 3 emphasis, 4 attempt
    QDateTime at;
    std::vector<float> samples;
    std::uint32_t rate = 0;
    bool indexed = false;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    bool flag = false;
    QString source;
    QString text;
  };

  // Either applies `locked` under the window lock or queues `pending`.
  template <typename Locked>
  void feed(Locked locked, Pending pending);
  void queue(Pending pending);
  void pushAudioFed(const float* samples, std::uint64_t count, std::uint32_t rate,
                    std::optional<std::uint64_t> deviceIndex);
  // The window's fill of samples, oldest first, into out.
  void copyWindowLocked(std::int16_t* out) const;
  std::vector<std::int16_t> windowAudioLocked() const;
  void drainInboxLocked();
  void applyLocked(Pending& item);
  void pushAudioLocked(const float* samples, std::uint64_t count, std::uint32_t rate, std::uint64_t deviceIndex,
                       const QDateTime& at);
  void pushUnindexedLocked(const float* samples, std::uint64_t count, std::uint32_t rate, const QDateTime& at);
  void startSegmentLocked(std::uint64_t deviceIndex, const QDateTime& at);
  void resetRingLocked(std::uint32_t rate, std::uint64_t deviceIndex, const QDateTime& at);
  void pruneSegmentsLocked();
  void noteLocked(const QDateTime& at, const QString& source, const QString& text);
  void emphasisLocked(const QDateTime& at, const QString& text);
  void epochLocked(const QDateTime& at, std::uint64_t generation, bool withNote, const QString& reason);
  void attemptLocked(const QDateTime& at, const QString& text, std::uint64_t start, std::uint64_t end, bool indexed);
  std::uint64_t fillLocked() const;
  std::uint64_t windowStartWrittenLocked() const { return writtenTotal_ - fillLocked(); }
  std::optional<std::uint64_t> writtenForLocked(std::uint64_t deviceIndex) const;
  std::optional<std::uint64_t> wavForWrittenLocked(std::uint64_t written) const;
  std::uint64_t newestSegmentEndLocked() const;
  QDateTime windowStartLocked() const;

  mutable std::mutex window_;
  std::function<void()> snapshotHook_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex inboxLock_;
  std::deque<Pending> inbox_;
  std::uint64_t queuedSamples_ = 0;
  std::uint64_t droppedSamples_ = 0;
  // Zeroed by the allocator, which hands a ring this large out as pages that
  // become real only when first written: the first push costs what it
  // writes, not 57.6 MB of zeroing.
  struct RingFree {
    void operator()(std::int16_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::int16_t[], RingFree> ring_;
  std::uint64_t ringSize_ = 0;
  std::uint64_t writeIndex_ = 0;
  bool wrapped_ = false;
  std::uint32_t rate_ = 0;
  QDateTime lastPush_;
  std::uint64_t writtenTotal_ = 0;
  std::deque<Segment> segments_;
  std::uint64_t nextSegment_ = 0;
  std::uint64_t generation_ = 0;
  std::deque<Note> notes_;
  std::deque<Note> emphasis_;
  std::deque<Attempt> attempts_;
};

}  // namespace tandrel::desktop
