#pragma once

// What the Files page reads and asks of the hub: the transfers and their
// controls, the shared folder and other stations' lists, the FSQ air-time
// estimate; and, as every sending page, the waiting traffic.

#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/fsq_file_airtime.h"
#include "core/fsq/fsq_mode.h"
#include "core/services/file_library.h"
#include "core/station/conversation.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/views/hub_view.h"
#include "desktop/engine/views/waiting_view.h"

namespace tandrel::desktop {

// The shared-folder index and the serving log as the Files page reads them.
struct LibraryIndexView {
  bool built = false;
  bool rebuilding = false;
  std::int64_t ageNs = INT64_MAX;
  bool hasResult = false;
  QString folder;
  bool subfolders = false;
  std::vector<transport::FileLibraryEntry> entries;
};

class FilesView : public virtual HubView, public virtual WaitingTrafficView {
 public:
  virtual const std::string& runPrefix() const = 0;
  virtual std::vector<HeardStation> heardStations() const = 0;
  // The primary FSQ engine's mode; empty unless FSQ is the primary.
  virtual std::optional<FsqMode> fsqPrimaryMode() const = 0;
  // The air time the file at `path` takes to `destination` on FSQ at the
  // mode in use; empty unless FSQ is the waveform that would carry it.
  virtual std::optional<FsqFileAirtime> fsqFileAirtime(const QString& destination, const QString& path) const = 0;
  virtual QString axTransmitAddressWarning(const QString& destination) const = 0;

  // Transfers.
  // The list lives until the next change rebuilds it.
  virtual const std::vector<AxTransferItem>& fileTransfers() const = 0;
  virtual bool zvkFileSendAvailable(QString* refusal) const = 0;
  virtual std::uint64_t sendZvkFile(const QString& destination, const QString& path, QString* refusal) = 0;
  virtual bool pauseZvkFile(const QString& rowId) = 0;
  virtual bool resumeZvkFile(const QString& rowId) = 0;
  virtual bool cancelZvkFile(const QString& rowId) = 0;
  virtual bool forgetFileTransfer(const QString& id) = 0;

  // The shared folder and other stations' lists.
  virtual LibraryIndexView libraryIndexView() const = 0;
  virtual const std::deque<transport::FileLibraryEvent>& libraryActivityLog() const = 0;
  virtual void reloadLibrarySettings() = 0;
  virtual void refreshLibraryIndex(std::chrono::seconds maxAge) = 0;
  virtual SharedFilesRecord sharedFilesEvidence(const QString& station) const = 0;
  virtual bool requestLibraryListing(const QString& station, const QList<QString>& hops, QString* refusal) = 0;
  virtual bool requestLibraryFetch(const QString& station, std::uint16_t index, std::uint32_t fingerprint,
                                   QString* refusal, const QString& name) = 0;
  virtual std::optional<QString> libraryFetchWaitingFor(const QString& station, std::uint16_t index,
                                                        std::uint32_t fingerprint) const = 0;
};

}  // namespace tandrel::desktop
