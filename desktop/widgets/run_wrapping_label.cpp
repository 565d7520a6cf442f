/*
 * Cuts the HTML into tags, spaces and drawn characters, finds the runs of characters that are too
 * long, and puts the pieces together again with U+200B inside those runs. The label draws that
 * result but keeps the HTML it was given. Since Qt's selection comes from the drawn text, the copy
 * key, the mouse selection and the context menu are all handled here, and each takes its text from
 * selectedBodyText().
 */
#include "desktop/widgets/run_wrapping_label.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QTextDocument>

#include <vector>

namespace tandrel::desktop {

namespace {

constexpr char16_t kRunBreak = 0x200B;

// One piece of the HTML: a tag, a space, or one drawn character (an entity,
// or a code point with the marks and joined code points that belong to it).
struct RunWrapPiece {
  // The range is half-open: `from` is the first UTF-16 unit of the piece, `to` the one after its
  // last.
  enum Kind { Tag, Space, Char } kind;
  qsizetype from;
  qsizetype to;
};

// Reads the tag's name up to the first character that is not a letter or digit, so "</TD>" gives
// "td" and "<br/>" gives "br". An inline tag such as "<b>" returns false, and a run goes on
// through it.
bool runWrapEndsRun(const QString& html, qsizetype from, qsizetype to) {
  qsizetype at = from + 1;
  if (at < to && html[at] == u'/') ++at;
  qsizetype end = at;
  while (end < to && html[end].isLetterOrNumber()) ++end;
  static const QStringList blocks = {QStringLiteral("br"), QStringLiteral("p"),  QStringLiteral("div"),
                                     QStringLiteral("td"), QStringLiteral("th"), QStringLiteral("tr"),
                                     QStringLiteral("table"), QStringLiteral("li"), QStringLiteral("hr")};
  return blocks.contains(html.mid(at, end - at).toLower());
}

// A code point that draws on the one before it: a combining mark, a
// variation selector, a zero-width joiner (and what it joins), a skin tone.
bool runWrapJoinsPrevious(char32_t cp) {
  const QChar::Category c = QChar::category(cp);
  return c == QChar::Mark_NonSpacing || c == QChar::Mark_SpacingCombining || c == QChar::Mark_Enclosing ||
         cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0100 && cp <= 0xE01EF);
}

char32_t runWrapCodePointAt(const QString& s, qsizetype at, qsizetype* length) {
  if (s[at].isHighSurrogate() && at + 1 < s.size() && s[at + 1].isLowSurrogate()) {
    *length = 2;
    return QChar::surrogateToUcs4(s[at], s[at + 1]);
  }
  *length = 1;
  return s[at].unicode();
}

bool runWrapIsBreakingSpace(char32_t cp) {
  // QChar::isSpace() is true for these as well, so they must be ruled out before it is asked.
  if (cp == 0x00A0 || cp == 0x2007 || cp == 0x202F) return false;  // no-break spaces join words
  return cp == kRunBreak || QChar::isSpace(cp);
}

// The pieces follow one another without gaps and cover the whole string, which lets
// breakLongRuns() rebuild it by copying them in order. A "<" with no ">" after it is taken as a
// drawn character.
std::vector<RunWrapPiece> runWrapPieces(const QString& html) {
  std::vector<RunWrapPiece> pieces;
  qsizetype at = 0;
  const qsizetype n = html.size();
  while (at < n) {
    const QChar c = html[at];
    if (c == u'<') {
      const qsizetype close = html.indexOf(u'>', at);
      if (close >= 0) {
        pieces.push_back({RunWrapPiece::Tag, at, close + 1});
        at = close + 1;
        continue;
      }
    }
    if (c == u'&') {
      qsizetype end = at + 1;
      while (end < n && end - at <= 10 && (html[end].isLetterOrNumber() || html[end] == u'#')) ++end;
      // "&amp;" becomes one character piece, so no break can land inside it. An "&" without a
      // closing ";" in reach falls through and is a character by itself.
      if (end < n && html[end] == u';' && end > at + 1) {
        const QString name = html.mid(at + 1, end - at - 1).toLower();
        const bool space = name == QLatin1String("#32") || name == QLatin1String("#x20") ||
                           name == QLatin1String("#8203") || name == QLatin1String("#x200b");
        pieces.push_back({space ? RunWrapPiece::Space : RunWrapPiece::Char, at, end + 1});
        at = end + 1;
        continue;
      }
    }
    qsizetype length = 1;
    const char32_t cp = runWrapCodePointAt(html, at, &length);
    if (runWrapIsBreakingSpace(cp)) {
      pieces.push_back({RunWrapPiece::Space, at, at + length});
      at += length;
      continue;
    }
    qsizetype end = at + length;
    // A joiner also binds the code point after it, so two emoji with U+200D between them make one
    // piece and are never parted.
    bool joined = cp == 0x200D;
    while (end < n) {
      qsizetype next = 1;
      const char32_t more = runWrapCodePointAt(html, end, &next);
      if (!joined && !runWrapJoinsPrevious(more)) break;
      joined = more == 0x200D;
      end += next;
    }
    pieces.push_back({RunWrapPiece::Char, at, end});
    at = end;
  }
  return pieces;
}

}  // namespace

QString breakLongRuns(const QString& html, int longest) {
  const std::vector<RunWrapPiece> pieces = runWrapPieces(html);
  // Which characters get a break after them: all of a long run but its last.
  std::vector<bool> breakAfter(pieces.size(), false);
  bool any = false;
  std::vector<std::size_t> run;
  const auto endRun = [&] {
    // With `longest` 24, a run of 24 is left alone, while one of 25 gets 24 breaks, one after each
    // character but the last.
    if (run.size() > static_cast<std::size_t>(longest)) {
      for (std::size_t i = 0; i + 1 < run.size(); ++i) breakAfter[run[i]] = true;
      any = true;
    }
    run.clear();
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const RunWrapPiece& p = pieces[i];
    if (p.kind == RunWrapPiece::Char) {
      run.push_back(i);
    } else if (p.kind == RunWrapPiece::Space || runWrapEndsRun(html, p.from, p.to)) {
      endRun();
    }
  }
  // A run that reaches the end of the HTML has no space or block tag to close it.
  endRun();
  if (!any) return html;
  QString out;
  out.reserve(html.size() * 2);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += QStringView(html).mid(pieces[i].from, pieces[i].to - pieces[i].from);
    if (breakAfter[i]) out += QChar(kRunBreak);
  }
  return out;
}

RunWrappingLabel::RunWrappingLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
}

void RunWrappingLabel::setBody(const QString& html) {
  body_ = html;
  // Looked for in the HTML as given, since the drawn text may hold added breaks that can't be told
  // from the body's own.
  bodyHasBreaks_ = html.contains(QChar(kRunBreak)) || html.contains(QLatin1String("&#8203;")) ||
                   html.contains(QLatin1String("&#x200b;"), Qt::CaseInsensitive);
  setText(breakLongRuns(html));
}

QString RunWrappingLabel::selectedBodyText() const {
  QString text = selectedText();
  // As a copy of a selection reads: lines and paragraphs end in new lines,
  // no-break spaces are spaces.
  text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n').replace(QChar::Nbsp, u' ');
  if (!bodyHasBreaks_) text.remove(QChar(kRunBreak));
  return text;
}

void RunWrappingLabel::copySelection() const {
  if (hasSelectedText()) QGuiApplication::clipboard()->setText(selectedBodyText());
}

void RunWrappingLabel::keyPressEvent(QKeyEvent* event) {
  // Taken before QLabel sees the key, as its own copy would put the added breaks on the clipboard.
  if (event->matches(QKeySequence::Copy) && hasSelectedText()) {
    copySelection();
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
}

void RunWrappingLabel::mouseReleaseEvent(QMouseEvent* event) {
  // The base goes first: it finishes the selection and may set the primary selection from the
  // drawn text, which is then replaced. Platforms without a primary selection skip this.
  QLabel::mouseReleaseEvent(event);
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->supportsSelection() && hasSelectedText()) clipboard->setText(selectedBodyText(), QClipboard::Selection);
}

void RunWrappingLabel::contextMenuEvent(QContextMenuEvent* event) {
  if (!(textInteractionFlags() & Qt::TextSelectableByMouse)) {
    QLabel::contextMenuEvent(event);
    return;
  }
  QMenu menu(this);
  QAction* copy = menu.addAction(tr("&Copy"));
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(hasSelectedText());
  connect(copy, &QAction::triggered, this, [this] { copySelection(); });
  QAction* all = menu.addAction(tr("Select All"));
  all->setShortcut(QKeySequence::SelectAll);
  connect(all, &QAction::triggered, this, [this] {
    QTextDocument shown;
    // Positions count in the drawn text, added breaks included, so text() is measured and not the
    // body. characterCount() includes the final paragraph mark: "abc" gives 4, and 3 are selected.
    shown.setHtml(text());
    setSelection(0, shown.characterCount() - 1);
  });
  menu.exec(event->globalPos());
  event->accept();
}

}  // namespace tandrel::desktop
