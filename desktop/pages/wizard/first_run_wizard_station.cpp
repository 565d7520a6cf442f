// The wizard's page building blocks and its station page.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/focused_wheel.h"
#include "desktop/widgets/radio_group_focus.h"

namespace tandrel::desktop {

// Provides the scrolling page frame, headings and fold-out buttons that wizard pages are built
// from, and the station page that uses them. pageBody puts a PageScroll inside a page and returns
// the widget the page lays its controls on; PageScroll keeps its size hints in step with that
// widget. On the station page, edits emit completeChanged, and the wizard then calls isComplete,
// which both validates the identity and rewrites the labels. Texts go through this function so
// that they share one translation context.
QString wizardText(const char* text) { return QCoreApplication::translate("FirstRunWizard", text); }

PageScroll::~PageScroll() = default;

// A layout request means the content's size may have changed, so the enclosing layout is told to
// ask for the hints again.
bool PageScroll::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::event(event);
}

// Does the same for requests sent to the body itself. The base class must still see the event, as
// QScrollArea watches its widget through this filter too.
bool PageScroll::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::eventFilter(watched, event);
}

// Asks for the body's full size plus room for the vertical scroll bar, so the bar does not cover
// content when it appears. Wrapped labels make height depend on width, hence heightForWidth at the
// preferred width.
QSize PageScroll::sizeHint() const {
  const QWidget* body = widget();
  if (!body) return QScrollArea::sizeHint();
  const int width = body->sizeHint().width() + verticalScrollBar()->sizeHint().width();
  const int height = body->hasHeightForWidth() ? body->heightForWidth(body->sizeHint().width())
                                               : body->sizeHint().height();
  return {width, height};
}

// Only the minimum height is capped: a body needing 700 px reports 409 and scrolls, while one
// needing 300 reports 300.
QSize PageScroll::minimumSizeHint() const {
  const QWidget* body = widget();
  if (!body) return QScrollArea::minimumSizeHint();
  const QSize least = body->minimumSizeHint();
  return {least.width() + verticalScrollBar()->sizeHint().width(), std::min(least.height(), 409)};
}

void PageScroll::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  updateGeometry();
}

// Call it once per page, since it installs the page's layout. The returned body has no layout yet;
// the caller adds one.
QWidget* pageBody(QWizardPage* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new PageScroll(page);
  scroll->setObjectName(QStringLiteral("wizardPageScroll"));
  // Not a Tab stop of its own: it would take the focus without showing it.
  // Tabbing to a control below the fold scrolls the page to it.
  scroll->setFocusPolicy(Qt::NoFocus);
  // Lets the body grow to the width of the page; otherwise it would stay at its own size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("wizardPageBody"));
  scroll->setWidget(body);
  body->installEventFilter(scroll);
  // Tab from the wizard's own buttons comes in from outside the scroll area,
  // which then scrolls nothing by itself: whatever takes the focus is shown.
  QObject::connect(qApp, &QApplication::focusChanged, scroll, [scroll, body](QWidget*, QWidget* now) {
    // Focus changes arrive from the whole application, so those outside this body are ignored. The
    // 8 leaves a small margin above and below the control.
    if (now && body->isAncestorOf(now)) scroll->ensureWidgetVisible(now, 0, 8);
  });
  scrollWheelPassesUnfocusedControls(scroll);
  layout->addWidget(scroll);
  return body;
}

QLabel* sectionHeading(const QString& text) {
  // The text is escaped before it is put in bold, so an ampersand or angle bracket in a heading
  // shows as typed.
  auto* label = new QLabel(QStringLiteral("<b>%1</b>").arg(text.toHtmlEscaped()));
  label->setTextFormat(Qt::RichText);
  return label;
}

// The button starts closed and the handler runs only on a toggle, so the caller must hide its rows
// itself at first. An empty handler is allowed.
QToolButton* disclosureButton(const QString& text, const QString& objectName, std::function<void(bool)> handler) {
  auto* button = new QToolButton;
  button->setObjectName(objectName);
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setArrowType(Qt::RightArrow);
  button->setText(text);
  button->setAccessibleName(text);
  button->setMinimumHeight(48);
  QObject::connect(button, &QToolButton::toggled, button, [button, handler = std::move(handler)](bool on) {
    button->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    if (handler) handler(on);
  });
  return button;
}

namespace {

// Reads the controls as they stand, trimmed and in upper case: " n0call " gives "N0CALL". The
// suffix is taken even when the same-name choice is on, and the flag tells which applies.
StationIdentity identityOf(const QLineEdit* callsign, const QLineEdit* suffix, const QComboBox* ssid,
                           const QRadioButton* sameAsAx) {
  StationIdentity identity;
  identity.base = callsign->text().trimmed().toUpper();
  identity.suffix = suffix->text().trimmed().toUpper();
  identity.axSsid = ssid->currentData().toInt();
  identity.fsqNameUsesSsid = sameAsAx->isChecked();
  return identity;
}

void applyTextSize(int value) {
  // Values outside 0 to 2, such as -1 or 3, fall back to Normal instead of being cast to an
  // unknown size.
  const UiTextSize size = value >= 0 && value <= 2 ? static_cast<UiTextSize>(value) : UiTextSize::Normal;
  saveTextSize(size);
  applyTheme(savedTheme(), size);
}

}  // namespace

// Builds the page and hands its input widgets back through the reference parameters. The radio
// buttons are created without text, because isComplete writes it.
StationPage::StationPage(QLineEdit*& callsign, QLineEdit*& suffix, QComboBox*& ssid, QRadioButton*& sameAsAx,
                         QLineEdit*& location, QLineEdit*& message, QComboBox*& textSize) {
  setTitle(wizardText("Your station"));
  setSubTitle(wizardText("The callsign is required — it identifies every transmission. The rest is optional, and "
                         "can wait."));
  auto* content = new QVBoxLayout(pageBody(this));
  content->setContentsMargins(0, 0, 0, 0);

  textSize_ = new QComboBox;
  textSize_->setObjectName(QStringLiteral("wizardTextSizeCombo"));
  textSize_->setMinimumHeight(48);
  textSize_->setToolTip(wizardText("Enlarges the text you read: messages, mail, channel traffic and these pages. "
                                   "Applies at once; change it any time in Settings."));
  for (const UiTextSize size : {UiTextSize::Normal, UiTextSize::Large, UiTextSize::ExtraLarge}) {
    textSize_->addItem(ui_text_size_label(size), static_cast<int>(size));
  }
  // findData gives -1 for a size not in the list, and max turns that into the first entry. The
  // change handler is connected further down, so this selection does not save or apply anything.
  textSize_->setCurrentIndex(std::max(0, textSize_->findData(static_cast<int>(savedTextSize()))));
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addStretch(1);
  auto* sizeLabel = new QLabel(wizardText("Text size"));
  sizeLabel->setBuddy(textSize_);
  sizeRow->addWidget(sizeLabel);
  sizeRow->addWidget(textSize_);
  content->addLayout(sizeRow);

  auto* form = new QFormLayout;
  callsign_ = new QLineEdit;
  callsign_->setObjectName(QStringLiteral("wizardCallsign"));
  callsign_->setPlaceholderText(QStringLiteral("N0CALL"));
  callsign_->setMinimumHeight(48);
  form->addRow(wizardText("Callsign"), callsign_);

  ssid_ = new QComboBox;
  ssid_->setObjectName(QStringLiteral("wizardAxSsid"));
  ssid_->setMinimumHeight(48);
  ssid_->addItem(wizardText("No SSID"), 0);
  // The number itself is the item's data, so "-7" is read back as 7 and "No SSID" as 0.
  for (int n = 1; n <= 15; ++n) ssid_->addItem(QStringLiteral("-%1").arg(n), n);
  form->addRow(wizardText("AX1200 SSID (optional)"), ssid_);

  auto* nameColumn = new QVBoxLayout;
  sameAsAx_ = new QRadioButton;
  sameAsAx_->setObjectName(QStringLiteral("wizardFsqNameSameAsAx"));
  sameAsAx_->setChecked(true);
  withSuffix_ = new QRadioButton;
  withSuffix_->setObjectName(QStringLiteral("wizardFsqNameWithSuffix"));
  suffix_ = new QLineEdit;
  suffix_->setObjectName(QStringLiteral("wizardStationSuffix"));
  suffix_->setPlaceholderText(QStringLiteral("P"));
  suffix_->setAccessibleName(wizardText("FSQ / HX48 suffix (optional)"));
  suffix_->setMinimumHeight(48);
  auto* names = new QButtonGroup(this);
  names->addButton(sameAsAx_);
  names->addButton(withSuffix_);
  tabStopOnCheckedButton(names);
  auto* suffixRow = new QHBoxLayout;
  suffixRow->setContentsMargins(0, 0, 0, 0);
  suffixRow->setSpacing(0);
  suffixRow->addWidget(withSuffix_);
  suffixRow->addWidget(new QLabel(QStringLiteral("/")));
  suffixRow->addWidget(suffix_);
  nameColumn->addWidget(sameAsAx_);
  nameColumn->addLayout(suffixRow);
  form->addRow(wizardText("FSQ / HX48 name"), nameColumn);

  problem_ = new QLabel;
  problem_->setObjectName(QStringLiteral("wizardCallsignProblem"));
  problem_->setWordWrap(true);
  form->addRow(problem_);
  preview_ = new QLabel;
  preview_->setObjectName(QStringLiteral("wizardIdentityPreview"));
  preview_->setWordWrap(true);
  form->addRow(preview_);

  location = new QLineEdit;
  location->setObjectName(QStringLiteral("wizardLocation"));
  location->setPlaceholderText(QStringLiteral("Anytown AA00"));
  message = new QLineEdit;
  message->setObjectName(QStringLiteral("wizardStationMessage"));
  message->setPlaceholderText(wizardText("monitoring — leave a message"));
  // Plain pointer copies for the lambda to hold, so that it does not depend on the caller's
  // variables after the constructor returns.
  QLineEdit* locationBox = location;
  QLineEdit* messageBox = message;
  auto* more = disclosureButton(wizardText("More about your station (optional)"),
                                QStringLiteral("wizardMoreAboutStation"), [form, locationBox, messageBox](bool on) {
                                  form->setRowVisible(locationBox, on);
                                  form->setRowVisible(messageBox, on);
                                });
  form->addRow(more);
  form->addRow(wizardText("Location"), location);
  form->addRow(wizardText("Station message"), message);
  // Matches the closed state of the button above, whose handler has not run yet.
  form->setRowVisible(location, false);
  form->setRowVisible(message, false);
  content->addLayout(form);
  content->addStretch(1);

  // The asterisk marks the field as mandatory, but isComplete is overridden without calling the
  // base class, so the identity check alone decides whether Next is on.
  registerField(QStringLiteral("callsign*"), callsign_);
  const auto changed = [this] { Q_EMIT completeChanged(); };
  // Typing withdraws an earlier request for an explanation, so clearing the box again does not
  // bring the complaint back by itself.
  connect(callsign_, &QLineEdit::textChanged, this, [this] {
    askedWhy_ = false;
    Q_EMIT completeChanged();
  });
  connect(suffix_, &QLineEdit::textChanged, this, changed);
  connect(ssid_, &QComboBox::currentIndexChanged, this, changed);
  connect(sameAsAx_, &QRadioButton::toggled, this, changed);
  connect(textSize_, &QComboBox::currentIndexChanged, this,
          [this](int) { applyTextSize(textSize_->currentData().toInt()); });

  callsign = callsign_;
  suffix = suffix_;
  ssid = ssid_;
  sameAsAx = sameAsAx_;
  textSize = textSize_;
}

// Although const, this also refreshes the choices, the preview and the problem line. Setting those
// texts emits none of the signals connected above, so it cannot call itself in a loop.
bool StationPage::isComplete() const {
  const StationIdentity identity = identityOf(callsign_, suffix_, ssid_, sameAsAx_);
  const StationIdentityProblem problem = validate_station_identity(identity);
  const bool empty = identity.base.isEmpty();
  // The AX1200 name is built only from a valid identity; a dash stands in for it otherwise.
  const QString ax = problem == StationIdentityProblem::None ? identity.axSource() : QStringLiteral("—");
  // Before a callsign is typed there is no name to show: the choices say
  // what each will be.
  if (empty) {
    sameAsAx_->setText(wizardText("Same as AX1200 — your callsign and SSID"));
    withSuffix_->setText(wizardText("Callsign with suffix — your callsign, then a suffix such as /P"));
  } else {
    sameAsAx_->setText(wizardText("Same as AX1200 — %1").arg(ax));
    // The text stops at the base callsign because the slash and the suffix box follow it in the
    // same row.
    withSuffix_->setText(wizardText("Callsign with suffix — %1").arg(identity.base));
  }
  // Switching the box off keeps its text, so the suffix is still there if the operator changes
  // back.
  suffix_->setEnabled(!sameAsAx_->isChecked());
  if (empty) {
    preview_->clear();
  } else if (sameAsAx_->isChecked()) {
    preview_->setText(wizardText("FSQ / HX48 / AX1200: %1 — one name on every waveform").arg(ax));
  } else {
    preview_->setText(wizardText("FSQ / HX48: %1        AX1200: %2").arg(identity.fsqIdentity(), ax));
  }
  // The enum's order matters here: 0 is no problem, 1 shows only after askedWhy_ is set, and 2 or
  // more shows at once.
  const int code = static_cast<int>(problem);
  // An empty box is no complaint until the operator tries to go on.
  problem_->setText(code >= 2 || (code == 1 && askedWhy_) ? describe_station_identity_problem(problem) : QString());
  return problem == StationIdentityProblem::None;
}

void StationPage::explainWhyNotComplete() {
  askedWhy_ = true;
  // Called for its effect on the problem line; the result is not needed.
  isComplete();
  if (callsign_->text().trimmed().isEmpty()) callsign_->setFocus(Qt::OtherFocusReason);
}

}  // namespace tandrel::desktop
