#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/stores/memory/background_writer.h"

namespace tandrel::desktop {

// What a received file is for.
enum class FilePurpose : std::uint8_t { NoPurpose = 0, MailBody = 1, Form = 2, LibraryListing = 3 };

// The files page's label of a purpose; empty for none.
QString file_purpose_label(FilePurpose purpose);

// One file transfer attempt, sent or received.
struct FileHistoryRecord {
  std::string id;
  QString transport;
  bool incoming = false;
  QString station;
  QString filename;
  QString advertised_filename;
  QString local_path;
  QString source_path;
  std::uint64_t file_size = 0;
  bool file_size_known = false;
  QDateTime completed_at;
  QString status;
  std::uint32_t completed_blocks = 0;
  std::uint32_t total_blocks = 0;
  std::optional<double> rate_bps;
  std::optional<std::uint8_t> retries;
  QString mode;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  FilePurpose purpose = FilePurpose::NoPurpose;
  bool adoption_pending = false;
  bool published = false;
};

// The history of file transfers ("zvk_file_history.jsonl"), with tombstones
// for attempts the operator deleted. GUI thread only; while a radio runs,
// saves go to the background writer as snapshots.
class FileHistoryStore {
 public:
  struct SaveStatus {
    std::int64_t generation = 0;
    bool ok = true;
  };

  explicit FileHistoryStore(QString path);

  bool contains(const std::string& id) const;
  std::optional<FileHistoryRecord> find(const std::string& id) const;
  std::vector<FileHistoryRecord> list() const;

  bool upsert(const FileHistoryRecord& record);
  bool upsertDeferred(const FileHistoryRecord& record);
  bool applyUpsert(const FileHistoryRecord& record);
  std::string upsertAttempt(const FileHistoryRecord& record);
  bool remove(const std::string& id);
  // Drops a record the operator never deleted (a bound's oldest): no
  // tombstone is kept, and it goes with the next save.
  bool prune(const std::string& id);
  bool updatePurpose(const std::string& id, FilePurpose purpose);
  bool setAdoptionPending(const std::string& id, bool pending);

  bool save();
  bool saveDeferred();
  void saveSoon();
  void setBackgroundWriter(BackgroundWriter* writer);

  bool lastSaveOk() const { return saveStatus_->ok; }
  const QString& path() const { return path_; }
  // The latest write (here or the writer's) failed: the file lacks what is
  // held here until a save succeeds. Known once the writer has run the job.
  bool writeOwed() const { return latest_.failed(); }
  std::int64_t saveCount() const { return savesRequested_; }

  static void setSaveDelayForTest(std::chrono::milliseconds delay);
  static int writesStartedForTest();

 private:
  struct Image;
  static bool writeImage(const QString& path, Image& image);
  void load();
  // Brings the id's record and tombstone lines in the image up to date.
  void noteChanged(const std::string& id);
  bool saveNow();

  QString path_;
  std::map<std::string, FileHistoryRecord> records_;
  std::map<std::string, std::int64_t> deleted_;
  std::shared_ptr<Image> image_;
  std::shared_ptr<SaveStatus> saveStatus_ = std::make_shared<SaveStatus>();
  std::int64_t lastGeneration_ = 0;
  BackgroundWriter* writer_ = nullptr;
  bool dirty_ = false;
  std::int64_t savesRequested_ = 0;
  LatestWrite latest_;
};

}  // namespace tandrel::desktop
