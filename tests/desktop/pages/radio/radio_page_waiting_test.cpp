// The Live status tab's waiting traffic: the box, Review…, Cancel all
// waiting with its shown result, and the footer's waiting strip, on a hub
// whose chats stay queued until taken back.

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::ChatsHub;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioPage;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::WaitingTrafficDialog;

// A running HX48 hub and a shown radio page on it; every question is
// recorded and answered with `answer`.
struct WaitingRadio {
  WaitingRadio() {
    h.runOn(RadioTechnology::Hx48);
    tandrel::desktop::setPromptHook([this](const PromptRequest& r) {
      asked.push_back(r);
      if (duringQuestion) duringQuestion();
      PromptAnswer a;
      a.button = answer;
      return a;
    });
  }
  ~WaitingRadio() {
    page.reset();
    tandrel::desktop::setPromptHook(nullptr);
  }
  void queue(const QString& to, const QString& body) {
    ASSERT_EQ(h.hub->sendMessage(to, body, false, std::nullopt, QString(), std::nullopt), QString());
  }
  // The page shown, with one refresh as its own timer would make it.
  RadioPage& show() {
    page = std::make_unique<RadioPage>(h.hub.get());
    page->resize(900, 900);
    page->show();
    page->updateHealth();
    return *page;
  }
  template <typename T>
  T* named(const char* name) const {
    T* found = page->findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  bool resultShown() const { return !named<QLabel>("waitingResult")->isHidden(); }
  // A few turns of the hub's loop: a taken-back chat leaves the list there.
  void settle() {
    for (int i = 0; i < 5; ++i) h.hub->pump();
  }

  // Only the test turns the hub's loop (settle): processing events for the
  // page's own timers must not send what a question left waiting.
  ChatsHub h{QString(), 3600 * 1000};
  std::unique_ptr<RadioPage> page;
  std::vector<PromptRequest> asked;
  std::function<void()> duringQuestion;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
};

TEST(RadioPageWaiting, StoppedNothingToReviewOrCancel) {
  WaitingRadio w;
  w.h.hub->stop();
  w.show();
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->text(), "—");
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->toolTip(),
            "Your messages, requests and files not yet sent, and the letters you wrote that are still waiting for "
            "their station.");
  auto* review = w.named<QPushButton>("waitingReviewButton");
  auto* cancelAll = w.named<QPushButton>("cancelAllWaitingButton");
  EXPECT_EQ(review->text(), "Review…");
  EXPECT_EQ(review->toolTip(), "Everything waiting, each with its own Cancel.");
  EXPECT_EQ(cancelAll->text(), "Cancel all waiting");
  EXPECT_EQ(cancelAll->toolTip(),
            "Take back everything waiting now that can still be taken back: each one by its own Cancel, letters "
            "given up. Asks first. A file whose offer already went out is ended with a short ABORT; what is already "
            "sent is left as it is.");
  EXPECT_FALSE(review->isEnabled());
  EXPECT_FALSE(cancelAll->isEnabled());
  EXPECT_TRUE(w.named<QLabel>("waitingResult")->isHidden());
  EXPECT_TRUE(w.named<QLabel>("radioWaitingStrip")->isHidden());
  EXPECT_EQ(w.named<QLabel>("radioWaitingStrip")->text(), "");
}

TEST(RadioPageWaiting, TheBoxAndTheStripFollowWhatIsWaiting) {
  WaitingRadio w;
  w.show();
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->text(), "Nothing");
  EXPECT_FALSE(w.named<QPushButton>("waitingReviewButton")->isEnabled());
  EXPECT_FALSE(w.named<QPushButton>("cancelAllWaitingButton")->isEnabled());
  EXPECT_TRUE(w.named<QLabel>("radioWaitingStrip")->isHidden());

  // A chat already on the air is waiting but can no longer be taken back.
  tandrel::SlotMessage onAir;
  onAir.message.id = w.h.hub->runPrefix() + "on-air";
  onAir.message.dest = "q9abc";
  onAir.message.delivery = tandrel::DeliveryState::transmitting;
  onAir.message.client_request_id = 9;
  onAir.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  w.h.hub->upsertAxMessage(onAir);
  // A new page makes its first scan at once; the old one would wait out its second.
  w.show();
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->text(), "1 (1 message to Q9ABC)");
  EXPECT_TRUE(w.named<QPushButton>("waitingReviewButton")->isEnabled());
  EXPECT_FALSE(w.named<QPushButton>("cancelAllWaitingButton")->isEnabled());
  EXPECT_EQ(w.named<QLabel>("radioWaitingStrip")->text(), "Waiting to send: 1 · <a href=\"review\">Review…</a>");

  w.queue("Q1AAA", "one");
  w.queue("Q2BBB", "two");
  RadioPage& again = w.show();
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->text(), "3 (3 messages)");
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->textFormat(), Qt::PlainText);
  auto* strip = w.named<QLabel>("radioWaitingStrip");
  EXPECT_EQ(strip->text(), "Waiting to send: 3 · <a href=\"review\">Review…</a>");
  EXPECT_FALSE(strip->isHidden());
  EXPECT_TRUE(w.named<QPushButton>("waitingReviewButton")->isEnabled());
  EXPECT_TRUE(w.named<QPushButton>("cancelAllWaitingButton")->isEnabled());

  // Review… and the strip's link open one dialog of everything waiting.
  w.named<QPushButton>("waitingReviewButton")->click();
  auto dialogs = again.window()->findChildren<WaitingTrafficDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_EQ(dialogs.front()->windowTitle(), "Waiting to send");
  EXPECT_EQ(dialogs.front()->findChild<QTableWidget*>("waitingTable")->rowCount(), 3);
  dialogs.front()->hide();
  Q_EMIT strip->linkActivated(QStringLiteral("review"));
  dialogs = again.window()->findChildren<WaitingTrafficDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_TRUE(dialogs.front()->isVisible());

  // Declined: nothing taken back, no result.
  w.answer = QMessageBox::No;
  w.named<QPushButton>("cancelAllWaitingButton")->click();
  ASSERT_EQ(w.asked.size(), 1u);
  EXPECT_EQ(w.asked[0].title, "Cancel all waiting");
  EXPECT_TRUE(w.asked[0].text.startsWith("Cancel 2 waiting items?")) << w.asked[0].text.toStdString();
  EXPECT_FALSE(w.resultShown());
  EXPECT_EQ(w.h.hub->waitingTraffic(true).size(), 3u);

  // Yes: both taken back, the result shown and the box refreshed at once.
  w.answer = QMessageBox::Yes;
  w.named<QPushButton>("cancelAllWaitingButton")->click();
  ASSERT_EQ(w.asked.size(), 2u);
  EXPECT_TRUE(w.resultShown());
  EXPECT_EQ(w.named<QLabel>("waitingResult")->text(),
            "Message to Q1AAA: Cancelled before it went out\nMessage to Q2BBB: Cancelled before it went out");
  EXPECT_EQ(w.named<QLabel>("waitingResult")->textFormat(), Qt::PlainText);
  w.settle();
  const std::vector<tandrel::desktop::WaitingItem> left = w.h.hub->waitingTraffic(true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().key, onAir.message.id.c_str());
}

TEST(RadioPageWaiting, ASecondResultOutlivesTheFirstOnesTimer) {
  WaitingRadio w;
  w.queue("Q1AAA", "one");
  RadioPage& page = w.show();
  // Each question finds a new chat queued while it is open: left alone by
  // that cancel, it is what the next one takes back. The hub's loop does not
  // turn meanwhile, so none of them goes on the air; the earlier ones are
  // still listed until it does, and their lines lead the later results.
  const char* next[] = {"Q2BBB", "Q3CCC", "Q4DDD"};
  int asked = 0;
  w.duringQuestion = [&] { w.queue(next[asked++], "again"); };
  auto* result = w.named<QLabel>("waitingResult");
  auto* cancelAll = w.named<QPushButton>("cancelAllWaitingButton");

  // The first result's timer is due at once, the second's far later.
  page.setWaitingResultHideForTest(std::chrono::milliseconds(0));
  cancelAll->click();
  EXPECT_EQ(result->text(), "Message to Q1AAA: Cancelled before it went out");
  ASSERT_TRUE(cancelAll->isEnabled()) << "the chat queued during the question can still be taken back";
  page.setWaitingResultHideForTest(std::chrono::hours(1));
  cancelAll->click();
  EXPECT_TRUE(result->text().endsWith("Message to Q2BBB: Cancelled before it went out")) << result->text().toStdString();
  QCoreApplication::processEvents();  // the first timer fires
  EXPECT_FALSE(result->isHidden()) << "the first result's timer hid the second";

  // The newest result's own timer does hide it.
  page.setWaitingResultHideForTest(std::chrono::milliseconds(0));
  cancelAll->click();
  EXPECT_TRUE(result->text().endsWith("Message to Q3CCC: Cancelled before it went out")) << result->text().toStdString();
  EXPECT_FALSE(result->isHidden());
  QCoreApplication::processEvents();
  EXPECT_TRUE(result->isHidden());
  EXPECT_EQ(asked, 3);
}

// Letters this station wrote and still holds are waiting too: listed with
// where they stand, given up by Cancel all waiting. One carried for another
// station is the station's service and stays.
TEST(RadioPageWaiting, HeldLettersAreListedAndGivenUp) {
  WaitingRadio w;
  QString error;
  const QString own = w.h.hub->parkMail(QStringLiteral("W1AW"), QStringLiteral("see you at the field day"), &error);
  ASSERT_FALSE(own.isEmpty()) << error.toStdString();
  tandrel::desktop::MailStore* store = w.h.hub->mailStoreForTest();
  ASSERT_NE(store, nullptr);
  tandrel::desktop::MailMessage carried = *store->find(own.toStdString());
  carried.id = "carried-letter";
  carried.origin = QStringLiteral("k1abc");
  carried.final_recipient = QStringLiteral("n0zzz");
  ASSERT_TRUE(store->upsert(carried));
  w.queue("Q1AAA", "one");

  RadioPage& page = w.show();
  EXPECT_EQ(w.named<QLabel>("waitingToSend")->text(), "2 (1 message to Q1AAA, 1 letter to W1AW)");
  const std::vector<tandrel::desktop::WaitingItem> items = w.h.hub->waitingTraffic(true);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].kind, tandrel::desktop::WaitingKind::Letter);
  EXPECT_EQ(items[1].key, own);
  EXPECT_EQ(items[1].station, "W1AW");
  EXPECT_FALSE(items[1].status.isEmpty());
  EXPECT_TRUE(items[1].cancellable);
  EXPECT_EQ(w.h.hub->waitingTraffic(false).size(), 1u) << "the chats view leaves letters out";

  w.named<QPushButton>("waitingReviewButton")->click();
  auto dialogs = page.window()->findChildren<WaitingTrafficDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  auto* table = dialogs.front()->findChild<QTableWidget*>("waitingTable");
  ASSERT_EQ(table->rowCount(), 2);
  dialogs.front()->resize(760, 260);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialogs.front()->grab().save(
      QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath("radio_waiting_letters.png")));
  dialogs.front()->hide();

  w.named<QPushButton>("cancelAllWaitingButton")->click();
  ASSERT_EQ(w.asked.size(), 1u);
  EXPECT_TRUE(w.asked[0].text.startsWith("Cancel 2 waiting items?")) << w.asked[0].text.toStdString();
  EXPECT_TRUE(w.named<QLabel>("waitingResult")->text().contains("W1AW")) << w.named<QLabel>("waitingResult")->text().toStdString();
  EXPECT_EQ(store->find(own.toStdString())->custody_state, "cancelled");
  EXPECT_EQ(store->find("carried-letter")->custody_state, QString());
  w.settle();
  EXPECT_TRUE(w.h.hub->waitingTraffic(true).empty());
}

}  // namespace
