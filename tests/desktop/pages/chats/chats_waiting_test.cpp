// Waiting traffic: its words, the waiting bar and the dialog, on a hub whose
// chats stay queued until taken back.

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/engine/words/waiting_traffic.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::WaitingCancel;
using tandrel::desktop::WaitingFilePhase;
using tandrel::desktop::WaitingItem;
using tandrel::desktop::WaitingKind;
namespace d = tandrel::desktop;

// Tests the waiting-traffic features at two levels. The first three tests feed hand-built items to
// the wording functions and compare the exact text for lines, summaries, the cancel question and
// its outcomes. The others queue real chats on a hub, act through the page's buttons, the dialog
// or a send refusal, and check both the shown text and what the hub still holds. Hooks answer the
// prompts in place of a user. After a cancel the hub has to be pumped, and the page or dialog
// refreshed, before the final state can be read.
WaitingItem item(WaitingKind kind, const QString& station, bool cancellable = true, const QString& label = {},
                 const QString& status = {}) {
  // Fields not set here keep their defaults; tests that need withLink, cancelPending or
  // othersMayDeliver set them on the returned item.
  WaitingItem i;
  i.kind = kind;
  i.station = station;
  i.cancellable = cancellable;
  i.label = label;
  i.status = status;
  return i;
}

TEST(ChatsWaiting, ItemWordsLinesAndCancelOutcomes) {
  const WaitingItem file = item(WaitingKind::File, "N0CALL", true, "report.txt");
  // A file without a label drops the name, a letter without a station drops the "to" part, and a
  // kind outside the enum gives an empty line instead of a wrong one.
  const std::vector<std::pair<WaitingItem, const char*>> lines = {
      {item(WaitingKind::Message, "N0CALL"), "Message to N0CALL"},
      {item(WaitingKind::Request, "N0CALL"), "Request to N0CALL"},
      {file, "File report.txt to N0CALL"},
      {item(WaitingKind::File, "N0CALL"), "File to N0CALL"},
      {item(WaitingKind::Letter, ""), "Letter"},
      {item(static_cast<WaitingKind>(9), ""), ""},
  };
  for (const auto& [i, line] : lines) EXPECT_EQ(d::waiting_item_line(i), QString::fromUtf8(line));
  EXPECT_EQ(d::waiting_item_label(file), "file report.txt");
  // Cancel results 0 to 4 count as finished and 5 to 7 do not, so a reordering of the enum shows
  // up here. The streamed value tells which one failed.
  for (int v = 0; v <= 7; ++v) EXPECT_EQ(d::waiting_cancel_done(static_cast<WaitingCancel>(v)), v <= 4) << v;
  EXPECT_EQ(d::waiting_cancel_result(WaitingCancel::Aborting, ""), "Cancelling - telling the other station");
  EXPECT_EQ(d::waiting_cancel_result(WaitingCancel::Aborting, "N0CALL"), "Cancelling - telling N0CALL");
  EXPECT_EQ(d::waiting_cancel_result(static_cast<WaitingCancel>(8), "N0CALL"), "");
  // A total of zero means unknown: 2 of 5 is shown in full, while 2 of 0 becomes just "try 2". The
  // block count below follows the same rule, so 3 of 0 shows no figures at all.
  EXPECT_EQ(d::waiting_file_reason(WaitingFilePhase::Offering, 2, 5, 0, 0), "Offering the file, try 2 of 5");
  EXPECT_EQ(d::waiting_file_reason(WaitingFilePhase::Offering, 2, 0, 0, 0), "Offering the file, try 2");
  EXPECT_EQ(d::waiting_file_reason(WaitingFilePhase::Sending, 0, 0, 3, 0), "Sending the file");
  EXPECT_EQ(d::waiting_file_reason(WaitingFilePhase::Sending, 0, 0, 3, 7), "Sending the file, 3 of 7 blocks confirmed");

  const std::vector<WaitingItem> mixed = {item(WaitingKind::Message, "N0CALL"), item(WaitingKind::Message, ""),
                                          item(WaitingKind::Letter, "Q1AAA")};
  // A blank filter matches nothing, not even the item whose own station is empty. The next line
  // shows that case and outer spaces are ignored, so "n0call " finds exactly one of the three.
  EXPECT_TRUE(d::waiting_items_for(mixed, "   ").empty());
  EXPECT_EQ(d::waiting_items_for(mixed, "n0call ").size(), 1u);
}

TEST(ChatsWaiting, SummaryAndBarTexts) {
  struct Case {
    std::vector<WaitingItem> items;
    const char* summary;
    const char* bar;  // for N0CALL
  };
  // The summary covers every item, the bar only those for N0CALL. Groups come in a fixed order,
  // files, requests, then letters, whatever the list order. A group names its station only when
  // its items share one: two messages to different stations read "2 messages". In the last case
  // the bar counts 3 of the 4 items because the file goes to Q1AAA. A status appears in the bar
  // only when a single item waits.
  const std::vector<Case> cases = {
      {{}, "Nothing", ""},
      {{item(WaitingKind::Message, "N0CALL"), item(WaitingKind::Message, "Q1AAA")}, "2 (2 messages)",
       "1 item waiting for N0CALL: message"},
      {{item(WaitingKind::Message, "N0CALL", true, {}, "Waiting for a clear channel"),
        item(WaitingKind::File, "N0CALL", true, "a.txt")},
       "2 (1 file to N0CALL, 1 message to N0CALL)", "2 items waiting for N0CALL: 1 file, 1 message"},
      {{item(WaitingKind::Message, "N0CALL", true, {}, "Waiting for a clear channel")},
       "1 (1 message to N0CALL)", "1 item waiting for N0CALL: message - Waiting for a clear channel"},
      {{item(WaitingKind::Letter, "N0CALL"), item(WaitingKind::Request, "N0CALL"), item(WaitingKind::Request, "N0CALL"),
        item(WaitingKind::File, "Q1AAA", true, "b")},
       "4 (1 file to Q1AAA, 2 requests to N0CALL, 1 letter to N0CALL)",
       "3 items waiting for N0CALL: 2 requests, 1 letter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(d::waiting_summary_text(c.items), QString::fromUtf8(c.summary));
    EXPECT_EQ(d::waiting_bar_text(c.items, " n0call"), QString::fromUtf8(c.bar));
  }
}

TEST(ChatsWaiting, CancelAllQuestionAndOutcomeLines) {
  const QString tail = "Only these are touched; anything that starts waiting after now is not.";
  EXPECT_EQ(d::waiting_cancel_all_question({}),
            "Nothing waiting can be cancelled now.\n\n" + tail + " Nothing is transmitted.");
  // Two items that can't be cancelled but are treated differently: the one already with the link
  // is listed as left alone, while the one whose cancel is pending appears in neither list. That
  // is why three items give "Cancel 1 waiting item?".
  WaitingItem sent = item(WaitingKind::Message, "Q1AAA", false);
  sent.withLink = true;
  WaitingItem gone = item(WaitingKind::Message, "Q1AAA", false);
  gone.cancelPending = true;
  std::vector<WaitingItem> items = {item(WaitingKind::Message, "N0CALL"), sent, gone};
  EXPECT_EQ(d::waiting_cancel_all_question(items),
            "Cancel 1 waiting item?\n\nCancel:\n  \u2022 Message to N0CALL\n\nAlready sent or can't be taken back, "
            "so left as they are:\n  \u2022 Message to Q1AAA\n\n" + tail + " Nothing is transmitted.");
  // Adding a file changes the ending: its ABORT may go on air, so the promise that nothing is
  // transmitted is dropped. The count becomes 4: one message, one file and the two letters, which
  // are listed apart because giving up a letter has its own consequence.
  items.push_back(item(WaitingKind::File, "N0CALL", true, "a.txt"));
  WaitingItem shared = item(WaitingKind::Letter, "Q2BBB");
  shared.othersMayDeliver = true;
  items.push_back(shared);
  items.push_back(item(WaitingKind::Letter, "Q3CCC"));
  EXPECT_EQ(d::waiting_cancel_all_question(items),
            "Cancel 4 waiting items?\n\nCancel:\n  \u2022 Message to N0CALL\n  \u2022 File a.txt to N0CALL\n\nGive up "
            "holding:\n  \u2022 Letter to Q2BBB - another station may still deliver it\n  \u2022 Letter to Q3CCC - it "
            "will not be delivered\n\nA file whose offer already went out is ended with a short ABORT, so the other "
            "station stops waiting for it.\n\nAlready sent or can't be taken back, so left as they are:\n  \u2022 "
            "Message to Q1AAA\n\n" + tail);
  // Index 3 is the file, since the two messages that can't be cancelled sit at 1 and 2.
  EXPECT_EQ(d::waiting_cancel_all_result({{items[0], WaitingCancel::TakenBack}, {items[3], WaitingCancel::Aborting}}),
            "Message to N0CALL: Cancelled before it went out\nFile a.txt to N0CALL: Cancelling - telling N0CALL");
}

// A hub running HX48, whose chats wait until the test lets time pass.
struct WaitingHub : ChatsHub {
  WaitingHub() { runOn(RadioTechnology::Hx48); }
  // Runs even when an ASSERT leaves the test early, so no later test can call a hook whose
  // captured locals are gone.
  ~WaitingHub() { d::setPromptHook(nullptr); }
  void queue(const QString& to, const QString& body) {
    // An empty string means the hub accepted the chat. A failed ASSERT here returns only from this
    // helper, not from the calling test.
    ASSERT_EQ(hub->sendMessage(to, body, false, std::nullopt, QString(), std::nullopt), QString());
  }
  // A few turns of the hub's loop: the session reports a taken-back chat there.
  void settle() {
    for (int i = 0; i < 5; ++i) hub->pump();
  }
  // Reads the history database instead of asking the hub, which proves the cancel was stored. The
  // value arrives as text, so callers compare it with the enum number turned into a string.
  std::string delivery(const QString& id) {
    return keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                       "SELECT delivery FROM messages WHERE id = '" + id + "'");
  }
};

TEST(ChatsWaiting, TheBarsCancelTakesAQueuedChatBack) {
  WaitingHub h;
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* bar = chatsChild<QWidget>(page, "waitingBar");
  EXPECT_FALSE(bar->isVisible());
  h.queue("Q1AAA", "hello there");
  page.refresh();
  ASSERT_TRUE(bar->isVisible());
  auto* note = chatsChild<QLabel>(page, "waitingBarNote");
  EXPECT_TRUE(note->text().startsWith(QStringLiteral("\u23F3 1 item waiting for Q1AAA: message"))) << note->text().toStdString();
  auto* cancel = chatsChild<QPushButton>(page, "waitingBarCancel");
  EXPECT_EQ(cancel->text(), "Cancel");
  EXPECT_EQ(cancel->toolTip(), "Take this back before the radio keys.");
  // Taken before the cancel, because afterwards the item is gone from the list and its key could
  // not be read. The same key is the message id in the history.
  const QString id = h.hub->waitingTraffic(false).front().key;
  page.openChat("allcall");
  EXPECT_FALSE(bar->isVisible());
  page.openChat("q1aaa");
  cancel->click();
  h.settle();
  page.refresh();
  EXPECT_EQ(note->text(), "message: Cancelled before it went out");
  EXPECT_FALSE(cancel->isVisible());
  EXPECT_TRUE(h.hub->waitingTraffic(false).empty());
  EXPECT_EQ(h.delivery(id), std::to_string(static_cast<int>(tandrel::DeliveryState::cancelled)));
}

TEST(ChatsWaiting, CancelAllTakesWhatWasListedNotWhatQueuedDuringTheQuestion) {
  WaitingHub h;
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  h.queue("Q1AAA", "one");
  h.queue("Q1AAA", "two");
  page.refresh();
  auto* cancel = chatsChild<QPushButton>(page, "waitingBarCancel");
  EXPECT_EQ(cancel->text(), "Cancel all");
  EXPECT_EQ(cancel->toolTip(), "Take back everything waiting for Q1AAA that can still be taken back.");
  chatsChild<QPushButton>(page, "waitingBarDetails")->click();
  auto* dialog = page.window()->findChild<d::WaitingTrafficDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->isModal());
  EXPECT_EQ(dialog->windowTitle(), "Waiting to send to Q1AAA");
  auto* table = dialog->findChild<QTableWidget*>("waitingTable");
  EXPECT_EQ(table->rowCount(), 2);
  QStringList asked;
  // The hook runs inside the click on Cancel all, after "one" and "two" are waiting and before the
  // answer is given. The third chat must therefore survive the Yes.
  d::setPromptHook([&](const PromptRequest& r) {
    asked << r.title;
    h.queue("Q1AAA", "three");  // while the question is open
    return PromptAnswer{QMessageBox::Yes, std::nullopt};
  });
  cancel->click();
  h.settle();
  page.refresh();
  EXPECT_EQ(asked, QStringList{"Cancel all waiting"});
  const auto left = h.hub->waitingTraffic(false);
  ASSERT_EQ(left.size(), 1u);
  // The chat still waiting comes first, followed by one outcome line for each chat taken back.
  // Both outcomes read the same because the lines name the station, not the body.
  EXPECT_EQ(chatsChild<QLabel>(page, "waitingBarNote")->text(),
            QStringLiteral("\u23F3 1 item waiting for Q1AAA: message - %1\nMessage to Q1AAA: Cancelled before it went "
                           "out\nMessage to Q1AAA: Cancelled before it went out")
                .arg(left.front().status));
  // The dialog followed the snapshots: only the chat queued during the question.
  EXPECT_EQ(table->rowCount(), 1);
  // The station is matched without case or outer spaces, so the open dialog is reused. An empty
  // station stands for all traffic and gets a dialog of its own.
  showWaitingTraffic(&page, h.hub.get(), " Q1aaa ");
  EXPECT_EQ(page.window()->findChildren<d::WaitingTrafficDialog*>().size(), 1);
  showWaitingTraffic(&page, h.hub.get(), "");
  EXPECT_EQ(page.window()->findChildren<d::WaitingTrafficDialog*>().size(), 2);
  auto* rowCancel = qobject_cast<QToolButton*>(table->cellWidget(0, 3));
  ASSERT_NE(rowCancel, nullptr);
  EXPECT_EQ(rowCancel->text(), "Cancel");
  rowCancel->click();
  h.settle();
  // The hub has moved the chat on meanwhile; the row says what became of it.
  auto* result = dialog->findChild<QLabel*>("waitingResult");
  EXPECT_FALSE(result->isHidden());
  EXPECT_TRUE(result->text().startsWith("Message to Q1AAA: ")) << result->text().toStdString();
  dialog->refresh();
  // The remaining row may or may not still be cancellable by now, so the test only requires that
  // Cancel all is enabled exactly when the row has a button.
  EXPECT_EQ(dialog->findChild<QPushButton*>("waitingCancelAll")->isEnabled(),
            qobject_cast<QToolButton*>(table->cellWidget(0, 3)) != nullptr);
  const QImage image = dialog->grab().toImage();
  EXPECT_TRUE(image.save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath("chats_waiting_dialog.png")));
}

TEST(ChatsWaiting, QueueFullRefusalOffersToCancel) {
  WaitingHub h;
  ChatsPage& page = h.makePage();
  QStringList seen;
  d::setPromptHook([&](const PromptRequest& r) {
    seen << r.text;
    return PromptAnswer{QMessageBox::Ok, std::nullopt};
  });
  d::showSendRefusal(&page, h.hub.get(), "Not sent", "Something else went wrong.");
  h.queue("Q1AAA", "one");
  // These hooks write to the same list as the prompt hook, so two entries at the end mean one box
  // per refusal, whichever hook showed it. The chat still waiting shows that an unrelated refusal
  // cancels nothing.
  d::setWaitingPromptHooks([&](const QString& text) { seen << text; return true; }, [&](const QString& text) { seen << text; });
  d::showSendRefusal(&page, h.hub.get(), "Not sent", "Something else went wrong.");
  d::setWaitingPromptHooks(nullptr, nullptr);
  EXPECT_EQ(seen, QStringList({"Something else went wrong.", "Something else went wrong."}));
  EXPECT_EQ(h.hub->waitingTraffic(false).size(), 1u);

  const QString full = "Too many messages are already waiting to transmit.";
  std::vector<PromptRequest> boxes;
  d::setPromptHook([&](const PromptRequest& r) {
    boxes.push_back(r);
    return PromptAnswer{QMessageBox::Ok, std::nullopt};
  });
  d::showSendRefusal(&page, h.hub.get(), "Not sent", full);  // OK: nothing more
  ASSERT_EQ(boxes.size(), 1u);
  const QString status = h.hub->waitingTraffic(false).front().status;
  EXPECT_EQ(boxes[0].text, full + "\n\nWaiting now:\n  \u2022 Message to Q1AAA - " + status);
  EXPECT_EQ(boxes[0].items, QStringList{"Cancel it"});
  EXPECT_EQ(h.hub->waitingTraffic(false).size(), 1u);
  // Yes goes only to the warning, which accepts its action; the box reporting the outcome gets Ok.
  // With the box kept from the first refusal that makes three, the outcome being boxes[2].
  d::setPromptHook([&](const PromptRequest& r) {
    boxes.push_back(r);
    return PromptAnswer{r.kind == PromptRequest::Kind::Warning ? QMessageBox::Yes : QMessageBox::Ok, std::nullopt};
  });
  d::showSendRefusal(&page, h.hub.get(), "Not sent", full);  // the action: taken back, and told so
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].text, "Message to Q1AAA: Cancelled before it went out");
  h.settle();
  EXPECT_TRUE(h.hub->waitingTraffic(false).empty());
  h.queue("Q1AAA", "two");
  h.queue("Q2BBB", "three");
  d::showSendRefusal(&page, h.hub.get(), "Not sent", full);
  // With two chats waiting there is no single one to cancel, so the action opens the dialog for
  // all stations, with both rows.
  EXPECT_EQ(boxes.back().items, QStringList{"Review waiting…"});
  const auto dialogs = page.window()->findChildren<d::WaitingTrafficDialog*>();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs.front()->windowTitle(), "Waiting to send");
  EXPECT_EQ(dialogs.front()->findChild<QTableWidget*>("waitingTable")->rowCount(), 2);
}

}  // namespace
