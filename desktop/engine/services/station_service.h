#pragma once

// The hub's state for stations heard, capability records, station actions
// and presence. The hub owns one and keeps its operations as members; this
// class only holds and bounds what those operations remember.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtimes/ax25_application_session.h"
#include "core/services/capability_record.h"
#include "core/services/station_action_service.h"
#include "desktop/stores/memory/background_writer.h"
#include "core/station/protocol_triggers.h"
#include "core/station/transport_messages.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/stamped_settings.h"
#include "desktop/engine/services/station_figure.h"

#include <QString>
#include "core/station/conversation.h"

namespace tandrel::desktop {

// Times keyed by something a station on the air chose (its callsign): at
// most `limit` keys; a new key past the limit first drops the oldest time.
template <typename Key, typename Time>
class BoundedStamps {
 public:
  explicit BoundedStamps(std::size_t limit) : limit_(limit) {}
  Time* find(const Key& key) {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Time* find(const Key& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void set(const Key& key, Time when) {
    const auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = when;
      return;
    }
    if (map_.size() >= limit_) {
      auto oldest = map_.begin();
      for (auto i = map_.begin(); i != map_.end(); ++i) {
        if (i->second < oldest->second) oldest = i;
      }
      map_.erase(oldest);
      ++drops_;
    }
    map_.emplace(key, when);
  }
  void erase(const Key& key) { map_.erase(key); }
  template <typename Pred>
  void eraseIf(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) it = pred(*it) ? map_.erase(it) : std::next(it);
  }
  void clear() { map_.clear(); }
  std::size_t size() const { return map_.size(); }
  std::size_t limit() const { return limit_; }
  std::uint64_t drops() const { return drops_; }

 private:
  std::size_t limit_;
  std::map<Key, Time> map_;
  std::uint64_t drops_ = 0;
};

// The short name and the phrase of a request noted while answers are held.
std::optional<std::pair<QString, QString>> held_request_words(DirectedCommand command);

// The HX48 action kind of a directed command, and back.
std::optional<StationActionKind> hx48_action_kind_for(DirectedCommand command);
std::optional<DirectedCommand> hx48_command_for_kind(StationActionKind kind);
// The bearer a text names ("fsq", "ax1200", "hx48" and their long forms).
std::optional<transport::LinkTransportKind> bearerNamedIn(std::string_view text);

// How the waveform a station is best reached on was found.
enum class WaveformBasis : int {
  FromCapabilityRecord = 0,
  FromOperatorTraffic = 1,
  FromAutomaticHearing = 2,
  FromLastHearing = 3,
};

// When and on which bearer a station's traffic was last heard.
struct StationTraffic {
  transport::LinkTransportKind bearer = transport::LinkTransportKind::fsq;
  WallTime at{};
};

struct StationWaveform {
  WaveformBasis basis = WaveformBasis::FromLastHearing;
  transport::LinkTransportKind bearer = transport::LinkTransportKind::fsq;
  WallTime at{};
};

class StationService {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using StationWaveform = std::pair<std::string, CapabilityWaveform>;

  static constexpr std::size_t kHeardLimit = 512;
  static constexpr std::size_t kPendingTrafficLimit = 64;
  static constexpr std::size_t kAdvertisementLimit = 512;
  static constexpr std::size_t kQuestionLimit = 256;
  static constexpr std::size_t kHeldNoteLimit = 256;
  static constexpr std::chrono::seconds kHeardSaveSpacing{30};
  static constexpr std::chrono::seconds kAnswerWindow{120};
  static constexpr std::chrono::seconds kCapabilityFlushSpacing{1};
  static constexpr std::chrono::seconds kForgetStampSpacing{1};

  // The heard list's bookkeeping beside the hub's list and memory.
  bool heardListDirty = false;
  SteadyTime lastHeardSave{};
  // Whether the latest write of the heard list failed, wherever it ran.
  LatestWrite heardWrites;
  bool heardActivityChanged = false;
  // The heard list's forget-after setting, read again only when the settings
  // file may have changed: the drains ask for it in every turn, and reading
  // the settings file each time cost the window's thread a tenth of its work
  // while listening. Even the file's stamp (a path walk in the kernel) is
  // looked at no more than once a second unless this process wrote settings
  // since; another program's rewrite is thus followed within that second.
  // While a write of this process is with the settings writer, the value
  // held stands: a turn does not wait for the writer's rewrite and sync.
  StampedSettings<int> forgetMinutes;
  int forgetMinutesHeld = 0;
  std::optional<SteadyTime> forgetStampLookedAt;
  std::uint64_t forgetWritesSeen = 0;
  // The recent window ("station/active_min"), read again only when the
  // settings file may have changed: the ageing, the pages' rows and the
  // map ask for it many times a second.
  StampedSettings<int> activeMinutes;
  // The window last given by the settings being applied; it stands while a
  // radio configuration is in use, until another profile is opened.
  std::optional<int> activeMinutesGiven;
  // Inside a pump turn the hearings of every drain are reconciled once, at
  // the turn's end.
  bool deferReconcile = false;
  bool reconcileDue = false;
  // The figure of each station's newest direct reception filed as a row,
  // kept up with the history's change journal. A row deleted later leaves
  // the figure as it was heard; another profile's history starts anew.
  static constexpr std::size_t kRowFigureLimit = 1024;
  std::map<std::string, StationFigure> rowFigures;
  bool rowFiguresBuilt = false;
  std::uint64_t rowFiguresCursor = 0;
  // Operator traffic of stations not yet in the list (only traffic times).
  std::map<std::string, HeardStation> pendingHeardTraffic;
  std::uint64_t pendingTrafficDrops = 0;

  // When a capability advertisement of a station was last taken (AX.25).
  BoundedStamps<std::string, SteadyTime> axAdvertisementStamps{kAdvertisementLimit};
  // Moves wherever the heard list may have changed outside an AX.25 session's
  // refresh: each reconcile (every change elsewhere is reconciled), an entry
  // added or dropped for a station.
  std::uint64_t heardRevision = 0;
  // Per AX.25 session, its last refresh that changed nothing: the session's
  // heard key and the list's revision then, and the stations whose
  // advertisement it looked at. While neither key moves, a refresh would
  // change nothing again; the advertisements are looked at as before.
  struct AxHeardQuiet {
    Ax25ApplicationSession::HeardKey key;
    std::uint64_t heardRevision = 0;
    std::vector<std::string> advertisers;
  };
  std::map<const Ax25ApplicationSession*, AxHeardQuiet> axHeardQuiet;
  // When this station last asked another for its record; an entry made by a
  // lookup holds the clock's epoch (never).
  BoundedStamps<StationWaveform, SteadyTime> capabilityQuestionAskedAt{kQuestionLimit};
  // When the operator's own capabilities action last asked.
  BoundedStamps<StationWaveform, SteadyTime> capabilityActionAskedAt{kQuestionLimit};
  // The operator's forced questions, whose answers are filed as rows.
  struct PendingAnswer {
    SteadyTime askedAt{};
    std::string rowId;
  };
  std::map<StationWaveform, PendingAnswer> pendingCapabilityAnswers;
  // Held-request notes: when one was last written per (station, reason, waveform).
  BoundedStamps<std::string, SteadyTime> heldNoteTimes{kHeldNoteLimit};
  std::uint64_t heldNotesDropped = 0;

  // This station's own records.
  SteadyTime localRecordsRefreshedAt{};
  bool localRecordsThrottled = false;
  SteadyTime capabilityMemoryFlushedAt{};
  bool capabilityMemoryFlushed = false;
  // Learned records flush the memory at most once a second.
  SteadyTime capabilityArrivalFlushAt{};

  // Echoes this station asked for, oldest first.
  struct PendingEcho {
    std::string station;
    std::string text;
    SteadyTime askedAt{};
  };
  static constexpr std::size_t kPendingEchoLimit = 16;
  std::vector<PendingEcho> pendingEchoes;

  // Operator and automatic traffic per station, rebuilt from the stores
  // when the history or the mail store changed.
  std::map<std::string, StationTraffic> operatorTraffic;
  std::map<std::string, StationTraffic> automaticTraffic;
  bool trafficBuilt = false;
  std::uint64_t trafficHistoryRevision = 0;
  std::uint64_t trafficMailGeneration = 0;

  // Choices the pages hand over for sessions started later.
  std::map<std::string, bool> localOnlyByPeer;
  std::optional<EchoSettings> echoSettings;

  // How often the learned callsigns were written in this hub's life.
  std::uint64_t knownCallsignWrites = 0;

  // Presence at radio start.
  struct PendingPresenceStart {
    SteadyTime due{};
    bool firstStart = false;
    bool sentSinceArm = false;
    std::array<std::optional<CapabilityRecord>, 3> records{};
    int attempts = 0;
  };
  std::optional<PendingPresenceStart> pendingPresenceStart;
  bool presenceArmedBefore = false;
  std::optional<SteadyTime> operatorAxPresenceAt;
  std::uint64_t seenFsqPresenceTransmissions = 0;
  // The last time presence went out as this hub handed it to the settings
  // writer, with the settings file it went to: read back from here, so
  // neither the turn that notes it nor a later read waits for the file.
  struct PresenceSent {
    QString file;
    qint64 utcMs = 0;
  };
  std::optional<PresenceSent> presenceSent;
};

}  // namespace tandrel::desktop
