// Asking other stations for their lists and files from one hub: asks held
// while a request turn involves the station and sent at their turn.

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/engine/services/library_service.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::DeliveryState;
using tandrel::DirectedCommand;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioTechnology;
using namespace std::chrono_literals;

struct AskCase {
  const char* name;
  RadioTechnology technology;
};

// The row a request turn is tied to, as the history holds it.
const tandrel::ConversationMessage* askRow(EngineController& hub, const std::string& id) {
  for (const std::string& key : {id, hub.runPrefix() + id}) {
    if (const auto it = hub.history().find(key); it != hub.history().end()) return &it->second.message;
  }
  return nullptr;
}

void failAskRow(EngineController& hub, const std::string& id) {
  const tandrel::ConversationMessage* row = askRow(hub, id);
  ASSERT_NE(row, nullptr) << id;
  tandrel::SlotMessage slot;
  slot.message = *row;
  slot.message.delivery = DeliveryState::failed;
  hub.upsertAxMessage(slot);
}

TEST(EngineLibraryAsking, AsksMadeDuringAStationsTurnAreHeldAndSentAtTheirTurn) {
  const AskCase cases[] = {{"fsq", RadioTechnology::Fsq},
                           {"ax1200", RadioTechnology::Ax1200},
                           {"hx48", RadioTechnology::Hx48}};
  for (const AskCase& c : cases) {
    SCOPED_TRACE(c.name);
    keldrin::test::SoloHub solo;
    solo.start(c.technology);
    EngineController& hub = solo.hub;
    ASSERT_TRUE(hub.running());
    // A signal report to W1AW is still unanswered: its turn is open.
    hub.openRequestTurn(QString(), QStringLiteral("w1aw"), {}, DirectedCommand::SignalReport, {});
    const std::int64_t window = hub.requestTurnWindow(false);

    QString refusal;
    ASSERT_TRUE(hub.requestLibraryListing(QStringLiteral(" W1AW "), {}, &refusal)) << refusal.toStdString();
    ASSERT_TRUE(hub.requestLibraryFetch(QStringLiteral("W1AW"), 2, 0xabcU, &refusal, QStringLiteral("dir\\x.txt")))
        << refusal.toStdString();
    EXPECT_TRUE(refusal.isEmpty());
    // Held, not asked: no wait, no download noted, two placeholders that
    // say what they wait for.
    ASSERT_EQ(hub.heldRequests().size(), 2u);
    EXPECT_EQ(hub.heldRequests()[0].kind, 1);
    EXPECT_EQ(hub.heldRequests()[1].kind, 2);
    EXPECT_TRUE(hub.library().listingWaits.empty());
    EXPECT_TRUE(hub.library().fetchAttempts.empty());
    EXPECT_EQ(hub.libraryFetchWaitingFor(QStringLiteral("w1aw"), 2, 0xabcU), std::optional<QString>(QStringLiteral("W1AW")));
    EXPECT_EQ(hub.libraryFetchWaitingFor(QStringLiteral("w1aw"), 3, 0xabcU), std::nullopt);
    const std::string listingPlaceholder = hub.heldRequests()[0].rowId;
    {
      const tandrel::ConversationMessage* row = askRow(hub, listingPlaceholder);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->delivery_detail, "Waiting for W1AW's answer.");
      EXPECT_EQ(row->filename, std::optional<std::string>("zvk-lib"));
      EXPECT_EQ(askRow(hub, hub.heldRequests()[1].rowId)->filename, std::optional<std::string>("zvk-lib 2 00000abc"));
    }

    // Inside the window nothing leaves.
    solo.clock.advance(std::chrono::milliseconds(window - 1));
    hub.serviceRequestTurnsForTest(solo.clock.now());
    EXPECT_EQ(hub.heldRequests().size(), 2u);
    EXPECT_TRUE(hub.library().listingWaits.empty());

    // The report's turn ends: the list is asked without a second turn
    // check and opens a turn of its own, which the download now waits for.
    solo.clock.advance(2ms);
    hub.serviceRequestTurnsForTest(solo.clock.now());
    ASSERT_EQ(hub.library().listingWaits.count("w1aw"), 1u);
    EXPECT_EQ(askRow(hub, listingPlaceholder), nullptr) << "the placeholder gives way to the ask's own row";
    ASSERT_EQ(hub.openRequestTurns().size(), 1u);
    const std::string listingTurn = hub.openRequestTurns().front().id;
    EXPECT_EQ(hub.openRequestTurns().front().station, "w1aw");
    ASSERT_FALSE(listingTurn.empty());
    ASSERT_NE(askRow(hub, listingTurn), nullptr);
    EXPECT_EQ(askRow(hub, listingTurn)->filename, std::optional<std::string>("zvk-lib"));
    ASSERT_EQ(hub.heldRequests().size(), 1u);
    EXPECT_TRUE(hub.library().fetchAttempts.empty());

    // The list's ask ends: the download is asked in its turn.
    failAskRow(hub, listingTurn);
    hub.serviceRequestTurnsForTest(solo.clock.now());
    EXPECT_TRUE(hub.heldRequests().empty());
    ASSERT_EQ(hub.library().fetchAttempts.count("w1aw"), 1u);
    EXPECT_EQ(hub.library().fetchAttempts.at("w1aw").index, 2);
    EXPECT_EQ(hub.library().fetchAttempts.at("w1aw").fingerprint, 0xabcU);
    ASSERT_FALSE(hub.library().requestedDownloads.empty());
    EXPECT_EQ(hub.library().requestedDownloads.back().name, QStringLiteral("x.txt"));
    EXPECT_EQ(hub.libraryFetchWaitingFor(QStringLiteral("w1aw"), 2, 0xabcU), std::nullopt);
    ASSERT_EQ(hub.openRequestTurns().size(), 1u);
    EXPECT_EQ(askRow(hub, hub.openRequestTurns().front().id)->filename,
              std::optional<std::string>("zvk-lib 2 00000abc"));

    // Another station is not held by W1AW's turn.
    ASSERT_TRUE(hub.requestLibraryListing(QStringLiteral("K1ABC"), {}, &refusal)) << refusal.toStdString();
    EXPECT_EQ(hub.library().listingWaits.count("k1abc"), 1u);
    EXPECT_TRUE(hub.heldRequests().empty());
  }
}

TEST(EngineLibraryAsking, AHeldAskThatCanNoLongerGoFailsItsPlaceholderWithTheReason) {
  keldrin::test::SoloHub solo;
  solo.start(RadioTechnology::Ax1200);
  EngineController& hub = solo.hub;
  hub.openRequestTurn(QString(), QStringLiteral("w1aw"), {}, DirectedCommand::SignalReport, {});
  QString refusal;
  ASSERT_TRUE(hub.requestLibraryFetch(QStringLiteral("W1AW"), 1, 7, &refusal, QString()));
  ASSERT_EQ(hub.heldRequests().size(), 1u);
  const std::string placeholder = hub.heldRequests().front().rowId;
  // A route now stands for the station: at its turn the download is refused.
  tandrel::desktop::AppSettings().setValue(QStringLiteral("chats/routes"), QStringList{QStringLiteral("w1aw|k1rly")});
  solo.clock.advance(std::chrono::milliseconds(hub.requestTurnWindow(false) + 1));
  hub.serviceRequestTurnsForTest(solo.clock.now());
  EXPECT_TRUE(hub.heldRequests().empty());
  EXPECT_TRUE(hub.library().fetchAttempts.empty());
  const tandrel::ConversationMessage* row = askRow(hub, placeholder);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->delivery, DeliveryState::failed);
  EXPECT_EQ(QString::fromStdString(row->delivery_detail),
            hub.libraryRouteRefusal(QStringLiteral("W1AW"), {QStringLiteral("k1rly")}));
}


// A busy retry that has to wait for the turn of the fetch it retries is
// still the one retry: a second busy answer is not retried.
TEST(EngineLibraryAsking, ABusyRetryHeldForItsTurnIsStillTheOnlyRetry) {
  keldrin::test::SoloHub solo;
  solo.start(RadioTechnology::Ax1200);
  EngineController& hub = solo.hub;
  std::vector<QString> abandoned;
  QObject context;
  QObject::connect(&hub, &EngineController::libraryRetryAbandoned, &context,
                   [&](const QString& station, quint16, quint32) { abandoned.push_back(station); });
  QString refusal;
  ASSERT_TRUE(hub.requestLibraryFetch(QStringLiteral("W1AW"), 4, 0x99U, &refusal, QStringLiteral("x.txt")))
      << refusal.toStdString();
  ASSERT_EQ(hub.openRequestTurns().size(), 1u);
  const std::string turn = hub.openRequestTurns().front().id;
  const std::uint64_t ref = hub.library().fetchAttempts.at("w1aw").requestRef;
  const tandrel::desktop::SharedFolderAnswerSource ax{1, true};
  ASSERT_TRUE(hub.maybeRetryLibraryFetch("w1aw", ref, ax));
  // The retry comes while the fetch's turn is still open: it is held.
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !hub.heldRequests().empty(); }, 5s));
  EXPECT_TRUE(abandoned.empty());
  failAskRow(hub, turn);
  hub.serviceRequestTurnsForTest(solo.clock.now());
  ASSERT_TRUE(hub.heldRequests().empty());
  const auto& attempt = hub.library().fetchAttempts.at("w1aw");
  EXPECT_NE(attempt.requestRef, ref);
  EXPECT_TRUE(attempt.retried);
  EXPECT_FALSE(hub.maybeRetryLibraryFetch("w1aw", attempt.requestRef, ax));
}

}  // namespace
