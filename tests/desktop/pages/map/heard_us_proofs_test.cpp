// Which records prove that another station decoded this one, and folding
// them into the map once.

#include <gtest/gtest.h>

#include "desktop/pages/map/heard_us_proofs.h"
#include "tests/desktop/pages/map/map_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using keldrin::test::mapAt;
using keldrin::test::mapRow;
using keldrin::test::slotted;

// The station from whose side each record is judged. Records below spell it K1OWN, once with a
// leading blank, and must still be recognised as this station, so callsign matching ignores case
// and surrounding blanks.
const std::string kProofOwn = "k1own";

// An outgoing message from this station that is a proof as it stands. The cases start from it and
// change a field or two, so a lost or different proof can be traced to that change.
ConversationMessage delivered(std::string dest) {
  ConversationMessage m = mapRow("o1", false, kProofOwn, std::move(dest), "hello", 10);
  m.delivery = DeliveryState::delivered;
  return m;
}

// One history row with the proof it must give. An empty `evidence` means the row proves nothing,
// and `station` is then never compared.
struct RowCase {
  const char* name;
  ConversationMessage row;
  std::optional<HeardUsEvidence> evidence;
  std::string station;
};

// Within a block the same message is changed step by step and push_back stores a copy each time,
// so changes pile up from case to case. Reordering the lines, or dropping a reset, changes what
// the later cases test.
std::vector<RowCase> rowCases() {
  std::vector<RowCase> cases;
  cases.push_back({"acknowledged", delivered("W1AW"), HeardUsEvidence::MessageAcknowledged, "w1aw"});
  {
    ConversationMessage m = delivered("w1aw");
    m.delivery = DeliveryState::partly_delivered;
    // Partial delivery proves something only if at least one unit was acknowledged: 1 gives a
    // proof, 0 gives none though the delivery state is the same.
    m.ax_acknowledged_units = 1;
    cases.push_back({"partly with units", m, HeardUsEvidence::MessageAcknowledged, "w1aw"});
    m.ax_acknowledged_units = 0;
    cases.push_back({"partly without units", m, std::nullopt, ""});
  }
  {
    ConversationMessage m = delivered("w1aw");
    // Zero is a status that is present, not a missing one, and it turns the plain acknowledgement
    // into an answered request. It is reset afterwards so that the next case rests on
    // `ax_presentation` alone.
    m.ax_action_status = 0;
    cases.push_back({"request answered", m, HeardUsEvidence::RequestAnswered, "w1aw"});
    m.ax_action_status.reset();
    m.ax_presentation = 4;
    cases.push_back({"file replied", m, HeardUsEvidence::FileTransferReplied, "w1aw"});
  }
  {
    ConversationMessage m = delivered("w1aw");
    m.delivery = DeliveryState::sent;
    cases.push_back({"only sent", m, std::nullopt, ""});
  }
  // Marked delivered, but neither allcall nor a group names one station that could be credited
  // with hearing us.
  cases.push_back({"to allcall", delivered("allcall"), std::nullopt, ""});
  cases.push_back({"to a group", delivered("@ares"), std::nullopt, ""});
  {
    ConversationMessage m = delivered("w1aw");
    // Only the id differs from the acknowledged case, and that is enough to rule the row out.
    m.id = "act-ans-5";
    cases.push_back({"own answer", m, std::nullopt, ""});
  }
  {
    ConversationMessage m = delivered("w1aw");
    m.relay_via = "N2RLY;N3TWO";
    // The path has two relays. At progress 1 the row proves nothing, even though it is marked
    // delivered; at 2 the credit goes to the first relay, n2rly, the station that took our signal
    // directly, and not to the addressee w1aw.
    m.relay_progress = 1;
    cases.push_back({"relay not yet carried", m, std::nullopt, ""});
    m.relay_progress = 2;
    cases.push_back({"relayed onward", m, HeardUsEvidence::RelayedOnward, "n2rly"});
  }
  {
    // An incoming answer counts only if it came straight from its sender and was addressed to us.
    // Each field that breaks this is reset before the next is set, so every refusal has a single
    // cause.
    ConversationMessage m = mapRow("i1", true, "W1AW", kProofOwn, "snr=12 dB", 20);
    cases.push_back({"signal report answer", m, HeardUsEvidence::SignalReportAnswered, "w1aw"});
    m.relayed_from = "n2rly";
    cases.push_back({"relayed answer", m, std::nullopt, ""});
    m.relayed_from.reset();
    m.ax_via = "digi";
    cases.push_back({"through a digipeater", m, std::nullopt, ""});
    m.ax_via.reset();
    m.dest = "someone";
    cases.push_back({"addressed elsewhere", m, std::nullopt, ""});
  }
  {
    ConversationMessage m = mapRow("i2", true, "W1AW", kProofOwn, "Heard:\nN2RLY,10:30,12", 20);
    cases.push_back({"heard list answer", m, HeardUsEvidence::HeardListAnswered, "w1aw"});
    m.role = MessageRole::automatic;
    m.body = "caps: chat files";
    cases.push_back({"capabilities", m, HeardUsEvidence::CapabilitiesAnswered, "w1aw"});
    // The `automatic` flag and the automatic role are different things: the role is already set in
    // the case above, which is a proof, while the flag cancels it.
    m.automatic = true;
    cases.push_back({"automatic traffic", m, std::nullopt, ""});
  }
  {
    // Station-action answers as AX1200 and HX48 file them; a request heard is none.
    ConversationMessage m = mapRow("1-1/ax-act-rsp-4-9-w1aw", true, "W1AW", kProofOwn, "W1AW heard you at 7.0 dB", 20);
    m.transport_kind = transport::LinkTransportKind::ax25;
    m.command = DirectedCommand::SignalReport;
    m.ax_action_status = 0;
    cases.push_back({"ax1200 signal report answer", m, HeardUsEvidence::SignalReportAnswered, "w1aw"});
    m.id = "1-1/hx-act-rsp-w1aw-9";
    m.transport_kind = transport::LinkTransportKind::hx48;
    m.command = DirectedCommand::HeardList;
    cases.push_back({"hx48 heard-list answer", m, HeardUsEvidence::HeardListAnswered, "w1aw"});
    // Transport, command and status stay as in the answer above, so the id alone tells a request
    // from an answer.
    m.id = "1-1/hx-act-req-w1aw-9";
    cases.push_back({"hx48 request heard", m, std::nullopt, ""});
  }
  {
    ConversationMessage m = mapRow("i3", true, "W1AW", kProofOwn, "x", 20);
    m.transport_kind = transport::LinkTransportKind::hx48;
    m.command = DirectedCommand::HeardList;
    // With a body of just "x" the evidence must come from the command, and with an id that marks
    // no station action the role decides: automatic proves, none does not.
    m.role = MessageRole::automatic;
    cases.push_back({"hx48 heard list", m, HeardUsEvidence::HeardListAnswered, "w1aw"});
    m.role = MessageRole::none;
    cases.push_back({"hx48 by hand", m, std::nullopt, ""});
  }
  return cases;
}

TEST(HeardUsProofs, HistoryRows) {
  for (const RowCase& c : rowCases()) {
    SCOPED_TRACE(c.name);
    const auto proof = heard_us_proof(c.row, kProofOwn);
    // ASSERT leaves the whole test at the first mismatch, which also keeps the dereference of
    // `c.evidence` below from reaching an empty optional.
    ASSERT_EQ(proof.has_value(), c.evidence.has_value());
    if (!proof) continue;
    EXPECT_EQ(proof->evidence, *c.evidence);
    EXPECT_EQ(proof->station, c.station);
    EXPECT_EQ(proof->at, c.row.timestamp);
    // Without an own callsign even a row that has just proved something must prove nothing.
    EXPECT_FALSE(heard_us_proof(c.row, "").has_value());
  }
}

TEST(HeardUsProofs, RelayedOnwardTakesTheCarriedTime) {
  ConversationMessage m = delivered("w1aw");
  m.relay_via = "N2RLY";
  m.relay_progress = 2;
  // Later than the row's own time, so the two can be told apart. The relayed row in HistoryRows
  // sets no carried time and is expected to give the row's timestamp instead.
  m.carried_at = mapAt(99);
  const auto proof = heard_us_proof(m, kProofOwn);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->at, mapAt(99));
  EXPECT_EQ(heard_us_wording(proof->evidence), "relaying your message onward");
}

TEST(HeardUsProofs, FileRecords) {
  FileHistoryRecord r;
  r.id = "f1";
  r.transport = "zvk-fsq";
  r.station = "  W1AW ";
  r.status = "completed";
  // The odd 123 milliseconds show that the time is carried over without rounding to seconds.
  r.completed_at = QDateTime::fromMSecsSinceEpoch(1'800'000'000'123);
  struct Case {
    const char* name;
    std::function<void(FileHistoryRecord&)> change;
    bool proves;
  };
  // A failed transfer still proves contact if blocks were completed, as with the two hx48 blocks,
  // but not without them. Transport names, unlike callsigns, must match in case: "zvk-fsq" counts
  // and "ZVK-FSQ" does not.
  const std::vector<Case> cases = {
      {"completed", [](FileHistoryRecord&) {}, true},
      {"hx48 with blocks", [](FileHistoryRecord& x) { x.transport = "zvk-hx48"; x.status = "failed"; x.completed_blocks = 2; }, true},
      {"ax1200", [](FileHistoryRecord& x) { x.transport = "ax1200"; }, true},
      {"unknown transport", [](FileHistoryRecord& x) { x.transport = "ZVK-FSQ"; }, false},
      {"incoming", [](FileHistoryRecord& x) { x.incoming = true; }, false},
      {"nothing got through", [](FileHistoryRecord& x) { x.status = "failed"; }, false},
      {"no time", [](FileHistoryRecord& x) { x.completed_at = QDateTime(); }, false},
      {"own station", [](FileHistoryRecord& x) { x.station = "K1OWN"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so unlike in the row cases no change carries over.
    FileHistoryRecord x = r;
    c.change(x);
    const auto proof = heard_us_proof(x, kProofOwn);
    ASSERT_EQ(proof.has_value(), c.proves);
    if (!proof) continue;
    EXPECT_EQ(proof->station, "w1aw");
    EXPECT_EQ(proof->evidence, HeardUsEvidence::FileTransferReplied);
    EXPECT_EQ(proof->at, WallTime(std::chrono::milliseconds(1'800'000'000'123)));
  }
}

TEST(HeardUsProofs, Letters) {
  MailMessage l;
  l.id = "L1";
  l.origin = " K1OWN";
  l.via = "N2BOX";
  // A transferred letter credits the station in `via`, at the time custody changed.
  l.custody_state = "transferred";
  l.custody_changed_at = QDateTime::fromSecsSinceEpoch(1'800'000'050);
  auto p = heard_us_proof(l, kProofOwn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->station, "n2box");
  EXPECT_EQ(p->evidence, HeardUsEvidence::LetterAccepted);
  EXPECT_EQ(p->sourceId, "L1");
  EXPECT_EQ(p->at, mapAt(50));

  // A delivered letter credits `delivered_by` instead. With no custody time set, the proof has to
  // be dated from the other two, and of 10 and 30 it takes the last announcement, 30.
  l.via.clear();
  l.custody_state = "delivered";
  l.delivered_by = "w1aw";
  l.final_recipient = "W1AW";
  l.custody_changed_at = QDateTime();
  l.received_at = QDateTime::fromSecsSinceEpoch(1'800'000'010);
  l.last_announce_at = QDateTime::fromSecsSinceEpoch(1'800'000'030);
  p = heard_us_proof(l, kProofOwn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->station, "w1aw");
  EXPECT_EQ(p->evidence, HeardUsEvidence::LetterAcknowledged);
  EXPECT_EQ(p->at, mapAt(30));

  l.custody_state = "held";
  EXPECT_FALSE(heard_us_proof(l, kProofOwn));
  // Back to a state that proves, so that the foreign origin is the only reason left for refusing.
  l.custody_state = "delivered";
  l.origin = "someone";
  EXPECT_FALSE(heard_us_proof(l, kProofOwn));
}

TEST(HeardUsProofs, WordingOfEveryKind) {
  EXPECT_EQ(heard_us_wording(HeardUsEvidence::MessageAcknowledged), "its acknowledgement of your message");
  EXPECT_EQ(heard_us_wording(HeardUsEvidence::OwnHeardList), "its own heard list");
  EXPECT_EQ(heard_us_wording(HeardUsEvidence::LetterAcknowledged), "its acknowledgement of your letter");
  // A value without a wording gives empty text.
  EXPECT_EQ(heard_us_wording(static_cast<HeardUsEvidence>(11)), "");
}

TEST(HeardUsProofs, FoldingAddsEachProofOnce) {
  MailMessage l;
  l.id = "L1";
  l.origin = "k1own";
  l.via = "n2box";
  l.custody_state = "transferred";
  l.custody_changed_at = QDateTime::fromSecsSinceEpoch(1'800'000'050);
  MailMessage pending = l;
  pending.id = "L2";
  pending.custody_state = "held";
  NetworkMap map;
  std::set<std::string> folded;
  // The return value counts the proofs newly added. The second call gets the same letters and adds
  // none, because the id of the first is by then in `folded`.
  EXPECT_EQ(fold_mail_custody({l, pending}, kProofOwn, map, folded), 1);
  EXPECT_EQ(fold_mail_custody({l, pending}, kProofOwn, map, folded), 0);
  EXPECT_EQ(folded, (std::set<std::string>{"L1"}));  // the held letter is looked at again
  ASSERT_EQ(map.edges().size(), 1u);
  // The edge runs from the other station as hearer to this one as heard, since the proof is that
  // they decoded us.
  EXPECT_EQ(map.edges()[0].hearer, "n2box");
  EXPECT_EQ(map.edges()[0].heard, kProofOwn);
  EXPECT_TRUE(map.edges()[0].confirmed);
  EXPECT_EQ(map.edges()[0].confirmed_by, "its acceptance of your letter");

  FileHistoryRecord r;
  r.id = "f1";
  r.transport = "ax1200";
  r.station = "w1aw";
  // Still running, so it proves nothing even with a completion time set. Its id must not be
  // remembered at this point, or the same record could not be added once it is completed.
  r.status = "running";
  r.completed_at = QDateTime::fromSecsSinceEpoch(1'800'000'060);
  std::set<std::string> rows;
  std::set<std::string> files;
  EXPECT_EQ(fold_receipts_and_files({}, {r}, kProofOwn, map, rows, files), 0);
  r.status = "completed";
  EXPECT_EQ(fold_receipts_and_files({}, {r}, kProofOwn, map, rows, files), 1);
  EXPECT_EQ(fold_receipts_and_files({}, {r}, kProofOwn, map, rows, files), 0);
  EXPECT_EQ(fold_receipts_and_files({}, {r}, "", map, rows, files), 0);
}

TEST(HeardUsProofs, CapabilityAnswers) {
  // Our own call and allcall are dropped, and the two that remain keep their input order, which
  // the indexes below rely on.
  const auto proofs = heard_us_capability_answers(
      {{"w1aw", mapAt(5)}, {"k1own", mapAt(6)}, {"allcall", mapAt(7)}, {"n2rly", mapAt(8)}}, kProofOwn);
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[0].station, "w1aw");
  EXPECT_EQ(proofs[1].station, "n2rly");
  EXPECT_EQ(proofs[1].evidence, HeardUsEvidence::CapabilitiesAnswered);
  EXPECT_TRUE(heard_us_capability_answers({{"w1aw", mapAt(5)}}, "").empty());
}

}  // namespace
