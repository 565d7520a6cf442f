#pragma once

// A channel log of all three waveforms written by the real store, and the
// application the feed's widget tests run in (UTC, offscreen).

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QTimeZone>

#include <ctime>
#include <string>
#include <vector>

#include "desktop/pages/channel/channel_history_model.h"
#include "desktop/stores/channel_log/channel_log.h"

namespace feedtest {

using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;
using Entry = tandrel::desktop::ChannelLog::Entry;

inline QApplication& feedApp() {
  static QApplication* app = [] {
    qputenv("TZ", "UTC");
    tzset();
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    static int argc = 1;
    static char name[] = "keldrin_tests_feed";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// 18 Jan 2026 09:00 UTC; the fixture's second day starts a day later.
inline constexpr qint64 kBaseMs = 1768726800000;
inline constexpr qint64 kDayMs = 86400000;

inline Entry fsqCopy(qint64 at, std::uint64_t head, const std::string& sender, const std::string& dest,
                     const std::string& body, std::uint32_t disposition,
                     std::optional<tandrel::transport::ChannelCandidateKey> key, std::uint8_t assurance = 3) {
  Entry e;
  e.slot = 0;
  e.kind = ChannelLog::kKindReceived;
  e.atMs = at;
  e.head = head;
  e.speed = QStringLiteral("%1").arg(head == 0 ? 3 : 6);
  e.text = QString::fromStdString(sender + ":" + dest + " " + body);
  tandrel::MonitorCandidateObservation o;
  o.sender = sender;
  o.destination = dest;
  o.body = body;
  o.disposition = disposition;
  o.channel_candidate = key;
  o.snr_db = 7.4 + static_cast<double>(head);
  o.fsq_mode = head == 0 ? "3" : "6";
  tandrel::transport::FsqMessageMetadata m;
  m.header_class = 2;
  m.trigger = ' ';
  m.assurance_class = static_cast<tandrel::transport::FsqAssuranceClass>(assurance);
  m.channel_candidate = key;
  o.fsq = m;
  e.observation = o;
  return e;
}

inline Entry axPacket(qint64 at, std::uint8_t bearer, const QString& source, const QString& dest, const QString& body,
                      bool admitted, const QString& text) {
  Entry e;
  e.slot = 0;
  e.kind = ChannelLog::kKindReceived;
  e.atMs = at;
  e.speed = bearer == 1 ? QStringLiteral("HX48 QPSK") : QStringLiteral("AX1200");
  e.text = text;
  Ax25PacketRecord p;
  p.bearer = bearer;
  p.source = source;
  p.destination = dest;
  p.body = body;
  p.admitted = admitted;
  p.direction = 2;
  p.snrDb = 12.0;
  p.eventType = 4;  // a frame heard (3 is a receive attempt that decoded none)
  e.packet = p;
  return e;
}

// About forty rows: a session divider, three heads' copies of one FSQ frame,
// keyless copies, an assurance upgrade, an HX48 receive attempt, AX1200
// chat fragments, a local note, own transmissions, a damaged frame and a
// file's data blocks, over two days.
inline std::vector<Entry> fixtureEntries() {
  using tandrel::transport::ChannelCandidateKey;
  std::vector<Entry> rows;
  qint64 t = kBaseMs;
  Entry divider;
  divider.kind = ChannelLog::kKindDivider;
  divider.atMs = t;
  divider.text = QStringLiteral("Radio started (FSQ 6 baud)");
  rows.push_back(divider);
  const ChannelCandidateKey key{11, 4, 0, 1};
  rows.push_back(fsqCopy(t + 60000, 0, "w2xyz", "k1abc", "good morning from the shack", 2, key));
  rows.push_back(fsqCopy(t + 60100, 1, "w2xyz", "k1abc", "good morning from the shack", 3, key));
  rows.push_back(fsqCopy(t + 60200, 2, "w2xyz", "k1abc", "good morning from the shack", 3, key));
  rows.push_back(fsqCopy(t + 120000, 0, "n3qrp", "allcall", "cq cq net tonight", 3, std::nullopt));
  rows.push_back(fsqCopy(t + 121000, 1, "n3qrp", "allcall", "cq cq net tonight", 3, std::nullopt));
  Entry upgraded = fsqCopy(t + 180000, 0, "ve3abc", "k1abc", "73 see you", 2, ChannelCandidateKey{11, 5, 0, 1});
  Entry upgrade = fsqCopy(t + 183000, 1, "ve3abc", "k1abc", "73 see you", 3, ChannelCandidateKey{11, 6, 0, 1}, 4);
  upgrade.observation->fsq->assurance_upgrade = true;
  rows.push_back(upgraded);
  rows.push_back(upgrade);
  rows.push_back(fsqCopy(t + 240000, 0, "k9zz", "k1abc", "#$%^", 0, std::nullopt));
  Entry hx = axPacket(t + 300000, 1, {}, {}, QStringLiteral("no frame \u00b7 SNR 3 dB \u00b7 sync lost"), false,
                      QStringLiteral("HX48 receive attempt"));
  hx.packet->eventType = 3;
  rows.push_back(hx);
  for (int i = 0; i < 3; ++i) {
    Entry fragment = axPacket(t + 360000 + i * 1500, 0, QStringLiteral("w2xyz-7"), QStringLiteral("k1abc-1"),
                              QStringLiteral("part %1 of the long chat").arg(i + 1), true,
                              QStringLiteral("AX1200 chat fragment %1/3").arg(i + 1));
    // A TDN2 chat in three packets; the second came through a digipeater,
    // the third after a gap that a live repair filled.
    Ax25PacketRecord& p = *fragment.packet;
    p.protocolVersion = 2;
    p.fcsValid = true;
    p.traffic = 1;
    p.sessionId = 41;
    p.fragmentIndex = static_cast<std::uint32_t>(i);
    p.fragmentCount = 3;
    if (i == 1) p.path = QStringLiteral("WIDE1-1");
    p.gapBefore = i == 2;
    p.repaired = i == 2;
    rows.push_back(fragment);
  }
  Entry note;
  note.kind = ChannelLog::kKindDivider;
  note.atMs = t + 420000;
  note.text = QStringLiteral("Answered a signal report request from W2XYZ");
  note.localNote = ChannelLocalNote{QStringLiteral("w2xyz"), QStringLiteral("k1abc"), QStringLiteral("snr?"),
                                    QStringLiteral("answered"), false};
  rows.push_back(note);
  Entry sent;
  sent.kind = ChannelLog::kKindTransmitted;
  sent.atMs = t + 480000;
  sent.text = QStringLiteral("k1abc:w2xyz thanks for the report");
  sent.speed = QStringLiteral("6");
  sent.localIdentity = QStringLiteral("k1abc");
  rows.push_back(sent);
  for (int i = 0; i < 6; ++i) {
    Entry block = axPacket(t + 540000 + i * 2000, 0, QStringLiteral("w2xyz-7"), QStringLiteral("k1abc-1"),
                           QStringLiteral("file DATA block %1, 180 bytes, object 77").arg(i), i != 3,
                           QStringLiteral("AX1200 file block %1").arg(i));
    block.packet->rejected = i == 3;
    block.packet->traffic = 4;
    rows.push_back(block);
  }
  rows.push_back(axPacket(t + 560000, 0, QStringLiteral("w2xyz-7"), QStringLiteral("k1abc-1"),
                          QStringLiteral("file FINISH, object 77"), true, QStringLiteral("AX1200 file finish")));
  rows.back().packet->traffic = 4;
  // The second day: more traffic of every kind.
  t += kDayMs;
  Entry divider2 = divider;
  divider2.atMs = t;
  rows.push_back(divider2);
  for (int i = 0; i < 12; ++i) {
    const std::string who = i % 2 ? "w2xyz" : "n3qrp";
    rows.push_back(fsqCopy(t + 30000 + i * 40000, static_cast<std::uint64_t>(i % 3), who, "k1abc",
                           "message " + std::to_string(i + 1) + " about the antenna", i % 5 == 4 ? 2u : 3u,
                           ChannelCandidateKey{12, static_cast<std::uint64_t>(i), 0, 0}));
  }
  rows.push_back(axPacket(t + 600000, 1, QStringLiteral("w2xyz"), QStringLiteral("k1abc"),
                          QStringLiteral("hello over HX48"), true, QStringLiteral("HX48 chat")));
  rows.back().packet->fcsValid = true;
  rows.push_back(axPacket(t + 620000, 0, QStringLiteral("n3qrp-2"), QString(), QStringLiteral("beacon text"), false,
                          QStringLiteral("AX1200 overheard beacon")));
  // Only a frame that passed its check sequence is filed as overheard.
  rows.back().packet->fcsValid = true;
  Entry sent2 = sent;
  sent2.atMs = t + 660000;
  sent2.text = QStringLiteral("k1abc:n3qrp see you at the net");
  rows.push_back(sent2);
  return rows;
}

inline tandrel::desktop::ChannelLocalStation station() {
  tandrel::desktop::ChannelLocalStation s;
  s.identities = tandrel::desktop::ChannelLocalIdentities(QStringLiteral("k1abc"));
  s.fsqIdentity = QStringLiteral("K1ABC");
  s.axSource = QStringLiteral("K1ABC-1");
  return s;
}

// Writes the fixture into channel.sqlite under dir and reads it back in the
// summary form the Channel page loads.
inline std::vector<Entry> writeAndLoad(const QString& dir, std::vector<Entry> rows = fixtureEntries()) {
  ChannelLog log(QDir(dir).filePath(QStringLiteral("channel.sqlite")));
  log.append(rows);
  return log.loadSummaries(24 * 3650, 0, ChannelLog::kLoadLimit, 0);
}

}  // namespace feedtest
