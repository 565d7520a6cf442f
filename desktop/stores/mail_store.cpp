/*
 * Keeps letters in a map by id and stores them by rewriting one JSON-lines file as a whole. A
 * change made to stored letters copies the old record into an undo list, edits the map and saves;
 * if the file was not replaced, the undo list puts the map back, so memory and disk agree. The
 * deferred upsert skips that and leaves its change in memory until a later save. Views such as
 * inbox, sent and custody are scans of the map that return sorted copies and leave out binned
 * letters. Folder names come from two places, a text file beside the letters and the letters
 * themselves, and are matched without regard to case.
 */
#include "desktop/stores/mail_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>

#include "core/ax25/durable_fs.h"
#include "desktop/stores/json_lines.h"

namespace tandrel::desktop {
namespace {

// Shared by all stores in the process. A load and a save attempt both raise it, even when the save
// fails, so a new number means the records may have changed, not that they did.
std::atomic<std::uint64_t> g_write_generation{0};
// Handed to the letter write in saveReporting, and makes writeCreatedFolders cancel its file
// before the commit.
std::atomic<bool> mail_test_fail_commits{false};
// Makes a save end as committedUnsynced: the new file is in place, but lastSaveOk_ is false.
std::atomic<bool> mail_test_fail_folder_sync{false};

// The context "QObject" is part of the lookup key, so translations must be filed under it.
QString mail_tr(const char* text) { return QCoreApplication::translate("QObject", text); }

// Ignores case but trims nothing, and a suffix counts: "N0CALL-1" and "n0call" are two stations.
bool mail_same_station(const QString& a, const QString& b) { return a.toLower() == b.toLower(); }

bool mail_same_folder(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) == 0; }

// Expects a name already trimmed; " inbox" with its space would not match.
bool mail_reserved_folder(const QString& trimmed) {
  return mail_same_folder(trimmed, QStringLiteral("Inbox")) || mail_same_folder(trimmed, QStringLiteral("Sent"));
}

// A valid deleted_at is the whole mark of the bin. A binned letter stays in records_ and in the
// file until it is purged or erased.
bool mail_in_bin(const MailMessage& m) { return m.deleted_at.isValid(); }

bool mail_list_has_folder(const QStringList& list, const QString& name) {
  return std::any_of(list.begin(), list.end(), [&](const QString& n) { return mail_same_folder(n, name); });
}

// Reverses the 0 that mail_to_json writes for an unset time. A plain conversion would turn 0 into
// a valid 1970 date, and a letter with that in deleted_at would land in the bin.
QDateTime mail_time_or_unset(const QJsonValue& value) {
  const std::int64_t ms = jsonlines::truncated(value, 0);
  return ms == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms);
}

// The key names are the file format and must match those in mail_from_json. A field added to one
// function alone is lost at the next load.
QJsonObject mail_to_json(const MailMessage& m) {
  QJsonObject o;
  o.insert("id", QString::fromUtf8(m.id.data(), static_cast<qsizetype>(m.id.size())));
  o.insert("origin", m.origin);
  o.insert("final_recipient", m.final_recipient);
  o.insert("custodian", m.custodian);
  o.insert("via", m.via);
  o.insert("body", m.body);
  o.insert("received_at", qint64{m.received_at.isValid() ? m.received_at.toMSecsSinceEpoch() : 0});
  o.insert("sent_at_min", m.sent_at_min);
  o.insert("source_transport", m.source_transport);
  o.insert("origin_kind", m.origin_kind);
  o.insert("assurance", m.assurance);
  o.insert("mailbox_file", m.mailbox_file);
  o.insert("custody_state", m.custody_state);
  o.insert("expires_at", qint64{jsonlines::msOrZero(m.expires_at)});
  o.insert("object_id", static_cast<qint64>(m.object_id));
  o.insert("body_size", static_cast<qint64>(m.body_size));
  o.insert("body_digest", m.body_digest);
  o.insert("body_is_file", m.body_is_file);
  o.insert("attachment_path", m.attachment_path);
  o.insert("last_announce_at", qint64{jsonlines::msOrZero(m.last_announce_at)});
  o.insert("folder", m.folder);
  o.insert("delivered_by", m.delivered_by);
  o.insert("transmitted_by", m.transmitted_by);
  o.insert("received_on", m.received_on);
  o.insert("custody_changed_at", qint64{jsonlines::msOrZero(m.custody_changed_at)});
  o.insert("deleted_at", qint64{jsonlines::msOrZero(m.deleted_at)});
  return o;
}

// Rejects nothing itself: numbers that cannot be read fall back to 0. The one check on the result,
// a non-empty id, is made by load().
MailMessage mail_from_json(const QJsonObject& o) {
  MailMessage m;
  m.id = jsonlines::text(o.value("id")).toUtf8().toStdString();
  m.origin = jsonlines::text(o.value("origin"));
  m.final_recipient = jsonlines::text(o.value("final_recipient"));
  m.custodian = jsonlines::text(o.value("custodian"));
  m.via = jsonlines::text(o.value("via"));
  m.body = jsonlines::text(o.value("body"));
  // Unlike the other times, a stored 0 becomes a valid 1970 date here, so such a letter sorts
  // behind those with a later time.
  m.received_at = QDateTime::fromMSecsSinceEpoch(jsonlines::truncated(o.value("received_at"), 0));
  m.sent_at_min = jsonlines::wholeInt32(o.value("sent_at_min")).value_or(0);
  m.source_transport = jsonlines::text(o.value("source_transport"));
  m.origin_kind = jsonlines::text(o.value("origin_kind"));
  m.assurance = jsonlines::wholeInt32(o.value("assurance")).value_or(0);
  m.mailbox_file = jsonlines::text(o.value("mailbox_file"));
  m.custody_state = jsonlines::text(o.value("custody_state"));
  m.expires_at = mail_time_or_unset(o.value("expires_at"));
  m.object_id = static_cast<std::uint32_t>(jsonlines::truncated(o.value("object_id"), 0));
  m.body_size = static_cast<std::uint32_t>(jsonlines::truncated(o.value("body_size"), 0));
  m.body_digest = jsonlines::text(o.value("body_digest"));
  // Only a JSON true counts; a missing key, 1 or "true" gives false.
  m.body_is_file = o.value("body_is_file") == QJsonValue(true);
  m.attachment_path = jsonlines::text(o.value("attachment_path"));
  m.last_announce_at = mail_time_or_unset(o.value("last_announce_at"));
  m.folder = jsonlines::text(o.value("folder"));
  m.delivered_by = jsonlines::text(o.value("delivered_by"));
  m.transmitted_by = jsonlines::text(o.value("transmitted_by"));
  m.received_on = jsonlines::text(o.value("received_on"));
  m.custody_changed_at = mail_time_or_unset(o.value("custody_changed_at"));
  m.deleted_at = mail_time_or_unset(o.value("deleted_at"));
  return m;
}

// The sort is stable, so letters received at the same instant keep the order in which they were
// collected from the map.
void mail_sort_newest_first(std::vector<MailMessage>& letters) {
  std::stable_sort(letters.begin(), letters.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.received_at > b.received_at; });
}

// Works on the text of the path: "a/../b" and "b" come out equal, but symbolic links are not
// resolved.
QString mail_clean_absolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

}  // namespace

// Returns an empty string when the name can be used. The checks run on the trimmed name, so the
// caller must store the trimmed form too, as createFolder does.
QString mail_folder_name_problem(const QString& name, const QStringList& existing) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return mail_tr("A folder needs a name.");
  if (mail_reserved_folder(trimmed)) return mail_tr("Inbox and Sent are already there \u2014 choose another name.");
  for (const QString& folder : existing) {
    if (mail_same_folder(folder, trimmed)) {
      return mail_tr("There is already a folder called \u201c%1\u201d.").arg(folder);
    }
  }
  return {};
}

MailStore::MailStore(QString path) : path_(std::move(path)) { load(); }

std::uint64_t MailStore::writeGeneration() { return g_write_generation.load(); }

void MailStore::testFailCommits(bool fail) { mail_test_fail_commits.store(fail); }
void MailStore::testFailFolderSync(bool fail) { mail_test_fail_folder_sync.store(fail); }

// Replaces the whole map, so deferred changes not yet saved are dropped. If the file cannot be
// read, the store stays empty and the folder list is left alone.
void MailStore::load() {
  g_write_generation.fetch_add(1);
  records_.clear();
  const auto objects = jsonlines::read(path_);
  if (!objects) return;
  for (const QJsonObject& object : *objects) {
    MailMessage letter = mail_from_json(object);
    if (letter.id.empty()) continue;
    // When two lines carry the same id, the later one wins.
    records_[letter.id] = std::move(letter);
  }
  adoptFiledFolders();
}

// Tells apart a file that was not replaced, one replaced but perhaps not yet durable, and one
// fully synced. Callers need the difference: only the first permits a rollback, because in the
// other two cases the disk already holds the change.
MailStore::SaveOutcome MailStore::saveReporting() const {
  // The snapshot below holds the whole map, deferred changes included, so there is nothing left
  // for saveDeferred to add.
  deferredDirty_ = false;
  g_write_generation.fetch_add(1);
  std::vector<QJsonObject> objects;
  objects.reserve(records_.size());
  for (const auto& [id, letter] : records_) objects.push_back(mail_to_json(letter));
  if (!jsonlines::write(path_, objects, mail_test_fail_commits.load())) {
    lastSaveOk_ = false;
    return SaveOutcome::notCommitted;
  }
  // A replaced file is durable only once its directory entry is on disk as well, hence the sync of
  // the folder after the write.
  const std::filesystem::path folder = QFileInfo(path_).absolutePath().toStdString();
  lastSaveOk_ = !mail_test_fail_folder_sync.load() && transport::ax25::Ax25DurableFs().sync_directory(folder);
  return lastSaveOk_ ? SaveOutcome::ok : SaveOutcome::committedUnsynced;
}

// Drops the outcome, but lastSaveOk_ still records it.
void MailStore::save() const { saveReporting(); }

// True only for a save both committed and synced. After a commit without a sync it returns false
// and yet the map keeps the change, so false from bin, restore or erase does not prove that
// nothing changed.
bool MailStore::saveOrRollBack(const Undo& undo) { return commitOrRollBack(undo) && lastSaveOk_; }

// An undo entry holds an id and its record from before the change; an entry without a record means
// the id was new, so rolling back removes it. Returns true whenever the file was replaced, synced
// or not.
bool MailStore::commitOrRollBack(const Undo& undo) {
  if (saveReporting() != SaveOutcome::notCommitted) return true;
  // Newest first, so that an id changed twice ends as it first was.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (it->second) {
      records_[it->first] = *it->second;
    } else {
      records_.erase(it->first);
    }
  }
  return false;
}

// Changes the map without saving and tells whether anything changed. The bin mark is taken from
// the stored letter, so an upsert can neither bin nor restore, and a custody time is kept unless
// the new letter brings a valid one.
bool MailStore::applyUpsert(const MailMessage& letter) {
  if (letter.id.empty()) return false;
  // For a new id this creates a blank record, whose unset deleted_at is then copied, so a new
  // letter starts outside the bin whatever it was given.
  MailMessage& stored = records_[letter.id];
  MailMessage copy = letter;
  copy.deleted_at = stored.deleted_at;
  if (!copy.custody_changed_at.isValid()) copy.custody_changed_at = stored.custody_changed_at;
  if (copy == stored) {
    // A blank id shows that the entry was made just above; it goes again, so that no empty letter
    // is left in the map.
    if (stored.id.empty()) records_.erase(letter.id);
    return false;
  }
  stored = std::move(copy);
  return true;
}

// False covers three cases: an empty id, no change, and a save that was not fully ok. A caller
// that must tell them apart has to compare first, as setFolder does.
bool MailStore::upsert(const MailMessage& letter) {
  const auto it = records_.find(letter.id);
  // Copied before applyUpsert overwrites the record in place; an empty value makes a rollback
  // erase the new id.
  const std::optional<MailMessage> before = it == records_.end() ? std::nullopt : std::optional(it->second);
  if (!applyUpsert(letter)) return false;
  return saveOrRollBack({{letter.id, before}});
}

// Lets many letters share one write. The change has no undo entry, so it stays in memory whatever
// becomes of the later save.
bool MailStore::upsertDeferred(const MailMessage& letter) {
  const bool changed = applyUpsert(letter);
  if (changed) deferredDirty_ = true;
  return changed;
}

// Closes a run of upsertDeferred calls; without a change among them nothing is written.
void MailStore::saveDeferred() {
  if (deferredDirty_) save();
}

// Only the last suffix is dropped: "mail.jsonl" gives "mail_folders.txt", and "mail.v2.jsonl"
// gives "mail.v2_folders.txt".
QString MailStore::createdFoldersPath() const {
  const QFileInfo info(path_);
  return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_folders.txt");
}

// Returns a reference to the cache, so callers copy the list before they edit it. Of names that
// differ only in case, the first in the file is kept.
const QStringList& MailStore::createdFolders() const {
  if (createdFoldersLoaded_) return createdFoldersCache_;
  // Set before the file is opened, so a missing file counts as an empty list and is not tried
  // again at each call.
  createdFoldersLoaded_ = true;
  QFile file(createdFoldersPath());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return createdFoldersCache_;
  while (!file.atEnd()) {
    const QString name = QString::fromUtf8(file.readLine()).trimmed();
    if (name.isEmpty() || mail_list_has_folder(createdFoldersCache_, name)) continue;
    createdFoldersCache_.append(name);
  }
  return createdFoldersCache_;
}

// QSaveFile writes to a temporary file and replaces the old one at commit. The cache changes only
// after that, so on failure both the file and the cache keep the old list.
bool MailStore::writeCreatedFolders(const QStringList& names) {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(createdFoldersPath());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
  for (const QString& name : names) {
    QByteArray line = name.toUtf8();
    line.append('\n');
    if (file.write(line) != line.size()) {
      file.cancelWriting();
      return false;
    }
  }
  // After cancelWriting, commit returns false, which sends the test down the same path as a real
  // failure.
  if (mail_test_fail_commits.load()) file.cancelWriting();
  if (!file.commit()) return false;
  createdFoldersCache_ = names;
  createdFoldersLoaded_ = true;
  return true;
}

// Adds folders that are named on letters but absent from the list. Going newest first settles the
// spelling: with "Nets" on the newest letter and "nets" on an older one, "Nets" is listed.
void MailStore::adoptFiledFolders() {
  QStringList list = createdFolders();
  bool appended = false;
  std::vector<MailMessage> live;
  for (const auto& [id, letter] : records_) {
    if (!mail_in_bin(letter)) live.push_back(letter);
  }
  mail_sort_newest_first(live);
  for (const MailMessage& letter : live) {
    const QString folder = letter.folder.trimmed();
    if (folder.isEmpty() || mail_list_has_folder(list, folder)) continue;
    list.append(folder);
    appended = true;
  }
  // The result can be ignored, because folders() also takes names from the letters.
  if (appended) writeCreatedFolders(list);
}

bool MailStore::contains(const std::string& id) const { return records_.count(id) > 0; }

std::optional<MailMessage> MailStore::find(const std::string& id) const {
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// The filter is a plain function pointer, so a lambda passed here cannot capture; the station name
// reaches it as the second argument.
std::vector<MailMessage> MailStore::newestFirst(bool (*keep)(const MailMessage&, const QString&),
                                                const QString& name) const {
  std::vector<MailMessage> out;
  for (const auto& [id, letter] : records_) {
    if (keep(letter, name)) out.push_back(letter);
  }
  mail_sort_newest_first(out);
  return out;
}

std::vector<MailMessage> MailStore::inboxFor(const QString& name) const {
  return newestFirst(
      [](const MailMessage& m, const QString& n) {
        // An empty name matches every letter outside the bin; folders() relies on this.
        return !mail_in_bin(m) && (n.isEmpty() || mail_same_station(m.final_recipient, n));
      },
      name);
}

std::vector<MailMessage> MailStore::sentBy(const QString& name) const {
  // Without this, an empty name would match letters that have an empty origin.
  if (name.isEmpty()) return {};
  return newestFirst([](const MailMessage& m, const QString& n) { return !mail_in_bin(m) && mail_same_station(m.origin, n); },
                     name);
}

std::vector<MailMessage> MailStore::custodyFor(const QString& name) const {
  return newestFirst(
      [](const MailMessage& m, const QString& n) {
        // Letters the station holds for someone else. An empty custody_state means custody is
        // still open; custodyHistoryFor takes the same letters once a state is set, so no letter
        // is in both lists.
        return !mail_in_bin(m) && mail_same_station(m.custodian, n) && !mail_same_station(m.final_recipient, n) &&
               m.custody_state.isEmpty();
      },
      name);
}

std::vector<MailMessage> MailStore::custodyHistoryFor(const QString& name) const {
  return newestFirst(
      [](const MailMessage& m, const QString& n) {
        return !mail_in_bin(m) && mail_same_station(m.custodian, n) && !mail_same_station(m.final_recipient, n) &&
               !m.custody_state.isEmpty();
      },
      name);
}

// Ordered by the time of deletion, not of receipt.
std::vector<MailMessage> MailStore::deleted() const {
  std::vector<MailMessage> out;
  for (const auto& [id, letter] : records_) {
    if (mail_in_bin(letter)) out.push_back(letter);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.deleted_at > b.deleted_at; });
  return out;
}

std::vector<MailMessage> MailStore::recordsOwningObjects() const {
  return recordsOwningObjectsAt(QDateTime::currentDateTimeUtc());
}

// Picks the letters whose object must still be kept. Binned letters count too, since they can be
// restored. States not named below, the empty one included, keep their object without a time
// limit.
std::vector<MailMessage> MailStore::recordsOwningObjectsAt(const QDateTime& now) const {
  std::vector<MailMessage> out;
  for (const auto& [id, letter] : records_) {
    if (letter.object_id == 0) continue;
    const QString state = letter.custody_state.trimmed().toLower();
    bool keep = true;
    // A letter delivered at 12:00:00 still counts at 11:59:59 the next day (86399 seconds) and no
    // longer at 12:00:00. Without a valid change time it does not count at all.
    if (state == QLatin1String("delivered")) {
      // A delivered letter keeps its object for a day, less a second.
      keep = letter.custody_changed_at.isValid() && letter.custody_changed_at.secsTo(now) <= 86399;
    } else if (state == QLatin1String("transferred")) {
      // After a transfer the object is kept until the letter expires, or without limit if it has
      // no expiry.
      keep = !letter.expires_at.isValid() || letter.expires_at > now;
    } else if (state == QLatin1String("expired") || state == QLatin1String("cancelled")) {
      keep = false;
    }
    if (keep) out.push_back(letter);
  }
  mail_sort_newest_first(out);
  return out;
}

// Tells whether another letter, binned or not, points at the same file, which would then lose its
// attachment if the file were removed. Case is ignored on every platform, so names differing only
// in case count as shared.
bool MailStore::attachmentNamedByOther(const QString& path, const std::string& id) const {
  if (path.trimmed().isEmpty()) return false;
  const QString target = mail_clean_absolute(path);
  for (const auto& [other, letter] : records_) {
    if (other == id || !letter.body_is_file) continue;
    const QString attachment = letter.attachment_path.trimmed();
    if (attachment.isEmpty()) continue;
    if (QString::compare(mail_clean_absolute(attachment), target, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// Created names go in first, so their spelling wins over the one on a letter. Folders named only
// on binned letters are left out.
QStringList MailStore::folders() const {
  QStringList list;
  for (const QString& name : createdFolders()) {
    if (!mail_list_has_folder(list, name)) list.append(name);
  }
  for (const MailMessage& letter : inboxFor(QString())) {
    const QString folder = letter.folder.trimmed();
    if (!folder.isEmpty() && !mail_list_has_folder(list, folder)) list.append(folder);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
  return list;
}

// An empty folder name puts the letter back in the Inbox.
bool MailStore::setFolder(const std::string& id, const QString& folder) {
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  const QString trimmed = folder.trimmed();
  // The comparison is needed because upsert returns false for an unchanged letter, which would
  // look like a failure here.
  if (trimmed != it->second.folder) {
    MailMessage changed = it->second;
    changed.folder = trimmed;
    if (!upsert(changed)) return false;
  }
  // A failed write of the list is not reported: the letter is already filed, and folders() finds
  // the name on it.
  if (!trimmed.isEmpty() && !mail_list_has_folder(createdFolders(), trimmed)) {
    QStringList list = createdFolders();
    list.append(trimmed);
    writeCreatedFolders(list);
  }
  return true;
}

// Checks against folders(), not just the created ones, so a name that exists only on letters is
// taken as well.
bool MailStore::createFolder(const QString& name, QString* error) {
  const QString problem = mail_folder_name_problem(name, folders());
  if (!problem.isEmpty()) {
    if (error != nullptr) *error = problem;
    return false;
  }
  QStringList list = createdFolders();
  list.append(name.trimmed());
  if (!writeCreatedFolders(list)) {
    if (error != nullptr) *error = mail_tr("The folder could not be saved to disk.");
    return false;
  }
  return true;
}

// Letters are moved out first and the name is removed last. The other way round, a letter left
// behind would bring the folder back through folders(). If a move fails, letters already moved
// stay in the Inbox.
bool MailStore::deleteFolder(const QString& name, QString* error) {
  const QString trimmed = name.trimmed();
  const auto refuse = [&](const QString& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (mail_reserved_folder(trimmed)) {
    return refuse(mail_tr("Inbox and Sent are not folders of your own and cannot be deleted."));
  }
  if (trimmed.isEmpty() || !mail_list_has_folder(folders(), trimmed)) {
    return refuse(mail_tr("There is no folder called \u201c%1\u201d.").arg(trimmed));
  }
  // Ids are collected first because setFolder edits the map. Binned letters are included, so
  // restoring one later does not revive the folder.
  std::vector<std::string> filed;
  for (const auto& [id, letter] : records_) {
    if (mail_same_folder(letter.folder.trimmed(), trimmed)) filed.push_back(id);
  }
  for (const std::string& id : filed) {
    if (!setFolder(id, QString()) || !lastSaveOk_) {
      return refuse(mail_tr("A letter could not be moved back to the Inbox, so the folder was kept."));
    }
  }
  QStringList list = createdFolders();
  const qsizetype removed =
      list.removeIf([&](const QString& folder) { return mail_same_folder(folder, trimmed); });
  // Nothing is removed when the name existed only on letters, and then no write is needed.
  if (removed > 0 && !writeCreatedFolders(list)) {
    return refuse(mail_tr("The folder could not be removed from disk."));
  }
  return true;
}

// Removes a letter whether or not it is in the bin; purge is the variant that insists on the bin.
bool MailStore::erase(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  Undo undo{{id, it->second}};
  records_.erase(it);
  return saveOrRollBack(undo);
}

// Refuses a letter already binned, so the first deletion time stands and its age in the bin is not
// reset. The time given must be valid, since validity is what marks the bin.
bool MailStore::bin(const std::string& id, const QDateTime& when) {
  const auto it = records_.find(id);
  if (it == records_.end() || mail_in_bin(it->second)) return false;
  Undo undo{{id, it->second}};
  it->second.deleted_at = when;
  return saveOrRollBack(undo);
}

// Clears only the bin mark; folder and custody state are as they were before.
bool MailStore::restore(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end() || !mail_in_bin(it->second)) return false;
  Undo undo{{id, it->second}};
  it->second.deleted_at = QDateTime();
  return saveOrRollBack(undo);
}

bool MailStore::purge(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end() || !mail_in_bin(it->second)) return false;
  Undo undo{{id, it->second}};
  records_.erase(it);
  return saveOrRollBack(undo);
}

// Removes all matching letters with one save, so they go together or not at all. The returned
// letters are those gone from the file, including after a commit that was not synced. The
// predicate is asked only about binned letters.
std::vector<MailMessage> MailStore::purgeBinnedWhere(const std::function<bool(const MailMessage&)>& due) {
  std::vector<MailMessage> removed;
  Undo undo;
  for (auto it = records_.begin(); it != records_.end();) {
    if (mail_in_bin(it->second) && due(it->second)) {
      removed.push_back(it->second);
      undo.emplace_back(it->first, it->second);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty()) return removed;
  // A purge whose save did not commit keeps the letters, and so must their files.
  if (!commitOrRollBack(undo)) return {};
  return removed;
}

// Counts local calendar days, not spans of 24 hours: with days = 1, a letter binned at 23:50 is
// due at 00:10, twenty minutes later.
std::vector<MailMessage> MailStore::purgeExpiredDeleted(int days, const QDateTime& now) {
  const QDate today = now.toLocalTime().date();
  return purgeBinnedWhere(
      [&](const MailMessage& letter) { return letter.deleted_at.toLocalTime().date().daysTo(today) >= days; });
}

std::vector<MailMessage> MailStore::purgeAllDeleted() {
  return purgeBinnedWhere([](const MailMessage&) { return true; });
}

// Sets the first state only: a letter that has one is refused, as is one whose custodian is also
// its final recipient and so holds it for nobody else.
bool MailStore::setCustodyState(const std::string& id, const QString& state) {
  const auto it = records_.find(id);
  if (it == records_.end() || state.isEmpty() || !it->second.custody_state.isEmpty() ||
      mail_same_station(it->second.final_recipient, it->second.custodian)) {
    return false;
  }
  Undo undo{{id, it->second}};
  it->second.custody_state = state;
  it->second.custody_changed_at = QDateTime::currentDateTimeUtc();
  return saveOrRollBack(undo);
}

// The one step allowed after a first state, from "transferred" to "delivered". The new change time
// starts the day for which recordsOwningObjectsAt keeps a delivered letter.
bool MailStore::confirmTransferred(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.custody_state != QLatin1String("transferred")) return false;
  Undo undo{{id, it->second}};
  it->second.custody_state = QStringLiteral("delivered");
  it->second.custody_changed_at = QDateTime::currentDateTimeUtc();
  return saveOrRollBack(undo);
}

// Accepts the confirmation only from the station in the letter's via field. A blank station is
// refused, or it would match a letter without a via.
bool MailStore::confirmTransferredBy(const std::string& id, const QString& station) {
  const QString who = station.trimmed().toLower();
  const auto it = records_.find(id);
  if (it == records_.end() || who.isEmpty()) return false;
  if (it->second.via.trimmed().toLower() != who) return false;
  return confirmTransferred(id);
}

// Closes open custody whose time is up; a letter expiring exactly at now is included. All changes
// share one save, and if it does not commit they are undone and no ids are returned.
std::vector<std::string> MailStore::expireCustody(const QDateTime& now) {
  std::vector<std::string> expired;
  Undo undo;
  for (auto& [id, letter] : records_) {
    if (mail_in_bin(letter) || !letter.custody_state.isEmpty() ||
        mail_same_station(letter.final_recipient, letter.custodian) || !letter.expires_at.isValid() ||
        letter.expires_at > now) {
      continue;
    }
    undo.emplace_back(id, letter);
    letter.custody_state = QStringLiteral("expired");
    letter.custody_changed_at = now;
    expired.push_back(id);
  }
  if (expired.empty()) return expired;
  if (!commitOrRollBack(undo)) return {};
  return expired;
}

}  // namespace tandrel::desktop
