#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <array>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tandrel::desktop {

class BackgroundWriter;

// One custody letter; every member is a key of the store file.
struct MailMessage {
  std::string id;
  QString origin;
  QString final_recipient;
  QString custodian;
  QString via;
  QString body;
  QDateTime received_at;
  std::int32_t sent_at_min = 0;
  QString source_transport;
  QString origin_kind;
  std::int32_t assurance = 0;
  QString mailbox_file;
  QDateTime deleted_at;
  QString custody_state;
  QDateTime expires_at;
  std::uint32_t object_id = 0;
  bool body_is_file = false;
  QString attachment_path;
  std::uint32_t body_size = 0;
  QString body_digest;
  QDateTime last_announce_at;
  QString folder;
  QString delivered_by;
  QString transmitted_by;
  QString received_on;
  QDateTime custody_changed_at;

  friend bool operator==(const MailMessage&, const MailMessage&) = default;
};

// The refusal text for a new folder name; empty when it is acceptable.
QString mail_folder_name_problem(const QString& name, const QStringList& existing);

// The custody letters of one profile ("zvk_mail_store.jsonl") and the
// operator's mail folders beside it. GUI thread only; every change is saved
// at once but for the deferred upsert.
//
// Without a background writer memory always follows the file: a change whose
// save did not commit is undone, so what the store reports is what a restart
// would find. With one, a change stays in memory and its save is a job of the
// writer: `upsert` and the other changes then return true once the change is
// held here and on its way, and `whenSaved` tells when it is in. A write the
// writer could not make leaves the store owing one (`writeOwed`) until
// `retryWrite` or the closing writes the file whole.
//
// A change of letters still held appends their new lines to the file, each
// with its wait for the disk; the loader keeps an id's last line, so the file
// reads as before. Past a bound of extra lines, on any other change and at
// closing, the file is written whole again, one line a letter in id order.
class MailStore {
 public:
  explicit MailStore(QString path);
  // Waits for a save still queued, so that the file holds every change.
  ~MailStore();
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  static std::uint64_t writeGeneration();
  // The letters' changes, counted: a list shown from this store follows what
  // changed since it was read instead of reading every letter again. The
  // mark names this store and the count; `changedSince` gives the ids
  // changed after the mark, each once in the order of its latest change, or
  // none when the mark is another store's or a change after it was
  // forgotten. Each id's latest change is kept for as many ids as the store
  // ever held letters (at least `kChangesKept`), so a burst of changes costs
  // what it changed, not a read of every letter.
  struct ChangeMark {
    std::uint64_t store = 0;
    std::uint64_t changes = 0;
  };
  static constexpr std::size_t kChangesKept = 256;
  ChangeMark changeMark() const { return {serial_, changeCount_}; }
  std::optional<std::vector<std::string>> changedSince(const ChangeMark& mark) const;

  void save() const;
  bool lastSaveOk() const;
  const QString& path() const { return path_; }
  // A write of this store failed (whole or appended, here or on the writer)
  // and no whole write has succeeded since: memory may hold letters the file
  // lacks. Stays until a whole write succeeds.
  bool writeOwed() const;
  // Writes the file whole again while a write is owed and none is on its
  // way: through the writer when one is set, else here.
  void retryWrite();
  // The letters whose state here is not what the file, as it now is, would
  // load (a deletion not in it counts too); 0 while no write is owed.
  std::size_t unsavedLetters() const;

  bool upsert(const MailMessage& letter);
  // As `upsert`, but the file holds the letter when this returns true, also
  // with a background writer (written on this thread, after the writer's
  // queue): for a letter a peer or the operator is told is held.
  bool upsertDurably(const MailMessage& letter);
  // The same without waiting on this thread: `held` is called on it once the
  // file holds the letter as it now is (true) or its write failed (false; the
  // change is then undone unless the letter changed again since). With a
  // background writer the write and its wait for the disk are the writer's;
  // without, `held` is called before this returns. A letter that changes
  // nothing is held once the writes asked before it are in. `held` is not
  // called once the store is closing. False when nothing changed or the
  // letter has no id (then `held` is told false at once).
  bool upsertDurably(const MailMessage& letter, std::function<void(bool)> held);
  // Calls `held` on this thread once the writes asked so far that touch the
  // id are in (true) or failed; at once when none is on its way.
  void whenHeld(const std::string& id, std::function<void(bool)> held);
  bool upsertDeferred(const MailMessage& letter);
  void saveDeferred();

  // Null: saves are written at once on the calling thread. Otherwise they go
  // to this writer; switching away from a writer drains it first.
  void setBackgroundWriter(BackgroundWriter* writer);
  // Calls `done` on this thread once every save asked so far is in the file
  // (true) or failed (false); at once when none is queued.
  void whenSaved(std::function<void(bool)> done);

  const QStringList& createdFolders() const;
  QString createdFoldersPath() const;

  bool contains(const std::string& id) const;
  std::optional<MailMessage> find(const std::string& id) const;
  std::vector<MailMessage> inboxFor(const QString& name) const;
  // The letters inboxFor lists, in its order, each visited where it is held
  // instead of copied (valid only during the call).
  void forEachInInbox(const QString& name, const std::function<void(const MailMessage&)>& visit) const;
  // The letters of forEachInInbox whose origin is the station (any case), in
  // the same order, walking only that station's letters.
  void forEachInInboxFrom(const QString& name, const QString& origin,
                          const std::function<void(const MailMessage&)>& visit) const;
  std::vector<MailMessage> sentBy(const QString& name) const;
  std::vector<MailMessage> custodyFor(const QString& name) const;
  // Whether custodyFor of the name lists the letter.
  bool inCustodyFor(const std::string& id, const QString& name) const;
  std::vector<MailMessage> custodyHistoryFor(const QString& name) const;
  std::vector<MailMessage> deleted() const;
  std::vector<MailMessage> recordsOwningObjects() const;
  std::vector<MailMessage> recordsOwningObjectsAt(const QDateTime& now) const;
  bool attachmentNamedByOther(const QString& path, const std::string& id) const;

  QStringList folders() const;
  bool setFolder(const std::string& id, const QString& folder);
  bool createFolder(const QString& name, QString* error);
  bool deleteFolder(const QString& name, QString* error);

  bool erase(const std::string& id);
  bool bin(const std::string& id, const QDateTime& when);
  bool restore(const std::string& id);
  bool purge(const std::string& id);
  std::vector<MailMessage> purgeExpiredDeleted(int days, const QDateTime& now);
  std::vector<MailMessage> purgeAllDeleted();

  bool setCustodyState(const std::string& id, const QString& state);
  bool confirmTransferred(const std::string& id);
  bool confirmTransferredBy(const std::string& id, const QString& station);
  std::vector<std::string> expireCustody(const QDateTime& now);

  // Process-wide test switches: saves abandoned before their commit, and a
  // folder flush that fails after a commit.
  static void testFailCommits(bool fail);
  static void testFailFolderSync(bool fail);

 private:
  enum class SaveOutcome { notCommitted, committedUnsynced, ok };
  // A letter of a custodian's view that custodyFor keeps.
  static bool heldInCustodyFor(const MailMessage& letter, const QString& name);
  // One letter's place in a view: newest first, equal times in id order.
  struct ViewKey {
    std::int64_t receivedMs = 0;
    const std::string* id = nullptr;
    const MailMessage* letter = nullptr;
  };
  struct ViewOrder {
    bool operator()(const ViewKey& a, const ViewKey& b) const {
      return a.receivedMs != b.receivedMs ? a.receivedMs > b.receivedMs : *a.id < *b.id;
    }
  };
  using View = std::set<ViewKey, ViewOrder>;
  enum StationField { byRecipient = 0, byOrigin = 1, byCustodian = 2 };
  struct FileImage;
  struct SaveState;
  struct Change;

  static SaveOutcome writeImage(const QString& path, FileImage& image);
  // Appends the current lines of the ids (those still held) and waits for
  // the disk; any thread.
  static SaveOutcome appendLines(const QString& path, FileImage& image, const std::vector<std::string>& ids);
  static void rewriteLinesAsRead(FileImage& image, const std::atomic<bool>* stop);
  static void settle(FileImage& image, SaveState& state);
  SaveOutcome saveReporting() const;
  SaveOutcome writeNow() const;
  void queueSave() const;
  void load();
  // Every change of `records_` goes through these, which keep the views and
  // the file image in step.
  void putRecord(const std::string& id, MailMessage letter);
  // The record and its views, without its file line.
  const MailMessage& placeRecord(const std::string& id, MailMessage letter);
  void dropRecord(const std::string& id);
  void noteChange(const std::string& id);
  void unindex(const std::string& id, const MailMessage& letter);
  void index(const std::string& id, const MailMessage& letter);
  std::vector<MailMessage> fromView(const View* view, bool (*keep)(const MailMessage&, const QString&),
                                    const QString& name) const;
  static void visitView(const View* view, bool (*keep)(const MailMessage&, const QString&), const QString& name,
                        const std::function<void(const MailMessage&)>& visit);
  // The inbox's view and its filter for the name.
  std::pair<const View*, bool (*)(const MailMessage&, const QString&)> inboxView(const QString& name) const;
  const View* stationView(StationField field, const QString& name) const;
  // Removes the binned letters that are due, in id order, with one save.
  std::vector<MailMessage> purgeBinnedWhere(const std::function<bool(const MailMessage&)>& due);
  bool applyUpsert(const MailMessage& letter);
  bool writeCreatedFolders(const QStringList& names);
  void adoptFiledFolders();
  // The records as they were before a change: an id with nothing was absent.
  using Undo = std::vector<std::pair<std::string, std::optional<MailMessage>>>;
  // Saves a change already made in memory and puts the undo back when the
  // file did not take it. Returns whether the save succeeded in full.
  bool saveOrRollBack(const Undo& undo);
  // The same, returning whether the file took the change (a failed folder
  // flush after the commit still counts: the file has it).
  bool commitOrRollBack(const Undo& undo);
  // Whether the change of `undo` can be appended rather than written whole.
  bool appendable(const Undo& undo) const;
  // Writes the change of `undo` on this thread: appended, or the file whole.
  SaveOutcome writeChangeHere(const Undo& undo);
  // Hands the change to the writer; `held` (may be empty) hears its outcome.
  void queueChange(const Undo& undo, std::function<void(bool)> held);
  void finishChange(std::uint64_t sequence);
  void rollBack(const Undo& undo);

  QString path_;
  std::map<std::string, MailMessage> records_;
  // How many changes there were, each id's latest change by its count and
  // the ids by that count, and the latest count whose change was forgotten.
  std::uint64_t serial_ = 0;
  std::uint64_t changeCount_ = 0;
  std::unordered_map<std::string, std::uint64_t> latestChange_;
  std::map<std::uint64_t, const std::string*> changesInOrder_;  // the keys of latestChange_
  std::uint64_t forgottenChange_ = 0;
  std::size_t mostLetters_ = 0;
  // The letters not in the bin, and those of each station (lower case) by
  // recipient, origin and custodian, so that a view walks only its letters.
  View live_;
  std::array<std::map<QString, View>, 3> byStation_;
  // Each letter's file line, shared with the writer's jobs.
  std::shared_ptr<FileImage> image_;
  std::shared_ptr<SaveState> saveState_;
  BackgroundWriter* writer_ = nullptr;
  // Rewrites the lines kept as read at opening; stops early when the store closes.
  std::atomic<bool> rewriterStop_{false};
  std::thread rewriter_;
  mutable bool deferredDirty_ = false;
  mutable QStringList createdFoldersCache_;
  mutable bool createdFoldersLoaded_ = false;
};

}  // namespace tandrel::desktop
