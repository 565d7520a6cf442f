/*
 * Sizes rows of settings by their text or by a neighbour: the widgets answer Qt's size questions
 * and ask for a new layout when the answer changes. Paired combo boxes widen each other, a spacer
 * copies its target's width, and two helper objects watch labels and tabs through event filters.
 * Those helpers put their work off with a zero timer and a pending_ flag, so a burst of events
 * ends in one pass. The fold keeps its state in public fields, and refresh() must run after one
 * changes to bring button, rows and body into line.
 */
#include "desktop/pages/radio/radio_page_widgets.h"

#include <QCoreApplication>
#include <QAbstractItemModel>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "desktop/pages/common/settings_card.h"
#include "desktop/widgets/flow_layout.h"

namespace tandrel::desktop {

namespace {

QString autoWord() { return QCoreApplication::translate("AutoDoubleSpinBox", "Auto"); }
// valueFromText searches for this middle dot to find where the number begins, so the two must
// change together.
const QString kAutoSeparator = QStringLiteral(" \u00B7 ");

bool startsWithAuto(const QString& text) { return text.trimmed().startsWith(autoWord(), Qt::CaseInsensitive); }

// The width a combo box needs to show "System default output" in font.
int defaultOutputWidth(const QComboBox* box) {
  QStyleOptionComboBox option;
  // A fixed text is measured instead of the items, so a long device name has no effect on the
  // result; sizeFromContents then adds what the style needs for frame and arrow.
  option.initFrom(box);
  const QFontMetrics metrics(box->font());
  const QSize contents(metrics.horizontalAdvance(QCoreApplication::translate("tandrel::desktop::RadioPage",
                                                                              "System default output")),
                       metrics.height());
  return box->style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, box).width();
}

}  // namespace

AutoDoubleSpinBox::AutoDoubleSpinBox(double autoValue, QWidget* parent) : QDoubleSpinBox(parent), autoValue_(autoValue) {}

// The base hints are measured from the texts of the range's ends. An automatic value between them
// would have no room for its word, so both size hints add this width.
int AutoDoubleSpinBox::autoPrefixWidth() const { return fontMetrics().horizontalAdvance(autoWord() + kAutoSeparator); }

QSize AutoDoubleSpinBox::sizeHint() const {
  QSize size = QDoubleSpinBox::sizeHint();
  size.rwidth() += autoPrefixWidth();
  return size;
}

QSize AutoDoubleSpinBox::minimumSizeHint() const {
  QSize size = QDoubleSpinBox::minimumSizeHint();
  size.rwidth() += autoPrefixWidth();
  return size;
}

QValidator::State AutoDoubleSpinBox::validate(QString& text, int& pos) const {
  // The base check accepts numbers and would refuse the letters, even in text that textFromValue
  // wrote itself, so the word is tested first.
  if (startsWithAuto(text)) return QValidator::Acceptable;
  return QDoubleSpinBox::validate(text, pos);
}

// Reads back what textFromValue writes. With an automatic value of 3, "Auto" alone gives 3, "Auto
// · 3.00" gives the number after the dot, and "4.50" goes straight to the base class.
double AutoDoubleSpinBox::valueFromText(const QString& text) const {
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(autoWord(), Qt::CaseInsensitive)) {
    const int dot = trimmed.indexOf(QChar(0x00B7));
    if (dot < 0) return autoValue_;
    return QDoubleSpinBox::valueFromText(trimmed.mid(dot + 1).trimmed());
  }
  return QDoubleSpinBox::valueFromText(trimmed);
}

QString AutoDoubleSpinBox::textFromValue(double value) const {
  const QString plain = QDoubleSpinBox::textFromValue(value);
  // The tolerance absorbs binary rounding: 0.1 + 0.2 is not exactly 0.3, yet differs by far less
  // than 1e-9. The box rounds values to its decimals, so an automatic value with more decimals
  // than the box would not be recognised.
  if (std::fabs(value - autoValue_) < 1e-9) return autoWord() + kAutoSeparator + plain;
  return plain;
}

DeviceComboBox::DeviceComboBox(QWidget* parent) : QComboBox(parent) {
  // paintEvent may cut the text short, so the tooltip carries it in full.
  connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
  // A change in this box's items changes the width the partner must match, and Qt does not tell
  // the partner by itself. partner_ is read when the signal fires, so setPartner may come after
  // construction. The connections belong to the model present now and would not follow a later
  // setModel.
  const auto askPartner = [this] {
    if (partner_) partner_->updateGeometry();
  };
  connect(model(), &QAbstractItemModel::rowsInserted, this, askPartner);
  connect(model(), &QAbstractItemModel::rowsRemoved, this, askPartner);
  connect(model(), &QAbstractItemModel::modelReset, this, askPartner);
  connect(model(), &QAbstractItemModel::dataChanged, this, askPartner);
}

bool DeviceComboBox::event(QEvent* event) {
  // The base class handles the change first, so the partner measures this box with its new font or
  // style.
  const bool handled = QComboBox::event(event);
  if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && partner_) {
    partner_->updateGeometry();
  }
  return handled;
}

QSize DeviceComboBox::sizeHint() const {
  QSize size = QComboBox::sizeHint();
  // The qualified call skips the partner's override. Two boxes that name each other as partner
  // would otherwise call each other without end. With own widths of 180 and 240 both answer 240.
  if (partner_) size.setWidth(std::max(size.width(), partner_->QComboBox::sizeHint().width()));
  return size;
}

// Caps each box's minimum at the width of the default text, so a long device name cannot force the
// page wide; paintEvent shortens what does not fit. With base minimums of 400 and 120 and a
// default text needing 160, the first box gets 160, and the second gets max(120, min(400, 160)),
// also 160.
QSize DeviceComboBox::minimumSizeHint() const {
  const QSize base = QComboBox::minimumSizeHint();
  int width = std::min(base.width(), defaultOutputWidth(this));
  if (partner_) {
    width = std::max(width, std::min(partner_->QComboBox::minimumSizeHint().width(), defaultOutputWidth(partner_)));
  }
  return {width, base.height()};
}

void DeviceComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  if (currentIndex() < 0 && !placeholderText().isEmpty()) {
    option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
    option.currentText = placeholderText();
  }
  // The edit field comes from the style with the same option that was drawn, so the frame and
  // arrow are already taken off the width the text is shortened to.
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  option.currentText = option.fontMetrics.elidedText(option.currentText, Qt::ElideRight, field.width());
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

RoomFor::RoomFor(QWidget* target, QWidget* parent) : QWidget(parent), target_(target) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The target is watched, not owned. target_ is a QPointer, so a deleted target turns it null and
  // the size hint falls to zero.
  if (target) target->installEventFilter(this);
}

bool RoomFor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                             event->type() == QEvent::Hide || event->type() == QEvent::LayoutRequest)) {
    // The layout keeps the old hint until told otherwise, and a change in the target alone would
    // leave this spacer at its former width.
    updateGeometry();
  }
  return QWidget::eventFilter(watched, event);
}

// Zero height keeps the spacer from making its row taller. The width comes from the target's hint,
// not from its visibility, so a hidden target still has its room kept.
QSize RoomFor::sizeHint() const { return target_ ? QSize(target_->sizeHint().width(), 0) : QSize(0, 0); }
QSize RoomFor::minimumSizeHint() const { return sizeHint(); }

QSize SettingsTextField::sizeHint() const {
  QSize size = QLineEdit::sizeHint();
  // 420 is a floor for the preferred width alone; the minimum hint stays that of QLineEdit, so a
  // narrow page can still shrink the field.
  size.setWidth(std::max(size.width(), 420));
  return size;
}

// Collects the labels the forms hold at this moment; rows added later do not join the column. Null
// forms, rows without a label and label cells that hold something other than a QLabel are skipped.
FormLabelColumn::FormLabelColumn(QObject* parent, std::initializer_list<QFormLayout*> forms) : QObject(parent) {
  for (QFormLayout* form : forms) {
    if (!form) continue;
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
      auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
      if (!label) continue;
      labels_.emplace_back(label);
      label->installEventFilter(this);
    }
  }
  align();
}

void FormLabelColumn::align() {
  // Cleared before measuring, because ensurePolished can itself deliver a Polish event to the
  // filter, which must then be able to schedule another pass.
  pending_ = false;
  int width = 0;
  for (const auto& label : labels_) {
    if (!label) continue;
    // An unpolished label may not have its final font yet, and its hint would be measured too
    // early. Hints of 80, 120 and 95 give all three labels a minimum width of 120.
    label->ensurePolished();
    width = std::max(width, label->sizeHint().width());
  }
  for (const auto& label : labels_) {
    if (label) label->setMinimumWidth(width);
  }
}

bool FormLabelColumn::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (!pending_ && (type == QEvent::Polish || type == QEvent::FontChange || type == QEvent::StyleChange)) {
    // A style change reaches the labels one after another. The first event schedules align for the
    // next turn of the event loop, and the others find pending_ set.
    pending_ = true;
    QTimer::singleShot(0, this, &FormLabelColumn::align);
  }
  return QObject::eventFilter(watched, event);
}

RadioMoreOptions::RadioMoreOptions(const QString& toggleName, const QString& foldTitle, QWidget* parent)
    : QWidget(parent), title(foldTitle) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(6);
  toggle = new QToolButton(this);
  toggle->setObjectName(toggleName);
  toggle->setCheckable(true);
  toggle->setAutoRaise(true);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setArrowType(Qt::RightArrow);
  toggle->setCursor(Qt::PointingHandCursor);
  box->addWidget(toggle, 0, Qt::AlignLeft);
  body = new QWidget(this);
  form = blockForm(body);
  box->addWidget(body);
  connect(toggle, &QToolButton::toggled, this, [this](bool on) {
    // While forced open, a click has already unchecked the button, so it is checked again with
    // signals blocked to keep this handler from running twice. open is left alone, so the user's
    // own choice holds again once the force ends.
    if (forcedOpen) {
      const QSignalBlocker blocker(toggle);
      toggle->setChecked(true);
      toggle->setArrowType(Qt::DownArrow);
      return;
    }
    open = on;
    refresh();
  });
  refresh();
}

void RadioMoreOptions::addRow(const QString& label, QWidget* field, const QString& word) {
  if (label.isEmpty()) {
    form->addRow(field);
  } else {
    form->addRow(label, field);
  }
  // The field is kept so that refresh can show or hide its whole form row, label included; the
  // word stands for the row in the button's tooltip and count.
  entries.push_back({field, nullptr, {word}, true});
  refresh();
}

void RadioMoreOptions::addRow(const QString& label, QLayout* field, const QString& word) {
  if (label.isEmpty()) {
    form->addRow(field);
  } else {
    form->addRow(label, field);
  }
  entries.push_back({nullptr, field, {word}, true});
  refresh();
}

// Derives everything shown from entries, open, forcedOpen and title. Call it after changing any of
// them, since the fields do not report changes.
void RadioMoreOptions::refresh() {
  QStringList words;
  for (const Entry& entry : entries) {
    if (entry.widget) {
      form->setRowVisible(entry.widget, entry.visible);
    } else if (entry.layout) {
      form->setRowVisible(entry.layout, entry.visible);
    }
    if (entry.visible) words += entry.words;
  }
  // Counts words, not rows: a visible entry with two words adds 2, and a hidden entry adds
  // nothing.
  visibleCount = static_cast<int>(words.size());
  toggle->setText(QCoreApplication::translate("tandrel::desktop::RadioPage", "More options (%1)").arg(visibleCount));
  toggle->setToolTip(words.join(QStringLiteral(" · ")));
  toggle->setAccessibleName(QCoreApplication::translate("tandrel::desktop::RadioPage", "%1: more options (%2)")
                                .arg(title)
                                .arg(visibleCount));
  toggle->setAccessibleDescription(words.join(QStringLiteral(", ")));
  {
    // setChecked would emit toggled, whose handler calls refresh again or, when forced, restores
    // the check mark.
    const QSignalBlocker blocker(toggle);
    toggle->setChecked(open || forcedOpen);
    toggle->setArrowType(open || forcedOpen ? Qt::DownArrow : Qt::RightArrow);
  }
  body->setVisible(visibleCount > 0 && (open || forcedOpen));
  // Showing a widget without a parent would open it as a window of its own. The event override
  // catches up on this step when a parent is set.
  if (parentWidget()) setVisible(visibleCount > 0);
}

bool RadioMoreOptions::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) refresh();
  return QWidget::event(event);
}

// The tab widget is the parent, so this object goes when the tabs go. Content is watched for the
// scroll pages present now; a page added later gets no filter.
TabsFitContent::TabsFitContent(QTabWidget* tabs) : QObject(tabs), tabs_(tabs) {
  tabs_->installEventFilter(this);
  for (int i = 0; i < tabs_->count(); ++i) {
    if (auto* scroll = qobject_cast<QScrollArea*>(tabs_->widget(i)); scroll && scroll->widget()) {
      scroll->widget()->installEventFilter(this);
    }
  }
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { fitLater(); });
  fitLater();
}

bool TabsFitContent::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // Content asks for a new layout when its needs change, while a resize matters on the tabs alone
  // because their width decides how the content wraps.
  if (type == QEvent::LayoutRequest || (watched == tabs_ && (type == QEvent::Resize || type == QEvent::Show))) {
    fitLater();
  }
  return QObject::eventFilter(watched, event);
}

void TabsFitContent::fitLater() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, [this] {
    pending_ = false;
    fit();
  });
}

int TabsFitContent::neededHeight() const {
  auto* scroll = qobject_cast<QScrollArea*>(tabs_->currentWidget());
  // Qt's own "no limit" value, so a page that is not a filled scroll area leaves the tabs free to
  // grow.
  if (!scroll || !scroll->widget()) return QWIDGETSIZE_MAX;
  QWidget* content = scroll->widget();
  const int frame = 2 * scroll->frameWidth();
  // At the width the content has once no scroll bar is needed.
  const int width = std::max(1, scroll->width() - frame);
  const QLayout* layout = content->layout();
  // Wrapping content needs more height at less width, so its plain size hint would be wrong for
  // the real width.
  int height =
      layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : content->sizeHint().height();
  height = std::max(height, content->minimumSizeHint().height());
  // What the tabs take beyond the page is measured from the live sizes, or taken from the tab
  // bar's hint before there are any. Tabs of 500 around a page of 460 give 40; with content of 300
  // and a frame of 1 on each side the result is 342.
  const int bar = scroll->height() > 0 && tabs_->height() > scroll->height() ? tabs_->height() - scroll->height()
                                                                               : tabs_->tabBar()->sizeHint().height();
  return height + frame + bar;
}

void TabsFitContent::fit() {
  const int height = neededHeight();
  // An unchanged height is left alone, so the extra pass that follows the resize comes to rest.
  if (tabs_->maximumHeight() != height) tabs_->setMaximumHeight(height);
}

QFormLayout* blockForm(QWidget* owner) {
  auto* form = new CardFormLayout(owner);
  form->setContentsMargins(0, 0, 0, 0);
  return form;
}

void selectStoredInt(QComboBox* combo, int value, const QString& label) {
  for (int i = 0; i < combo->count(); ++i) {
    bool ok = false;
    // Data that is not a number converts to 0, so without ok a stored 0 would select an item that
    // carries no number.
    if (combo->itemData(i).toInt(&ok) == value && ok) {
      combo->setCurrentIndex(i);
      return;
    }
  }
  // A stored value outside the list is added, not replaced: with items 1200 and 9600, a stored
  // 4800 becomes a third, selected item.
  combo->addItem(label, value);
  combo->setCurrentIndex(combo->count() - 1);
}

}  // namespace tandrel::desktop
