/*
 * Turns text into forms that Qt widgets show literally: hidden code points become visible marks,
 * tooltips are escaped where needed, and labels and message boxes are switched to plain text
 * before their text is set. The two replacing functions share one walk over the text and differ
 * only in their test. The modal helpers share one runner, which asks the prompt hook first and
 * builds a box only when the hook gives no answer.
 */
#include "desktop/widgets/plain_text.h"

#include "desktop/widgets/prompt_hook.h"

#include <QAbstractButton>
#include <QChar>
#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace tandrel::desktop {

namespace {

// Walks the text twice: the first pass stops at the first marked code point, and if there is none
// the text is returned as it came; the second builds the replaced copy. The test can be asked
// twice about one code point, so it must answer the same both times.
template <typename Pred>
QString replaceMarked(const QString& text, Pred marked) {
  // A surrogate pair is one code point; any other unit, an unpaired surrogate
  // included, stands for itself.
  auto walk = [&text](auto&& visit) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
      const QChar c = text.at(i);
      if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
        // U+E0101 is stored as the units DB40 DD01: it is visited once with a length of 2, and the
        // extra step skips the low half.
        if (!visit(QChar::surrogateToUcs4(c, text.at(i + 1)), i, 2)) return false;
        ++i;
      } else if (!visit(char32_t(c.unicode()), i, 1)) {
        return false;
      }
    }
    return true;
  };
  const bool none = walk([&](char32_t cp, qsizetype, int) { return !marked(cp); });
  if (none) return text;
  QString out;
  out.reserve(text.size() + 16);
  walk([&](char32_t cp, qsizetype at, int units) {
    if (marked(cp)) {
      out += visibleCodePoint(cp);
    } else {
      out += QStringView(text).mid(at, units);
    }
    return true;
  });
  return out;
}

// Reaches just the labels that exist at the time of the call, so it has to run again after the box
// makes a new one.
void makeMessageBoxLabelsPlain(QMessageBox* box) {
  for (QLabel* label : box->findChildren<QLabel*>()) makePlainLabel(label);
}

QMessageBox* plainTextBoxBuild(QMessageBox::Icon icon, const QString& title, const QString& text,
                               QMessageBox::StandardButtons buttons, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setIcon(icon);
  box->setWindowTitle(title);
  box->setStandardButtons(buttons);
  // The format is set before the text; under Qt's automatic format, text that looks like HTML
  // would be drawn as rich text.
  box->setTextFormat(Qt::PlainText);
  makeMessageBoxLabelsPlain(box);
  box->setText(text);
  return box;
}

QMessageBox::StandardButton runPlain(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton) {
  PromptRequest request;
  request.kind = promptKindOf(icon);
  request.title = title;
  request.text = text;
  request.buttons = buttons;
  // An answered request returns before any widget exists. The default button is not part of the
  // request.
  if (auto answer = answerFromHook(request)) return answer->button;
  QMessageBox* box = plainTextBoxBuild(icon, title, text, buttons, parent);
  if (defaultButton != QMessageBox::NoButton) box->setDefaultButton(defaultButton);
  QPointer<QMessageBox> guard(box);
  const int result = box->exec();
  // The parent may have gone while the box ran, taking the box with it.
  if (!guard) return QMessageBox::Cancel;
  // Cancel also stands for a box that ended without a choice, so callers can receive it even when
  // they did not offer that button.
  QMessageBox::StandardButton chosen = QMessageBox::Cancel;
  if (result != -1) chosen = box->standardButton(box->clickedButton());
  // The parent would otherwise keep the finished box until its own end; the choice is read out
  // first.
  delete box;
  return chosen;
}

}  // namespace

// Covers the direction marks, the embeddings and overrides (202A to 202E) and the isolates (2066
// to 2069).
bool isBidiControlCharacter(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Wider than the bidi test: control characters count too, so visibleName() marks tabs and line
// breaks, which visibleBidiControls() leaves alone. Ordinary spaces pass both.
bool isInvisibleOrFormatCharacter(char32_t cp) {
  if (isBidiControlCharacter(cp)) return true;
  switch (QChar::category(cp)) {
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
      return true;
    default:
      break;
  }
  // Fillers and variation selectors: letters or marks by category, yet blank.
  return cp == 0x034F || cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 ||
         (cp >= 0x180B && cp <= 0x180F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Pads to at least four hex digits: 0xA becomes ⟨U+000A⟩, 0x202E becomes ⟨U+202E⟩, and a longer
// value such as 0xE0101 keeps all five.
QString visibleCodePoint(char32_t cp) {
  QString mark(QChar(0x27E8));
  mark += QStringLiteral("U+");
  mark += QString::number(cp, 16).toUpper().rightJustified(4, QLatin1Char('0'));
  mark += QChar(0x27E9);
  return mark;
}

QString visibleName(const QString& text) { return replaceMarked(text, isInvisibleOrFormatCharacter); }

QString visibleBidiControls(const QString& text) { return replaceMarked(text, isBidiControlCharacter); }

QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  const QString shown = visibleBidiControls(text);
  // Qt guesses whether a tooltip is rich text. Text with "<" or "&", or with a replaced control,
  // is therefore escaped and sent as rich text on purpose, with pre-wrap keeping its spaces and
  // line breaks; the rest goes unchanged.
  if (shown != text || text.contains(QLatin1Char('<')) || text.contains(QLatin1Char('&'))) {
    QString tip = QStringLiteral("<p style='white-space:pre-wrap'>");
    tip += shown.toHtmlEscaped();
    tip += QStringLiteral("</p>");
    return tip;
  }
  return text;
}

void setChangedToolTip(QWidget* widget, const QString& tip) {
  if (!widget) return;
  // QWidget::setToolTip sends a change event even for the same text, and
  // pages refresh their tips twice a second while the radio runs.
  if (widget->toolTip() != tip) widget->setToolTip(tip);
}

void setPlainToolTip(QWidget* widget, const QString& text) {
  if (!widget) return;
  // The comparison is made on the converted text, which is the form the widget stores, so
  // repeating the same input changes nothing.
  setChangedToolTip(widget, plainToolTip(text));
}

void makePlainLabel(QLabel* label) {
  if (!label) return;
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  // Only the link flags are cleared; others, such as selection by mouse, stay. A caller that sets
  // its own flags afterwards replaces this result.
  label->setTextInteractionFlags(label->textInteractionFlags() &
                                 ~(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  makePlainLabel(label);
  label->setText(text);
  return label;
}

// Unlike the plainWarning() family this neither runs the box nor asks the prompt hook: the caller
// shows it and sees to its deletion.
QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons, QWidget* parent) {
  return plainTextBoxBuild(icon, title, text, buttons, parent);
}

void setPlainInformativeText(QMessageBox* box, const QString& text) {
  if (!box) return;
  if (text.isEmpty()) {
    box->setInformativeText(QString());
    return;
  }
  // The informative label is made on first use; make it first so it can be
  // made plain before the real text reaches it.
  if (!box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    // A space, not an empty string, because Qt removes the informative label when its text is
    // empty.
    box->setInformativeText(QStringLiteral(" "));
  }
  makeMessageBoxLabelsPlain(box);
  box->setInformativeText(text);
}

// This and the three functions below differ only in the icon, from which runPlain() also derives
// the kind it reports to the prompt hook. The call blocks in a nested event loop, so the parent
// may be gone when it returns.
QMessageBox::StandardButton plainWarning(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) {
  return runPlain(QMessageBox::Warning, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton plainInformation(QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton) {
  return runPlain(QMessageBox::Information, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton plainQuestion(QWidget* parent, const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton) {
  return runPlain(QMessageBox::Question, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton plainCritical(QWidget* parent, const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton) {
  return runPlain(QMessageBox::Critical, parent, title, text, buttons, defaultButton);
}

}  // namespace tandrel::desktop
