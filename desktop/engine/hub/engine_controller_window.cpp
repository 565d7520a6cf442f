// What the main window reads of the hub beyond the pages: receive audio for
// the meters, the timing of page refreshes, and the inbox behind its badge.

#include <QSettings>

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"

namespace tandrel::desktop {

namespace {

// One nanosecond short of 4 s, and compared with <=, so an age of exactly 4 s is already past the
// grace.
constexpr std::chrono::nanoseconds kRxArrivalGrace{3999999999};
// One nanosecond short of 3 s, and compared with >, so exactly 3 s without new samples counts as
// silence.
constexpr std::chrono::nanoseconds kRxArrivalSilence{2999999999};

void windowAddMailName(std::vector<QString>& names, const QString& candidate) {
  // Trimming and lower case come before the comparison, so two spellings of one station make a
  // single entry. Blank names are dropped, and the order of first appearance is kept.
  const QString name = candidate.trimmed().toLower();
  if (name.isEmpty() || std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
}

}  // namespace

// --- Receive audio arrival and level ---

void EngineController::armRxArrival() {
  const SteadyTime at = now();
  // Takes the present sample count as the baseline; starting from 0 would make samples captured
  // earlier look like newly arrived audio.
  rxArrival = RxArrivalTracker{true, at, at, impl_->audioStream ? impl_->audioStream->health().captured_samples : 0};
}

void EngineController::disarmRxArrival() { rxArrival = RxArrivalTracker{}; }

// Works by polling: a call compares the captured sample count with that of the previous call, so
// lastAdvanceAt is the time at which a rise was noticed, not when the samples came in. It arms
// itself if nobody has, and a stopped hub disarms it, so the next start gets a fresh grace period.
RxAudioArrival EngineController::rxAudioArrival() {
  if (!running() || !impl_->audioStream) {
    disarmRxArrival();
    return RxAudioArrival::NotRunning;
  }
  const SteadyTime at = now();
  const std::uint64_t count = impl_->audioStream->health().captured_samples;
  if (!rxArrival.armed) {
    rxArrival = RxArrivalTracker{true, at, at, count};
  } else if (count > rxArrival.lastCount) {
    rxArrival.lastAdvanceAt = at;
  }
  // Stored even when the count has fallen, as after resetAudioHealth. The next rise is then
  // measured from the lower value and not from a total that may take long to reach again.
  rxArrival.lastCount = count;
  // The grace outranks the silence limit. If no samples come after arming, the answer at 3.5 s is
  // still Starting although the silence limit has passed, and at 4 s it becomes NoAudio.
  if (at - rxArrival.armedAt <= kRxArrivalGrace) return RxAudioArrival::Starting;
  return at - rxArrival.lastAdvanceAt > kRxArrivalSilence ? RxAudioArrival::NoAudio : RxAudioArrival::Arriving;
}

double EngineController::rxLevelDbfs() const { return rx_level_dbfs_of(rxLevelWindow); }

QString EngineController::rxInputDeviceName() const {
  // A configured name wins over the index, and a negative index stands for the system default.
  if (!radioConfig.inputDeviceName.isEmpty()) return radioConfig.inputDeviceName;
  if (radioConfig.inputDevice < 0) return tr("the system default input");
  return tr("input device %1").arg(radioConfig.inputDevice);
}

platform::AudioStreamHealth EngineController::audioHealth() const {
  return impl_->audioStream ? impl_->audioStream->health() : platform::AudioStreamHealth{};
}

void EngineController::resetAudioHealth() {
  if (impl_->audioStream) impl_->audioStream->reset_health();
  // The counters restart from zero together with the remembered total, so
  // the reset is not taken for a new receive loss.
  rxHealthMark = 0;
}

// --- Page refresh timing ---

void EngineController::noteUiRefresh(const char* name, std::int64_t us) {
  // On a tie the earlier page stays.
  if (us > slowestUiRefresh.second) slowestUiRefresh = {name, us};
}

// --- The inbox ---

std::vector<QString> EngineController::mailProfileIdentities() const {
  // Gives the distinct lower-case names whose mailboxes make up the inbox. Until the radio
  // configuration is loaded, the names come from the stored station identity instead of the
  // endpoints.
  std::vector<QString> names;
  windowAddMailName(names, savedIdentity());
  if (radioConfigLoaded) {
    windowAddMailName(names, endpointFor(ReceiveSource::fsq));
    windowAddMailName(names, endpointFor(ReceiveSource::ax1200));
  } else {
    const StationIdentity identity = load_station_identity(AppSettings());
    windowAddMailName(names, identity.fsqIdentity());
    windowAddMailName(names, identity.axSource());
  }
  // The result is never empty: one empty string stands for no known identity. Callers test for
  // exactly that to set noIdentity, and their loops still run once.
  if (names.empty()) names.emplace_back();
  return names;
}

std::vector<MailMessage> EngineController::inboxMail() const {
  // The stores must exist before mailStore is used, so the mail readers below that touch it make
  // this call first.
  ensureServiceStores();
  const std::vector<QString> names = mailProfileIdentities();
  const bool noIdentity = names.size() == 1 && names.front().isEmpty();
  std::vector<MailMessage> letters;
  // The names are distinct and lower case, so no letter is in two of the
  // mailboxes; each comes newest first, and merging keeps that order.
  for (const QString& name : names) {
    // Marks where the letters merged so far end. The new mailbox is appended behind them, and both
    // parts must be newest first for the merge: times 9, 5 and then 7 become 9, 7, 5. Filtering
    // does not disturb that order, and of two equal times the earlier mailbox's letter comes
    // first.
    const auto merged = static_cast<std::ptrdiff_t>(letters.size());
    for (MailMessage& letter : mailStore->inboxFor(name)) {
      if (inboxKeeps(letter, noIdentity)) letters.push_back(std::move(letter));
    }
    std::inplace_merge(letters.begin(), letters.begin() + merged, letters.end(),
                       [](const MailMessage& a, const MailMessage& b) { return a.received_at > b.received_at; });
  }
  return letters;
}

// Applies the same filter as inboxMail without building a list. It goes mailbox by mailbox, so
// with several names the visits are not newest first overall.
void EngineController::forEachInboxLetter(const std::function<void(const MailMessage&)>& visit) const {
  ensureServiceStores();
  const std::vector<QString> names = mailProfileIdentities();
  const bool noIdentity = names.size() == 1 && names.front().isEmpty();
  for (const QString& name : names) {
    mailStore->forEachInInbox(name, [&](const MailMessage& letter) {
      if (inboxKeeps(letter, noIdentity)) visit(letter);
    });
  }
}

// As forEachInboxLetter, with the sender narrowed down by the store before the inbox filter is
// applied.
void EngineController::forEachInboxLetterFrom(const QString& origin,
                                              const std::function<void(const MailMessage&)>& visit) const {
  ensureServiceStores();
  const std::vector<QString> names = mailProfileIdentities();
  const bool noIdentity = names.size() == 1 && names.front().isEmpty();
  for (const QString& name : names) {
    mailStore->forEachInInboxFrom(name, origin, [&](const MailMessage& letter) {
      if (inboxKeeps(letter, noIdentity)) visit(letter);
    });
  }
}

bool EngineController::inboxKeeps(const MailMessage& letter, bool noIdentity) const {
  // Binned letters are hidden whether or not an identity is known.
  if (binnedMessageIds.count(letter.id) != 0) return false;
  // With no identity known, a letter held here for another station is not ours.
  return !noIdentity || letter.custodian.isEmpty() ||
         letter.custodian.compare(letter.final_recipient, Qt::CaseInsensitive) == 0;
}

// A lookup by id bypasses the mailboxes, so the conditions of the inbox are applied here one by
// one: not deleted, addressed to one of our names, and kept by inboxKeeps.
std::optional<MailMessage> EngineController::inboxLetter(const std::string& id) const {
  ensureServiceStores();
  std::optional<MailMessage> letter = mailStore->find(id);
  if (!letter || letter->deleted_at.isValid()) return std::nullopt;
  const std::vector<QString> names = mailProfileIdentities();
  const bool noIdentity = names.size() == 1 && names.front().isEmpty();
  // Lower case to match the names, which mailProfileIdentities has already converted.
  const QString recipient = letter->final_recipient.toLower();
  // Without an identity the list holds just the empty string, and comparing against it would
  // reject letters that have a recipient; inboxKeeps decides alone then.
  if (!noIdentity && std::find(names.begin(), names.end(), recipient) == names.end()) return std::nullopt;
  if (!inboxKeeps(*letter, noIdentity)) return std::nullopt;
  return letter;
}

bool EngineController::inCustodyHere(const std::string& id) const {
  ensureServiceStores();
  // Custody under one of the names is enough, and the search stops at the first.
  for (const QString& name : mailProfileIdentities()) {
    if (mailStore->inCustodyFor(id, name)) return true;
  }
  return false;
}

MailStore::ChangeMark EngineController::mailChangeMark() const {
  ensureServiceStores();
  return mailStore->changeMark();
}

std::optional<std::vector<std::string>> EngineController::mailChangedSince(const MailStore::ChangeMark& mark) const {
  ensureServiceStores();
  return mailStore->changedSince(mark);
}

int EngineController::unreadInboxCount() const { return mail_->unreadInboxCount(); }

// --- What a restart would cost ---

QString EngineController::restartCostWarning() const {
  // An empty result means there is nothing to warn about, here and where both counts are zero.
  if (!running() || runIdPrefix.empty()) return {};
  int waiting = 0;
  int beingSent = 0;
  for (const auto& [id, row] : historyRows) {
    // The stop outcome sorts the run's own rows the same way a restart treats them.
    const int outcome = stopOutcomeFor(id, row);
    // Outcome 1 counts as waiting and 2 as being sent; rows with another outcome cost nothing. Two
    // waiting and one being sent give three sentences: one for each group, then the advice to send
    // again.
    if (outcome == 1) ++waiting;
    if (outcome == 2) ++beingSent;
  }
  if (waiting == 0 && beingSent == 0) return {};
  QStringList parts;
  if (waiting > 0) {
    parts << tr("%n message(s) still waiting to go out will not be sent, and are marked \"Not sent\".", nullptr,
                waiting);
  }
  if (beingSent > 0) {
    parts << tr("%n message(s) being sent now will be cut off, and are marked failed.", nullptr, beingSent);
  }
  parts << tr("Send them again after the restart.");
  return parts.join(QLatin1Char(' '));
}

// --- Settings applied at once ---

void EngineController::setGroupSignalReportLimit(std::chrono::minutes limit) {
  groupSignalReports.set_request_interval(limit);
}

void EngineController::setActiveWindowMinutes(int minutes) {
  // Must be stored before the ageing step, or that step would still work with the old window.
  stations_->activeMinutesGiven = minutes;
  // One ageing step now lets the marks follow the new window at once.
  ageHeardStations(std::chrono::system_clock::now());
}

}  // namespace tandrel::desktop
