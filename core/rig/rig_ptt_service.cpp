#include "core/rig/rig_ptt_service.h"

namespace tandrel {
namespace {

PttReading reading_of(const std::optional<bool>& value) {
  return *value ? PttReading::transmitting : PttReading::not_transmitting;
}

// What a read that gave nothing means: a failed read when the rig can (or
// once did) report PTT, else no reading at all.
PttReading missing_reading(const RigPttChannel& channel, const RigController& rig) {
  return rig.can_read_ptt() || channel.readback_seen() ? PttReading::reading_failed : PttReading::no_reading;
}

RigPttOutcome refusal(const RigController& rig) {
  return rig.link() == RigLinkState::disconnected ? RigPttOutcome::no_answer : RigPttOutcome::refused;
}

}  // namespace

PttReading read_ptt_reading(const RigPttChannel& channel, RigController& rig) {
  if (auto value = rig.read_ptt()) return reading_of(value);
  return missing_reading(channel, rig);
}


bool service_rig_ptt(RigPttChannel& channel, RigController& rig, std::chrono::steady_clock::time_point now) {
  using Work = RigPttChannel::Work;
  if (channel.take_operator_confirmation()) rig.clear_possibly_keyed(true);
  Work work;
  if (!channel.next_work(now, work)) return false;

  if (work.kind == Work::key) {
    if (rig.link() != RigLinkState::connected) {
      channel.note_result(work, RigPttOutcome::refused, PttReading::no_reading,
                          "the CAT link is not connected; the key was not sent", now);
      return true;
    }
  } else {
    if (channel.release_pending()) rig.assume_possibly_keyed();
    if (rig.link() == RigLinkState::disconnected) rig.connect_for_release();
  }

  RigPttOutcome outcome = RigPttOutcome::accepted;
  PttReading reading = PttReading::no_reading;
  auto send = [&](bool keyed) {
    if (!rig.set_ptt(keyed)) {
      outcome = refusal(rig);
      reading = PttReading::no_reading;
      return false;
    }
    outcome = RigPttOutcome::accepted;
    return true;
  };

  if (work.kind == Work::key || work.kind == Work::release) {
    if (send(work.kind == Work::key)) reading = read_ptt_reading(channel, rig);
  } else {
    reading = read_ptt_reading(channel, rig);
    if (reading == PttReading::no_reading) {
      // A rig that cannot report PTT and never has: the release is sent
      // once more instead, unless the link is gone or only watched.
      if (channel.watching() || rig.link() == RigLinkState::disconnected) {
        outcome = refusal(rig);
      } else {
        (void)send(false);
      }
    }
  }
  channel.note_result(work, outcome, reading, rig.state().last_error, now);

  if (work.kind != Work::key && (outcome != RigPttOutcome::accepted || reading == PttReading::no_reading)) {
    if (!channel.release_pending() && channel.observed() == 1) rig.clear_possibly_keyed(false);
  }
  return true;
}

}  // namespace tandrel
