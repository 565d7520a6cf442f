// The Mail page's rows from the letter views: kinds, peers, dates, reader
// headers and the search; the per-station count of mailbox messages.

#include <gtest/gtest.h>

#include "desktop/pages/inbox/inbox_entries.h"
#include "desktop/pages/inbox/mail_flags.h"
#include "tests/desktop/pages/inbox/mail_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::MailHub;

// Builds letters and mailbox messages by hand and checks the plain data the Mail page is drawn
// from, with no page or widget involved. Letters go into a MailHub's store and come back as
// InboxEntry rows through collect_entries, collect_sent_entries and visible_entries. The header
// and name texts are made from entries filled in directly, and mailflags::compute gets its own
// vector of rows, so those checks need no store. Several checks expect case to be ignored when
// names are matched, while peers are shown in capitals.
TEST(MailPageEntries, KindsPeersAndDates) {
  MailHub h;
  struct Case {
    const char* id;
    const char* origin;
    const char* originKind;
    const char* mailboxFile;
    const char* kind;
    const char* peer;
  };
  int minute = 100;
  for (const Case& k : {Case{"k1", "q9aa", "", "", "inbox", "Q9AA"}, Case{"k2", "q9bb", "", "note.txt", "chat", "Q9BB"},
                        Case{"k3", "", "relay", "", "relay", "?"}}) {
    // The minute moves on with each letter (100, 101, 102), so no two of them share a time.
    MailMessage m = keldrin::test::mailLetter(k.id, QString::fromUtf8(k.origin), QStringLiteral("ab1cd"), minute++,
                                              QStringLiteral("x"));
    // These two fields decide the kind: a mailbox file makes the letter "chat", an origin kind of
    // "relay" makes it "relay", and with both empty it is "inbox". k3 has no origin either, so its
    // peer is "?".
    m.origin_kind = QString::fromUtf8(k.originKind);
    m.mailbox_file = QString::fromUtf8(k.mailboxFile);
    h.store->upsert(m);
  }
  std::map<std::string, InboxEntry> byId;
  for (InboxEntry& e : collect_entries(h.hub.get())) byId[e.id] = e;
  // The same struct now carries the expectations; id, kind and peer are read here and the empty
  // fields are not. at() throws for an id that was not collected, so a lost row fails the test.
  for (const Case& k : {Case{"k1", "", "", "", "inbox", "Q9AA"}, Case{"k2", "", "", "", "chat", "Q9BB"},
                        Case{"k3", "", "", "", "relay", "?"}}) {
    EXPECT_EQ(byId.at(k.id).kind, QString::fromUtf8(k.kind)) << k.id;
    EXPECT_EQ(byId.at(k.id).peer, QString::fromUtf8(k.peer)) << k.id;
  }
  // A sent letter whose minute stamp is missing is dated by its arrival.
  MailMessage sent = keldrin::test::mailLetter("s0", QStringLiteral("ab1cd"), QString(), 5, QStringLiteral("y"));
  // Zero stands for "no stamp": the entry's time must then be received_at in local time, not
  // minute zero.
  sent.sent_at_min = 0;
  h.store->upsert(sent);
  for (const InboxEntry& e : collect_sent_entries(h.hub.get())) {
    if (e.id == "s0") {
      EXPECT_EQ(e.peer, QStringLiteral("?"));
      EXPECT_EQ(e.time, sent.received_at.toLocalTime());
    }
  }
}

TEST(MailPageEntries, ReaderHeaders) {
  const QDateTime now = QDateTime(QDate(2026, 12, 1), QTime(12, 0));
  InboxEntry e;
  e.peer = QStringLiteral("Q9AA");
  e.time = QDateTime(QDate(2026, 12, 1), QTime(9, 30));
  const QString stamp = QStringLiteral(" · ");
  // The date in the middle depends on `now` and is left open; the fixed parts are checked at both
  // ends. The order is direction and peer, date, kind, station received on, then the relay.
  EXPECT_TRUE(reader_title(e, now).startsWith(QStringLiteral("From Q9AA · ")));
  EXPECT_TRUE(reader_title(e, now).endsWith(QStringLiteral(" · Message")));
  e.receivedOn = QStringLiteral("AX1200");
  EXPECT_TRUE(reader_title(e, now).endsWith(QStringLiteral(" · Message · AX1200")));
  e.via = QStringLiteral("K1RLY");
  EXPECT_TRUE(reader_title(e, now).endsWith(QStringLiteral(" · AX1200 · via K1RLY")));
  InboxEntry s;
  s.sent = true;
  s.peer = QStringLiteral("W1AW");
  s.time = e.time;
  // For a sent letter the state text stands where a received one says "Message".
  s.stateText = QStringLiteral("Delivered");
  EXPECT_TRUE(reader_title(s, now).startsWith(QStringLiteral("To W1AW · ")));
  EXPECT_TRUE(reader_title(s, now).endsWith(QStringLiteral(" · Delivered")));
  s.unread = false;
  EXPECT_EQ(row_name_markup(s, true), QStringLiteral("To W1AW"));
  e.unread = true;
  // The name goes into rich text, so a peer such as <B> has to be escaped. Unescaped, it would be
  // taken as a tag and vanish from the row.
  e.peer = QStringLiteral("<B>");
  EXPECT_EQ(row_name_markup(e, true), QStringLiteral("<span style='color:#4da3ff'>●</span> <b>&lt;B&gt;</b>"));
}

TEST(MailPageEntries, FoldersIgnoreCaseAndTheInboxHoldsOnlyUnfiled) {
  MailHub h;
  // The last argument names a folder: "nETS" finds the three letters filed under "Nets". An empty
  // name means the Inbox, which must leave out every letter that has a folder.
  EXPECT_EQ(visible_entries(h.hub.get(), QString(), MailFolder::Inbox, QStringLiteral("nETS")).size(), 3U);
  for (const InboxEntry& e : visible_entries(h.hub.get(), QString(), MailFolder::Inbox, QString())) {
    EXPECT_TRUE(e.folder.isEmpty()) << e.id;
  }
  EXPECT_TRUE(visible_entries(h.hub.get(), QStringLiteral("no such text"), MailFolder::Sent, QString()).empty());
}

// Makes an incoming mailbox write that counts unless the caller spoils it. A null `to` leaves the
// destination unset, which differs from an address that matches nobody.
tandrel::SlotMessage flagRow(const char* id, const char* from, const char* to, bool ax25) {
  tandrel::SlotMessage row;
  row.message.id = id;
  row.message.source = from;
  if (to != nullptr) row.message.dest = to;
  row.message.incoming = true;
  row.message.command = tandrel::DirectedCommand::MailboxWrite;
  row.message.transport_kind = ax25 ? tandrel::transport::LinkTransportKind::ax25 : tandrel::transport::LinkTransportKind::fsq;
  return row;
}

// Rows a and b both count for q9aa, as sender and destination are compared without case or outer
// spaces; d counts through the second own name. The others drop out: c is for someone else, e is
// handled, f has no destination, g carries a file name and h is outgoing.
TEST(MailFlags, CountsUnhandledMailboxMessagesPerSender) {
  std::vector<tandrel::SlotMessage> rows = {
      flagRow("a", "Q9AA", "ab1cd", false), flagRow("b", "q9aa", " AB1CD ", false),
      flagRow("c", "q9bb", "someone", false), flagRow("d", "q9cc", "ab1cd-7", true),
      flagRow("e", "q9dd", "ab1cd", false), flagRow("f", "q9ee", nullptr, false)};
  rows.push_back(flagRow("g", "q9ff", "ab1cd", false));
  rows.back().message.filename = std::string("file.txt");
  rows.push_back(flagRow("h", "q9gg", "ab1cd", false));
  rows.back().message.incoming = false;
  const auto handled = [](const std::string& id) { return id == "e"; };
  const std::map<QString, int> counts =
      mailflags::compute(rows, OwnNames{QStringLiteral("ab1cd"), QStringLiteral("ab1cd-7")}, handled);
  EXPECT_EQ(counts, (std::map<QString, int>{{QStringLiteral("q9aa"), 2}, {QStringLiteral("q9cc"), 1}}));
  // Without an own name every incoming mailbox message with a sender counts.
  const std::map<QString, int> all = mailflags::compute(rows, QString(), handled);
  // The four are q9aa, q9bb, q9cc and q9ee: c and f come in once the destination no longer
  // matters, while e, g and h stay out for their other reasons.
  EXPECT_EQ(all.size(), 4U);
  EXPECT_EQ(all.at(QStringLiteral("q9bb")), 1);
  EXPECT_EQ(all.at(QStringLiteral("q9ee")), 1);
}

}  // namespace
