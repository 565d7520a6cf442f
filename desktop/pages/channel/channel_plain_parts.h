#pragma once

// The plain parts of a channel row (who talked to whom, what was said) and
// the small predicates that need them. Pure functions of one item.

#include <QChar>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/pages/channel/channel_history_model.h"

namespace tandrel::desktop {

struct ChannelRelay {
  int kind = 0;  // 0 none, 1 relayed from an origin, 2 a request sent via a relay
  QString origin;
  QString target;
  QString via;
};

struct BasicParts {
  QString text;
  bool described = false;  // text is made by the program, not the sender's words
  QString sender;
  QString destination;
  QString body;
  QChar trigger;  // 0 when unknown
  ChannelRelay relay;
};

struct FsqRawReception {
  QString station;
  bool crcValid = false;
  QString destination;
  QChar trigger;
  QString body;
};

struct FsqTransmittedParts {
  QString destination;
  QChar trigger{u' '};
  QString body;
};

BasicParts basic_parts(const ChannelHistoryItem& item);
ChannelRelay channelRelayOf(const ChannelHistoryItem& item);
QString channelRelayInnerBody(const ChannelHistoryItem& item);
QString channelRelayLead(const ChannelRelay& relay, const ChannelLocalIdentities& identities);
std::optional<FsqRawReception> channelFsqRawReception(const ChannelLog::Entry& entry);
QString channelBasicUncheckedStation(const FsqRawReception& reception);
FsqTransmittedParts channelFsqTransmittedText(const QString& text);
QString channelBasicStation(const QString& from, const QString& to, const ChannelLocalIdentities& identities,
                            bool incoming);
QString channelLocalNoteStation(const ChannelLocalNote& note, const ChannelLocalIdentities& identities);
bool channelRowIsUnreadable(const ChannelHistoryItem& item);
bool channelIsFsqNoiseDecode(const ChannelLog::Entry& entry);
QString channelRowLengthText(const ChannelLog::Entry& entry);

struct RowMemoRecord;

// A number naming the memo alive for this item's selected copy on this
// thread, 0 when there is none: other wording units key their own once-per-
// row results on it (no two memos share a number).
std::uint64_t channelRowMemoSerial(const ChannelHistoryItem& item);

// While alive, basic_parts of this item's selected copy is computed once on
// this thread: one feed row asks for it from several wording functions.
class ChannelRowMemo {
 public:
  explicit ChannelRowMemo(const ChannelHistoryItem& item);
  ~ChannelRowMemo();
  ChannelRowMemo(const ChannelRowMemo&) = delete;
  ChannelRowMemo& operator=(const ChannelRowMemo&) = delete;

 private:
  std::unique_ptr<RowMemoRecord> record_;
  RowMemoRecord* previous_ = nullptr;
};

}  // namespace tandrel::desktop
