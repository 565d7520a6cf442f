// Mailbox notes and shared files for other stations: the mailbox store and
// the library host do the work, the service decides whether to ask them and
// which status to answer.

#include "core/services/station_action_service.h"

#include "core/services/file_library.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"

#include <utility>

namespace tandrel {
namespace {

using Action = Tdn2StationAction;
using Status = Tdn2ActionStatus;
using transport::ax25::Ax25MailboxEntry;
using transport::ax25::Ax25MailboxStatus;
using transport::ax25::Ax25MailboxTransaction;

constexpr std::size_t kMaxNoteAnswerBytes = 256;

// Two names belong to one station when their base callsigns agree. A name with
// no base at all (an empty or punctuation-only name from the air) matches nobody,
// so it can neither claim nor read another such entry.
bool same_station(std::string_view a, std::string_view b) {
  const std::string base = transport::callsign_base(a);
  return !base.empty() && base == transport::callsign_base(b);
}

Status status_for_store(Ax25MailboxStatus result) {
  switch (result) {
    case Ax25MailboxStatus::ok: return Status::accepted;
    case Ax25MailboxStatus::storage_failure: return Status::storage_failure;
    case Ax25MailboxStatus::too_large: return Status::too_large;
    case Ax25MailboxStatus::quota_exceeded: return Status::quota_exceeded;
    case Ax25MailboxStatus::invalid_name: return Status::invalid;
    default: return Status::storage_failure;
  }
}

}  // namespace

Tdn2ActionStatus StationActionService::handle_mailbox(const Ax25StationActionEvent& event, StationActionTime wall,
                                                      std::string& text) {
  text.clear();
  if (mailbox_store_ == nullptr) return Status::disabled;
  const bool write = event.action == Action::mailbox_write;
  if (!(write ? policy_.mailbox_write : policy_.mailbox_read)) return Status::disabled;
  if (event.relayed && !policy_.answer_relayed) return Status::denied;
  if (event.mailbox.empty()) return Status::invalid;
  const std::string asker = lowered(event.station);

  if (write) {
    if (event.payload.size() > policy_.mailbox_max_text_bytes) return Status::too_large;
    Ax25MailboxEntry entry;
    entry.name = event.mailbox;
    entry.owner = asker;
    entry.text.assign(event.payload.begin(), event.payload.end());
    entry.stored_at = wall;
    if (policy_.mailbox_owned_names) {
      Ax25MailboxEntry existing;
      if (mailbox_store_->load(entry.name, existing) == Ax25MailboxStatus::ok &&
          !same_station(entry.owner, lowered(existing.owner))) {
        return Status::denied;
      }
    }
    return status_for_store(mailbox_store_->store(entry, Ax25MailboxTransaction{asker, event.session_id,
                                                                                event.message_id}));
  }

  Ax25MailboxEntry entry;
  const Ax25MailboxStatus loaded = mailbox_store_->load(event.mailbox, entry);
  if (loaded == Ax25MailboxStatus::not_found) return Status::not_found;
  if (loaded != Ax25MailboxStatus::ok) return Status::internal_failure;
  if (policy_.mailbox_private_read && !(same_station(asker, lowered(entry.owner)) ||
                                        same_station(asker, lowered(entry.name)))) {
    return Status::denied;
  }
  if (entry.text.size() > kMaxNoteAnswerBytes) return Status::too_large;
  text = std::move(entry.text);
  return Status::none;
}

std::optional<Ax25StationActionResponse> StationActionService::answer_mailbox(const Ax25StationActionEvent& event,
                                                                              StationActionTime wall) {
  // With station actions off nothing from the air reaches the mailbox: a note
  // stored then would be a change nobody was told about.
  if (!policy_.enabled) {
    ++stats_.ignored;
    return std::nullopt;
  }
  std::string text;
  const Status status = handle_mailbox(event, wall, text);
  const bool done = status == Status::none || status == Status::accepted;
  if (done) {
    ++stats_.answered;
  } else if (status == Status::disabled) {
    ++stats_.refused;
  } else {
    ++stats_.not_found;
  }
  Ax25StationActionResponse response = answer(event, status, {text.begin(), text.end()});
  if (done) response.mailbox = event.mailbox;
  return response;
}

std::optional<Ax25StationActionResponse> StationActionService::answer_library(const Ax25StationActionEvent& event) {
  Status status = Status::disabled;
  if (library_host_ == nullptr) {
    status = Status::disabled;
  } else if (event.relayed && !policy_.answer_relayed) {
    status = Status::denied;
  } else if (event.action == Action::shared_files_list) {
    status = library_host_->library_list(event.station, event.relayed);
  } else {
    const auto fetch = transport::decode_library_fetch(std::string(event.payload.begin(), event.payload.end()));
    status = fetch ? library_host_->library_fetch(event.station, event.relayed, fetch->first, fetch->second)
                   : Status::invalid;
  }
  if (status == Status::none || status == Status::accepted) {
    ++stats_.answered;
  } else {
    ++stats_.refused;
  }
  return answer(event, status, {});
}

}  // namespace tandrel
