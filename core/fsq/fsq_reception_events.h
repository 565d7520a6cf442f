#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/fsq_physical_event.h"
#include "core/fsq/modem.h"

namespace tandrel::native::detail {

// Draws a modem instance id: never 0 and never shared within the process.
std::uint64_t next_modem_instance_id();

// The receiver's sample clock: the source of event times and sample indices.
struct FsqSampleClock {
  std::uint32_t sample_rate = 0;
  bool has_first_audio = false;
  std::chrono::steady_clock::time_point first_audio_time{};
  std::uint64_t first_sample_index = 0;
  bool has_last_processed = false;
  std::uint64_t last_processed_index = 0;
  bool stream_running = false;
  std::uint64_t next_expected_index = 0;
  std::uint64_t samples_processed = 0;

  // The stream index events carry as "the last processed sample".
  std::uint64_t last_sample_index() const;
  // Steady-clock nanoseconds of an event made now.
  std::int64_t event_time_ns() const;
};

// The text stage of the FSQ receiver: pairs symbols into codewords, keeps the
// reception's text and bookkeeping, and owns the two bounded event queues.
class FsqReceptionEvents {
 public:
  static constexpr std::size_t kModemEventSlots = 128;
  static constexpr std::size_t kNoteSlots = 104;
  static constexpr std::size_t kInlineText = 256;
  static constexpr std::size_t kLongTexts = 8;
  static constexpr std::size_t kMaxText = 8192;
  static constexpr std::size_t kPhysicalSlots = 512;
  static constexpr std::size_t kChunkSlots = 496;

  static constexpr const char* kOrphanContinuation = "FSQ continuation symbol arrived without an initial symbol";
  static constexpr const char* kConfidenceCollapsed = "FSQ decoder confidence collapsed for several consecutive symbols";
  static constexpr const char* kUnassignedCodeword =
      "FSQ varicode contained an unassigned codeword; the reception is marked damaged";

  explicit FsqReceptionEvents(std::uint64_t modem_instance);

  // Receiver state the stage reads.
  std::uint64_t modem_instance;
  bool diagnostics_enabled = false;
  std::uint64_t stream_epoch = 1;
  FsqSampleClock clock;
  SignalMetrics current_metrics{};
  SignalMetrics latched_metrics{};
  bool latched_valid = false;

  // The open physical reception (0: none) and the next number to give out.
  std::uint64_t reception = 0;
  std::uint64_t next_reception = 1;

  // Per-reception bookkeeping, reset when a reception opens.
  std::uint64_t chunk_sequence = 0;
  std::uint64_t byte_offset = 0;
  std::uint32_t loss_epoch = 0;
  bool loss_pending = false;
  FsqPhysicalEvent::Lost loss{};
  std::uint32_t reception_flags = 0;
  std::uint32_t symbol_flags = 0;
  std::uint64_t decided_symbols = 0;
  std::uint64_t erased_symbols = 0;
  std::uint64_t symbols_processed = 0;
  std::uint64_t invalid_codewords = 0;
  std::uint64_t characters_decoded = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t chunks_dropped = 0;
  std::uint64_t chunk_bytes_dropped = 0;
  std::uint32_t fades = 0;
  std::uint32_t gaps = 0;
  std::uint64_t start_stream_epoch = 0;
  std::uint64_t start_sample_index = 0;
  std::int64_t start_time = 0;
  int pending_initial = -1;
  SymbolDecisionEvidence pending_evidence{};
  bool pending_valid = false;
  std::string decoded_text;
  const char* damage_reason = nullptr;
  // Decision confidence of the reception.
  std::uint64_t confidence_count = 0;
  double confidence_sum = 0.0;
  double confidence_min = 1.0;
  double last_confidence = 0.0;
  std::uint32_t low_confidence_run = 0;

  // Opens a physical reception: takes the next number and resets the
  // bookkeeping. The caller queues the reception_started event.
  void open_reception(std::uint64_t first_stream_epoch, std::uint64_t first_sample_index);
  // Queues reception_started for the open reception.
  bool queue_reception_started();

  void process_decoded_symbol(std::uint8_t symbol, const SymbolDecisionEvidence& evidence);
  void emit_codeword(std::uint8_t initial, std::uint8_t continuation, const SymbolDecisionEvidence& first,
                     const SymbolDecisionEvidence* last);
  void queue_decoded_chunk(std::string_view text, const SignalMetrics& metrics, const SymbolDecisionEvidence& first,
                           const SymbolDecisionEvidence* last);
  void emit_continuity_break(ContinuityBreakReason reason);
  // Sends a pending loss record as chunks_lost; true when nothing is left pending.
  bool flush_loss_record();
  bool queue_physical_event(FsqPhysicalEvent event, bool critical);
  void queue_event_raw(ModemEventType type, std::string_view text, const SignalMetrics& metrics, bool forced,
                       const ReceptionMetadata& reception = {});
  void mark_reception_damaged(const char* text);
  // Sets the damage reason (with its note) when none is set yet.
  void set_damage_reason(const char* text);
  void record_decision_confidence(double confidence);
  void reset_confidence() {
    confidence_count = 0;
    confidence_sum = 0.0;
    confidence_min = 1.0;
    last_confidence = 0.0;
    low_confidence_run = 0;
  }
  // Metrics of an event outside the text: latched when valid, else current.
  const SignalMetrics& event_metrics() const { return latched_valid ? latched_metrics : current_metrics; }
  PhysicalReceptionKey key() const { return {modem_instance, stream_epoch, reception}; }
  // Clears the codeword and text state between receptions.
  void clear_decoding();

  std::optional<ModemEvent> poll_event();
  std::optional<FsqPhysicalEvent> poll_physical_event();
  std::size_t modem_events_waiting() const { return static_cast<std::size_t>(event_write_ - event_read_); }
  std::size_t physical_events_waiting() const { return static_cast<std::size_t>(physical_write_ - physical_read_); }
  FsqPhysicalRuntimeStats physical_stats() const;

 private:
  struct EventSlot {
    ModemEventType type = ModemEventType::diagnostic;
    std::chrono::steady_clock::time_point steady_time{};
    std::chrono::system_clock::time_point wall_time{};
    SignalMetrics metrics{};
    ReceptionMetadata reception{};
    std::size_t length = 0;
    std::array<char, kInlineText> text{};
    bool long_text = false;
    std::size_t long_index = 0;
  };

  void book_dropped_chunk(const FsqPhysicalEvent& event);

  std::uint64_t event_sequence_ = 0;
  std::atomic<std::uint64_t> events_queued_{0};
  std::atomic<std::uint64_t> events_dropped_total_{0};
  std::atomic<std::uint64_t> chunks_dropped_total_{0};
  std::atomic<std::uint64_t> chunk_bytes_dropped_total_{0};
  std::uint64_t last_event_sequence_ = 0;
  bool critical_event_lost_ = false;

  std::vector<EventSlot> event_slots_;
  std::uint64_t event_read_ = 0;
  std::uint64_t event_write_ = 0;
  std::vector<std::array<char, kMaxText>> long_texts_;
  std::uint64_t long_read_ = 0;
  std::uint64_t long_write_ = 0;
  std::atomic<std::uint64_t> modem_events_dropped_{0};

  std::vector<FsqPhysicalEvent> physical_slots_;
  std::uint64_t physical_read_ = 0;
  std::uint64_t physical_write_ = 0;
};

}  // namespace tandrel::native::detail
