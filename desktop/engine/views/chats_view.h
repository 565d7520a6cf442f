#pragma once

// What the Chats page reads and asks of the hub: its own names, the heard
// list and each station's figure, waveform and capability records, the
// texts being received, the FSQ slots a chat goes out on, the letters and
// files it shows in a conversation, and sending; and, as every page that
// follows the history, shows a link figure or sends, those views.

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "core/fsq/send_request.h"
#include "core/fsq/slot_plan.h"
#include "core/fsq/slot_reception.h"
#include "core/hx48/receive_source.h"
#include "core/services/capability_record.h"
#include "core/station/conversation.h"
#include "core/station/protocol_triggers.h"
#include "core/station/wall_time.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/services/station_figure.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/views/history_view.h"
#include "desktop/engine/views/hub_view.h"
#include "desktop/engine/views/link_figure_view.h"
#include "desktop/engine/views/waiting_view.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/capability_record_memory.h"

class QByteArray;
class QFileInfo;

namespace tandrel::desktop {

// A capability record as it arrived from a station, for the thread's
// capability lines.
struct CapabilityArrival {
  QDateTime arrivedAt;
  CapabilityWaveform waveform = CapabilityWaveform::fsq;
  bool asked = false;
  CapabilityRecord record;
  CapabilityRecordSource source = CapabilityRecordSource::answer;
};

// The FSQ slot a station's chats go out on: the one the operator pinned and
// the one the conversation keeps to.
struct FsqSlotChoice {
  std::optional<std::size_t> pinned;
  std::optional<std::size_t> sticky;
};

// Whether a row's delivery may still be taken back (queued, waiting or held).
bool delivery_cancellable(DeliveryState state);

class ChatsView : public virtual HistoryView, public virtual LinkFigureView, public virtual WaitingTrafficView {
 public:
  // Own names and the radio in force.
  virtual QString endpointFor(ReceiveSource source) const = 0;
  virtual const RadioConfig& runningConfig() const = 0;
  // Where a row stands among the others (its time stamp, or where it arrived
  // for a row stamped ahead of the clock).
  virtual WallTime rowPlace(const SlotMessage& row) const = 0;

  // The stations heard, their figures and waveforms, and what is being
  // received now.
  virtual std::vector<HeardStation> heardStations() const = 0;
  virtual bool heardRecently(const HeardStation& station, WallTime now) const = 0;
  virtual bool heardStationRemembered(const std::string& call) const = 0;
  virtual std::map<std::string, StationFigure> stationFigures() const = 0;
  virtual std::optional<StationWaveform> stationWaveform(const QString& station, const HeardStation* entry) const = 0;
  virtual const std::vector<SlotReception>& liveReceptions() const = 0;
  virtual SharedFilesRecord sharedFilesEvidence(const QString& station) const = 0;
  virtual bool isGroupPeer(const QString& peer) const = 0;
  virtual std::optional<int> groupSignalReportAvailableIn(const QString& group) const = 0;
  // The receive path's tilt in dB per octave: as the HX48 receiver last read
  // it from a frame, else as the station learned it from its idle audio.
  virtual double receiveTiltDbPerOctave() const = 0;

  // Capability records and how they arrived.
  virtual std::optional<CapabilityRecordView> capabilityRecord(const QString& station,
                                                               CapabilityWaveform waveform) const = 0;
  virtual std::vector<CapabilityRecordView> capabilityRecords(const QString& station) const = 0;
  virtual std::vector<CapabilityArrival> capabilityArrivals(const QString& station) const = 0;

  // The FSQ slots: the plan of the primary FSQ engine and its mode, empty
  // without one, and the slot a station's chats go out on.
  virtual std::vector<Slot> fsqSlots() const = 0;
  virtual std::optional<FsqMode> fsqPrimaryMode() const = 0;
  virtual FsqSlotChoice fsqSlotChoice(const QString& peer) const = 0;
  virtual void pinSlot(const QString& callsign, int slot) = 0;

  // Sending chats and station actions; each returns its refusal, empty when
  // queued.
  virtual QString sendMessage(const QString& destination, const QString& body, bool allcall,
                              std::optional<bool> verified, const QString& relay_via,
                              std::optional<bool> local_only) = 0;
  virtual QString transmitAddressWarning(const QString& destination) const = 0;
  virtual QString hx48AddressNote(const QString& destination) const = 0;
  // The bytes one AX1200 chat fragment carries; empty unless the sound-card
  // AX1200 runtime is the primary.
  virtual std::optional<std::size_t> ax1200ChatFragmentCapacity() const = 0;
  virtual std::optional<std::size_t> axRoutedChatCapacity(const QString& route) const = 0;
  virtual bool axRoutesNeedFullFormat() const = 0;
  virtual void setLocalOnlyByPeer(std::map<std::string, bool> choices) = 0;
  virtual bool stationActionAvailable(const QString& peer, DirectedCommand command, QString* reason) const = 0;
  virtual QString sendStationAction(const SendRequest& request, bool& sent, QString& error) = 0;
  virtual bool announcePresenceNow(QString* whyNot) = 0;
  virtual bool presenceAnnounceAvailable(QString* whyNot) const = 0;

  // The letters a conversation shows, read marks and the mailbox folders.
  virtual void forEachInboxLetterFrom(const QString& origin,
                                      const std::function<void(const MailMessage&)>& visit) const = 0;
  virtual bool isRead(const std::string& id) const = 0;
  virtual int readMarkCount() const = 0;
  virtual QString depositAttachment(const QString& recipient, const QString& relay, const QFileInfo& file,
                                    const QByteArray& bytes, QString* error) = 0;
  virtual bool binFsqMailboxLetter(const QString& path, const std::string& id) = 0;
  virtual bool removeAxMailboxEntry(const QString& name) = 0;

  // Rows.
  virtual bool deleteMessage(const std::string& id) = 0;
  virtual void approveMessage(const std::string& id) = 0;

  // Files: the transfers, sending one, and other stations' lists.
  // The list lives until the next change rebuilds it.
  virtual const std::vector<AxTransferItem>& fileTransfers() const = 0;
  virtual std::uint64_t fileRevision() const = 0;
  virtual bool forgetFileTransfer(const QString& id) = 0;
  virtual std::uint64_t sendZvkFile(const QString& destination, const QString& path, QString* refusal) = 0;
  virtual std::uint64_t sendReliableFile(const QString& destination, const QString& path, QString* refusal) = 0;
  virtual void noteOutgoingFilePurpose(const QString& path, const QString& text) = 0;
  virtual bool requestLibraryListing(const QString& station, const QList<QString>& hops, QString* refusal) = 0;
  virtual QString libraryRouteRefusal(const QString& station, const QList<QString>& hops) const = 0;
};

}  // namespace tandrel::desktop
