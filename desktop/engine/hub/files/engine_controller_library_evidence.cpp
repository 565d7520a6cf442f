// Whether other stations share files, from everything heard, and the filing
// of their answers to this station's listing and fetch requests (which ends
// listing waits, settles unanswered downloads and retries a busy one once).

#include <QTimer>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/words/library_labels.h"

namespace tandrel::desktop {

namespace {

std::string evidenceKey(const std::string& station) {
  return QString::fromUtf8(station.data(), static_cast<qsizetype>(station.size())).trimmed().toLower().toUtf8().toStdString();
}

QString evidenceText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

SharedFilesRecord EngineController::sharedFilesEvidence(const QString& station) const {
  return library_->evidence.record(station.trimmed().toLower().toUtf8().toStdString(), std::chrono::system_clock::now());
}

std::optional<std::int64_t> EngineController::sinceSharedFolderListing(const std::string& station) const {
  const auto now = std::chrono::system_clock::now();
  const SharedFilesRecord r = library_->evidence.record(station, now);
  if (r.state != 2) return std::nullopt;
  if (r.seenAt > now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - r.seenAt).count();
}

std::pair<std::uint16_t, std::uint32_t> EngineController::fetchIdentityOf(const std::optional<std::string>& text) {
  if (!text || !isReservedLibraryName(*text)) return {0, 0};
  const QString rest = evidenceText(*text).trimmed().mid(7).trimmed();
  if (const auto fetch = transport::decode_library_fetch(rest.toUtf8().toStdString())) return *fetch;
  return {0, 0};
}

void EngineController::noteHxPresenceFlags(const std::string& station, std::uint8_t flags) {
  note_hx48_presence_flags(library_->evidence, station, flags, std::chrono::system_clock::now());
}

void EngineController::noteHxSharedFilesAdvert(const std::string& station, bool advertised) {
  if (advertised) {
    library_->evidence.note_advertised(station, std::chrono::system_clock::now(), 1800);
  } else {
    library_->evidence.note_not_advertised(station);
  }
}

void EngineController::noteAxSharedFilesAdvert(const std::string& station, std::uint32_t flags, SteadyTime expires) {
  if (!ax1200_advertises_shared_files(flags)) {
    library_->evidence.note_not_advertised(station);
    return;
  }
  const SteadyTime at = now();
  const std::int64_t left = expires > at ? std::chrono::duration_cast<std::chrono::seconds>(expires - at).count() : 0;
  library_->evidence.note_advertised(station, std::chrono::system_clock::now(), left);
}

void EngineController::noteFsqCapabilityToken(const std::string& token) {
  note_fsq_capability_token(library_->evidence, token, std::chrono::system_clock::now());
}

void EngineController::forgetSharedFilesStation(const std::string& station) { library_->evidence.forget(station); }

void EngineController::noteSharedFolderAnswer(const std::string& station, SharedFolderAnswerSource source, bool fetch,
                                              std::uint8_t status, std::uint16_t index, std::uint32_t fingerprint) {
  LibraryService& lib = *library_;
  const auto now = std::chrono::system_clock::now();
  const bool invalidates = shared_folder_answer_invalidates_listing(source, fetch, status);
  bool signal = true;
  if (fetch) {
    if (index != 0) {
      if (const auto it = lib.unansweredFetches.find(station); it != lib.unansweredFetches.end()) {
        std::erase_if(it->second, [&](const LibraryService::UnansweredFetch& u) {
          return u.index == index && u.fingerprint == fingerprint;
        });
      }
    }
  } else {
    const char* bearer = source.bearer == 0 ? "fsq" : source.bearer == 1 ? "ax1200" : "hx48";
    const auto wait = lib.listingWaits.find(station);
    if (wait != lib.listingWaits.end() && wait->second.bearer != bearer) {
      signal = false;
    } else if (status > 1) {
      endLibraryListingWait(station);
    }
  }
  if (signal) {
    Q_EMIT libraryAnswered(evidenceText(station), fetch, status, invalidates, source.bearer, index, fingerprint);
  }
  if (status == 3 || status == 4) {
    lib.evidence.note_service_off(station);
  } else if (invalidates) {
    lib.evidence.note_listing_invalid(station, now,
                                      source.bearer == 0 ? std::nullopt : std::optional<std::int64_t>(1800));
  }
}

void EngineController::noteBearerSharedFolderAnswer(const std::string& station, std::uint8_t flags, bool fetch,
                                                    std::uint8_t status, const std::optional<std::string>& requestFile,
                                                    std::uint32_t action) {
  const std::string key = evidenceKey(station);
  // Station-action answers come back on the waveform the request went on.
  const SharedFolderAnswerSource source{static_cast<std::uint8_t>(primaryKind() == 4 ? 2 : 1), flags != 0};
  auto [index, fingerprint] = fetchIdentityOf(requestFile);
  if (index == 0 && fetch) {
    if (const auto it = library_->fetchAttempts.find(key); it != library_->fetchAttempts.end()) {
      index = it->second.index;
      fingerprint = it->second.fingerprint;
    }
  }
  noteSharedFolderAnswer(key, source, fetch, status, index, fingerprint);
  if (fetch && status == 10 && !maybeRetryLibraryFetch(key, action, source)) {
    Q_EMIT libraryRetryAbandoned(evidenceText(key), index, fingerprint);
  }
}

void EngineController::noteFsqSharedFolderRefusal(const ConversationMessage& row) {
  if (!row.incoming || !row.source || row.source->empty()) return;
  LibraryService& lib = *library_;
  const std::string station = evidenceKey(*row.source);
  const SteadyTime at = std::chrono::steady_clock::now();
  std::optional<SteadyTime> listing;
  if (const auto it = lib.listingWaits.find(station);
      it != lib.listingWaits.end() && it->second.bearer == "fsq" && now() < it->second.deadline) {
    listing = it->second.askedAt;
  }
  std::optional<SteadyTime> fetch;
  const auto attempt = lib.fetchAttempts.find(station);
  if (attempt != lib.fetchAttempts.end() && at - attempt->second.askedAt <= std::chrono::seconds(900)) {
    fetch = attempt->second.askedAt;
  }
  const int target = shared_folder_refusal_target(listing, fetch);
  if (target == 0) return;
  const auto status = libraryRefusalStatus(evidenceText(row.body));
  if (!status) return;
  std::uint16_t index = 0;
  std::uint32_t fingerprint = 0;
  if (target == 2) {
    index = attempt->second.index;
    fingerprint = attempt->second.fingerprint;
    if (const auto oldest = takeOldestUnansweredFetch(station)) {
      index = oldest->index;
      fingerprint = oldest->fingerprint;
    }
  }
  noteSharedFolderAnswer(station, SharedFolderAnswerSource{0, true}, target == 2, static_cast<std::uint8_t>(*status),
                         index, fingerprint);
}

bool EngineController::maybeRetryLibraryFetch(const std::string& station, std::uint64_t reference,
                                              SharedFolderAnswerSource source) {
  LibraryService& lib = *library_;
  if (source.bearer == 2 && !source.fullStatus) {
    const SharedFilesRecord record = lib.evidence.record(station, std::chrono::system_clock::now());
    if (record.state != 2) return false;
    const auto age = std::chrono::system_clock::now() - record.seenAt;
    if (age > std::chrono::milliseconds(301000) - std::chrono::nanoseconds(1)) return false;
  }
  const auto it = lib.fetchAttempts.find(station);
  if (it == lib.fetchAttempts.end()) return false;
  LibraryService::FetchAttempt& attempt = it->second;
  if (reference != 0 && attempt.requestRef != 0 && reference != attempt.requestRef) return false;
  if (attempt.retried || std::chrono::steady_clock::now() - attempt.askedAt > std::chrono::seconds(60)) return false;
  attempt.retried = true;
  const std::uint16_t index = attempt.index;
  const std::uint32_t fingerprint = attempt.fingerprint;
  const std::uint64_t epoch = lib.epoch;
  const int kind = primaryKind();
  const std::uint64_t ref = attempt.requestRef;
  QTimer::singleShot(2000, Qt::CoarseTimer, this, [this, station, index, fingerprint, epoch, kind, ref] {
    LibraryService& now = *library_;
    const auto found = now.fetchAttempts.find(station);
    const bool same = now.epoch == epoch && primaryKind() == kind && (kind == 2 || kind == 3 || kind == 4) &&
                      found != now.fetchAttempts.end() && found->second.requestRef == ref &&
                      found->second.index == index && found->second.fingerprint == fingerprint;
    if (same && requestLibraryFetch(evidenceText(station), index, fingerprint, nullptr, QString())) {
      if (const auto again = now.fetchAttempts.find(station);
          again != now.fetchAttempts.end() && again->second.index == index && again->second.fingerprint == fingerprint) {
        again->second.retried = true;
      }
      return;
    }
    Q_EMIT libraryRetryAbandoned(evidenceText(station), index, fingerprint);
  });
  Q_EMIT mailActivity(evidenceText(station),
                      tr("%1 is busy — retrying the download shortly.").arg(evidenceText(station).toUpper()),
                      ServiceNoticeBrief{});
  return true;
}

}  // namespace tandrel::desktop
