/*
 * Checks four desktop helpers: a gate that holds a change back while a condition is true, the mark
 * on a choice not yet applied, the stored switch for advanced settings, and the wording of service
 * notices. The gate tests set flags in a GateRig, call recheck or fire the timer by hand, then run
 * the event loop so that a queued landing can arrive.
 */
#include "desktop/widgets/pending_change_gate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>

#include <gtest/gtest.h>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using namespace tandrel::desktop;

// The three callbacks capture this, so a rig must stay where it was built and not be copied or
// moved. Members are initialised in declaration order: owner has to stay above gate, whose
// initialiser takes its address.
struct GateRig {
  bool keyed = false;
  bool pending = true;
  int landed = 0;
  QObject owner;
  PendingChangeGate* gate = new PendingChangeGate(
      &owner, [this] { return keyed; }, [this] { return pending; },
      [this] {
        ++landed;
        pending = false;
      },
      250);
  QTimer* timer() const { return gate->findChild<QTimer*>(); }
  // Fires the timeout signal by name, so no test waits 250 ms. The call itself neither starts nor
  // stops the timer, so a change in isActive comes from the gate.
  void tick() { QMetaObject::invokeMethod(timer(), "timeout"); }
};

TEST(PendingChangeGate, LandsOnceWhenNotKeyed) {
  keldrin::test::qtApp();
  GateRig r;
  EXPECT_EQ(r.gate->objectName(), "pendingChangeGate");
  ASSERT_NE(r.timer(), nullptr);
  EXPECT_EQ(r.timer()->interval(), 250);
  r.gate->recheck();
  r.gate->recheck();  // same event-loop turn: still one landing
  EXPECT_EQ(r.landed, 0);  // queued, not run inline
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 1);
  r.gate->recheck();
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 1);  // nothing waits any more
}

TEST(PendingChangeGate, WaitsWhileKeyedAndLooksAgainEveryInterval) {
  keldrin::test::qtApp();
  GateRig r;
  r.keyed = true;
  r.gate->recheck();
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 0);
  EXPECT_TRUE(r.timer()->isActive());
  r.tick();  // still keyed
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 0);
  // Dropping the flag alone tells the gate nothing; the next tick notices it. That tick stops the
  // timer, and the landing is counted after events have run.
  r.keyed = false;
  r.tick();
  EXPECT_FALSE(r.timer()->isActive());
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 1);
}

TEST(PendingChangeGate, KeyedAgainBeforeTheLandingGoesBackToWaiting) {
  keldrin::test::qtApp();
  GateRig r;
  r.gate->recheck();
  // The landing is already queued when keyed turns true, so the gate must ask again on delivery.
  // It then leaves landed at 0 and starts the timer; pending stays true, so the later recheck
  // still lands once.
  r.keyed = true;
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 0);
  EXPECT_TRUE(r.timer()->isActive());
  r.keyed = false;
  r.gate->recheck();
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 1);
}

TEST(PendingChangeGate, NothingWaitingStopsTheTimer) {
  keldrin::test::qtApp();
  GateRig r;
  r.keyed = true;
  r.gate->recheck();
  ASSERT_TRUE(r.timer()->isActive());
  r.pending = false;  // the change was dropped (radio stopped)
  r.gate->recheck();
  EXPECT_FALSE(r.timer()->isActive());
  // A landing queued before the change was dropped does nothing.
  r.keyed = false;
  // Pending is true just long enough for recheck to queue a landing. It is false again before
  // events run, so landed stays 0 only if the queued call reads pending afresh.
  r.pending = true;
  r.gate->recheck();
  r.pending = false;
  QCoreApplication::processEvents();
  EXPECT_EQ(r.landed, 0);
}

TEST(PendingChoice, TooltipTellsWhenTheChoiceApplies) {
  keldrin::test::qtApp();
  QComboBox box;
  showPendingChoice(&box, "FSQ-6", "the channel is quiet");
  EXPECT_EQ(box.toolTip(), "<br><br><b>FSQ-6 is applied when the channel is quiet.</b>");
  EXPECT_TRUE(box.property("pending").toBool());

  QComboBox named;
  named.setToolTip("FSQ speed");
  showPendingChoice(&named, "<A&B>", "");
  EXPECT_EQ(named.toolTip(), "FSQ speed<br><br><b>&lt;A&amp;B&gt; is applied when this transmission finishes.</b>");
  // The same state again changes nothing.
  named.setToolTip("touched");
  // The text "touched" acts as a tripwire: a call that rebuilt the tooltip for an unchanged label
  // and condition would overwrite it.
  showPendingChoice(&named, "<A&B>", "");
  EXPECT_EQ(named.toolTip(), "touched");
  // A new condition is a new state.
  showPendingChoice(&named, "<A&B>", "HX48 is idle");
  // The text is rebuilt from the box's earlier tooltip, FSQ speed, and not from the current one,
  // so marks do not pile up.
  EXPECT_EQ(named.toolTip(), "FSQ speed<br><br><b>&lt;A&amp;B&gt; is applied when HX48 is idle.</b>");
  // No label: the box's own tooltip and no pending mark.
  showPendingChoice(&named, "", "HX48 is idle");
  EXPECT_EQ(named.toolTip(), "FSQ speed");
  EXPECT_FALSE(named.property("pending").toBool());
  EXPECT_EQ(named.property("keldrinPendingLabel").toString(), "");
  showPendingChoice(nullptr, "x", "y");
}

TEST(PendingChoice, StyleSheetFollowsThePendingMark) {
  keldrin::test::qtApp();
  QWidget host;
  host.setStyleSheet("QComboBox[pending=\"true\"] { color: rgb(200, 10, 20); }");
  auto* box = new QComboBox(&host);
  // Polishing first makes plain the colour under the style sheet. Qt does not re-evaluate a
  // property selector when the property changes, so both colour checks need showPendingChoice to
  // have the box polished again.
  box->ensurePolished();
  const QColor plain = box->palette().color(QPalette::Text);
  showPendingChoice(box, "FSQ-6", "");
  EXPECT_EQ(box->palette().color(QPalette::Text), QColor(200, 10, 20));
  showPendingChoice(box, "", "");
  EXPECT_EQ(box->palette().color(QPalette::Text), plain);
}

class AdvancedToggleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QCoreApplication::setOrganizationName("KeldrinTest");
    QCoreApplication::setApplicationName("AdvancedToggle");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.base() + "/appwide");
  }
  void TearDown() override {
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QString());
  }
  keldrin::test::ScratchRoot scratch;
};

TEST_F(AdvancedToggleTest, OlderAppWideValueMovesIntoTheProfile) {
  {
    QSettings appWide;
    appWide.setValue("radio/show_advanced", true);
  }
  EXPECT_FALSE(AppSettings().contains("radio/show_advanced"));
  EXPECT_TRUE(advancedToggleValue("radio/show_advanced"));
  EXPECT_TRUE(AppSettings().contains("radio/show_advanced"));
  EXPECT_NE(keldrin::test::readText(paths::configFile()).find("show_advanced=true"), std::string::npos);
  // From then on the profile holds it.
  QSettings().setValue("radio/show_advanced", false);
  EXPECT_TRUE(advancedToggleValue("radio/show_advanced"));
  // A key stored in neither place reads as false, and reading it must not create an entry in the
  // profile.
  EXPECT_FALSE(advancedToggleValue("ui/channel_advanced"));
  EXPECT_FALSE(AppSettings().contains("ui/channel_advanced"));
}

TEST_F(AdvancedToggleTest, ToggleShowsRowsAndRemembers) {
  QWidget page;
  auto* form = new QFormLayout(&page);
  auto* extra = new QLabel("extra", &page);
  auto* field = new QLabel("field", &page);
  auto* rowLayout = new QHBoxLayout;
  rowLayout->addWidget(new QLabel("in a layout"));
  form->addRow("Plain", new QLabel("always"));
  form->addRow("Widget row", field);
  form->addRow("Layout row", rowLayout);
  form->addRow(extra);
  form->setRowVisible(field, false);
  form->setRowVisible(rowLayout, false);
  extra->hide();
  AdvancedVisibility vis;
  vis.widgets = {extra};
  vis.formWidgetRows = {{form, field}};
  vis.formLayoutRows = {{form, rowLayout}};
  int changes = 0;
  QCheckBox* box = makeAdvancedToggle("ui/channel_advanced", &vis, [&] { ++changes; }, &page);
  EXPECT_EQ(box->objectName(), "ui_channel_advanced");
  EXPECT_EQ(box->text(), "Show advanced settings");
  EXPECT_EQ(box->parent(), &page);
  EXPECT_FALSE(box->isChecked());
  // A widget counts as visible only when its ancestors are shown too, so the page must be shown
  // before extra is checked.
  page.show();
  box->setChecked(true);
  EXPECT_TRUE(vis.shown);
  EXPECT_TRUE(extra->isVisible());
  EXPECT_TRUE(form->isRowVisible(field));
  EXPECT_TRUE(form->isRowVisible(rowLayout));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(AppSettings().value("ui/channel_advanced").toBool());

  // A second box made from the stored value starts checked and touches nothing.
  AdvancedVisibility other;
  other.widgets = {extra};
  extra->hide();
  QCheckBox* again = makeAdvancedToggle("ui/channel_advanced", &other, nullptr, &page);
  // The box takes its state from the stored true, but making it does not apply that state:
  // other.shown stays false and extra stays hidden.
  EXPECT_TRUE(again->isChecked());
  EXPECT_FALSE(other.shown);
  EXPECT_FALSE(extra->isVisible());
  again->setChecked(false);  // no change handler given
  EXPECT_FALSE(AppSettings().value("ui/channel_advanced").toBool());
}

TEST(ServiceNoticeShortForms, LongAndShortWording) {
  struct Case {
    int kind;
    QString peer;
    QStringList forms;
  };
  // Kinds 1 to 5 give two wordings, the longer first. Kinds 0 and 6 and an empty peer give an
  // empty list, so a caller must cope with no forms at all.
  const std::vector<Case> cases = {
      {1, "Q9ABC", {"Mail → Q9ABC", "→ Q9ABC"}},
      {2, "Q9ABC-7", {"Delivered → Q9ABC-7", "✓ Q9ABC-7"}},
      {3, "Q9ABC", {"Mail from Q9ABC", "← Q9ABC"}},
      {4, "Q9ABC", {"Files → Q9ABC", "→ Q9ABC"}},
      {5, "Q9ABC", {"Files ← Q9ABC", "← Q9ABC"}},
      {0, "Q9ABC", {}},
      {6, "Q9ABC", {}},
      {2, "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceNoticeShortForms({c.kind, c.peer}), c.forms) << c.kind;
}

}  // namespace
