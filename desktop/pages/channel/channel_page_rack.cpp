// The FSQ slot selector and decoder rack of the Channel page, and the
// station's own names the feed is worded with.

#include <QCoreApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/runtimes/radio_technology.h"
#include "desktop/engine/views/channel_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/channel/channel_state.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

// Gathers the names this station answers to: the trimmed base name, the FSQ and AX identities and,
// while the engine runs, its local endpoint. All are upper-cased, so whatever compares against
// them must use upper case too. A null engine is allowed and leaves just the saved names.
ChannelLocalStation channel_local_station(const ChannelView* engine) {
  const StationIdentity identity = load_station_identity(AppSettings());
  ChannelLocalStation station;
  station.fsqIdentity = identity.fsqIdentity().toUpper();
  station.axSource = identity.axSource().toUpper();
  QList<QString> names{identity.base.trimmed().toUpper(), station.fsqIdentity, station.axSource};
  if (engine && engine->running()) names << engine->localEndpoint().toUpper();
  station.identities = ChannelLocalIdentities(names);
  return station;
}

namespace {

// Deletes at once, not through the event loop, so it must not run inside a signal handler of a
// widget in the layout. Taking an item out does not free its widget, which would otherwise stay
// visible under its parent; stretches have no widget, hence the test.
void emptyLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    delete item;
  }
}

QLabel* hintLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("hintLabel"));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The context is given in full so that this free function shares the translations of ChannelPage's
// own tr() calls. A head without a mode gets the generic name.
QString headTitle(const ReceiveHead& head) {
  return head.mode ? fsqModeLabel(*head.mode) : QCoreApplication::translate("tandrel::desktop::ChannelPage", "FSQ decoder");
}

}  // namespace

// Destroys and recreates the slot buttons, while refreshDecoderSlotSelector only restyles existing
// ones. Button i in slotButtons_ stands for slot i of the plan, and the refresh relies on that
// match.
void ChannelPage::rebuildDecoderSlotSelector() {
  if (!decoderSlots_) return;
  emptyLayout(decoderSlots_->layout());
  slotButtons_.clear();
  const std::optional<FsqDecoderPlan> fsq = engine_ ? engine_->fsqDecoderPlan() : std::nullopt;
  if (!fsq) {
    decoderSlots_->layout()->addWidget(hintLabel(tr("No active slots"), decoderSlots_));
    static_cast<QHBoxLayout*>(decoderSlots_->layout())->addStretch(1);
    return;
  }
  const auto& plan = fsq->slots;
  if (plan.empty()) return;
  // A remembered slot can lie beyond a smaller plan: slot 5 of a three-slot plan becomes 2. The
  // empty plan has to be ruled out first, since clamping between 0 and -1 is undefined.
  decoderSlot_ = std::clamp(decoderSlot_, 0, static_cast<int>(plan.size()) - 1);
  for (int i = 0; i < static_cast<int>(plan.size()); ++i) {
    auto* button = new QToolButton(decoderSlots_);
    button->setObjectName(QStringLiteral("decoderSlotButton"));
    button->setCheckable(true);
    button->setText(QStringLiteral("S%1").arg(i + 1));
    button->setMinimumSize(72, 34);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(tr("Monitor slot %1").arg(i + 1));
    // The loop index is captured by value, so each button keeps its own slot number after the loop
    // ends.
    connect(button, &QToolButton::clicked, this, [this, i] { chooseDecoderSlot(i); });
    decoderSlots_->layout()->addWidget(button);
    slotButtons_.push_back(button);
  }
  static_cast<QHBoxLayout*>(decoderSlots_->layout())->addStretch(1);
  refreshDecoderSlotSelector();
}

void ChannelPage::refreshDecoderSlotSelector() {
  const std::optional<FsqDecoderPlan> fsq = engine_ ? engine_->fsqDecoderPlan() : std::nullopt;
  // A plan exists only when engine_ is set, so this return also covers the engine_ calls below.
  if (!fsq) return;
  const auto& plan = fsq->slots;
  const ChannelActivity snapshot = engine_->channelActivity();
  const RadioConfig& config = engine_->runningConfig();
  // Some link technologies give no channel state. The flag goes to channel_state so that "not
  // busy" can be told apart from "cannot tell".
  const bool known = ax25_link_requirements(config.technology, config.linkKind).channel_state;
  struct Look {
    const char* background;
    const char* text;
    const char* border;
  };
  // Indexed by the numeric value of ChannelState, so the rows must keep that enum's order and a
  // new state needs a row here.
  static constexpr Look looks[] = {{"#e8f5ed", "#173d27", "#4f9b6b"},
                                   {"#fff2d2", "#5f3c00", "#c58b18"},
                                   {"#fde8e8", "#721c1c", "#c94a4a"},
                                   {"#eef0f2", "#3d4550", "#8a939c"}};
  // The plan is fetched afresh and may differ in length from the buttons built earlier, so the
  // shorter of the two ends the loop. A slot missing from the busy list counts as not busy.
  for (std::size_t i = 0; i < plan.size() && i < slotButtons_.size(); ++i) {
    const bool busy = i < snapshot.busy.size() && snapshot.busy[i];
    const bool sending = snapshot.transmitting && *snapshot.transmitting == i;
    const ChannelState state = channel_state(known, busy, sending);
    const bool selected = static_cast<int>(i) == decoderSlot_;
    QToolButton* button = slotButtons_[i];
    // Clicking a checkable button flips it by itself; setting the state from decoderSlot_ keeps
    // exactly the chosen slot checked.
    button->setChecked(selected);
    const Look& look = looks[static_cast<int>(state)];
    const QString sheet =
        QStringLiteral("QToolButton#decoderSlotButton{background:%1;color:%2;border:%3px solid %4;border-radius:6px;"
                       "font-weight:700;padding:6px 14px;}")
            .arg(QLatin1String(look.background), QLatin1String(look.text))
            .arg(selected ? 2 : 1)
            .arg(selected ? QStringLiteral("#1769aa") : QLatin1String(look.border));
    if (button->styleSheet() != sheet) button->setStyleSheet(sheet);
    setChangedToolTip(button, tr("Slot %1 \u00b7 %2 Hz \u00b7 %3")
                                  .arg(i + 1)
                                  .arg(plan[i].center_hz, 0, 'f', 0)
                                  .arg(channel_state_word(state)));
  }
}

// Runs from a slot button's own click. The choice is stored at once, and the head filter dropped
// because it belonged to the slot being left, so the deferred rebuild sees both values.
void ChannelPage::chooseDecoderSlot(int slot) {
  decoderSlot_ = slot;
  decoderFilterHead_ = -1;
  AppSettings().setValue(QStringLiteral("ui/channel_decoder_slot"), slot);
  updateScopedClearButton();
  // The rebuild deletes the slot buttons, including the one still emitting this click, so it waits
  // for the event loop. With the page as context, the call is dropped if the page is destroyed
  // first.
  QTimer::singleShot(0, this, [this] {
    rebuildDecoderRack();
    applyHistoryFilter();
  });
}

void ChannelPage::rebuildDecoderRack() {
  if (!rackInner_) return;
  // Must come before the cards are chosen, because it may clamp decoderSlot_, and the filter check
  // and card loop below both compare against that value.
  rebuildDecoderSlotSelector();
  auto* layout = static_cast<QHBoxLayout*>(rackInner_->layout());
  emptyLayout(layout);
  // The buttons and labels these entries point to were just deleted with the layout's contents.
  cards_.clear();
  const std::optional<FsqDecoderPlan> fsq = engine_ ? engine_->fsqDecoderPlan() : std::nullopt;
  if (!fsq) {
    decoderFilterHead_ = -1;
    layout->addWidget(hintLabel(tr("Start the radio to activate decoder heads."), rackInner_));
    layout->addStretch(1);
    return;
  }
  const auto& heads = fsq->heads;
  // The filter survives a rebuild only if its head still exists and sits in the chosen slot. The
  // range test comes first so that headSlots is not read past its end: filter 3 with two heads
  // resets to -1 without the lookup.
  if (decoderFilterHead_ >= static_cast<int>(heads.size()) ||
      (decoderFilterHead_ >= 0 &&
       static_cast<int>(fsq->headSlots[static_cast<std::size_t>(decoderFilterHead_)]) != decoderSlot_))
    decoderFilterHead_ = -1;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (static_cast<int>(fsq->headSlots[i]) != decoderSlot_) continue;
    auto* card = new QToolButton(rackInner_);
    card->setObjectName(QStringLiteral("decoderCard"));
    card->setCheckable(true);
    card->setFixedSize(210, 105);
    // Heads are numbered across the whole plan, not per slot: if slot 1 holds heads 1 and 2, the
    // first card of slot 2 is head 3.
    card->setAccessibleName(tr("Slot %1 decoder head %2").arg(decoderSlot_ + 1).arg(i + 1));
    card->setCursor(Qt::PointingHandCursor);
    card->setFocusPolicy(Qt::StrongFocus);
    card->setToolTip(tr("Click to show only receptions observed by this decoder.") + QStringLiteral("\n\n") +
                     decoder_card_figures_explanation());
    const int head = static_cast<int>(i);
    connect(card, &QToolButton::clicked, this, [this, head] { toggleDecoderFilter(head); });
    auto* box = new QVBoxLayout(card);
    box->setContentsMargins(10, 7, 10, 7);
    box->setSpacing(2);
    const auto label = [card, box](const QString& text, const char* style) {
      auto* l = new QLabel(text, card);
      l->setTextFormat(Qt::PlainText);
      // Lets clicks on the text pass through to the card button beneath, which carries the filter
      // action.
      l->setAttribute(Qt::WA_TransparentForMouseEvents);
      l->setStyleSheet(QLatin1String(style));
      box->addWidget(l);
      return l;
    };
    label(tr("%1 \u00b7 %2 Hz").arg(headTitle(heads[i])).arg(heads[i].center_hz, 0, 'f', 0),
          "font-weight:700;color:#17212b");
    Card entry;
    entry.button = card;
    entry.head = head;
    entry.state = label(tr("Listening"), "font-weight:700;color:#34495e");
    entry.detail = label(QString(), "color:#34495e");
    entry.detail->setObjectName(QStringLiteral("hintLabel"));
    entry.detail->setWordWrap(true);
    entry.detail->setFixedHeight(32);
    entry.detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    entry.metrics = label(tr("SNR -- dB"), "color:#34495e");
    entry.metrics->setObjectName(QStringLiteral("hintLabel"));
    // Applies the style sheet's font now; otherwise the width below would be measured with the
    // unstyled one.
    entry.metrics->ensurePolished();
    // Measures a sample metrics line so the card need not change width as figures arrive. The
    // extra 20 pixels match the left and right margins of 10 each, so a sample 230 pixels wide
    // gives a 250 pixel card, and a short one keeps 210.
    const int wide = QFontMetrics(entry.metrics->font())
                         .horizontalAdvance(decoder_card_metrics_text(std::nullopt, true, true, -100.0)) + 20;
    card->setFixedSize(std::max(210, wide), 105);
    // Holds cards of the chosen slot only, so a position in cards_ is not a head number; use the
    // entry's head field for lookups.
    cards_.push_back(entry);
    layout->addWidget(card);
  }
  if (cards_.empty()) layout->addWidget(hintLabel(tr("No decoder heads are assigned to this slot."), rackInner_));
  layout->addStretch(1);
  refreshDecoderRack();
}

// Updates the existing cards in place from the current figures and recent history, without
// creating or deleting widgets.
void ChannelPage::refreshDecoderRack() {
  refreshDecoderSlotSelector();
  const std::optional<FsqDecoderPlan> fsq = engine_ ? engine_->fsqDecoderPlan() : std::nullopt;
  if (!fsq || cards_.empty()) return;
  const auto& heads = fsq->heads;
  const std::vector<FsqHeadFigures> snapshots = engine_->fsqHeadFigures();
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  for (Card& card : cards_) {
    const auto h = static_cast<std::size_t>(card.head);
    // Plan and figures are fetched by separate calls and the cards are older than both, so each
    // index is checked. A card without matching data keeps its last look.
    if (h >= heads.size() || h >= snapshots.size()) continue;
    const FsqHeadFigures& s = snapshots[h];
    QString role;
    for (const ChannelHistoryItem& item : historyItems_) {
      // Stopping instead of skipping relies on historyItems_ being ordered newest first. An item
      // exactly 5000 ms old still counts, and one at 5001 ends the search.
      if (now - item.latestAtMs > 5000) break;
      for (std::size_t c = 0; c < item.copies.size(); ++c) {
        const ChannelLog::Entry& copy = item.copies[c];
        if (copy.head != h || !copy.observation) continue;
        // The first copy heard by this head in the newest item decides the role: the item's
        // selected copy, another one with a nonzero disposition, or a rejected one.
        role = c == item.selectedIndex         ? tr("Selected")
               : copy.observation->disposition != 0 ? tr("Shadow")
                                                    : tr("Rejected");
        break;
      }
      if (!role.isEmpty()) break;
    }
    QString state;
    QString colour;
    // Live activity outranks the role from recent history, so a head working on a new candidate
    // does not keep showing "Selected" from the last one. The role holds translated text, hence
    // the comparisons with tr() below.
    if (s.activity == 2) {
      state = tr("Candidate"), colour = QStringLiteral("#6b4300");
    } else if (s.activity == 1) {
      state = tr("Carrier"), colour = QStringLiteral("#6b4300");
    } else if (role == tr("Selected")) {
      state = role, colour = QStringLiteral("#11663f");
    } else if (role == tr("Rejected")) {
      state = role, colour = QStringLiteral("#9f1b12");
    } else if (!role.isEmpty()) {
      state = role, colour = QStringLiteral("#34495e");
    } else {
      state = tr("Listening"), colour = QStringLiteral("#34495e");
    }
    card.state->setText(state);
    // A sheet set again is parsed and polished again, once a second per card.
    const QString stateSheet = QStringLiteral("font-weight:600; color:%1").arg(colour);
    if (card.state->styleSheet() != stateSheet) card.state->setStyleSheet(stateSheet);
    QString detail;
    if (s.activity == 2) {
      detail = QString::fromStdString(s.firstText);
      if (!s.secondText.empty()) detail += QStringLiteral(": ") + QString::fromStdString(s.secondText);
    }
    card.detail->setText(detail.isEmpty() ? tr("No active candidate") : tr("Provisional: %1").arg(detail));
    // The band's level over its learned floor is the peak-over-noise figure.
    const std::optional<double> snr = s.snrValid ? std::optional<double>(s.snrDb) : std::nullopt;
    // The second argument flags a figure above 40 dB: 40.0 does not set it and 40.1 does. It is
    // false when there is no valid figure.
    const QString metrics = decoder_card_metrics_text(snr, snr && *snr > 40.0, s.activity != 0 || !role.isEmpty(),
                                                      s.noiseSnrDb);
    card.metrics->setText(metrics);
    const bool checked = decoderFilterHead_ == card.head;
    // Overrides the toggle a click made on the button itself, so at most the card of the filtered
    // head stays checked.
    card.button->setChecked(checked);
    const QString sheet =
        checked ? QStringLiteral("QToolButton#decoderCard{border:2px solid #1769aa;background:#eef6ff;}")
        : s.activity != 0 ? QStringLiteral("QToolButton#decoderCard{border:1px solid #c58b18;background:#fff9e8;}")
                          : QStringLiteral("QToolButton#decoderCard{border:1px solid #c8d0d8;background:#ffffff;}");
    if (card.button->styleSheet() != sheet) card.button->setStyleSheet(sheet);
    card.button->setAccessibleDescription(tr("%1, %2 hertz, %3, %4")
                                              .arg(headTitle(heads[h]))
                                              .arg(heads[h].center_hz, 0, 'f', 0)
                                              .arg(state, metrics));
  }
}

// A second click on the same head clears the filter: with head 2 active, 2 gives -1 and 0 gives 0.
// The refresh then unchecks the card that was active before.
void ChannelPage::toggleDecoderFilter(int head) {
  decoderFilterHead_ = decoderFilterHead_ == head ? -1 : head;
  applyHistoryFilter();
  refreshDecoderRack();
}

void ChannelPage::applyDecoderRackVisibility() {
  const bool shown = decoderRackShown();
  if (decoderSlots_) decoderSlots_->setVisible(shown);
  if (decoderRack_) decoderRack_->setVisible(shown);
  // A filter is set by clicking a card, so it is cleared once the cards are hidden and can no
  // longer show or undo it.
  if (!shown && decoderFilterHead_ >= 0) {
    decoderFilterHead_ = -1;
    refreshDecoderRack();
  }
}

}  // namespace tandrel::desktop
