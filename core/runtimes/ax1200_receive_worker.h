#pragma once

// The AX1200 receiver on a thread of its own. The receive half of the
// AFSK1200 modem (conditioner, demodulator bank, frame assembly, check
// sequence, de-duplication) runs on a worker over a modem of its own; the
// transmit half stays on the caller's modem, on the caller's thread. Blocks
// go to the worker through a bounded queue in order, with the receive resets
// between them; the frames and status events it takes from its modem after
// each block come back in order and are handed out by poll_frame_event and
// poll_event on the caller's thread. The worker's modem gets the same blocks
// and resets in the same order as a modem on the caller's thread would, and
// is polled after every block, so what it decodes is bit for bit the same as
// a modem polled after every block, but for digital silence: after ten
// seconds of it with the modem at rest, the silence that follows is passed,
// not heard (the modem's stream goes on as if it had been shorter). The
// worker wakes for 40 ms of audio at a time (two blocks of a pump turn, or
// one larger block), so that small blocks cost half the thread's wakes.
//
// Everything but the worker's own loop is called from the one thread that
// owns the runtime.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/silence_rest.h"
#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/fsq/modem.h"

namespace tandrel::ax1200 {

class Ax1200ReceiveWorker final : public Modem {
 public:
  // `transmitter` is the caller's modem, which keeps the transmit half and
  // outlives the worker. `queue_blocks` (at least 1) blocks of up to
  // `max_block` samples may wait. Throws std::system_error when the thread
  // cannot start.
  Ax1200ReceiveWorker(Ax25Afsk1200Modem& transmitter, std::size_t queue_blocks, std::size_t max_block);
  ~Ax1200ReceiveWorker() override;
  Ax1200ReceiveWorker(const Ax1200ReceiveWorker&) = delete;
  Ax1200ReceiveWorker& operator=(const Ax1200ReceiveWorker&) = delete;

  const ModemConfig& config() const override;
  // Settles the worker, then reconfigures both halves.
  void reconfigure(const ModemConfig& config) override;
  // Goes down the queue after the blocks before it; what the worker decoded
  // from them and was not yet handed out is dropped, as a modem's restart
  // drops what was not polled. The frames the modem's reset itself decodes
  // (those the paths behind RAW still held) are handed out after it.
  void reset_receive() override;
  void reset_transmit() override;
  // offer() without its answer.
  void process_receive_audio(AudioFrameView audio) override;
  std::optional<ModemEvent> poll_event() override;
  std::optional<FrameEvent> poll_frame_event() override;
  // The receive half's counters and state with the transmit half's counters.
  ModemRuntimeStats runtime_stats() const override;
  std::uint64_t frame_queue_drops() const override;
  // The carrier as the worker last heard it.
  bool channel_busy() const override;
  bool packet_signal_active() const override;
  void begin_transmit(std::string_view text) override;
  bool supports_binary_frames() const override { return true; }
  bool begin_transmit_frame(PacketView frame) override;
  std::size_t render_transmit_audio(MutableAudioFrameView audio) override;
  bool transmit_complete() const override;

  // Queues a copy of the block; false (and counted) when the queue is full or
  // the block is larger than the bound, and the block is not received.
  bool offer(AudioFrameView audio);
  // Waits until the worker has processed everything queued.
  void settle();
  std::uint64_t dropped_blocks() const { return dropped_blocks_; }
  // How many times the worker's thread woke, for a block or for its timed
  // wait running out.
  std::uint64_t wakes() const;
  // Samples of digital silence passed at rest instead of heard.
  std::uint64_t silence_passed() const { return silence_.passed(); }
  // The worker's failure since the last call ("" when none).
  std::string take_fault();

 private:
  struct Entry {
    bool reset = false;
    std::uint64_t generation = 0;
    std::uint64_t first_index = 0;
    std::uint32_t rate = 0;
    std::uint64_t duration_us = 0;
    std::vector<float> samples;
  };
  template <typename T>
  struct Out {
    T value;
    std::uint64_t generation = 0;
  };

  void run();
  // False when an audio block finds the queue full; nothing is queued then.
  bool push_entry(bool reset, const AudioFrameView* audio);
  // 40 ms of audio, or a full queue: enough to wake the worker. Under mutex_.
  bool enough_audio_queued() const;
  // Takes what the worker handed back once everything taken before is out.
  void import();
  // What the worker decoded before now is no longer handed out.
  void restart_generation();

  Ax25Afsk1200Modem& tx_;
  Ax25Afsk1200Modem rx_;
  const std::size_t max_block_;
  const std::size_t queue_blocks_;

  // Shared with the worker under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t audio_queued_ = 0;
  std::uint64_t audio_us_queued_ = 0;
  std::uint64_t wakes_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  // Resets queued and settles waiting: the worker takes the queue at once.
  std::size_t urgent_ = 0;
  // The worker waits for a first entry with no time limit.
  bool idle_ = false;
  // The worker's own: silence passed at rest, whose samples the modem's
  // stream indexes leave out.
  platform::SilenceRest silence_{10};
  // silence_.passed() at the last reset: the stream after a reset starts at
  // index 0 again, so only what was passed since then is left out of it.
  std::uint64_t passed_at_reset_ = 0;
  std::vector<Out<FrameEvent>> done_frames_;
  std::vector<Out<ModemEvent>> done_events_;
  std::string fault_;
  // Raised with fault_ under mutex_ and lowered when it is taken: the
  // caller asks for the fault at every tick, and takes the lock only then.
  // The two flags the caller reads at every tick have a cache line of their
  // own: the worker writes the fields above at every block, and each write
  // would take the line from the caller's core.
  alignas(64) std::atomic<bool> faulted_{false};
  // Raised under mutex_ each time the worker hands frames or events back, so
  // that the caller's polls take the lock only when there is something new.
  std::atomic<std::uint64_t> handed_back_{0};

  // The caller's side, off the flags' line too.
  alignas(64) std::uint64_t generation_ = 0;
  std::vector<Out<FrameEvent>> frames_;
  std::vector<Out<ModemEvent>> events_;
  std::size_t frames_read_ = 0;
  std::size_t events_read_ = 0;
  // handed_back_ as the last import found it.
  std::uint64_t imported_ = 0;
  std::uint64_t dropped_blocks_ = 0;

  std::thread thread_;
};

}  // namespace tandrel::ax1200
