// Filing of received traffic: HX48 service events, station actions and
// relaying, AX.25 inbound messages and monitor events, FSQ service events.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_modem.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/links/radio_technology.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/history/unsaved_messages_marker.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SignalLog;
using keldrin::test::SimulatedClock;
using tandrel::ConversationMessage;
using tandrel::DeliveryState;
using tandrel::MessageAssurance;
using tandrel::ZvkServiceEvent;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct FilingHub {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  std::int64_t wallMs = QDateTime::currentMSecsSinceEpoch();
  EngineController hub{seams()};
  std::deque<ZvkServiceEvent> queue;

  tandrel::desktop::EngineSeams seams() {
    tandrel::desktop::EngineSeams s = keldrin::test::loopbackSeams(pair, 0, clock, line);
    s.wallClockMs = [this] { return wallMs; };
    return s;
  }
  explicit FilingHub(RadioTechnology technology = RadioTechnology::Hx48) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    hub.start(c);
  }
  ~FilingHub() { hub.stop(); }
  bool file(const std::vector<ZvkServiceEvent>& events) {
    queue.insert(queue.end(), events.begin(), events.end());
    return fileQueued();
  }
  bool fileQueued() {
    return hub.fileHxServiceEvents(
        [this](ZvkServiceEvent& event) {
          if (queue.empty()) return false;
          event = std::move(queue.front());
          queue.pop_front();
          return true;
        },
        nullptr);
  }
  const ConversationMessage* row(const std::string& suffix) const {
    const auto it = hub.history().find(hub.runPrefix() + suffix);
    return it == hub.history().end() ? nullptr : &it->second.message;
  }
  // Puts an outgoing row of this run into the history.
  void outgoing(const std::string& suffix, DeliveryState delivery = DeliveryState::queued) {
    tandrel::SlotMessage r;
    r.message.id = hub.runPrefix() + suffix;
    r.message.delivery = delivery;
    r.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
    hub.upsertAxMessage(r);
  }
};

tandrel::ZvkChatReceived chat(const std::string& from, const std::string& to, std::uint64_t number) {
  tandrel::ZvkChatReceived c;
  c.from = from;
  c.to = to;
  c.text = "hello " + std::to_string(number);
  c.message_id = number;
  return c;
}

TEST(EngineHxFiling, ACallFilesAtMostSixteenEventsAndSaysWhetherItFiled) {
  FilingHub h;
  ASSERT_TRUE(h.hub.running());
  std::vector<ZvkServiceEvent> burst;
  for (std::uint64_t n = 1; n <= 17; ++n) burst.emplace_back(chat("w1aw", "ab1cd", n));
  EXPECT_TRUE(h.file(burst));
  EXPECT_EQ(h.queue.size(), 1U);
  EXPECT_EQ(h.row("hx-rx-w1aw-17"), nullptr);
  EXPECT_TRUE(h.fileQueued());
  EXPECT_NE(h.row("hx-rx-w1aw-17"), nullptr);
  EXPECT_FALSE(h.fileQueued());
  // Without an HX48 session there is nothing to drain.
  EngineController idle(keldrin::test::loopbackSeams(h.pair, 1, h.clock, h.line));
  EXPECT_FALSE(idle.drainHxServiceEvents());
}

// A call's rows reach the history file together; a refused write keeps every
// one of them for the next turn's retry and says so once.
TEST(EngineHxFiling, ACallsRowsReachTheHistoryFileOrWaitForTheRetry) {
  FilingHub h;
  keldrin::test::SignalLog log(h.hub);
  std::vector<ZvkServiceEvent> burst;
  for (std::uint64_t n = 1; n <= 16; ++n) burst.emplace_back(chat("w1aw", "ab1cd", n));
  ASSERT_TRUE(h.file(burst));
  const QString count = QStringLiteral("SELECT count(*), max(body) FROM messages WHERE id LIKE '%hx-rx-w1aw-%'");
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(), count), "16|hello 9");

  burst.clear();
  for (std::uint64_t n = 17; n <= 20; ++n) burst.emplace_back(chat("w1aw", "ab1cd", n));
  tandrel::desktop::HistoryStore::testFailWrites(true);
  ASSERT_TRUE(h.file(burst));
  tandrel::desktop::HistoryStore::testFailWrites(false);
  EXPECT_EQ(h.hub.unsavedHistoryIds().size(), 4U);
  EXPECT_EQ(log.count("error"), 1);
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(), count), "16|hello 9");
  EXPECT_TRUE(h.hub.retryUnsavedHistoryRows());
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(), count), "20|hello 9");
}

// A commit the writer's thread could not make keeps its rows there, not
// with the hub: they count as not saved (and the marker beside the history
// says so at once), and each turn tries them again, with nothing new filed.
TEST(EngineHxFiling, RowsTheWriterKeptAfterAFailedCommitAreCountedAndTriedEachTurn) {
  FilingHub h;
  tandrel::desktop::HistoryStore* store = h.hub.historyDatabase();
  ASSERT_NE(store, nullptr);
  const std::uint64_t failedBefore = store->failedCommits();
  // The writer's thread is held while the row is queued for it, and its
  // commit fails once it runs.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  ASSERT_TRUE(h.hub.backgroundWriterForTest().submit(
      "test-hold", [held] {
        held.wait();
        return true;
      },
      {}));
  ASSERT_TRUE(h.file({chat("w1aw", "ab1cd", 1)}));
  tandrel::desktop::HistoryStore::testFailWrites(true);
  release.set_value();
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return store->failedCommits() > failedBefore; }, std::chrono::seconds(10)));
  EXPECT_TRUE(h.hub.unsavedHistoryIds().empty());  // the writer holds them
  ASSERT_EQ(h.hub.unsavedMessages().size(), 1U);
  h.hub.pump();
  const QString marker = QDir(tandrel::desktop::paths::historyDir()).filePath("unsaved-messages.marker");
  const tandrel::desktop::UnsavedMessagesMarker::Said said = tandrel::desktop::UnsavedMessagesMarker::read(marker);
  EXPECT_EQ(said.count, 1U);
  ASSERT_EQ(said.lines.size(), 1);
  EXPECT_TRUE(said.lines[0].endsWith(", from W1AW: hello 1")) << said.lines[0].toStdString();

  tandrel::desktop::HistoryStore::testFailWrites(false);
  h.hub.pump();
  EXPECT_TRUE(h.hub.unsavedMessages().empty());
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT body FROM messages WHERE id LIKE '%hx-rx-w1aw-1'")),
            "hello 1");
  EXPECT_EQ(tandrel::desktop::UnsavedMessagesMarker::read(marker).count, 0U);
}

// The marker beside the history keeps each message not saved in its whole
// words: two chats that differ only at their end read apart at the next
// start.
TEST(EngineHxFiling, TheMarkerOfMessagesNotSavedKeepsEachOneWhole) {
  FilingHub h;
  const std::string common(150, 'w');
  tandrel::ZvkChatReceived first = chat("w1aw", "ab1cd", 1);
  first.text = common + " ends one way";
  tandrel::ZvkChatReceived second = chat("w1aw", "ab1cd", 2);
  second.text = common + " ends another way";
  tandrel::desktop::HistoryStore::testFailWrites(true);
  ASSERT_TRUE(h.file({first, second}));
  h.hub.pump();
  tandrel::desktop::HistoryStore::testFailWrites(false);
  const QString marker = QDir(tandrel::desktop::paths::historyDir()).filePath("unsaved-messages.marker");
  const tandrel::desktop::UnsavedMessagesMarker::Said said = tandrel::desktop::UnsavedMessagesMarker::read(marker);
  EXPECT_EQ(said.count, 2U);
  ASSERT_EQ(said.lines.size(), 2);
  for (const tandrel::ZvkChatReceived& c : {first, second}) {
    const QString whole = QStringLiteral(", from W1AW: ") + QString::fromStdString(c.text);
    EXPECT_TRUE(said.lines[0].endsWith(whole) || said.lines[1].endsWith(whole)) << said.lines.join('\n').toStdString();
  }
}

// A chat filed again in the same run, its words the same (the session's
// own repeat check passed by), is that chat: its row keeps its time.
TEST(EngineHxFiling, AChatFiledAgainKeepsItsStoredTime) {
  FilingHub h;
  ASSERT_TRUE(h.file({chat("w1aw", "ab1cd", 5)}));
  const QString rows = QStringLiteral("SELECT id, ts_ms, body FROM messages WHERE source = 'w1aw'");
  const std::string filed = keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(), rows);
  ASSERT_NE(filed, "");
  h.wallMs += 60'000;
  ASSERT_TRUE(h.file({chat("w1aw", "ab1cd", 5), chat("w1aw", "ab1cd", 6)}));
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        rows + QStringLiteral(" AND body = 'hello 5'")),
            filed);
}

// A radio restart empties the session's repeat check: a chat whose
// acknowledgement was lost comes again under the new run's prefix. Its
// sender, id and text under an earlier run's prefix are that chat, kept or
// deleted; another id, another sender's, or another text under the same
// id (a sender that numbered afresh) is a new chat, and the stored one
// keeps its words.
TEST(EngineHxFiling, AChatRepeatedAfterARadioRestartIsNotFiledAgain) {
  FilingHub h;
  for (const char* id : {"17-1/hx-rx-w1aw-5", "17-1/hx-rx-w1aw-6"}) {
    tandrel::SlotMessage r;
    r.message.id = id;
    r.message.incoming = true;
    r.message.source = std::string("w1aw");
    r.message.body = std::string("hello ") + (std::string(id).back() == '5' ? "5" : "6");
    r.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
    h.hub.upsertAxMessage(r);
  }
  ASSERT_TRUE(h.hub.deleteMessage("17-1/hx-rx-w1aw-6"));
  struct Case {
    const char* name;
    const char* from;
    std::uint64_t number;
    const char* text;  // null: the chat's own "hello <number>"
    bool filed;
  };
  // The new rows are filed under this run's own ids: those cases come last.
  const std::vector<Case> cases = {
      {"the earlier run's chat again", "W1AW", 5, nullptr, false},
      {"a chat deleted since", "W1AW", 6, nullptr, false},
      {"another chat of the same sender", "W1AW", 7, nullptr, true},
      {"the same id from another sender", "K1ABC", 5, nullptr, true},
      {"another text under the earlier run's id", "W1AW", 5, "original_text_two", true},
      {"another text under a deleted chat's id", "W1AW", 6, "not the deleted words", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalLog log(h.hub);
    tandrel::ZvkChatReceived event = chat(c.from, "ab1cd", c.number);
    if (c.text != nullptr) event.text = c.text;
    ASSERT_TRUE(h.file({event}));
    const std::string suffix = "hx-rx-" + QString::fromLatin1(c.from).toLower().toStdString() + "-" +
                               std::to_string(c.number);
    EXPECT_EQ(h.row(suffix) != nullptr, c.filed);
    if (c.filed) {
      EXPECT_EQ(h.row(suffix)->body, event.text);
    }
    EXPECT_EQ(log.count("incoming"), c.filed ? 1 : 0);
  }
  EXPECT_EQ(h.hub.history().at("17-1/hx-rx-w1aw-5").message.body, "hello 5");
  EXPECT_EQ(h.hub.history().count("17-1/hx-rx-w1aw-6"), 0U);
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT group_concat(body, '|') FROM (SELECT body FROM messages "
                                                       "WHERE id LIKE '%hx-rx-w1aw-5' ORDER BY ts_ms, id)")),
            "hello 5|original_text_two");
}

// In one run too, another text under a chat's id from the same sender is
// another chat (the sender restarted while this station ran on): a row of
// its own under the id with -2, -3 ... after it. The same text is the chat
// again, also when its row was deleted: it stays deleted.
TEST(EngineHxFiling, InOneRunAnotherTextUnderAChatsIdIsAChatOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;  // null: the operator deletes the chat's row
    const char* rows;                // id tails after the chat's id | body | deleted
  };
  const std::vector<Case> cases = {
      {"the same text twice", {"one", "one"}, "|one|0"},
      {"another text", {"one", "two"}, "|one|0\n-2|two|0"},
      {"the first text after another", {"one", "two", "one", "two"}, "|one|0\n-2|two|0"},
      {"three texts", {"one", "two", "three"}, "|one|0\n-2|two|0\n-3|three|0"},
      {"the text of a deleted chat", {"one", nullptr, "one"}, "|one|1"},
      {"another text after a deleted chat", {"one", nullptr, "two", "two"}, "|one|1\n-2|two|0"},
  };
  FilingHub h;
  std::uint64_t number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    const std::string id = h.hub.runPrefix() + "hx-rx-w1aw-" + std::to_string(number);
    for (const char* text : c.texts) {
      if (text == nullptr) {
        ASSERT_TRUE(h.hub.deleteMessage(id));
        continue;
      }
      tandrel::ZvkChatReceived event = chat("W1AW", "AB1CD", number);
      event.text = text;
      ASSERT_TRUE(h.file({event}));
    }
    EXPECT_EQ(
        keldrin::test::engineSqlite(
            keldrin::test::engineHistoryFile(),
            QStringLiteral("SELECT substr(id, %1), body, deleted_at > 0 FROM messages WHERE id = '%2' OR id "
                           "LIKE '%2-%' ORDER BY id")
                .arg(id.size() + 1)
                .arg(QString::fromStdString(id))),
        c.rows);
  }
}

TEST(EngineHxFiling, ChatRowsAreLowerCaseHx48RowsAndRelayedOnesAwaitReview) {
  FilingHub h;
  struct Case {
    const char* name;
    tandrel::ZvkChatReceived event;
    std::string id, source, dest;
    MessageAssurance assurance;
    std::optional<std::string> relayedFrom, relayVia;
  };
  tandrel::ZvkChatReceived relayed = chat("K1ABC", "AB1CD", 3);
  relayed.relayed = true;
  relayed.relayed_from = "N0CALL";
  const std::vector<Case> cases = {
      {"to all", chat("w1aw", "", 1), "hx-rx-w1aw-1", "w1aw", "allcall", MessageAssurance::trusted, {}, {}},
      // Own-address checks compare bytes: the calls are stored lower-case.
      {"upper case", chat("W1AW", "AB1CD", 2), "hx-rx-w1aw-2", "w1aw", "ab1cd", MessageAssurance::trusted, {}, {}},
      {"relayed", relayed, "hx-rx-k1abc-3", "k1abc", "ab1cd", MessageAssurance::review, "k1abc", "n0call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.file({c.event});
    const ConversationMessage* m = h.row(c.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->source, c.source);
    EXPECT_EQ(m->dest, c.dest);
    EXPECT_EQ(m->assurance, c.assurance);
    EXPECT_EQ(m->relayed_from, c.relayedFrom);
    EXPECT_EQ(m->relay_via, c.relayVia);
    EXPECT_TRUE(m->incoming);
    EXPECT_TRUE(m->crc_valid);
    EXPECT_EQ(m->transport_kind, tandrel::transport::LinkTransportKind::hx48);
    EXPECT_EQ(m->application_profile, 2U);
  }
  EXPECT_TRUE(h.hub.addressedToMe(*h.row("hx-rx-w1aw-2")));
  // The database holds them as written.
  const std::string prefix = h.hub.runPrefix();
  EXPECT_EQ(keldrin::test::engineSqlite(
                keldrin::test::engineHistoryFile(),
                QStringLiteral("SELECT source, dest, transport_kind, application_profile, assurance FROM messages "
                               "WHERE id LIKE '%1hx-rx-%' ORDER BY id")
                    .arg(QString::fromStdString(prefix))),
            "k1abc|ab1cd|4|2|1\nw1aw|allcall|4|2|0\nw1aw|ab1cd|4|2|0");
}

TEST(EngineHxFiling, TheSameChatHeardTwiceIsOneRow) {
  FilingHub h;
  SignalLog log(h.hub);
  h.file({chat("w1aw", "ab1cd", 9)});
  h.file({chat("w1aw", "ab1cd", 9)});
  std::size_t rows = 0;
  for (const auto& [id, row] : h.hub.history()) rows += id.find("hx-rx-w1aw-9") != std::string::npos ? 1 : 0;
  EXPECT_EQ(rows, 1U);
  // The drain is one batch: one incoming and one snapshot signal; the
  // repeat changes nothing and says nothing.
  EXPECT_EQ(log.count("incoming"), 1);
  EXPECT_EQ(log.count("snapshot"), 1);
  EXPECT_LT(log.index("incoming"), log.index("snapshot"));
}

TEST(EngineHxFiling, ChatSubmissionsSettleByAirAndByDeliveryUpdates) {
  struct Case {
    const char* name;
    ZvkServiceEvent event;
    DeliveryState delivery;
    std::string detail;
    bool kept;
  };
  const auto update = [](std::uint8_t outcome) {
    return ZvkServiceEvent(tandrel::ZvkChatDeliveryUpdate{1, outcome, 0, "no route"});
  };
  const std::vector<Case> cases = {
      {"aired", tandrel::ZvkChatTransmitted{1, true}, DeliveryState::sent, "", true},
      {"discarded", tandrel::ZvkChatTransmitted{1, false}, DeliveryState::failed, "Discarded before air.", false},
      {"delivered", update(0), DeliveryState::delivered, "", false},
      {"still sending", update(1), DeliveryState::held, "", true},
      {"failed", update(2), DeliveryState::failed, "no route", false},
      {"cancelled", update(3), DeliveryState::cancelled, "", false},
      {"unknown outcome", update(7), DeliveryState::queued, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilingHub h;
    h.outgoing("chat-1");
    h.hub.noteHxChatSubmissionForTest(1, h.hub.runPrefix() + "chat-1", true);
    h.file({c.event});
    const ConversationMessage* m = h.row("chat-1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->delivery, c.delivery);
    EXPECT_EQ(m->delivery_detail, c.detail);
    EXPECT_EQ(h.hub.hxChatSubmissions().count(1), c.kept ? 1U : 0U);
    // The open-chat set and the submission map move together.
    EXPECT_EQ(h.hub.hxOpenChats().count(h.hub.runPrefix() + "chat-1"), c.kept ? 1U : 0U);
  }
}

TEST(EngineHxFiling, SubmissionsBeyond1024LoseTheOldestOnePerTransmittedEvent) {
  FilingHub h;
  for (std::uint64_t id = 1; id <= 1026; ++id) {
    h.hub.noteHxChatSubmissionForTest(id, "row-" + std::to_string(id), true);
  }
  h.file({tandrel::ZvkChatTransmitted{99999, true}});
  EXPECT_EQ(h.hub.hxChatSubmissions().size(), 1025U);
  EXPECT_EQ(h.hub.hxChatSubmissions().count(1), 0U);
  EXPECT_EQ(h.hub.hxOpenChats().count("row-1"), 0U);
  h.file({tandrel::ZvkChatTransmitted{99999, true}});
  EXPECT_EQ(h.hub.hxChatSubmissions().size(), 1024U);
  h.file({tandrel::ZvkChatTransmitted{99999, true}});
  EXPECT_EQ(h.hub.hxChatSubmissions().size(), 1024U);
  // A delivered-kind update for an unknown id still counts as progress.
  h.file({tandrel::ZvkChatDeliveryUpdate{424242, 0, 0, {}}});
}

TEST(EngineHxFiling, HeardListAnswersAreWrittenOutAndSettleTheRequest) {
  FilingHub h;
  h.outgoing("hx-act-7", DeliveryState::sent);
  h.hub.noteHxActionRowForTest(7, h.hub.runPrefix() + "hx-act-7");
  tandrel::ZvkHeardListReceived answer;
  answer.station = "W1AW";
  answer.action_id = 7;
  answer.entries = {{"N0CALL", 5, -3, 0}, {"K1ABC", 0xFFFF, 127, 0}};
  h.file({answer});
  const ConversationMessage* m = h.row("hx-heard-w1aw-" + std::to_string(h.wallMs));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->body, "N0CALL, 5m ago, -3 db\nK1ABC, age unknown, no snr");
  EXPECT_EQ(m->dest, "ab1cd");
  EXPECT_EQ(m->command, tandrel::DirectedCommand::HeardList);
  EXPECT_EQ(m->delivery, DeliveryState::delivered);
  EXPECT_EQ(h.row("hx-act-7")->delivery, DeliveryState::delivered);
  EXPECT_TRUE(h.hub.hxActionRowsForTest().empty());

  // Empty and relayed: "none", open to review, and the answering station is
  // not heard directly.
  h.wallMs += 1;
  tandrel::ZvkHeardListReceived relayed;
  relayed.station = "K9XYZ";
  relayed.relayed = true;
  relayed.relayed_from = "N0CALL";
  h.file({relayed});
  const ConversationMessage* r = h.row("hx-heard-k9xyz-" + std::to_string(h.wallMs));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->body, "none");
  EXPECT_EQ(r->assurance, MessageAssurance::review);
  EXPECT_EQ(r->relay_via, "n0call");
  for (const tandrel::HeardStation& s : h.hub.channelSnapshot().heard) EXPECT_NE(s.call, "k9xyz");
}

TEST(EngineHxFiling, StationActionRequestsByKind) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string argument;
    std::string body;
    std::optional<std::string> filename;
  };
  const std::vector<Case> cases = {
      {"mailbox write", 10, "notes\nhello", "hello", "notes"},
      {"mailbox write named after the asker", 10, "W1AW\nhello", "hello", std::nullopt},
      {"mailbox write without a name", 10, "hello", "hello", std::nullopt},
      {"mailbox read", 11, "notes", "", "notes"},
      {"shared files list", 12, "", "", "zvk-lib"},
      {"shared file fetch", 13, "12 0a1b2c3d", "", "zvk-lib 12 0a1b2c3d"},
      {"alert", 9, "wake up", "wake up", std::nullopt},
  };
  FilingHub h;
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::ZvkActionRequestObserved request;
    request.station = "W1AW";
    request.kind = c.kind;
    request.action_id = ++id;
    request.argument = c.argument;
    h.file({request});
    const ConversationMessage* m = h.row("hx-act-req-w1aw-" + std::to_string(id));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->body, c.body);
    EXPECT_EQ(m->filename, c.filename);
    EXPECT_EQ(m->dest, "ab1cd");
    EXPECT_EQ(m->assurance, MessageAssurance::trusted);
    EXPECT_EQ(m->delivery, DeliveryState::delivered);
    EXPECT_EQ(m->command, tandrel::desktop::hx48_command_for_kind(c.kind).value_or(tandrel::DirectedCommand::None));
  }
  // Relayed: the asker is the relay's claim.
  tandrel::ZvkActionRequestObserved relayed;
  relayed.station = "K1ABC";
  relayed.kind = 9;
  relayed.action_id = 500;
  relayed.relayed = true;
  relayed.relayed_from = "N0CALL";
  h.file({relayed});
  const ConversationMessage* r = h.row("hx-act-req-k1abc-500");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->assurance, MessageAssurance::review);
  EXPECT_EQ(r->relayed_from, "k1abc");
  EXPECT_EQ(r->relay_via, "n0call");
}

TEST(EngineHxFiling, AMailboxWriteToTheUpperCaseCallBecomesALetter) {
  FilingHub h;
  tandrel::ZvkActionRequestObserved request;
  request.station = "W1AW";
  request.kind = 10;
  request.action_id = 77;
  request.argument = "see you at the net";
  request.group = "AB1CD";  // the target as heard
  h.file({request});
  const ConversationMessage* m = h.row("hx-act-req-w1aw-77");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->dest, "ab1cd");
  EXPECT_TRUE(h.hub.addressedToMe(*m));
  h.hub.syncServiceStores();
  EXPECT_EQ(h.hub.mirroredLetters().count(m->id), 1U);
  ASSERT_NE(h.hub.mailStoreForTest(), nullptr);
  EXPECT_TRUE(h.hub.mailStoreForTest()->contains(m->id));
}

TEST(EngineHxFiling, AMailboxWriteNameFromTheAirNeverReachesAFileOutsideTheMailbox) {
  FilingHub h;
  const QString mailbox = tandrel::desktop::paths::mailboxDir();
  QDir().mkpath(mailbox);
  // A file the hostile names would reach if they were joined as they stand.
  const QString outside = QFileInfo(mailbox + QStringLiteral("/../x")).absoluteFilePath();
  {
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("secret");
  }
  const std::vector<std::string> names = {"../x", "..\\x", outside.toStdString(), std::string("x\0y", 3), "CON"};
  std::uint32_t id = 200;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    tandrel::ZvkActionRequestObserved request;
    request.station = "W1AW";
    request.kind = 10;
    request.action_id = ++id;
    request.argument = name + "\nhello";
    h.file({request});
    const ConversationMessage* m = h.row("hx-act-req-w1aw-" + std::to_string(id));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->filename, name);
  }
  h.hub.syncServiceStores();
  ASSERT_NE(h.hub.fileHistoryForTest(), nullptr);
  int records = 0;
  for (const auto& record : h.hub.fileHistoryForTest()->list()) {
    if (record.station != QStringLiteral("w1aw")) continue;
    ++records;
    EXPECT_TRUE(record.local_path.isEmpty()) << record.local_path.toStdString();
  }
  EXPECT_EQ(records, static_cast<int>(names.size()));
  QFile f(outside);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("secret"));
}

TEST(EngineHxFiling, AnswersTimeoutsAndOwnRequestsOnAir) {
  FilingHub h;
  const std::string prefix = h.hub.runPrefix();
  for (std::uint32_t id : {1U, 2U, 3U, 4U, 5U}) {
    h.outgoing("hx-act-" + std::to_string(id), DeliveryState::sent);
    h.hub.noteHxActionRowForTest(id, prefix + "hx-act-" + std::to_string(id));
  }
  tandrel::ZvkActionAnswered groupAnswer;
  groupAnswer.station = "W1AW";
  groupAnswer.action_id = 1;
  groupAnswer.kind = 0;
  groupAnswer.status = 1;
  groupAnswer.group = "@NET";
  groupAnswer.text = "59";
  tandrel::ZvkActionAnswered direct = groupAnswer;
  direct.action_id = 2;
  direct.group.clear();
  direct.text.clear();
  h.file({groupAnswer, direct, tandrel::ZvkActionTimedOut{3, "k1abc"}, tandrel::ZvkActionTransmitted{4, false},
          tandrel::ZvkActionTransmitted{5, true}});
  const auto& open = h.hub.hxActionRowsForTest();
  EXPECT_EQ(open.count(1), 1U);  // a group request waits for more answers
  EXPECT_EQ(open.count(2), 0U);
  EXPECT_EQ(open.count(3), 1U);  // kept for an answer that comes late
  EXPECT_EQ(open.count(4), 0U);
  EXPECT_EQ(open.count(5), 1U);
  EXPECT_EQ(h.row("hx-act-1")->delivery, DeliveryState::delivered);
  ASSERT_NE(h.row("hx-act-rsp-w1aw-1"), nullptr);
  EXPECT_EQ(h.row("hx-act-rsp-w1aw-1")->group_thread, "@net");
  EXPECT_EQ(h.row("hx-act-rsp-w1aw-2"), nullptr);  // no text, no answer row
  EXPECT_EQ(h.row("hx-act-3")->delivery, DeliveryState::sent);
  EXPECT_EQ(h.row("hx-act-3")->delivery_detail, "No answer from K1ABC.");
  EXPECT_EQ(h.row("hx-act-4")->delivery, DeliveryState::failed);
  EXPECT_EQ(h.row("hx-act-4")->delivery_detail, "Discarded before air.");
  EXPECT_EQ(h.row("hx-act-5")->delivery, DeliveryState::sent);

  tandrel::ZvkActionAnswerSent report;
  report.station = "W1AW";
  report.kind = 0;
  report.action_id = 9;
  report.answer = "snr -3";
  tandrel::ZvkActionAnswerSent other = report;
  other.kind = 5;
  other.action_id = 10;
  h.file({report, other});
  const ConversationMessage* sent = h.row("hx-act-ans-w1aw-9");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->physical_profile,
            tandrel::hx48::profile_label(h.hub.runningConfig().hx48Profile.mode, h.hub.runningConfig().hx48Profile.fec));
  EXPECT_EQ(sent->source, "ab1cd");
  EXPECT_EQ(h.row("hx-act-ans-w1aw-10"), nullptr);
}

// An answer that comes after the row was marked unanswered takes the
// no-answer text off it; a status the answer brings is its line instead.
TEST(EngineHxFiling, ALateAnswerClearsTheNoAnswerText) {
  FilingHub h;
  const std::string prefix = h.hub.runPrefix();
  for (std::uint32_t id : {21U, 22U, 23U}) {
    tandrel::SlotMessage r;
    r.message.id = prefix + "hx-act-" + std::to_string(id);
    r.message.dest = "w1aw";
    r.message.delivery = DeliveryState::sent;
    r.message.delivery_detail = "No answer from W1AW.";
    r.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
    h.hub.upsertAxMessage(r);
    h.hub.noteHxActionRowForTest(id, r.message.id);
  }
  tandrel::ZvkActionAnswered late;
  late.station = "W1AW";
  late.action_id = 21;
  late.kind = 0;
  late.status = 0;
  late.text = "59";
  tandrel::ZvkActionAnswered group = late;
  group.action_id = 22;
  group.group = "@NET";
  tandrel::ZvkActionAnswered refused = late;
  refused.action_id = 23;
  refused.status = 4;
  h.file({late, group, refused});
  for (const char* id : {"hx-act-21", "hx-act-22"}) {
    SCOPED_TRACE(id);
    ASSERT_NE(h.row(id), nullptr);
    EXPECT_EQ(h.row(id)->delivery, DeliveryState::delivered);
    EXPECT_EQ(h.row(id)->delivery_detail, "");
  }
  // A refusal says so, in the words of any station action's status.
  ASSERT_NE(h.row("hx-act-23"), nullptr);
  EXPECT_EQ(h.row("hx-act-23")->delivery_detail, "refused: their software does not support it");
}

// A hearing too strong to measure marks the heard station above range; a
// measured one takes the figure and clears the mark.
TEST(EngineHxFiling, AHearingAboveTheRangeMarksTheHeardStation) {
  FilingHub h;
  tandrel::ZvkStationHeard above;
  above.station = "W1AW";
  above.snr_above_range = true;
  tandrel::ZvkStationHeard measured = above;
  measured.snr_above_range = false;
  measured.snr_db = 12.0;
  const auto entry = [&]() -> const tandrel::HeardStation* {
    for (const tandrel::HeardStation& s : h.hub.channelSnapshot().heard)
      if (s.call == "w1aw") return &s;
    return nullptr;
  };
  h.file({above});
  ASSERT_NE(entry(), nullptr);
  EXPECT_TRUE(entry()->last_snr_above_range);
  EXPECT_TRUE(entry()->best_snr_above_range);
  EXPECT_FALSE(entry()->last_snr_db.has_value());
  h.file({measured});
  EXPECT_FALSE(entry()->last_snr_above_range);
  EXPECT_TRUE(entry()->best_snr_above_range);
  EXPECT_EQ(entry()->last_snr_db, std::optional<double>(12.0));
}

TEST(EngineHxFiling, RelayForwardingAndCarriedOwnMessages) {
  FilingHub h;
  h.file({tandrel::ZvkRelayForwarded{"W1AW", "k1abc", 42, "receipt"}});
  const ConversationMessage* fwd = h.row("hx-relay-w1aw-42");
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(fwd->body, "Relayed a receipt for W1AW");
  EXPECT_EQ(fwd->relayed_from, "w1aw");

  tandrel::SlotMessage mine;
  mine.message.id = h.hub.runPrefix() + "chat-9";
  mine.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  mine.message.client_request_id = 9;
  mine.message.relay_via = "N0CALL";
  mine.message.dest = "k1abc";
  mine.message.relay_progress = 1;
  h.hub.upsertAxMessage(mine);
  tandrel::ZvkRelayCarried carried{"N0CALL", "k1abc", 9, false, {}};
  h.file({carried});
  EXPECT_EQ(h.row("chat-9")->relay_progress, 1U);  // the relay's call compared as heard
  carried.relay = "n0call";
  h.file({carried});
  EXPECT_EQ(h.row("chat-9")->relay_progress, 2U);
  EXPECT_EQ(h.row("chat-9")->carried_evidence, tandrel::RouteEvidenceKind::hx48_relay_heard);
  // Carried again: nothing new, so no row is written.
  SignalLog log(h.hub);
  h.file({carried});
  EXPECT_EQ(log.count("snapshot"), 0);
}

TEST(EngineHxFiling, ForgedCallsignsLeaveTheAirKeyedTablesBounded) {
  FilingHub h;
  tandrel::ZvkCapabilityObserved first;
  first.station = "W1AW";
  first.capability_word = 0x1;
  h.file({first});
  // Four times the bound: each table fills, then drops the rest.
  constexpr int kForged = 4 * static_cast<int>(tandrel::desktop::kAirKeyedStationLimit);
  for (int n = 0; n < kForged; n += 16) {
    std::vector<ZvkServiceEvent> burst;
    for (int k = n; k < n + 16 && k < kForged; ++k) {
      std::string forged = "F";
      forged += std::to_string(k);
      tandrel::ZvkCapabilityObserved cap;
      cap.station = forged;
      cap.capability_word = 0x2;
      burst.emplace_back(cap);
      tandrel::ZvkChannelFrame frame;
      frame.station = forged;
      frame.frame_kind = 1;
      burst.emplace_back(frame);
    }
    h.file(burst);
    while (h.fileQueued()) {
    }
  }
  EXPECT_LE(h.hub.hxCapabilityStationCount(), tandrel::desktop::kAirKeyedStationLimit);
  EXPECT_LE(h.hub.operatorTrafficStationCount(), tandrel::desktop::kAirKeyedStationLimit);
  EXPECT_LE(h.hub.channelSnapshot().heard.size(), tandrel::desktop::kAirKeyedStationLimit);
  EXPECT_GT(h.hub.airKeyedDropCount(), static_cast<std::uint64_t>(kForged));
  // A station known before the flood is still kept current.
  tandrel::ZvkCapabilityObserved again = first;
  again.capability_word = 0x7;
  h.file({again});
  EXPECT_EQ(h.hub.hxCapabilityBitsOf("w1aw"), std::optional<std::uint16_t>(0x7));
}

TEST(EngineHxFiling, ALateMeasurementPatchesTheRowsOfItsOwnCall) {
  FilingHub h;
  tandrel::ZvkChannelFrame frame;
  frame.station = "W1AW";
  frame.summary = "chat from W1AW";
  frame.text = "hello";
  frame.measurement_token = 55;
  tandrel::ZvkReceptionMeasured late;
  late.measurement_token = 55;
  late.snr_db = 4.5;
  h.file({frame, late});
  const auto rows = h.hub.channelLogStore()->loadAll(24);
  bool found = false;
  for (const auto& entry : rows) {
    if (!entry.packet || entry.packet->measuredFrame != 55) continue;
    found = true;
    EXPECT_EQ(entry.packet->snrDb, std::optional<double>(4.5));
  }
  EXPECT_TRUE(found);
}

// Inside a pump turn the drains' rows reach the history and the channel log
// by the turn's end, in the order they were filed, and a late measurement in
// a later drain of the same turn still finds the frame an earlier one filed.
TEST(EngineHxFiling, TheDrainsOfOneTurnReachBothFilesInOrderAndLateMeasurementsFindTheirFrame) {
  FilingHub h;
  ASSERT_TRUE(h.hub.running());
  tandrel::ZvkChannelFrame first;
  first.station = "W1AW";
  first.summary = "first frame";
  first.text = "one";
  first.measurement_token = 77;
  tandrel::ZvkChannelFrame second;
  second.station = "K2XYZ";
  second.summary = "second frame";
  second.text = "two";
  tandrel::ZvkReceptionMeasured late;
  late.measurement_token = 77;
  late.snr_db = -3.5;
  bool filedInTurn = false;
  h.hub.setTurnTraceForTest([&](const char* step) {
    if (std::string(step) != "arbitrate") return;
    filedInTurn = h.hub.turnRunning();
    h.file({first, chat("W1AW", "AB1CD", 1)});
    h.file({late, second, chat("K2XYZ", "AB1CD", 2)});
  });
  h.hub.pump();
  h.hub.setTurnTraceForTest({});
  ASSERT_TRUE(filedInTurn);

  std::vector<std::string> order;
  for (const auto& entry : h.hub.channelLogStore()->loadAll(24)) {
    if (!entry.packet) continue;
    if (entry.packet->measuredFrame == 77) {
      order.push_back("first");
      EXPECT_EQ(entry.packet->snrDb, std::optional<double>(-3.5));
    } else if (entry.packet->body == QStringLiteral("two")) {
      order.push_back("second");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  const std::string prefix = h.hub.runPrefix();
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT id FROM messages WHERE id LIKE '%1hx-rx-%' ORDER BY id")
                                            .arg(QString::fromStdString(prefix))),
            prefix + "hx-rx-k2xyz-2\n" + prefix + "hx-rx-w1aw-1");
}

TEST(EngineFilingHelpers, EvidenceCallsAndSignalReports) {
  using tandrel::desktop::evidence_call_equal;
  EXPECT_TRUE(evidence_call_equal("N0CALL", "n0call"));
  EXPECT_FALSE(evidence_call_equal("", ""));
  EXPECT_FALSE(evidence_call_equal("n0cal", "n0call"));
  using tandrel::desktop::signalReportSnr;
  // 7250 thousandths of a dB, big-endian, with the presence byte set.
  EXPECT_EQ(signalReportSnr({0, 0, 0x1C, 0x52, 0, 0, 0, 0, 1, 0}), std::optional<double>(7.25));
  EXPECT_EQ(signalReportSnr({0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 1, 0}), std::optional<double>(-0.002));
  EXPECT_EQ(signalReportSnr({0, 0, 0x1C, 0x52, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(signalReportSnr({0, 0, 0x1C, 0x52, 0, 0, 0, 0, 1}), std::nullopt);
}

}  // namespace

namespace {

tandrel::transport::InboundMessage axMessage(const std::string& from, std::uint16_t type, const std::string& text) {
  tandrel::transport::InboundMessage m;
  m.transport_kind = tandrel::transport::LinkTransportKind::ax25;
  m.application_profile = 1;
  m.source = from;
  m.destination = "AB1CD-7";
  m.message_type = type;
  m.payload.assign(text.begin(), text.end());
  tandrel::transport::Ax25MessageMetadata meta;
  meta.session_id = 3;
  meta.object_id = 4;
  meta.message_key = 5;
  meta.fcs_ok = true;
  m.metadata = meta;
  return m;
}

tandrel::transport::Ax25MessageMetadata& axMeta(tandrel::transport::InboundMessage& m) {
  return std::get<tandrel::transport::Ax25MessageMetadata>(m.metadata);
}

TEST(EngineAxFiling, InboundChatFilesRowsKeyedByRunSessionObjectAndNumber) {
  FilingHub h(RadioTechnology::Ax1200);
  ASSERT_TRUE(h.hub.running());
  SignalLog log(h.hub);
  h.hub.handleAxInbound(axMessage(" W1AW-3 ", 0, "hello"));
  h.hub.handleAxInbound(axMessage("W1AW-3", 0, "hello"));
  const ConversationMessage* m = h.row("ax-rx-w1aw-3-3-4-5");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->body, "hello");
  EXPECT_EQ(m->dest, "ab1cd-7");
  EXPECT_EQ(m->assurance, MessageAssurance::trusted);
  EXPECT_EQ(m->transport_kind, tandrel::transport::LinkTransportKind::ax25);
  EXPECT_EQ(m->ax_session_id, std::optional<std::uint32_t>(3));
  EXPECT_EQ(log.count("incoming"), 1);  // only the first filing is new
  ASSERT_FALSE(h.hub.channelSnapshot().heard.empty());
  EXPECT_EQ(h.hub.channelSnapshot().heard.back().call, "w1aw-3");

  // Relayed: the sender is the relay's claim.
  auto relayed = axMessage("K1ABC", 0, "via relay");
  axMeta(relayed).relayed = true;
  axMeta(relayed).relay_station = "N0CALL-1";
  axMeta(relayed).message_key = 6;
  h.hub.handleAxInbound(relayed);
  const ConversationMessage* r = h.row("ax-rx-k1abc-3-4-6");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->assurance, MessageAssurance::review);
  EXPECT_EQ(r->relayed_from, "k1abc");
  EXPECT_EQ(r->relay_via, "n0call-1");
  EXPECT_EQ(r->ax_via, "n0call-1");
  for (const tandrel::HeardStation& s : h.hub.channelSnapshot().heard) EXPECT_NE(s.call, "k1abc");
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT assurance, relay_via FROM messages WHERE id = '%1'")
                                            .arg(QString::fromStdString(r->id))),
            "1|n0call-1");
}

// A verified chat whose acknowledgement a radio restart lost comes again
// under the next run's prefix: the same sender, session, object and number
// with the same words are that message, so its earlier row takes the
// repeat; another message, even with the same text, still gets a row of its
// own, and so do other words under the same numbers (a sender that numbered
// afresh after a restart of its own): nothing stored is written over.
TEST(EngineAxFiling, ARepeatAfterARadioRestartIsTheEarlierRunsMessage) {
  struct Case {
    const char* name;
    const char* from;
    std::uint32_t object;  // the repeat's object id (4 in the first filing)
    std::uint64_t number;  // its message number (5 in the first filing)
    const char* words;     // the repeat's text
    bool withoutNumbers;   // the first filing and the repeat carry no AX.25 metadata
    bool deletedBefore;    // the first run's row was deleted before the restart
    bool sameMessage;
  };
  const char* const first = "meet on the hour";
  const std::vector<Case> cases = {
      {"the same message again", "W1AW", 4, 5, first, false, false, true},
      {"the same message after its row was deleted", "W1AW", 4, 5, first, false, true, true},
      {"another message with the same text", "W1AW", 9, 10, first, false, false, false},
      {"the same numbers from another sender", "K1ABC", 4, 5, first, false, false, false},
      {"messages without numbers", "W1AW", 0, 0, first, true, false, false},
      {"other words under the same numbers", "W1AW", 4, 5, "original_text_two", false, false, false},
      {"other words under a deleted row's numbers", "W1AW", 4, 5, "original_text_two", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilingHub h(RadioTechnology::Ax1200);
    h.hub.setRecoveryAudioScan([] { return std::vector<tandrel::platform::AudioDeviceInfo>{}; });
    auto firstFiling = axMessage("W1AW", 0, first);
    if (c.withoutNumbers) firstFiling.metadata = std::monostate{};
    h.hub.handleAxInbound(firstFiling);
    const std::string firstPrefix = h.hub.runPrefix();
    const std::string firstId = firstPrefix + (c.withoutNumbers ? "ax-rx-w1aw-0-0-0" : "ax-rx-w1aw-3-4-5");
    ASSERT_NE(h.hub.history().count(firstId), 0U);
    if (c.deletedBefore) {
      ASSERT_TRUE(h.hub.deleteMessage(firstId));
    }

    ASSERT_TRUE(h.hub.restartOnSameAudioDevices(QStringLiteral("The audio stopped.")));
    ASSERT_NE(h.hub.runPrefix(), firstPrefix);
    SignalLog log(h.hub);
    auto repeat = axMessage(c.from, 0, c.words);
    if (c.withoutNumbers) {
      repeat.metadata = std::monostate{};
    } else {
      axMeta(repeat).object_id = c.object;
      axMeta(repeat).message_key = c.number;
      axMeta(repeat).repaired = true;  // the repeat's own news leaves the earlier row as it was
    }
    // Through the new run's session, as the restarted radio hears it.
    ASSERT_NE(h.hub.axRuntime(), nullptr);
    h.hub.axRuntime()->session().push_event(tandrel::RadioRuntimeEvent{repeat});
    h.hub.pump();

    const QString history = keldrin::test::engineHistoryFile();
    const QString count = QStringLiteral("SELECT count(*) FROM messages WHERE body = '%1' AND incoming = 1");
    const QString live = count + QStringLiteral(" AND deleted_at = 0");
    if (c.sameMessage) {
      EXPECT_EQ(log.count("incoming"), 0);
      EXPECT_EQ(h.row("ax-rx-w1aw-3-4-5"), nullptr);  // nothing under the new run's prefix
      EXPECT_EQ(keldrin::test::engineSqlite(history, count.arg(first)), "1");
      if (c.deletedBefore) {
        EXPECT_EQ(h.hub.history().count(firstId), 0U);  // a deleted message stays deleted
        EXPECT_EQ(keldrin::test::engineSqlite(history, live.arg(first)), "0");
      } else {
        ASSERT_NE(h.hub.history().count(firstId), 0U);
        EXPECT_FALSE(h.hub.history().at(firstId).message.repaired);
      }
    } else {
      EXPECT_EQ(log.count("incoming"), 1);
      // The first message keeps its words, where it was (in the bin when
      // deleted); the other has a row of its own.
      const bool sameWords = QString::fromLatin1(c.words) == first;
      EXPECT_EQ(keldrin::test::engineSqlite(history, count.arg(first)), sameWords ? "2" : "1");
      EXPECT_EQ(keldrin::test::engineSqlite(
                    history, QStringLiteral("SELECT body FROM messages WHERE id = '%1'").arg(firstId.c_str())),
                first);
      EXPECT_EQ(h.hub.history().count(firstId), c.deletedBefore ? 0U : 1U);
      EXPECT_EQ(keldrin::test::engineSqlite(history, live.arg(c.words)), sameWords ? "2" : "1");
    }
  }
}

// Every earlier run is looked in, also runs whose prefixes share digits
// ("-1/" and "-10/"), past ids of no run; the tail must match whole, and the
// row must hold the sender's words: a run whose row under the tail holds
// other words is passed over for a later one that holds them.
TEST(EngineAxFiling, EarlierRunRowsAreFoundUnderAnyRunsPrefix) {
  FilingHub h(RadioTechnology::Ax1200);
  const std::pair<const char*, const char*> stored[] = {
      {"17-1/ax-rx-w1aw-3-4-5", "one"},      {"17-10/ax-rx-k1abc-3-4-5", "one"}, {"17-10/ax-rx-w1aw-3-4-6", "one"},
      {"18-2/ax-tx-1", "one"},               {"2x/ax-rx-n0call-3-4-5", "one"},   {"19-3/ax-rx-n0call-3-4-50", "one"},
      {"ax-file-rx-w1aw-4", "one"},          {"20-4/ax-rx-w1aw-3-4-5", "two"},   {"20-4/ax-rx-w1aw-3-4-5-2", "again"},
  };
  for (const auto& [id, body] : stored) {
    tandrel::SlotMessage r;
    r.message.id = id;
    r.message.incoming = true;
    const std::string tail = std::string(id).substr(std::string(id).find("rx-") + 3);
    r.message.source = tail.substr(0, tail.find('-'));
    r.message.body = body;
    h.hub.upsertAxMessage(r);
  }
  struct Case {
    const char* tail;
    const char* from;
    const char* words;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"ax-rx-w1aw-3-4-5", "w1aw", "one", "17-1/ax-rx-w1aw-3-4-5"},
      {"ax-rx-w1aw-3-4-5", "w1aw", "two", "20-4/ax-rx-w1aw-3-4-5"},
      {"ax-rx-w1aw-3-4-5", "w1aw", "three", std::nullopt},
      // Other words the run filed under the same numbers are found too.
      {"ax-rx-w1aw-3-4-5", "w1aw", "again", "20-4/ax-rx-w1aw-3-4-5-2"},
      // Another sender's words under a row of this tail are not its message.
      {"ax-rx-w1aw-3-4-5", "k1abc", "one", std::nullopt},
      {"ax-rx-k1abc-3-4-5", "k1abc", "one", "17-10/ax-rx-k1abc-3-4-5"},
      {"ax-rx-w1aw-3-4-6", "w1aw", "one", "17-10/ax-rx-w1aw-3-4-6"},
      {"ax-rx-n0call-3-4-5", "n0call", "one", std::nullopt},  // only under an id of no run, and as a longer number
      {"ax-rx-w1aw-3-4", "w1aw", "one", std::nullopt},
      {"ax-file-rx-w1aw-4", "w1aw", "one", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tail) + " " + c.from + " " + c.words);
    EXPECT_EQ(h.hub.earlierRunRowId(c.tail, {c.from, c.words, std::nullopt, 0}), c.found);
  }
  // A deleted row's words are read from the file.
  ASSERT_TRUE(h.hub.deleteMessage("17-10/ax-rx-w1aw-3-4-6"));
  EXPECT_EQ(h.hub.earlierRunRowId("ax-rx-w1aw-3-4-6", {"w1aw", "one", std::nullopt, 0}),
            std::optional<std::string>("17-10/ax-rx-w1aw-3-4-6"));
  EXPECT_EQ(h.hub.earlierRunRowId("ax-rx-w1aw-3-4-6", {"w1aw", "two", std::nullopt, 0}), std::nullopt);
  // Filed under this run's own id too: that row takes the repeat when it
  // holds the words, and is never taken for an earlier run's row.
  tandrel::SlotMessage own;
  own.message.id = h.hub.runPrefix() + "ax-rx-k1abc-3-4-5";
  own.message.incoming = true;
  own.message.source = std::string("k1abc");
  own.message.body = "one";
  h.hub.upsertAxMessage(own);
  const EngineController::ReceivedRow same =
      h.hub.receivedRowId("ax-rx-k1abc-3-4-5", {"k1abc", "one", std::nullopt, 0}, true);
  EXPECT_EQ(same.id, own.message.id);
  EXPECT_TRUE(same.repeat);
  EXPECT_EQ(h.hub.earlierRunRowId("ax-rx-k1abc-3-4-5", {"k1abc", "one", std::nullopt, 0}),
            std::optional<std::string>("17-10/ax-rx-k1abc-3-4-5"));
  own.message.body = "other words";
  h.hub.upsertAxMessage(own);
  const EngineController::ReceivedRow earlier =
      h.hub.receivedRowId("ax-rx-k1abc-3-4-5", {"k1abc", "one", std::nullopt, 0}, true);
  EXPECT_EQ(earlier.id, "17-10/ax-rx-k1abc-3-4-5");
  EXPECT_TRUE(earlier.repeat);
}

// One piece of a message sent in several is that piece again only when the
// earlier row holds the same words at the same index.
TEST(EngineAxFiling, APieceIsARepeatOnlyWithTheWordsStoredAtItsIndex) {
  FilingHub h(RadioTechnology::Ax1200);
  tandrel::SlotMessage r;
  r.message.id = "17-1/ax-rx-w1aw-3-4-5";
  r.message.incoming = true;
  r.message.source = std::string("w1aw");
  r.message.ax_fragments = {{0, "meet on "}, {2, "hour"}};
  h.hub.upsertAxMessage(r);
  struct Case {
    std::uint32_t index;
    const char* words;
    bool found;
  };
  const Case cases[] = {{0, "meet on ", true}, {0, "meet at ", false}, {1, "the ", false}, {2, "hour", true},
                        {2, "meet on ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.words);
    EXPECT_EQ(h.hub.earlierRunRowId("ax-rx-w1aw-3-4-5", {"w1aw", c.words, c.index, 3}).has_value(), c.found);
  }
  // The whole message's words are not a piece's.
  EXPECT_FALSE(h.hub.earlierRunRowId("ax-rx-w1aw-3-4-5", {"w1aw", "meet on ", std::nullopt, 0}).has_value());
}

// In one run the same sender's same numbers are that message again only
// with the same words; other words (a sender that restarted and numbered
// afresh while this station ran on) are another message with a row of its
// own, under this run's id with -2, -3 ... after it. Pieces of one message
// still fill one row as they come; a piece with other words at an index
// the row holds, or of a message in another number of pieces, starts a row.
TEST(EngineAxFiling, InOneRunOtherWordsUnderTheSameNumbersGetARowOfTheirOwn) {
  struct Filing {
    const char* words;
    std::uint32_t index = 0;   // with pieces: the piece's index
    std::uint32_t pieces = 0;  // a piece of a message sent in as many; 0 a whole message
  };
  struct Case {
    const char* name;
    std::vector<Filing> filings;
    const char* rows;  // id tails after the numbers | body, as the file holds them
    int incoming;
    bool withoutNumbers = false;
  };
  const std::vector<Case> cases = {
      {"the same words twice", {{"one"}, {"one"}}, "|one", 1},
      {"other words", {{"one"}, {"two"}}, "|one\n-2|two", 2},
      {"the first words after other ones", {{"one"}, {"two"}, {"one"}, {"two"}}, "|one\n-2|two", 2},
      {"three messages", {{"one"}, {"two"}, {"three"}}, "|one\n-2|two\n-3|three", 3},
      {"pieces of one message",
       {{"meet ", 0, 2}, {"on the hour", 1, 2}, {"meet ", 0, 2}},
       "|meet on the hour",
       1},
      {"a piece with other words",
       {{"meet ", 0, 2}, {"go ", 0, 2}, {"home", 1, 2}},
       "|meet \n-2|go home",
       2},  // the newest row of pieces takes the piece it lacks
      {"a piece of a message in other pieces",
       {{"meet ", 0, 2}, {"later", 2, 3}},
       "|meet \n-2|[missing packets 1-2]\nlater",
       2},
      {"without numbers", {{"one"}, {"two"}, {"one"}}, "|one\n-2|two", 2, true},
  };
  FilingHub h(RadioTechnology::Ax1200);
  const QString history = keldrin::test::engineHistoryFile();
  std::uint64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    SignalLog log(h.hub);
    for (const Filing& f : c.filings) {
      auto m = axMessage("W1AW", 0, f.words);
      if (c.withoutNumbers) {
        m.metadata = std::monostate{};
      } else {
        axMeta(m).message_key = number;
        axMeta(m).fragment_index = f.index;
        axMeta(m).fragment_count = f.pieces;
        axMeta(m).presentation = f.pieces > 1 ? 1 : 0;  // a piece appended as it comes
      }
      h.hub.handleAxInbound(m);
    }
    const std::string numbers =
        c.withoutNumbers ? "ax-rx-w1aw-0-0-0" : "ax-rx-w1aw-3-4-" + std::to_string(number);
    const QString id = QString::fromStdString(h.hub.runPrefix() + numbers);
    EXPECT_EQ(keldrin::test::engineSqlite(
                  history, QStringLiteral(
                               "SELECT substr(id, %1), body FROM messages WHERE id = '%2' OR id LIKE '%2-%' "
                               "ORDER BY id")
                               .arg(id.size() + 1)
                               .arg(id)),
              c.rows);
    EXPECT_EQ(log.count("incoming"), c.incoming);
  }
  // Many messages under one number, more than a repeat is looked for
  // among: each keeps a row, the 40th under -40; the newest again is a
  // repeat.
  SignalLog log(h.hub);
  for (int i = 1; i <= 41; ++i) {
    auto m = axMessage("W1AW", 0, "words " + std::to_string(std::min(i, 40)));
    axMeta(m).message_key = 99;
    h.hub.handleAxInbound(m);
  }
  const QString many = QString::fromStdString(h.hub.runPrefix() + "ax-rx-w1aw-3-4-99");
  EXPECT_EQ(
      keldrin::test::engineSqlite(
          history, QStringLiteral("SELECT count(*), count(DISTINCT body) FROM messages WHERE id = '%1' OR id "
                                  "LIKE '%1-%'")
                       .arg(many)),
      "40|40");
  EXPECT_EQ(keldrin::test::engineSqlite(
                history, QStringLiteral("SELECT body FROM messages WHERE id = '%1-40'").arg(many)),
            "words 40");
  EXPECT_EQ(log.count("incoming"), 40);
}

TEST(EngineAxFiling, FilesPresenceAndSignalReports) {
  FilingHub h(RadioTechnology::Ax1200);
  auto file = axMessage("W1AW", 5, "");
  axMeta(file).unit_count = 12;
  axMeta(file).file_name = "log.txt";
  h.hub.handleAxInbound(file);
  h.hub.handleAxInbound(file);  // the same object again: a row of its own
  const auto* first = &h.hub.history().at("ax-file-rx-w1aw-4").message;
  EXPECT_EQ(first->body, "Received file: log.txt");
  EXPECT_EQ(first->delivery, DeliveryState::delivered);
  EXPECT_EQ(first->ax_acknowledged_units, 12U);
  EXPECT_EQ(first->ax_total_units, 12U);
  auto bare = axMessage("K1ABC", 5, "");
  bare.metadata = std::monostate{};
  h.hub.handleAxInbound(bare);
  EXPECT_EQ(h.row("ax-rx-k1abc-0-0-0")->body, "Received file: file");

  const std::size_t rows = h.hub.history().size();
  const std::vector<std::uint8_t> report = {0, 0, 0x1C, 0x52, 0, 0, 0, 0, 1, 0};
  auto signal = axMessage("N0CALL", 12, "");
  signal.payload = report;
  h.hub.handleAxInbound(signal);
  h.hub.handleAxInbound(axMessage("N0CALL", 11, "on the air"));
  EXPECT_EQ(h.hub.history().size(), rows);  // no rows for presence and reports
  // Each hearing reconciles the list, so the entry is looked up afresh.
  const auto n0call = [&]() -> const tandrel::HeardStation* {
    for (const auto& s : h.hub.channelSnapshot().heard) {
      if (s.call == "n0call") return &s;
    }
    return nullptr;
  };
  ASSERT_NE(n0call(), nullptr);
  EXPECT_EQ(n0call()->last_snr_db, std::optional<double>(7.25));
  EXPECT_EQ(n0call()->best_snr_db, std::optional<double>(7.25));
  signal.payload = {0, 0, 0x03, 0xE8, 0, 0, 0, 0, 1, 0};  // 1 dB: not a new best
  h.hub.handleAxInbound(signal);
  ASSERT_NE(n0call(), nullptr);
  EXPECT_EQ(n0call()->last_snr_db, std::optional<double>(1.0));
  EXPECT_EQ(n0call()->best_snr_db, std::optional<double>(7.25));
}

// A station may send two files under one object id (a new session numbers
// its objects from the start again): each keeps a row, and a third after the
// second was deleted steps past the binned id too.
TEST(EngineAxFiling, FilesUnderOneObjectIdEachKeepARow) {
  FilingHub h(RadioTechnology::Ax1200);
  for (const char* name : {"first.txt", "second.txt"}) {
    auto file = axMessage("W1AW", 5, "");
    axMeta(file).file_name = name;
    h.hub.handleAxInbound(file);
  }
  ASSERT_TRUE(h.hub.deleteMessage("ax-file-rx-w1aw-4-2"));
  auto third = axMessage("W1AW", 5, "");
  axMeta(third).file_name = "third.txt";
  h.hub.handleAxInbound(third);
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT id, body, deleted_at > 0 FROM messages WHERE id LIKE "
                                                       "'ax-file-rx-w1aw-4%' ORDER BY id")),
            "ax-file-rx-w1aw-4|Received file: first.txt|0\n"
            "ax-file-rx-w1aw-4-2|Received file: second.txt|1\n"
            "ax-file-rx-w1aw-4-3|Received file: third.txt|0");
}

TEST(EngineAxFiling, ADrainsChatsReachTheHistoryFile) {
  FilingHub h(RadioTechnology::Ax1200);
  ASSERT_NE(h.hub.axRuntime(), nullptr);
  tandrel::Ax25ApplicationSession& session = h.hub.axRuntime()->session();
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto m = axMessage("W1AW", 0, "chat " + std::to_string(n));
    axMeta(m).message_key = n;
    session.push_event(tandrel::RadioRuntimeEvent{m});
  }
  h.hub.pump();  // the turn drains the session
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT group_concat(body, ',') FROM (SELECT body FROM messages "
                                                       "WHERE id LIKE '%ax-rx-w1aw-3-4-%' ORDER BY id)")),
            "chat 1,chat 2,chat 3");
}

TEST(EngineAxFiling, MonitorEventsBecomeAx1200PacketRows) {
  FilingHub h(RadioTechnology::Ax1200);
  ASSERT_NE(h.hub.channelLogStore(), nullptr);
  struct Case {
    const char* name;
    std::uint32_t kind, subKind;
    bool own;
    std::int32_t rowKind;
    bool admitted, rejected;
  };
  const std::vector<Case> cases = {
      {"own transmission", 1, 0, true, 3, true, false},
      {"admitted traffic", 4, 3, false, 2, true, false},
      {"partial frame", 8, 0, false, 5, false, false},
      {"refused", 2, 0, false, 0, false, true},
      {"heard", 1, 0, false, 1, false, true},
      {"other", 4, 0, false, 1, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tandrel::transport::MonitorEvent event;
    event.kind = cases[i].kind;
    event.sub_kind = cases[i].subKind;
    event.own_transmission = cases[i].own;
    event.text = std::string("frame ") + cases[i].name;
    tandrel::transport::Ax25MessageMetadata facts;
    facts.source_address = "W1AW";
    facts.destination_address = "AB1CD-7";
    facts.digipeaters = {"WIDE1-1", "RFONLY", " NOGATE-2 "};
    event.ax25 = facts;
    h.hub.handleAxMonitor(event);
  }
  tandrel::transport::MonitorEvent carrier;
  carrier.text = "AX1200 carrier detected at 1200 Hz";
  h.hub.handleAxMonitor(carrier);
  const auto rows = h.hub.channelLogStore()->loadAll(24);
  std::vector<const tandrel::desktop::ChannelLog::Entry*> packets;
  for (const auto& e : rows) {
    if (e.packet) packets.push_back(&e);
  }
  ASSERT_EQ(packets.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& e = *packets[i];
    EXPECT_EQ(e.kind, cases[i].rowKind);
    EXPECT_EQ(e.speed, QStringLiteral("AX1200"));
    EXPECT_EQ(e.packet->admitted, cases[i].admitted);
    EXPECT_EQ(e.packet->rejected, cases[i].rejected);
    EXPECT_EQ(e.packet->direction, cases[i].own ? 1 : 2);
    EXPECT_EQ(e.packet->partial, cases[i].kind == 8);
    EXPECT_EQ(e.packet->path, tandrel::desktop::formatAx25Path({QByteArray("WIDE1-1")}));
  }
}

}  // namespace

namespace {

TEST(EngineFsqFiling, AnEngineWithNothingQueuedFilesNothing) {
  FilingHub h(RadioTechnology::Fsq);
  ASSERT_NE(h.hub.engine(), nullptr);
  SignalLog log(h.hub);
  EXPECT_FALSE(h.hub.drainFsqServiceEvents(*h.hub.engine()));
  EXPECT_TRUE(log.names.empty());
}

}  // namespace

namespace {

TEST(EngineFsqFiling, MailboxWritesNamedFromTheAirStayInsideTheMailboxFolder) {
  FilingHub h(RadioTechnology::Fsq);
  ASSERT_NE(h.hub.engine(), nullptr);
  const QString mailbox = tandrel::desktop::paths::mailboxDir();
  QDir().mkpath(mailbox);
  const QString outside = QFileInfo(mailbox + QStringLiteral("/../x")).absoluteFilePath();
  QFile::remove(outside);
  const std::vector<std::string> names = {"../x", "..\\x", outside.toStdString(), std::string("x\0y", 3), "CON",
                                          "notes"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    h.hub.engine()->session().set_mailbox_entry(name, "hello");
    tandrel::SlotAction action;
    action.action.type = tandrel::ProtocolActionType::MailboxEntry;
    action.action.text = name;
    h.hub.handleCompanionFsqAction(*h.hub.engine(), action, h.clock.now());
  }
  EXPECT_FALSE(QFileInfo::exists(outside));
  // Only the plain name became a file, inside the folder.
  const QStringList written = QDir(mailbox).entryList(QDir::Files);
  EXPECT_EQ(written, QStringList{QStringLiteral("notes")});
}

TEST(EngineFsqFiling, ATuneUsesTheSlotOtherStationsUseElseTheFirst) {
  std::vector<tandrel::Slot> plan = {{0, 1380.0, false}, {1, 1500.0, true}, {2, 1620.0, false}};
  EXPECT_EQ(tandrel::desktop::fsqTuneSlot(plan), 1U);
  plan[1].anchor = false;
  EXPECT_EQ(tandrel::desktop::fsqTuneSlot(plan), 0U);
}

}  // namespace

namespace {

tandrel::HeardStation filingHeard(const std::string& call, int first, int last,
                                  const std::string& display = {}) {
  tandrel::HeardStation h;
  h.call = call;
  h.display = display.empty() ? call : display;
  h.first_heard = tandrel::WallTime(std::chrono::seconds(first));
  h.last_heard = tandrel::WallTime(std::chrono::seconds(last));
  return h;
}

std::string filingHeardText(const std::vector<tandrel::HeardStation>& list) {
  std::string out;
  for (const auto& h : list) {
    out += h.call + "/" + h.display + ":" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(h.first_heard.time_since_epoch()).count()) +
           "-" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(h.last_heard.time_since_epoch()).count()) +
           " ";
  }
  return out;
}

// Observations merge into a heard list by call: a newer one replaces the
// entry and keeps the earlier first time, an older or equal one changes
// nothing, an unknown call is added at the end (and a second observation of
// it in the same batch meets that new entry); with a call twice in the list
// only its first entry takes part.
TEST(EngineHeardMerge, ObservationsMergeByCallIntoTheFirstEntry) {
  struct Case {
    const char* name;
    std::vector<tandrel::HeardStation> list;
    std::vector<tandrel::HeardStation> seen;
    bool changed;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"nothing seen", {filingHeard("a", 1, 2)}, {}, false, "a/a:1-2 "},
      {"newer replaces, first time kept",
       {filingHeard("a", 5, 6)},
       {filingHeard("a", 9, 8, "A new")},
       true,
       "a/A new:5-8 "},
      {"older or same time is ignored",
       {filingHeard("a", 1, 6), filingHeard("b", 1, 6)},
       {filingHeard("a", 0, 5, "old"), filingHeard("b", 0, 6, "same")},
       false,
       "a/a:1-6 b/b:1-6 "},
      {"unknown calls are added in order, then met again",
       {filingHeard("a", 1, 2)},
       {filingHeard("c", 3, 4), filingHeard("b", 3, 3), filingHeard("c", 2, 7, "c later")},
       true,
       "a/a:1-2 c/c later:2-7 b/b:3-3 "},
      {"only the first of a doubled call is merged",
       {filingHeard("a", 1, 2, "first"), filingHeard("a", 1, 2, "second")},
       {filingHeard("a", 3, 9, "new")},
       true,
       "a/new:1-9 a/second:1-2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tandrel::HeardStation> list = c.list;
    EXPECT_EQ(tandrel::desktop::mergeHeardObservations(list, c.seen), c.changed);
    EXPECT_EQ(filingHeardText(list), c.after);
  }
  // A full list against a full batch, as when the companion's list is merged.
  std::vector<tandrel::HeardStation> list;
  std::vector<tandrel::HeardStation> seen;
  // Appended, not "k" + number: gcc 12 at -O3 warns falsely of an overflow
  // in the prepending insert.
  const auto call = [](int i) {
    std::string text = "k";
    text += std::to_string(i);
    return text;
  };
  for (int i = 0; i < 1500; ++i) list.push_back(filingHeard(call(i), 1, 10));
  for (int i = 1499; i >= -20; --i) seen.push_back(filingHeard(call(i), 2, i % 2 == 0 ? 20 : 5));
  EXPECT_TRUE(tandrel::desktop::mergeHeardObservations(list, seen));
  ASSERT_EQ(list.size(), 1520u);
  EXPECT_EQ(filingHeardText({list[0], list[1], list[1499], list[1500], list[1519]}),
            "k0/k0:1-20 k1/k1:1-10 k1499/k1499:1-10 k-1/k-1:2-5 k-20/k-20:2-20 ");
}

// A station is found by its whole call, the first of a doubled call; an
// unknown one is added (upper-case display, first heard now) while the list
// is below its bound, else counted as a drop; an empty call is never added.
TEST(EngineHeardMerge, StationsAreFoundByWholeCallOrAddedBelowTheBound) {
  struct Case {
    const char* name;
    std::vector<tandrel::HeardStation> list;
    std::string call;
    std::size_t limit;
    const char* found;  // the display of the station answered, or null
    std::uint64_t drops;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"found, the first of two", {filingHeard("k1ab", 1, 2, "one"), filingHeard("k1ab", 1, 2, "two")}, "k1ab", 2,
       "one", 0, "k1ab/one:1-2 k1ab/two:1-2 "},
      {"same length, last byte differs", {filingHeard("k1ab", 1, 2)}, "k1ac", 2, "K1AC", 0,
       "k1ab/k1ab:1-2 k1ac/K1AC:7-0 "},
      {"same length, first byte differs", {filingHeard("k1ab", 1, 2)}, "w1ab", 2, "W1AB", 0,
       "k1ab/k1ab:1-2 w1ab/W1AB:7-0 "},
      {"a prefix is another call", {filingHeard("k1ab", 1, 2)}, "k1a", 2, "K1A", 0,
       "k1ab/k1ab:1-2 k1a/K1A:7-0 "},
      {"found in a full list", {filingHeard("a", 1, 2), filingHeard("b", 1, 2)}, "b", 2, "b", 0,
       "a/a:1-2 b/b:1-2 "},
      {"a full list drops an unknown call", {filingHeard("a", 1, 2), filingHeard("b", 1, 2)}, "c", 2, nullptr, 1,
       "a/a:1-2 b/b:1-2 "},
      {"an empty call is not added nor dropped", {filingHeard("a", 1, 2)}, "", 2, nullptr, 0, "a/a:1-2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tandrel::HeardStation> list = c.list;
    std::uint64_t drops = 0;
    const tandrel::HeardStation* station = tandrel::desktop::heardStationFor(
        list, c.call, tandrel::WallTime(std::chrono::seconds(7)), c.limit, drops);
    if (c.found) {
      ASSERT_NE(station, nullptr);
      EXPECT_EQ(station->display, c.found);
      EXPECT_GE(station, list.data());
      EXPECT_LT(station, list.data() + list.size());
    } else {
      EXPECT_EQ(station, nullptr);
    }
    EXPECT_EQ(drops, c.drops);
    EXPECT_EQ(filingHeardText(list), c.after);
  }
}

// A measurement that comes after the frame completes its history row and
// the heard station, not only the channel log.
TEST(EngineHxFiling, ALateMeasurementCompletesTheRowAndTheHeardStation) {
  FilingHub h;
  tandrel::ZvkChatReceived c = chat("W1AW", "ab1cd", 3);
  c.reception.measurement_token = 41;
  c.reception.span_final = true;  // the measured span will be the frame's own
  tandrel::ZvkStationHeard heard;
  heard.station = "W1AW";
  heard.reception.measurement_token = 41;
  ASSERT_TRUE(h.file({c, heard}));
  const ConversationMessage* row = h.row("hx-rx-w1aw-3");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->snr);
  tandrel::ZvkReceptionMeasured measured;
  measured.measurement_token = 41;
  measured.snr_db = 9.5;
  measured.span_start_sample = 0;
  measured.span_end_sample = 96000;
  measured.span_sample_rate_hz = 48000;
  ASSERT_TRUE(h.file({measured}));
  row = h.row("hx-rx-w1aw-3");
  EXPECT_EQ(row->snr, 9.5);
  EXPECT_EQ(row->rx_seconds, 2.0);
  const auto& list = h.hub.channelSnapshot().heard;
  const auto station = std::find_if(list.begin(), list.end(), [](const auto& s) { return s.call == "w1aw"; });
  ASSERT_NE(station, list.end());
  EXPECT_EQ(station->last_snr_db, 9.5);
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT snr, rx_seconds FROM messages WHERE id LIKE '%hx-rx-w1aw-3'")),
            "9.5|2.0");
  EXPECT_EQ(h.hub.lateMeasurementLedger().rowCount(), 0U);
  h.hub.stop();
  EXPECT_EQ(h.hub.lateMeasurementLedger().hearingCount(), 0U);
}

// Forged callsigns from the air, each heard with a measurement still to
// come: the waiting hearings stay within the heard memory's size.
TEST(EngineHxFiling, ForgedHearingsWaitingForMeasurementsStayBounded) {
  FilingHub h;
  // Past the limit by a few bursts: an unbounded ledger or one that does not
  // count what it drops shows as surely as with thousands more.
  const std::uint64_t forged = tandrel::desktop::LateMeasurementLedger::kHearingLimit + 64;
  for (std::uint64_t n = 1; n <= forged; n += 16) {
    std::vector<ZvkServiceEvent> burst;
    for (std::uint64_t i = n; i < n + 16 && i <= forged; ++i) {
      tandrel::ZvkStationHeard heard;
      heard.station = "Q" + std::to_string(i) + "X";
      heard.reception.measurement_token = i;
      burst.emplace_back(heard);
    }
    h.file(burst);
  }
  const auto& ledger = h.hub.lateMeasurementLedger();
  EXPECT_EQ(ledger.hearingCount(), tandrel::desktop::LateMeasurementLedger::kHearingLimit);
  EXPECT_EQ(ledger.hearingsDropped(), forged - tandrel::desktop::LateMeasurementLedger::kHearingLimit);
}

// The answer to "what do you support" over HX48 is completed by its late
// measurement like any other received row.
TEST(EngineHxFiling, ALateMeasurementCompletesACapabilityAnswer) {
  FilingHub h;
  ASSERT_TRUE(h.hub.requestCapabilityRecord("w1aw", tandrel::CapabilityWaveform::hx48, false, true, std::nullopt));
  tandrel::ZvkCapabilityObserved answer;
  answer.station = "W1AW";
  answer.capability_word = 0x1;
  answer.capability_record = tandrel::CapabilityRecord{};
  answer.reception.measurement_token = 77;
  ASSERT_TRUE(h.file({answer}));
  std::string id;
  for (const auto& [rowId, row] : h.hub.history()) {
    if (row.message.incoming && row.message.source == "w1aw") id = rowId;
  }
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(h.hub.history().at(id).message.snr);
  tandrel::ZvkReceptionMeasured measured;
  measured.measurement_token = 77;
  measured.snr_db = -4.0;
  ASSERT_TRUE(h.file({measured}));
  EXPECT_EQ(h.hub.history().at(id).message.snr, -4.0);
}

}  // namespace
