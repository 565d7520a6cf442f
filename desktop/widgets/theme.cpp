/*
 * Turns a colour palette and a text size into the application's Qt style sheet, keeps the chosen
 * theme in the settings, and moves running widgets from one sheet to the next. One template holds
 * @name@ marks, filled first from the dark or light palette and then from the font sizes. The
 * saved theme passes through one process-wide holder that reads consult and a save refreshes. On a
 * switch, shown widgets are polished at once, while hidden subtrees wait in a single catch-up
 * object until a later event loop turn or their own show event. The widget work belongs on the
 * thread of the QApplication.
 */
#include "desktop/widgets/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <utility>
#include <vector>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/stamped_settings.h"

// The sheet's images (the tick, the arrows) travel in the library's
// resources, registered by hand outside any namespace; once is enough.
static void themeInitImageResources() {
  // The lambda runs while `done` is first initialised, so later calls cost only the check that
  // this has happened. The cast to void below merely keeps an otherwise unread variable from
  // raising a warning.
  static const bool done = [] {
    Q_INIT_RESOURCE(keldrin);
    return true;
  }();
  (void)done;
}

namespace tandrel::desktop {

namespace {

using ThemePalette = QHash<QString, QString>;

// The hash serves two uses: look-up by name in themeColor and a full walk in styleSheetFor. The
// order of the entries has no effect, except that a name listed twice keeps its last value,
// because insert replaces.
ThemePalette themeBuildPalette(const std::vector<std::pair<const char*, const char*>>& entries) {
  ThemePalette palette;
  for (const auto& [name, value] : entries) palette.insert(QString::fromLatin1(name), QString::fromLatin1(value));
  return palette;
}

// Function-local statics: built once, on first use, safely from any thread.
const ThemePalette& darkPalette() {
  // The light palette has exactly the same names as this one, and the two must stay in step. A
  // name found in only one would leave its mark unfilled in the other theme's sheet and make
  // themeColor fall back to the text colour there. Names are matched with their case.
  static const ThemePalette palette = themeBuildPalette({
      {"accent", "#4da3ff"},
      {"accent2", "#2f6fb3"},
      {"accentBright", "#9fd0ff"},
      {"accentHover", "#6cb4ff"},
      {"accentWash", "#203040"},
      {"accentWash2", "#263040"},
      {"bad", "#e05c5c"},
      {"badLine", "#7e3a3a"},
      {"badLine2", "#b03a3a"},
      {"badLine3", "#962828"},
      {"badLine4", "#8a3a3a"},
      {"badLine5", "#6b3a3a"},
      {"badLine6", "#6a2f2f"},
      {"badText", "#f3b0b0"},
      {"badTextBright", "#ffd9d9"},
      {"badTextBrightest", "#ffe6e6"},
      {"badTextDim", "#e0a0a0"},
      {"badTextSoft", "#f2dede"},
      {"badWash", "#4a2626"},
      {"badWash2", "#7a2020"},
      {"badWash3", "#5d2a2a"},
      {"badWash4", "#4a2323"},
      {"bg", "#101418"},
      {"bubbleMine", "#2b537e"},
      {"bubbleTheirs", "#232d38"},
      {"dim", "#8a97a5"},
      {"dimAlt", "#7d8794"},
      {"dimBright", "#9aa7b4"},
      {"dimmer", "#5a6b7c"},
      {"good", "#3fb96f"},
      {"goodBright", "#6fcf6f"},
      {"goodLine", "#2f6a41"},
      {"goodLine2", "#24503a"},
      {"goodLine3", "#2f5c3f"},
      {"goodText", "#a5e3bf"},
      {"goodTextBright", "#b9f0c9"},
      {"goodWash", "#234a2f"},
      {"goodWash2", "#23402e"},
      {"goodWash3", "#1b3326"},
      {"line", "#2a3440"},
      {"lineAlt", "#24303c"},
      {"lineSoft", "#202830"},
      {"lineStrong", "#3a444f"},
      {"panel", "#171d24"},
      {"panel2", "#1e2630"},
      {"panelAlt", "#1a212a"},
      {"panelSunken", "#171c22"},
      {"scrollThumb", "#4a5560"},
      {"scrollThumbHover", "#5c6672"},
      {"shadow", "#06121f"},
      {"text", "#e8edf2"},
      {"textBright", "#cfd8e2"},
      {"textSoft", "#c6cfd9"},
      {"violet", "#a07cff"},
      {"violetText", "#cfbcff"},
      {"warn", "#e0a23c"},
      {"warnLine", "#5c4a26"},
      {"warnText", "#f0cd8f"},
      {"warnTextAlt", "#f0c07a"},
      {"warnWash", "#302716"},
      {"warnWash2", "#2e2618"},
      {"warnWash3", "#2b2413"},
      {"white", "#ffffff"}
  });
  return palette;
}

// Names stand for roles, not for brightness. In the dark palette badTextBright (#ffd9d9) is
// lighter than badText (#f3b0b0); here it is darker (#7a1912 against #8c1d17), since it has to
// stand out from a pale ground. Equal values are no reason to merge names either: goodLine and
// goodLine2 are both #9ed4b4 here but differ in the dark palette.
const ThemePalette& lightPalette() {
  static const ThemePalette palette = themeBuildPalette({
      {"accent", "#1663c7"},
      {"accent2", "#1b4f92"},
      {"accentBright", "#0d4794"},
      {"accentHover", "#0f52ac"},
      {"accentWash", "#dbe8f8"},
      {"accentWash2", "#cfe0f6"},
      {"bad", "#b3261e"},
      {"badLine", "#e8a9a4"},
      {"badLine2", "#d4837c"},
      {"badLine3", "#c2564d"},
      {"badLine4", "#d99b95"},
      {"badLine5", "#e0aca7"},
      {"badLine6", "#d08d86"},
      {"badText", "#8c1d17"},
      {"badTextBright", "#7a1912"},
      {"badTextBrightest", "#6b150f"},
      {"badTextDim", "#a04039"},
      {"badTextSoft", "#8c1d17"},
      {"badWash", "#fbe3e1"},
      {"badWash2", "#f6d4d1"},
      {"badWash3", "#f8dcd9"},
      {"badWash4", "#fbe8e6"},
      {"bg", "#f4f6f8"},
      {"bubbleMine", "#cfe0f6"},
      {"bubbleTheirs", "#e8ecf1"},
      {"dim", "#5b6775"},
      {"dimAlt", "#69747f"},
      {"dimBright", "#4a5560"},
      {"dimmer", "#8b96a3"},
      {"good", "#1c7a44"},
      {"goodBright", "#166536"},
      {"goodLine", "#9ed4b4"},
      {"goodLine2", "#9ed4b4"},
      {"goodLine3", "#8ecaa6"},
      {"goodText", "#12572e"},
      {"goodTextBright", "#0e4726"},
      {"goodWash", "#dcf1e5"},
      {"goodWash2", "#e4f4ea"},
      {"goodWash3", "#eef8f2"},
      {"line", "#ccd4dd"},
      {"lineAlt", "#d5dce4"},
      {"lineSoft", "#dde3ea"},
      {"lineStrong", "#b3bec9"},
      {"panel", "#ffffff"},
      {"panel2", "#eaeef3"},
      {"panelAlt", "#eef2f6"},
      {"panelSunken", "#e4e9ef"},
      {"scrollThumb", "#b3bec9"},
      {"scrollThumbHover", "#96a3b1"},
      {"shadow", "#c3ccd6"},
      {"text", "#1b2430"},
      {"textBright", "#141c26"},
      {"textSoft", "#2c3846"},
      {"violet", "#5a3fbf"},
      {"violetText", "#432e94"},
      {"warn", "#95601a"},
      {"warnLine", "#e0c48d"},
      {"warnText", "#6d4512"},
      {"warnTextAlt", "#7a4d15"},
      {"warnWash", "#faf0d9"},
      {"warnWash2", "#fbf3e2"},
      {"warnWash3", "#fdf7ea"},
      {"white", "#ffffff"}
  });
  return palette;
}

// Whatever is not Light gets the dark palette, the same fallback themeIn uses. The reference is to
// a function-local static, so callers can hold it without copying the hash.
const ThemePalette& themePaletteFor(Theme theme) { return theme == Theme::Light ? lightPalette() : darkPalette(); }

// Colours are @name@ of the palette; scalable font sizes are @class@ of the
// six font classes. Everything else keeps its size at every text size.
const char* const kStyleTemplate = R"QSS(
QMainWindow, QWidget { background: @bg@; color: @text@; font-size: 13px; }
QLabel { background: transparent; }
QToolTip { background: @panel2@; color: @text@; border: 1px solid @line@; padding: 4px; }
QMenu { background: @panel2@; color: @text@; border: 1px solid @line@; padding: 4px; }
QMenu::item { padding: 5px 18px; border-radius: 4px; }
QMenu::item:selected { background: @accentWash@; color: @accent@; }
QMenu::item:disabled { color: @dimmer@; }
QMenu::item:disabled:selected { background: transparent; color: @dimmer@; }
QMenu::separator { height: 1px; background: @line@; margin: 4px 6px; }
QListView, QListWidget, QTreeView, QTreeWidget, QTableView, QTableWidget, QTextEdit, QPlainTextEdit {
  background: @panel@; border: 1px solid @line@; border-radius: 8px;
  selection-background-color: @panel2@; selection-color: @text@; alternate-background-color: @panelAlt@;
}
QListView::item:selected, QTreeView::item:selected, QTableView::item:selected { background: @panel2@; color: @text@; }
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox {
  background: @panel2@; border: 1px solid @line@; border-radius: 8px; padding: 4px 8px;
  selection-background-color: @accentWash2@; selection-color: @textBright@;
}
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTextEdit:focus, QPlainTextEdit:focus,
QListView:focus, QTreeView:focus, QTableView:focus {
  border: 1px solid @accent2@;
}
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled { color: @dimmer@; border-color: @lineSoft@; }
QComboBox QAbstractItemView { background: @panel@; border: 1px solid @line@; selection-background-color: @panel2@; }
QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button {
  width: 18px; background: @accentWash2@; border: none;
}
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url(:/tandrel/spin-up.png); }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url(:/tandrel/spin-down.png); }
QSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::up-button:hover,
QDoubleSpinBox::down-button:hover { background: @accentWash@; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 16px; border: none;
  background: transparent; }
QComboBox::down-arrow { image: url(:/tandrel/spin-down.png); }
QSlider::groove:horizontal { height: 4px; background: @panel2@; border: 1px solid @line@; border-radius: 3px; }
QSlider::sub-page:horizontal { background: @accent@; border: 1px solid @accent@; border-radius: 3px; }
QSlider::add-page:horizontal { background: @panel2@; border: 1px solid @line@; border-radius: 3px; }
QSlider::handle:horizontal { width: 12px; margin: -6px 0; background: @textSoft@; border: 1px solid @lineStrong@;
  border-radius: 7px; }
QSlider::handle:horizontal:hover { border-color: @accent@; }
QSlider::handle:horizontal:focus { background: @accentBright@; border: 2px solid @accent@; }
QSlider::sub-page:horizontal:disabled { background: @lineStrong@; border-color: @lineStrong@; }
QSlider::handle:horizontal:disabled { background: @dimmer@; border-color: @lineSoft@; }
QPushButton { background: @panel2@; border: 1px solid @line@; border-radius: 8px; padding: 8px 14px; color: @text@; }
QPushButton:hover { border-color: @accent@; }
QPushButton:checked { background: @bubbleMine@; border-color: @accent@; }
QPushButton:disabled { color: @dimAlt@; border-color: @line@; }
QPushButton:focus { border-color: @accentBright@; background: @accentWash@; }
QToolButton { background: transparent; border: 1px solid transparent; border-radius: 6px; padding: 3px 6px; color: @text@; }
QToolButton:hover { border-color: @lineStrong@; }
QToolButton:focus { border-color: @accent@; }
QCheckBox, QRadioButton { background: transparent; color: @textSoft@; spacing: 8px; }
QCheckBox:focus, QRadioButton:focus { color: @text@; }
QCheckBox:disabled, QRadioButton:disabled { color: @dimmer@; }
QCheckBox::indicator, QRadioButton::indicator { width: 14px; height: 14px; background: @panel2@;
  border: 1px solid @dimmer@; }
QCheckBox::indicator { border-radius: 3px; }
QRadioButton::indicator { border-radius: 8px; }
QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color: @accent@; }
QCheckBox::indicator:focus, QRadioButton::indicator:focus { border-color: @accentBright@; }
QCheckBox::indicator:checked { background: @accent2@; border-color: @accent@; image: url(:/tandrel/check.png); }
QCheckBox::indicator:indeterminate { background: @accentWash2@; border-color: @accent@; }
QRadioButton::indicator:checked { border-color: @accent@;
  background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 @accent@, stop:0.5 @accent@,
  stop:0.6 @panel2@, stop:1 @panel2@); }
QCheckBox::indicator:checked:focus, QRadioButton::indicator:checked:focus { border-color: @accentBright@; }
QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { border-color: @lineSoft@; background: @panelSunken@; }
QCheckBox::indicator:checked:disabled { background: @dimmer@; border-color: @dimmer@; }
QScrollArea { border: 1px solid transparent; }
QScrollArea:focus { border-color: @accent2@; }
QScrollBar:vertical { width: 10px; background: @bg@; margin: 0; }
QScrollBar:horizontal { height: 10px; background: @bg@; margin: 0; }
QScrollBar::handle:vertical { background: @line@; border-radius: 5px; min-height: 30px; }
QScrollBar::handle:horizontal { background: @line@; border-radius: 5px; min-width: 30px; }
QScrollBar::handle:hover { background: @scrollThumb@; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QTabBar::tab { background: @panel@; color: @dim@; padding: 6px 14px; border: 1px solid @line@; border-bottom: none; }
QTabBar::tab:selected { background: @panel2@; color: @accent@; }
QHeaderView::section { background: @panel@; color: @dim@; border: none; border-right: 1px solid @lineAlt@; padding: 4px 8px; }
QStatusBar { background: @panel@; color: @dim@; }
QStatusBar QLabel { color: @dim@; }

#topBar { background: @panel@; border-bottom: 1px solid @line@; }
#mycallChip { background: @panel2@; color: @accent@; border: 1px solid @line@; border-radius: 8px; padding: 3px 10px;
  font-family: "Consolas", "Menlo", monospace; font-weight: 600; }
#mycallChip:hover { border-color: @accent@; }
#techChip { color: @dimBright@; border: 1px solid @line@; border-radius: 8px; padding: 3px 8px; font-weight: 600; }
#techChip:hover { border-color: @accent@; color: @text@; }
#profileButton { color: @textSoft@; border: 1px solid @line@; border-radius: 8px; padding: 3px 8px; }
#profileButton::menu-indicator { image: none; width: 0; }
#rxMeterTop, #txPeakMeter, #rxLevelMeter { background: @panel2@; border: 1px solid @line@; border-radius: 4px;
  color: @textSoft@; text-align: center; }
#rxMeterTop { font-size: 10px; }
#rxMeterTop::chunk, #txPeakMeter::chunk, #rxLevelMeter::chunk { background: @good@; border-radius: 3px; }
#rxMeterTop:disabled, #txPeakMeter:disabled, #rxLevelMeter:disabled { color: @dimmer@; border-color: @lineSoft@; }
#channelPillSlot, #noticeSlot { background: transparent; }
#channelPill { color: @dim@; font-weight: 600; padding: 3px 10px; border-radius: 10px; }
#channelPill[pillState="clear"] { color: @good@; }
#channelPill[pillState="busy"] { color: @warn@; }
#channelPill[pillState="tx"] { background: @badWash@; color: @badTextBright@; }
#mailPill { color: @accent@; padding: 3px 6px; }
#noticeBar { background: @warnWash@; border-bottom: 1px solid @warnLine@; }
#noticeBarRow, #noticeBarText { background: transparent; }
#noticeBarText { color: @warnText@; }
#noticeBarDismiss { color: @warnText@; border: 1px solid @warnLine@; border-radius: 6px; padding: 2px 10px; }
#noticeBarDismiss:focus { border-color: @accentBright@; }
#rigFreqControl { background: @panel2@; border: 1px solid @line@; border-radius: 8px; }
#rigFreqControl:hover { border-color: @accent@; }
#rigFreqDot { font-size: 10px; color: @dimmer@; }
#rigFreqDot[dotState="good"] { color: @good@; }
#rigFreqDot[dotState="warn"] { color: @warn@; }
#rigFreqDot[dotState="bad"] { color: @bad@; }
#rigFreqDigits { font-family: "Consolas", "Menlo", monospace; font-size: 16px; font-weight: 600; color: @text@; }
#rigFreqDigits[dim="true"] { color: @dimmer@; }
#rigFreqUnit { color: @dimmer@; font-size: 10px; font-weight: 700; }
#rigFreqDivider { background: @line@; }
#rigFreqMode { font-size: 11px; font-weight: 600; color: @good@; }
#rigFreqMode[modeState="warn"] { color: @warn@; }
#rigFreqMode[modeState="tx"] { color: @badTextBright@; }
#rigFreqWidth { font-size: 11px; font-weight: 600; color: @dim@; }
#rigFreqWidth:hover { color: @text@; }
#rigFreqEditor { background: @panel@; border: 1px solid @line@; border-radius: 8px; }
#rigFreqEntry { font-family: "Consolas", "Menlo", monospace; font-size: 15px; padding: 4px 8px; }
#rigFreqEntry[invalid="true"] { border: 1px solid @badLine@; color: @badTextBright@; }
#rigFreqPreset { padding: 3px 9px; font-size: 10px; font-weight: 600; }
#rigFreqHint { color: @dimmer@; font-size: 10px; }
#rigFreqMeters { color: @dim@; font-size: 11px; }
#rigFreqPowerValue { font-family: "Consolas", "Menlo", monospace; color: @text@; font-size: 11px; min-width: 34px; }
#squelchLabel { color: @dim@; font-size: 10px; }
#squelchTop { font-size: 11px; }
#modeTop[pending="true"], #hx48SpeedTop[pending="true"], #hx48FecTop[pending="true"] { border: 1px dashed @warn@; }
#powerButton, #startButton { background: @goodWash@; border: 1px solid @goodLine@; color: @goodText@; border-radius: 8px;
  padding: 5px 14px; font-weight: 700; }
#powerButton:hover, #startButton:hover { border-color: @good@; color: @goodTextBright@; }
#powerButton[running="true"], #startButton[running="true"] { background: @badWash@; border: 1px solid @badLine@;
  color: @badTextBright@; }
#netModeButton { background: transparent; border: 1px solid @line@; border-radius: 8px; padding: 5px 10px; color: @textSoft@; }
#netModeButton:checked { background: @warnWash@; border-color: @warn@; color: @warnTextAlt@; }
#netModeButton[held="true"]:!checked { border-color: @warnLine@; color: @warn@; }
#stopTxButton, #stopTxStrip { background: @badWash2@; border: 1px solid @badLine2@; border-radius: 9px; padding: 5px 14px;
  color: @badTextBrightest@; font-weight: 800; }
#stopTxButton:hover, #stopTxStrip:hover { background: @badLine3@; border-color: @bad@; }
#stationStrip { background: @panel@; border-bottom: 1px solid @line@; }
#stationStrip[txState="busy"] { border-bottom: 2px solid @warn@; }
#stationStrip[txState="tx"] { background: @badWash@; border-bottom: 2px solid @bad@; }
#stationStrip QLabel#stripCallsign { font-family: "Consolas", "Menlo", monospace; background: @panel2@; padding: 2px 8px;
  border-radius: 6px; color: @accent@; font-weight: 600; }
#stationStrip QLabel#stripState { color: @textSoft@; }
#stationStrip[txState="tx"] QLabel#stripState { color: @badTextBrightest@; font-weight: 700; }
#stationStrip QToolButton#backToMainButton { background: @panel2@; border: 1px solid @line@; border-radius: 6px;
  padding: 3px 10px; }
#backToMainButton:hover { border-color: @accent@; }
#navRail { background: @panel@; border-right: 1px solid @line@; }
#navRail QToolButton { background: transparent; color: @dim@; border: none; border-radius: 8px; padding: 5px 2px;
  font-size: 10px; }
#navRail QToolButton:checked { background: @panel2@; color: @accent@; }
#navRail QToolButton:hover { color: @text@; }
#navRail QToolButton:focus { background: @accentWash@; color: @text@; }
#navRail QToolButton::menu-button { background: transparent; border: none; width: 12px; }
#nearbyTable { background: @panel@; }
#dangerButton { background: @badWash4@; border: 1px solid @badLine6@; color: @badTextSoft@; }
#dangerButton:hover { background: @badWash3@; border-color: @badLine4@; }
#dangerButton:disabled { background: @panel2@; border-color: @line@; color: @scrollThumbHover@; }
#threadsPane { background: @panel@; border-right: 1px solid @line@; }
#paneHeaderRow { background: @panel@; border-bottom: 1px solid @lineSoft@; }
#paneHeader { color: @dim@; font-size: 10px; font-weight: 700; }
#threadsPane > #paneHeader { padding: 12px 12px 8px 12px; }
#newConvButton { font-size: 13px; padding: 4px 10px; }
#conversationList { background: @panel@; border: 1px solid transparent; border-radius: 0; }
#conversationList:focus { border-color: @accent2@; }
#convName { color: @text@; font-weight: 600; }
#convName[unread="true"] { color: @textBright@; font-weight: 800; }
#convPreview { color: @dim@; font-size: @secondary@px; }
#convTime { color: @dimmer@; font-size: @tiny@px; }
#inboxKind { font-size: 9px; color: @dim@; border: 1px solid @line@; border-radius: 4px; padding: 0 4px; }
#inboxKind[kind="file"] { color: @violetText@; border-color: @violet@; }
#inboxKind[kind="message"] { color: @accentBright@; border-color: @accent2@; }
#inboxVerdictChip { font-size: 9px; color: @goodText@; background: @goodWash2@; border-radius: 4px; padding: 0 4px; }
#inboxVerdictChip[level="review"] { color: @warnText@; background: @warnWash2@; }
#inboxVerdictChip[level="watch"] { color: @badTextDim@; background: @badWash@; }
#inboxVerdict { color: @dim@; font-size: @secondary@px; }
#inboxToolbar { background: @panelAlt@; border-bottom: 1px solid @lineSoft@; }
#inboxToolbar QPushButton[inboxAction="true"] { font-size: 12px; padding: 4px 7px; }
#slotBadge, #snrBadge, #lqBadge { font-size: 9px; color: @dimBright@; background: @panel2@; border-radius: 4px; padding: 0 4px; }
#lqBadge[over="true"] { color: @warnText@; }
#chatHead { background: @panel@; border-bottom: 1px solid @line@; }
/* The header's menu buttons carry their arrow in their own text. */
#chatHead QToolButton::menu-indicator { image: none; width: 0; }
#peerCapabilityDetail { color: @dim@; }
#peerHeader { font-size: @heading@px; font-weight: 700; color: @text@; }
#peerMeta { color: @dim@; font-size: @secondary@px; }
#peerLinkBadge { color: @goodText@; font-size: @secondary@px; }
#peerLinkBadge[live="true"] { color: @goodBright@; }
#actionsButton { padding: 4px 10px; }
#threadScroll, #threadHost { background: @bg@; border: none; }
#threadScroll { border: 1px solid transparent; }
#threadScroll:focus { border-color: @accent2@; }
#monitorText, #inspectorRaw { font-family: "Consolas", "Menlo", monospace; font-size: @content@px; background: @panelSunken@; }
#channelMoreButton { font-size: 16px; padding: 0 8px; }
#bubbleIn { background: @bubbleTheirs@; border-radius: 14px; border-bottom-left-radius: 4px; }
#bubbleOut { background: @bubbleMine@; border-radius: 14px; border-bottom-right-radius: 4px; }
#bubbleReview { background: @warnWash2@; border-left: 3px solid @warn@; border-radius: 14px; }
#bubbleWatch { background: @panelSunken@; border-left: 3px solid @scrollThumb@; border-radius: 14px; }
#bubbleWatch QLabel#bubbleVerdict, #bubbleWatch QLabel#bubbleBody { color: @dimAlt@; }
#bubbleVerdict { color: @warnText@; font-size: @tiny@px; }
#bubbleBody { font-size: @content@px; color: @text@; }
#bubbleActions { background: transparent; }
#bubbleAction { font-size: 13px; color: @dimBright@; background: transparent; border: none; padding: 2px 6px; }
#bubbleAction[danger="true"] { color: @dimAlt@; }
#bubbleAction[danger="true"]:hover { color: @bad@; }
#bubbleAction[approve="true"] { color: @goodBright@; }
#bubbleMeta { color: @dimmer@; font-size: @tiny@px; }
#bubbleMetaAck { color: @goodText@; font-size: @tiny@px; }
#sysLine { color: @dim@; font-size: @secondary@px; }
#dayRuleLine { background: @lineSoft@; max-height: 1px; }
#dayRuleLabel { color: @dimmer@; font-size: @tiny@px; }
#composeBar { background: @panel@; border-top: 1px solid @line@; }
#composeInput { font-size: @content@px; background: @panel2@; }
#composeInput[composeAction="relay"] { border: 1px solid @accent@; color: @accentBright@; font-family: "Consolas", "Menlo", monospace; }
#composeInput[composeAction="mailbox"], #composeInput[composeAction="mailboxRead"] { border: 1px solid @warn@; color: @warnText@; }
#composeInput[composeAction="alert"] { border: 1px solid @bad@; color: @badText@; }
#composeInput[composeAction="query"] { border: 1px solid @good@; color: @goodText@; }
#composeInput[composeAction="payload"] { border: 1px solid @violet@; color: @violetText@; }
#sendButton { background: @accent@; color: @shadow@; border: none; border-radius: 18px; font-weight: 700; }
#sendButton:hover { background: @accentHover@; }
#sendButton:pressed { color: @white@; }
#sendButton:disabled { background: @panel2@; color: @dimAlt@; border: 1px solid @line@; }
#slotChip { font-size: 11px; color: @dimBright@; }
#composeNote { font-size: @tiny@px; color: @dim@; }
#composeNote[composeAction="relay"] { color: @accent@; }
#composeNote[composeAction="mailbox"], #composeNote[composeAction="mailboxRead"] { color: @warn@; }
#composeNote[composeAction="alert"] { color: @bad@; }
#composeNote[composeAction="query"] { color: @good@; }
#composeNote[composeAction="payload"] { color: @violet@; }
#routedRoom { font-size: @tiny@px; color: @accentBright@; }
#radioBandNote { background: @warnWash3@; border: 1px solid @warnLine@; border-radius: 8px; }
#radioBandNoteText { color: @warnText@; }
#radioBandNoteDismiss { font-size: 13px; }
#bubbleCancel { font-size: @tiny@px; color: @badTextDim@; }
#bubbleCancelState { font-size: @tiny@px; color: @dimmer@; }
#waitingBarNote { font-size: @tiny@px; color: @warnText@; }
#waitingBarCancel { color: @badText@; border: 1px solid @badLine5@; }
#pageTitle { font-size: @pageTitle@px; font-weight: 700; color: @text@; }
#pageSub { font-size: @subtitle@px; color: @dim@; }
#cardTitle { font-size: @content@px; font-weight: 700; color: @text@; }
#cardSubheading { font-size: @content@px; font-weight: 600; color: @textSoft@; }
#cardNote, #mailAskIntervalNote, #radioBandClaimHelper, #radioBandClaimPointer, #fieldNote, #fsqOnlySettingsNote,
#knownCallsignsBearerNote { font-size: @secondary@px; color: @dim@; }
#appliesAtOnceChip { font-size: @tiny@px; color: @goodText@; background: @goodWash3@; border: 1px solid @goodLine3@;
  border-radius: 4px; padding: 0 4px; }
#textSizeSampleBubble { background: @bubbleTheirs@; border-radius: 14px; }
#spectrumFloor { background: @panelSunken@; }
#mapLegend { color: @dim@; background: @panelAlt@; }
QWidget[settingsCard="true"] { background: @panel@; border: 1px solid @line@; border-radius: 12px; }
QWidget[settingsCard="true"] QLabel { color: @textSoft@; }
QWidget[cardPart="true"] { background: transparent; border: none; }
QLabel[unsavedChange="true"] { color: @warn@; font-weight: 700; }
QLabel[dim="true"] { color: @dimmer@; }
#dirtyBar { background: @warnWash3@; border: 1px solid @warnLine@; border-radius: 8px; }
#dirtyLabel { color: @warnText@; }
#moreOptionsToggle { color: @accent@; border: 1px solid transparent; }
#moreOptionsToggle:focus { border-color: @accent@; }
#settingsSectionList { background: @panel@; border: none; }
#saveButton { background: @accentWash@; border-color: @accent2@; }
/* A page's hint reads as a quiet aside; the status bar's recording mark is a warning. */
#hintLabel { color: @dim@; padding: 0 6px; }
QStatusBar #hintLabel { color: @badTextDim@; }
#restartIndicatorButton { color: @accent@; border: none; padding: 0 4px; text-decoration: underline; }
#restartIndicatorButton:hover { color: @accentHover@; }
#restartIndicatorButton:focus, #bubbleAction:focus { background: @accentWash@; }
#sendButton:focus { border: 2px solid @accentBright@; }
#pagePlaceholder { background: @bg@; }
#channelFeedEmpty { color: @dim@; font-size: @subtitle@px; }
#placeholderText { color: @dim@; font-size: @subtitle@px; }
#pageMessage { color: @dim@; }
#deletedListEmpty { color: @dim@; }
)QSS";

// Pixel sizes of the classes that follow the text size setting. A new class needs a field here, a
// value in themeFontSizesFor, a row in styleSheetFor and a branch in themeFontPx; without that
// last branch the role quietly gets the content size.
struct ThemeFontSizes {
  // The order matters: themeFontSizesFor fills these by position, and as they are all int, two
  // swapped fields would still compile.
  int content, subtitle, secondary, tiny, heading, pageTitle;
};

// Two numbers carry each text size: `first` is the page title, `second` the tiny class, and the
// others are offsets from them. The starting values 19 and 10 give content 13, subtitle 12,
// secondary 11, tiny 10, heading 15 and page title 19; a size not named below keeps these.
ThemeFontSizes themeFontSizesFor(UiTextSize size) {
  int first = 19;
  int second = 10;
  if (size == UiTextSize::Large) {
    // Large text grows by 2 px a step and small text by 1: 21 and 11 give content 15, subtitle 13,
    // secondary 12, tiny 11, heading 17 and page title 21.
    first = 21;
    second = 11;
  } else if (size == UiTextSize::ExtraLarge) {
    // Here 23 and 12 give content 17, subtitle 14, secondary 13, tiny 12, heading 19 and page
    // title 23.
    first = 23;
    second = 12;
  }
  // The offsets keep the ranking at each size: heading is 2 px above content, page title 4 px
  // above heading, and subtitle, secondary and tiny step down by 1 px.
  return {first - 6, second + 2, second + 1, second, first - 4, first};
}

}  // namespace

// Draws on the same table as the sheet, so text sized in code agrees with text sized by the sheet.
// The role is the class name without its @ marks: "tiny" at Large gives 11.
int themeFontPx(UiTextSize textSize, const QString& role) {
  const ThemeFontSizes sizes = themeFontSizesFor(textSize);
  if (role == QLatin1String("subtitle")) return sizes.subtitle;
  if (role == QLatin1String("secondary")) return sizes.secondary;
  if (role == QLatin1String("tiny")) return sizes.tiny;
  if (role == QLatin1String("heading")) return sizes.heading;
  if (role == QLatin1String("pageTitle")) return sizes.pageTitle;
  // Reached by "content" and by every role not matched above. The comparison respects case, so
  // "Tiny" ends here too and gets the content size.
  return sizes.content;
}

// Reads only and keeps nothing, which lets it serve as the reader function that savedTheme and
// saveTheme hand to the holder.
Theme themeIn(const QSettings& settings) {
  bool ok = false;
  // With the key absent, the default 0 converts cleanly and leads to Dark. Text that is not a
  // number clears `ok` instead.
  const int value = settings.value(QStringLiteral("ui/theme"), 0).toInt(&ok);
  // A stored 1 gives Light; 0, 2 or a word such as "light" gives Dark, so a damaged value still
  // yields a usable theme. saveTheme stores the enum's number, so a saved Light comes back as
  // Light only while Theme::Light equals 1.
  return ok && value == 1 ? Theme::Light : Theme::Dark;
}

namespace {

// The theme as this process last read it from the file.
StampedSettings<Theme>& heldTheme() {
  // One holder for the whole process, shared by savedTheme and saveTheme. The sharing is what lets
  // a save refresh the value that later reads get; a second holder would go on answering with its
  // own.
  static StampedSettings<Theme> held;
  return held;
}

}  // namespace

Theme savedTheme() {
  // Asked for every line a page draws: the file is read again only when it may
  // have changed. A page refreshed in a pump turn does not wait for a write of
  // this process still with the settings writer; the theme itself is saved at
  // once and read back then.
  return heldTheme().getHeldWhileWriting(themeIn);
}

// Stores the choice and refreshes the holder, but touches no widget: the screen keeps its present
// sheet until applyTheme is called with the new theme.
void saveTheme(Theme theme) {
  {
    // The inner braces end the life of `settings` before the read back below, so the read does not
    // run while this object still holds the change.
    AppSettings settings;
    settings.setValue(QStringLiteral("ui/theme"), static_cast<int>(theme));
  }
  // Read back now: a write handed to the settings writer before the pages next
  // ask would keep the theme held from before this save until it landed, and
  // pages drawn meanwhile would keep the old colours.
  heldTheme().get(themeIn);
}

// The translation is looked up on each call, so the label follows the translators installed at
// that moment, while a stored copy would keep the old language. Both words stand as literals
// inside translate so that Qt's translation tools can collect them.
QString themeLabel(Theme theme) {
  return theme == Theme::Light ? QCoreApplication::translate("Theme", "Light")
                               : QCoreApplication::translate("Theme", "Dark");
}

// Gives code that colours things outside the sheet the same values the sheet uses. The name comes
// without @ marks, and the answer is text: "bg" in Light gives "#f4f6f8".
QString themeColor(Theme theme, const QString& name) {
  const ThemePalette& palette = themePaletteFor(theme);
  const auto found = palette.constFind(name);
  if (found != palette.constEnd()) return *found;
  // An unknown, empty or misspelt name gets the text colour of the same theme, #e8edf2 in Dark or
  // #1b2430 in Light, rather than an empty string. A typing slip therefore shows as ordinary text
  // colour and not as an error.
  return palette.value(QStringLiteral("text"));
}

// The marks are still in place here, so this is not yet a sheet Qt can apply. It is decoded as
// Latin-1, so the template should stay plain ASCII: an accented letter saved as UTF-8 would come
// out as two wrong characters.
QString styleSheetTemplate() { return QString::fromLatin1(kStyleTemplate); }

// The same theme and text size give the same text, character for character. applyTheme relies on
// that when it compares sheets to find out whether anything has changed.
QString styleSheetFor(Theme theme, UiTextSize textSize) {
  // The sheet refers to images such as :/tandrel/check.png. Registering them here means that
  // whoever asks for a sheet has the images available before Qt resolves those paths.
  themeInitImageResources();
  QString sheet = styleSheetTemplate();
  const ThemePalette& palette = themePaletteFor(theme);
  // A hash walk has no fixed order and this one needs none: the values hold no @, so filling one
  // mark can neither create nor damage another.
  for (auto it = palette.constBegin(); it != palette.constEnd(); ++it) {
    // The closing @ keeps names that share a beginning apart. Searching for "@panel" alone would
    // also hit "@panel2@" and, in the dark theme, turn it into "#171d242@".
    sheet.replace(QLatin1Char('@') + it.key() + QLatin1Char('@'), it.value());
  }
  const ThemeFontSizes sizes = themeFontSizesFor(textSize);
  // These marks are filled after the colours, so a font class must not share its name with a
  // palette entry, or the colour would already have taken its place.
  const std::pair<const char*, int> classes[] = {
      {"@content@", sizes.content}, {"@subtitle@", sizes.subtitle}, {"@secondary@", sizes.secondary},
      {"@tiny@", sizes.tiny},       {"@heading@", sizes.heading},   {"@pageTitle@", sizes.pageTitle},
  };
  // Only the number is put in, as the unit belongs to the template: "font-size: @tiny@px" becomes
  // "font-size: 10px" at the smallest text size.
  for (const auto& [placeholder, px] : classes) sheet.replace(QLatin1String(placeholder), QString::number(px));
  return sheet;
}

namespace {

// What a switch leaves to later: each hidden widget (a page not on screen, a
// window or menu not open, a note not showing) whose whole subtree still
// wears the sheet before the switch. They take the new one in the event
// loop's next turns, a few at a time, while the operator looks at what
// already changed; one shown before its turn takes it as it shows.
class ThemeCatchUp : public QObject {
 public:
  static ThemeCatchUp& instance() {
    // The application object becomes the parent and deletes this with its other children, rather
    // than leaving it to static destruction after Qt has gone. The parent is read once, on the
    // first call, so that call has to come while the application exists.
    static auto* one = new ThemeCatchUp(QCoreApplication::instance());
    return *one;
  }

  // Polishes `root` and what is shown under it, each widget once, parents
  // first; a hidden widget under it goes with its subtree to `later`, which
  // polishes it in the next turns or as it shows, whichever comes first.
  void restyleShown(QWidget* root) { restyle(root, true); }

  // Records a debt in three places: the filter notices the widget being shown, `stale_` says the
  // restyle is still owed, and `waiting_` gives it a turn. Only the root is entered, standing for
  // its subtree. Two quick switches may queue one root twice; the filter and the set still hold it
  // once, the first turn restyles it, and the second finds nothing owed.
  void later(QWidget* root) {
    root->installEventFilter(this);
    stale_.insert(root);
    waiting_.emplace_back(root, root);
    // One timer serves the whole queue: fifty hidden widgets handed over in a single switch still
    // start only one.
    if (!scheduled_) {
      scheduled_ = true;
      // A zero delay means from the event loop, not from inside this call, so applyTheme finishes
      // the visible widgets before any hidden one is taken. With `this` as context, the call is
      // dropped if the object has been destroyed.
      QTimer::singleShot(0, this, &ThemeCatchUp::catchUp);
    }
  }

  // Asks `stale_` and not `waiting_`, because the queue can still hold entries for widgets already
  // restyled as they showed. A widget destroyed while it waited counts as pending until its entry
  // comes up.
  bool pending() const { return !stale_.isEmpty(); }

 protected:
  // A filter sees the event before the widget does, so the new look is in place by the time the
  // widget handles its own Show.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      // Takes the hidden children as well. The root's debt is cleared by this walk, so a child
      // left out here would have no entry of its own to bring it the new sheet.
      if (auto* w = qobject_cast<QWidget*>(watched)) restyle(w, false);
    }
    // False passes every event on to the widget; true would swallow its Show.
    return false;
  }

 private:
  using QObject::QObject;

  // Each turn of the event loop takes whole subtrees for some milliseconds,
  // one at least, and leaves the rest to the next.
  static constexpr qint64 kSliceMs = 8;

  // Walks the subtree with its own stack instead of recursion, so depth costs no call frames. With
  // `shownOnly`, a hidden child goes to later() and the walk does not enter it; without it, hidden
  // children are polished too. For a root with a shown child A and a hidden child B, the first
  // mode polishes the root and A and queues B. The stack holds plain pointers, so StyleChange
  // handlers must not delete widgets of the subtree being walked.
  void restyle(QWidget* root, bool shownOnly) {
    std::vector<QWidget*> todo{root};
    // One event object does for all the widgets, because sendEvent delivers at once and does not
    // take ownership.
    QEvent change(QEvent::StyleChange);
    while (!todo.empty()) {
      QWidget* w = todo.back();
      todo.pop_back();
      // The debt is cleared before polishing, so a Show raised during the work cannot start a
      // second restyle of this widget. It also covers a page queued on its own inside a window
      // that is restyled first: the page's queue entry later finds nothing owed.
      if (stale_.remove(w)) w->removeEventFilter(this);
      w->style()->polish(w);
      // Calling polish directly does not send StyleChange, as setting a style on the widget would.
      // The event is what makes a widget repaint and has its layout ask for its size again, which
      // matters when font sizes changed.
      QCoreApplication::sendEvent(w, &change);
      const QObjectList& children = w->children();
      // The stack is taken from its end, so pushing in reverse keeps the children's order: 1, 2, 3
      // are pushed as 3, 2, 1 and popped as 1, 2, 3.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        // Layouts, timers and other children that are not widgets come out of the cast as null and
        // are passed over below.
        auto* child = qobject_cast<QWidget*>(*it);
        if (!child || child->isWindow()) continue;  // a window of its own is one of the top levels
        // isHidden looks at the child's own state and not at its ancestors'. As this mode starts
        // from a visible window and goes only through children that are not hidden, whatever it
        // reaches is shown.
        if (shownOnly && child->isHidden()) {
          later(child);
        } else {
          todo.push_back(child);
        }
      }
    }
  }

  // Works through the front of the queue for one slice, then gives the event loop its turn, so
  // input and painting go on between slices.
  void catchUp() {
    // Cleared before any work, so that a later() call made while this runs can schedule the next
    // turn itself. The test after the loop then avoids a second timer.
    scheduled_ = false;
    QElapsedTimer slice;
    slice.start();
    // The time is checked between subtrees and never inside one. With subtrees of 3 ms each, the
    // checks read 0, 3 and 6, so three are taken, and the reading of 9 ends the slice; a single
    // subtree of 30 ms runs to its end.
    while (!waiting_.empty() && (slice.elapsed() < kSliceMs)) {
      // The pair is copied out, so it stays valid after pop_front destroys the entry in the queue.
      const auto [root, at] = waiting_.front();
      waiting_.pop_front();
      // Gone, or shown meanwhile and restyled as it showed: nothing left.
      if (!root) {
        // The address of a destroyed widget serves only as a key and is not followed. Were it left
        // in the set, pending() would go on answering true after the queue had emptied.
        stale_.remove(at);
      } else if (stale_.contains(at)) {
        // The whole subtree is taken although it is hidden. Passing true would send its hidden
        // children back into the queue as separate entries.
        restyle(root, false);
      }
    }
    if (!waiting_.empty() && !scheduled_) {
      scheduled_ = true;
      QTimer::singleShot(0, this, &ThemeCatchUp::catchUp);
    }
  }

  // Each with its address, which is how `stale_` knows it once it is gone.
  std::deque<std::pair<QPointer<QWidget>, const QWidget*>> waiting_;
  // The roots that still owe a restyle; this set, not the queue, decides whether an entry has work
  // left. later() adds to both together, so an address in here has an entry in `waiting_` that
  // will settle it.
  QSet<const QWidget*> stale_;
  // True from the moment a turn is asked for until catchUp starts, which keeps it to one
  // outstanding timer.
  bool scheduled_ = false;
};

}  // namespace

// Creates the catch-up object if nothing has used it yet, so it should be asked while the
// application exists. After the very first sheet it answers false, as nothing is queued on that
// path.
bool themeCatchUpPending() { return ThemeCatchUp::instance().pending(); }

// Returns once the shown widgets wear the new sheet; hidden ones may still wear the old one, which
// themeCatchUpPending reports. It neither reads nor saves the chosen theme, so the caller passes
// in both values.
void applyTheme(Theme theme, UiTextSize textSize) {
  // The cast gives null when there is no application object or only one without widgets, and the
  // call then does nothing.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  const QString sheet = styleSheetFor(theme, textSize);
  if (app->styleSheet().isEmpty()) {
    // The first sheet: Qt polishes each widget as it first shows.
    app->setStyleSheet(sheet);
    return;
  }
  // Tested before any cache is emptied, so applying the same theme and text size again costs only
  // building and comparing the text.
  if (app->styleSheet() == sheet) return;
  // Qt's own repolish of a new application sheet polishes every widget ever
  // polished, shown or not, and each again under every one of its ancestors
  // (the window's 1,800 widgets: a second and more). Emptying the
  // sheet's caches first leaves it nothing to repolish; then the widgets on
  // screen are polished once each, and the rest in the next turns (or as
  // they show, when that comes first).
  app->style()->unpolish(app);
  // The new sheet has to be set before the walk below, since polishing a widget takes its rules
  // from the sheet the application holds at that moment.
  app->setStyleSheet(sheet);
  ThemeCatchUp& catchUp = ThemeCatchUp::instance();
  // The list covers hidden top levels as well as visible ones. It complements restyle, which skips
  // children that are windows: each window is the start of its own walk, so none is missed or
  // polished under its parent too.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible()) {
      catchUp.restyleShown(top);
    } else {
      catchUp.later(top);
    }
  }
}

}  // namespace tandrel::desktop
