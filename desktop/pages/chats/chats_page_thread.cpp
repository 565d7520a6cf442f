/*
 * Draws the open conversation as a thread. A render syncs the conversation index, sums up its
 * inputs in a key and stops if that key was the last one drawn. Otherwise it first tries to add
 * just the new rows at the end, and failing that it gathers, sorts, folds, windows and fills the
 * lines, then hands the model the difference. The row list, the filled lines, the line keys and
 * the tail record live on between builds and must stay in step with the model. The free functions
 * word messages, footers and forms for both the thread and the search.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QPrintDialog>
#include <QPrinter>
#include <QPointer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "core/ax25/tdn2_packet.h"
#include "core/fsq/mailbox_entry_name.h"
#include "core/station/transport_messages.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/words/ax1200_delivery_words.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/engine/words/service_traffic_label.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/chats_thread_view.h"
#include "desktop/pages/chats/compose_relay.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/pages/inbox/forms.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/save_file.h"
#include "desktop/profile/size_text.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/widgets/appending_column_layout.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"
#include "desktop/widgets/run_wrapping_label.h"
#include "desktop/widgets/theme.h"

namespace tandrel::desktop {
namespace {

constexpr int kWindow = 200;
// Following the newest line with more than this drawn trims back to the window.
constexpr int kTrimAt = 400;
// Kept per conversation; a render lets the oldest go before it gathers the lines.
constexpr int kNotesKept = 200;

// The bidi pass comes first, so whatever it puts into the text is escaped along with the rest.
QString esc(const QString& text) { return visibleBidiControls(text).toHtmlEscaped(); }

// Escaping has to come before the line breaks are put in: the other way round the added tags would
// be escaped too and show as text.
QString multiline(const QString& text) { return esc(text).replace(u'\n', QStringLiteral("<br>")); }

// Added to the pixel sizes written into the bubbles' HTML. At ExtraLarge the step is 2, so an 11
// px caption becomes 13 px and the 20 px file icon, which grows twice as fast, 24 px.
int sizeStep() {
  const UiTextSize size = savedTextSize();
  return size == UiTextSize::Large ? 1 : size == UiTextSize::ExtraLarge ? 2 : 0;
}


}  // namespace

// Cancel is the default button, and an answer other than Yes counts as no, so pressing Enter on
// the question does not go ahead.
bool ChatsPage::ask(const QString& title, const QString& text) {
  return plainQuestion(this, title, text, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) ==
         QMessageBox::Yes;
}

namespace {

// The plain text of the inline rich text the thread makes (spans, bold,
// italics, line breaks, character references), read without building a
// document: a search reads every line of a conversation of 10^5 lines.
// Whatever else could read differently in a document (a literal space the
// parser could fold, a block, a control character, an unknown reference)
// gives nullopt, and the document reads it.
std::optional<QString> inlinePlainText(const QString& html) {
  // Built up as the markup is walked. A nullopt on the way throws it away, so a caller gets either
  // the complete text or none of it.
  QString out;
  out.reserve(html.size());
  // What was put out last decides whether a literal space can be trusted to read as itself: that
  // holds after text alone. "a b" is read here, while "a  b", a leading space, or a space after a
  // break or a no-break space goes to the document, whose parser may fold it.
  enum class Last { none, text, space, lineBreak, noBreakSpace };
  Last last = Last::none;
  const auto put = [&](QChar c, Last kind) {
    out += c;
    last = kind;
  };
  const qsizetype n = html.size();
  // The loop header does not advance: the tag, reference and character branches each move i past
  // what they have read. A new branch must do the same or the loop will not end.
  for (qsizetype i = 0; i < n;) {
    const QChar c = html[i];
    if (c == u'<') {
      // A tag name is read as lower-case ASCII letters only, so "<BR>" yields an empty name and is
      // left to the document.
      qsizetype at = i + 1;
      const bool closing = at < n && html[at] == u'/';
      if (closing) ++at;
      const qsizetype nameStart = at;
      while (at < n && html[at] >= u'a' && html[at] <= u'z') ++at;
      const QStringView name = QStringView(html).mid(nameStart, at - nameStart);
      const bool lineBreak = name == u"br";
      // A closing break is refused along with unknown tags. Opening and closing span, b and i put
      // nothing out and leave `last` as it was, so a space on either side of them is judged as if
      // the tag were not there.
      if (!(name == u"span" || name == u"b" || name == u"i" || lineBreak) || (closing && lineBreak)) return std::nullopt;
      // The name must end here: "<b1>" reads as "b" followed by a digit and is refused, not taken
      // for bold.
      if (at >= n || !(html[at] == u'>' || html[at] == u' ' || html[at] == u'/')) return std::nullopt;
      const qsizetype attributes = at;
      // Holds the open quote character while inside an attribute value. A '>' between quotes
      // belongs to the value, so without this a tag could appear to end too early and the rest of
      // its attributes would be read as text.
      QChar quote;
      for (; at < n; ++at) {
        const QChar a = html[at];
        if (!quote.isNull()) {
          if (a == quote) quote = QChar();
        } else if (a == u'\'' || a == u'"') {
          quote = a;
        } else if (a == u'>') {
          break;
        }
      }
      // The markup ran out inside a tag or an open quote.
      if (at >= n) return std::nullopt;
      // Styles that change how the text itself reads are left to the document.
      const QStringView inside = QStringView(html).mid(attributes, at - attributes);
      // The words are looked for anywhere in the attributes. A chance hit costs just the slower
      // reading, whereas a miss could give a text that differs from what is drawn.
      if (inside.contains(u"white-space") || inside.contains(u"display") || inside.contains(u'&')) return std::nullopt;
      if (lineBreak) {
        // A space right before a break may be dropped by the parser, so it is not decided here.
        // The break then sets `last` so that a space following it is refused as well.
        if (last == Last::space) return std::nullopt;
        put(u'\n', Last::lineBreak);
      }
      i = at + 1;
      continue;
    }
    if (c == u'&') {
      // Allows up to nine characters between '&' and ';', enough for "&#x1F4C4;" with its seven. A
      // lone ampersand with no near semicolon goes to the document.
      const qsizetype semi = html.indexOf(u';', i + 1);
      if (semi < 0 || semi - i > 10) return std::nullopt;
      const QStringView name = QStringView(html).mid(i + 1, semi - i - 1);
      char32_t code = 0;
      if (name == u"amp") code = u'&';
      else if (name == u"lt") code = u'<';
      else if (name == u"gt") code = u'>';
      else if (name == u"quot") code = u'"';
      else if (name == u"nbsp") code = 0xA0;
      else if (name.size() >= 2 && name[0] == u'#') {
        // The name still carries its '#', so decimal digits start at 1 and hexadecimal ones at 2.
        // "#8288" gives 0x2060; "#x" with no digits fails the conversion, and zero or a value
        // above 0x10FFFF is refused.
        bool ok = false;
        const uint value = name[1] == u'x' || name[1] == u'X' ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
        if (!ok || value == 0 || value > 0x10FFFF) return std::nullopt;
        code = value;
      } else {
        return std::nullopt;
      }
      // Moved on before the cases below, as two of them continue the loop straight away.
      i = semi + 1;
      // A word joiner puts nothing out and leaves `last` alone, which matches searchable_text
      // taking it out of the document's text.
      if (code == 0x2060) continue;
      // A no-break space is not folded by the parser, so several in a row are kept, each as a
      // plain space. That is also what the document path ends up with.
      if (code == 0xA0) {
        put(u' ', Last::noBreakSpace);
        continue;
      }
      // Checks the decoded character by the same rule as a literal one further down: controls,
      // separators, noncharacters, surrogates and other kinds of space are left to the document.
      // "&#32;" is refused here because it is a space.
      if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029 ||
          (code >= 0xFDD0 && code <= 0xFDEF) || code == 0xFEFF || code == 0xFFFC || (code >= 0xD800 && code <= 0xDFFF) ||
          (code < 0x10000 && QChar(static_cast<char16_t>(code)).isSpace()))
        return std::nullopt;
      // A character above 0xFFFF comes back as two UTF-16 units, and both have to be put out.
      for (const QChar unit : QChar::fromUcs4(code)) put(unit, Last::text);
      continue;
    }
    ++i;
    if (c == u' ') {
      // Only a single space between two characters reads as itself.
      if (last != Last::text) return std::nullopt;
      put(c, Last::space);
      continue;
    }
    const char16_t u = c.unicode();
    if (u == 0x2060) continue;
    // A bare '>' is refused too, and so is a literal U+00A0, since isSpace holds for it; just the
    // reference form of the no-break space is read here.
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || (u >= 0xFDD0 && u <= 0xFDEF) ||
        u == 0xFEFF || u == 0xFFFC || u == u'>' || c.isSpace())
      return std::nullopt;
    put(c, Last::text);
  }
  // The parser may drop a trailing space, so a text that ends in one is not vouched for.
  if (last == Last::space) return std::nullopt;
  return out;
}

}  // namespace

// Both ways must give the same text, or a search would find a line or miss it depending on its
// markup. The document's result therefore loses its word joiners and has its no-break spaces made
// plain, as the quick reading does on the way. File and form cards are tables, which the quick
// reading refuses, so they take the document.
QString searchable_text(const QString& html) {
  if (std::optional<QString> plain = inlinePlainText(html)) return *std::move(plain);
  QString text = QTextDocumentFragment::fromHtml(html).toPlainText();
  text.remove(QChar(0x2060));
  text.replace(QChar(0x00A0), u' ');
  return text;
}

// A cancelled prompt comes back as an empty string, so callers test for empty.
QString ChatsPage::askSavePath(const QString& title, const QString& suggested) {
  return promptSaveFile(this, title, suggested).value_or(QString());
}

// Reads the saved theme at every call. Code that needs several colours for many lines should take
// the theme once, as lineFillFor does.
QColor ink(const char* role) { return QColor(themeColor(savedTheme(), QString::fromLatin1(role))); }

// The comparison is exact, so it relies on the conversation key being the lower-case "allcall";
// other names are shown in capitals.
QString callsign_display(const QString& name) {
  if (name == QStringLiteral("allcall")) return QStringLiteral("Allcall");
  return visibleName(name.toUpper());
}

QString viaRelayWords(const QString& relay) {
  return relay.isEmpty() ? QObject::tr("via a relay") : QObject::tr("via %1").arg(relay);
}

// With the hops "aa", "bb" and "cc" this gives "AA, who passes it to BB, who passes it to CC". No
// hops give an empty string.
QString relay_path_prose(const QStringList& hops) {
  if (hops.isEmpty()) return {};
  QString text = hops.first().toUpper();
  for (qsizetype i = 1; i < hops.size(); ++i) text += QStringLiteral(", who passes it to %1").arg(hops.at(i).toUpper());
  return text;
}

// The order of the tests matters. Rows recognised as answers are worded first, then repeats that
// carry words, and what is left goes by its command. The thread's bubbles and the conversation
// search both read this text, so a change of wording also changes what a search finds.
QString message_display_text(const ConversationMessage& m) {
  const QString body = QString::fromStdString(m.body).trimmed();
  const QString file = m.filename ? QString::fromStdString(*m.filename) : QString();
  if (QString text = signal_report_answer_text(m); !text.isEmpty()) return text;
  if (QString text = heard_list_answer_text(m); !text.isEmpty()) return text;
  if (const auto answer = fsq_keldrin_capability_answer(m)) {
    return capabilityAnswerLine(fsq_row_author(m), answer->softwareText, answer->record, CapabilityWaveform::fsq);
  }
  if (const auto answer = capability_answer_row(m)) {
    const CapabilityWaveform waveform =
        m.transport_kind == transport::LinkTransportKind::hx48 ? CapabilityWaveform::hx48 : CapabilityWaveform::ax1200;
    return capabilityAnswerBubbleLines(answer->softwareText, answer->record, waveform).join(u'\n');
  }
  // Without a destination there is no station to name, so the row falls through to the wording
  // below.
  if (fsq_is_own_capability_answer(m) && m.dest) return capabilityToldLine(QString::fromStdString(*m.dest));
  if (is_station_action_answer(m)) return body.isEmpty() ? QObject::tr("Answered") : body;
  // The same two commands carry two requests. If readEchoAsk finds the body valid, the row is
  // worded as a request to repeat the given words; otherwise it falls through to the switch, which
  // words it as asking for the last message again.
  if (m.command == DirectedCommand::Repeat || m.command == DirectedCommand::DelayedRepeat) {
    const EchoAsk echo = readEchoAsk(m.command, QByteArray::fromStdString(m.body));
    if (echo.valid) {
      const QString delay = echo.delay ? QObject::tr(" (in %1 s)").arg(echo.delay->count()) : QString();
      const QString text = QString::fromUtf8(echo.text);
      if (m.incoming) return QObject::tr("Asked you to repeat to everyone%1: %2").arg(delay, text);
      const QString dest = m.dest ? QString::fromStdString(*m.dest).toUpper() : QString();
      // One arg call with three strings fills the places in a single pass, so a "%1" inside the
      // message text stays as it was typed.
      return QObject::tr("You asked %1 to repeat%2: %3").arg(dest, delay, text);
    }
  }
  switch (m.command) {
    case DirectedCommand::SignalReport: return QObject::tr("Asked for a signal report");
    case DirectedCommand::Repeat: return QObject::tr("Asked for their last message again");
    case DirectedCommand::DelayedRepeat: {
      // The body is the delay in seconds, and 0 to 60 is taken as it stands. "30" shows 30; an
      // empty body, "abc", "-1" and "90" all show 15.
      bool ok = false;
      const int seconds = body.toInt(&ok);
      return QObject::tr("Asked for their last message again in %1 s").arg(ok && seconds >= 0 && seconds <= 60 ? seconds : 15);
    }
    case DirectedCommand::Location: return QObject::tr("Asked for their location (QTH)");
    case DirectedCommand::News: return QObject::tr("Asked what's new (QTC)");
    case DirectedCommand::Alert: return QObject::tr("Alert: %1").arg(body);
    case DirectedCommand::Relay: {
      // The first word is the target and the rest the message: "aa hello there" gives AA and
      // "hello there". The body was trimmed above, so the first section is empty only if the body
      // is.
      const QString target = body.section(u' ', 0, 0).toUpper();
      const QString rest = body.section(u' ', 1).trimmed();
      return rest.isEmpty() ? QObject::tr("Relay request → %1").arg(target)
                            : QObject::tr("Relay request → %1: %2").arg(target, rest);
    }
    case DirectedCommand::MailboxWrite:
      // A filename makes it a file, and then the body, which is the file's content, is kept out of
      // the line.
      if (m.filename) return m.incoming ? QObject::tr("📄 File received [%1]").arg(file) : QObject::tr("📄 Sent file [%1]").arg(file);
      return QObject::tr("Mailbox message: %1").arg(body);
    case DirectedCommand::MailboxRead:
      if (file == QStringLiteral("zvk-lib"))
        return m.incoming ? QObject::tr("Asked to browse your shared files") : QObject::tr("Asked to browse their shared files");
      // The prefix with its space is eight characters long, which is why the word is read from
      // position 8. "zvk-lib 12" shows "#12"; a word that is no number, or one above 32 bits, gets
      // the wording without a number.
      if (file.startsWith(QStringLiteral("zvk-lib "))) {
        bool ok = false;
        const QString word = file.mid(8).section(u' ', 0, 0);
        const auto number = word.toULongLong(&ok);
        if (ok && number <= 0xFFFFFFFFULL) return QObject::tr("Asked to download shared file #%1").arg(word);
        return QObject::tr("Asked to download a shared file");
      }
      return QObject::tr("Asked to read [%1] from the mailbox").arg(file);
    case DirectedCommand::Software:
      if (m.transport_kind != transport::LinkTransportKind::fsq) return QObject::tr("Asked what software they run");
      if (m.incoming) return QObject::tr("Asked what this station supports");
      if (m.dest && !m.dest->empty()) return capabilityAskedLine(QString::fromStdString(*m.dest));
      return QObject::tr("Asked what it supports");
    case DirectedCommand::HeardList: return QObject::tr("Asked who they can hear");
    case DirectedCommand::SpeedUp: return QObject::tr("Asked to switch one speed faster");
    case DirectedCommand::SpeedDown: return QObject::tr("Asked to switch one speed slower");
    case DirectedCommand::Wake: return QObject::tr("Wake request — sound the alarm");
    default: return body;
  }
}

// Lines run from the most telling to the least, and the order counts: bubble_footer_html shows
// just the first one, while the tooltip joins them all.
QStringList ax1200_sent_detail(const ConversationMessage& m) {
  QStringList lines;
  // A stored reason of zero counts as no failure. A reason that ax1200RouteFailureWorded accepts
  // is left out of this list.
  if (m.ax_failure_reason && *m.ax_failure_reason != 0) {
    const auto reason = static_cast<transport::ax25::Ax25FailureReason>(*m.ax_failure_reason);
    if (!ax1200RouteFailureWorded(reason)) {
      const QString text = ax1200FailureText(reason);
      if (!text.isEmpty()) lines << text;
    }
  }
  const QString detail = QString::fromStdString(m.delivery_detail);
  // The stored detail may be the very sentence the reason just gave, and is then not listed twice.
  if (!detail.isEmpty() && !lines.contains(detail)) lines << detail;
  const QString progress = ax1200DeliveryProgressText(m);
  if (!progress.isEmpty()) lines << progress;
  return lines;
}

// The context is taken by value because the row's own time, slot and status are written into it;
// callers pass one shared context for many rows. The thread and the conversation search both build
// footers here, so what is drawn is also what is searched.
QString bubble_footer_html(const SlotMessage& row, FooterContext context) {
  context.time_text = rowTime(row.message.timestamp).toString(QStringLiteral("hh:mm"));
  context.slot = row.slot;
  context.answer_status = answerStatusText(row.message);
  context.ax_progress = ax1200DeliveryProgressText(row.message);
  if (row.message.incoming) return join_meta(received_footer_fields(row.message, context));
  QString html = join_meta(sent_footer_fields(row.message, context));
  // A failed packet gets its first detail in the footer itself, so the cause shows without opening
  // the tooltip. The detail is plain text and is escaped here, as it joins finished HTML.
  if (row.message.transport_kind == transport::LinkTransportKind::ax25 && row.message.delivery == DeliveryState::failed) {
    const QStringList detail = ax1200_sent_detail(row.message);
    if (!detail.isEmpty()) html += QStringLiteral(" — ") + detail.first().toHtmlEscaped();
  }
  return html;
}

QString ics_card_html(const Ics213& form, bool forPaper) {
  // Base text size in pixels. Paper keeps 10 whatever the screen setting; on screen ExtraLarge
  // makes it 12, so the rows are 13 px and the title 14 px.
  int c = 10;
  if (!forPaper) {
    const UiTextSize size = savedTextSize();
    c = size == UiTextSize::Large ? 11 : size == UiTextSize::ExtraLarge ? 12 : 10;
  }
  const QString label = forPaper ? QStringLiteral("#555555") : QStringLiteral("#8a97a5");
  QString rows;
  auto add = [&](const char* name, const QString& value) {
    // A blank field takes no row, so a form with just a message shows just that row.
    if (value.trimmed().isEmpty()) return;
    rows += QStringLiteral("<tr><td style='color:%3;font-size:%4px'><b>%1</b>&nbsp;&nbsp;</td><td>%2</td></tr>")
                .arg(QLatin1String(name), value.toHtmlEscaped(), label)
                .arg(c + 1);
  };
  add("TO", form.to);
  add("FROM", form.from);
  add("SUBJECT", form.subject);
  add("MESSAGE", form.message);
  // With no time the date stands alone. With neither, the value is blank and the row is left out.
  add("DATE/TIME", form.time.isEmpty() ? form.date : form.date + u' ' + form.time);
  add("SIGNED", form.signature);
  return QStringLiteral("<table width='100%' cellspacing='0' cellpadding='4'><tr><td colspan='2' bgcolor='#2f6fb3' "
                        "style='color:#ffffff;font-size:%2px'><b>&nbsp;ICS-213 GENERAL MESSAGE</b></td></tr>%1</table>")
      .arg(rows)
      .arg(c + 2);
}

void save_ics_form(QWidget* parent, const Ics213& form) {
  // The prompt gives the name only: a PDF is asked for by its ".pdf" ending.
  const QString path = promptSaveFile(parent, QObject::tr("Save ICS-213"), paths::filesDir() + QStringLiteral("/ICS-213.txt"),
                                      QObject::tr("Text file (*.txt);;PDF file (*.pdf)"))
                           .value_or(QString());
  if (path.isEmpty()) return;
  QString error;
  if (path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) {
    // The PDF is printed into a temporary folder and read back, and the chosen file is written
    // from those bytes in one go. A print that fails therefore leaves a file already at that path
    // as it was.
    QTemporaryDir temp;
    QByteArray bytes;
    if (temp.isValid()) {
      const QString pdf = temp.filePath(QStringLiteral("ics-213.pdf"));
      {
        // The inner block ends the printer and the document before the file is opened for reading,
        // so the bytes are not taken from a PDF still being held.
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        QTextDocument document;
        document.setHtml(ics_card_html(form, true));
        document.print(&printer);
      }
      QFile file(pdf);
      if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    }
    // Empty bytes stand for every way of failing above: no temporary folder, nothing printed, or a
    // file that could not be opened.
    error = bytes.isEmpty() ? QObject::tr("Could not save %1: the PDF could not be made.").arg(QDir::toNativeSeparators(path))
                            : saveFileWhole(path, bytes, false);
  } else {
    error = saveFileWhole(path, form.serialize().toUtf8(), true);
  }
  if (!error.isEmpty()) plainWarning(parent, QObject::tr("Save ICS-213"), error);
}

// One line of the thread while a build works on it: either a message row, with `row` set and the
// texts filled from it, or a system line made of a time and ready HTML. The page keeps filled
// lines for later builds, while the model gets its own copies through lineItem.
struct ChatsPage::Line {
  // Points into the engine's history and is not owned. A line taken from the cache must be given
  // the current pointer again before use.
  const SlotMessage* row = nullptr;
  QDateTime when;
  bool system = false;
  bool incoming = false;
  bool automatic = false;
  QString sender;
  QString html;
  QString footer;
  QString receipt;
  QString tip;
  std::optional<Ics213> form;
  // Name and content, as offered for saving.
  std::optional<std::pair<QString, QString>> attachment;
  QString cardFileName;
  QString mailboxFile;
  std::string rowId;
  QString deletePhrase;
  bool cancellable = false;
  bool onAir = false;
  bool fileWaiting = false;
  int assurance = 0;
  QString verifyNote;
  // searchable_text of `html` and `footer`, read once with the line: each
  // reading parses the rich text.
  QString plainBody;
  QString plainFooter;
  QString searchText;
  // Drawn unfilled: a search hides it.
  bool unfilled = false;
};

// Filled lines carried from one build to the next, valid as long as `context` stays the same. A
// build replaces `lines` with those it drew, which bounds them by the window, whereas `searched`
// keeps growing until the context changes.
struct ChatsPage::FilledLines {
  struct Filled {
    QString state;  // what the line was filled from, beside the row itself
    Line line;
    // Empty when a search filled the line; renderThread works the full key out once a build
    // without a search draws it.
    QString key;
  };
  QString context;  // what every line is filled from
  std::uint64_t serial = 0;  // raised whenever `context` changes
  std::unordered_map<std::string, Filled> lines;
  // The searchable text of every row line filled while `context` holds,
  // with the state it was filled in: a search finds the lines it hides
  // without filling them again.
  struct Searched {
    QString state;
    QString text;
  };
  std::unordered_map<std::string, Searched> searched;
};

// Makes a row's HTML, footer, tooltip and button facts. The line's `row` must be set. What is read
// here beyond the row itself has to show up in FilledLines' context or in filledState, or a cached
// line would go on showing the old value.
void ChatsPage::fillLine(Line& line, const FooterContext& base, const ThreadBuild& build) const {
  const ConversationMessage& m = line.row->message;
  // Matches a received text whose first line is a bracketed name: "[a.txt]\nhello" becomes an
  // attachment named a.txt that holds "hello".
  static const QRegularExpression attachedName(QStringLiteral("^\\[([^\\]\\n]+)\\]\\n"));
  const QString body = QString::fromStdString(m.body);
  // Just received messages offer something to save, and not those that carry an action status. A
  // mailbox write without a name is offered as message.txt.
  if (m.incoming && !m.ax_action_status) {
    if (m.command == DirectedCommand::MailboxWrite) {
      line.attachment = std::pair{m.filename ? QString::fromStdString(*m.filename) : QStringLiteral("message.txt"), body};
    } else if (m.command == DirectedCommand::None) {
      const auto match = attachedName.match(body);
      if (match.hasMatch()) line.attachment = std::pair{match.captured(1), body.mid(match.capturedLength())};
    }
  }
  line.rowId = m.id;
  line.mailboxFile = local_mailbox_file(m, ownNames());
  line.assurance = static_cast<int>(m.assurance);
  // Tested before the integrity flags, as one note is all a bubble shows and someone else using
  // this station's address is the graver news.
  if (m.incoming && (m.assurance_flags & transport::kReasonSenderIsOwnAddress)) {
    line.verifyNote = tr("Another station is sending as %1").arg(visibleName(reception_source(m).toUpper()));
  } else if (m.assurance_flags & 0x80000U) {
    line.verifyNote = (m.assurance_flags & 0x4000U) ? tr("VERIFY - CRC FAILED - content may be corrupted")
                                                    : tr("VERIFY - known callsign; integrity checks did not validate");
  }
  line.deletePhrase = m.incoming ? tr("this message from %1").arg(visibleName(reception_source(m).toUpper()))
                                 : tr("this message to %1").arg(callsign_display(currentPeer));
  const QString display = message_display_text(m);
  const int step = sizeStep();
  QStringList lines;
  // Answers of several lines are tried in turn, and the first that yields lines is drawn. A plain
  // FSQ answer is passed over: it stays ordinary chat, and renderThread adds a system line beside
  // it.
  if (const auto answer = capability_answer_row(m)) {
    lines = capabilityAnswerBubbleLines(
        answer->softwareText, answer->record,
        m.transport_kind == transport::LinkTransportKind::hx48 ? CapabilityWaveform::hx48 : CapabilityWaveform::ax1200);
  } else if (const auto fsq = build.capabilityAnswers.find(m.id);
             fsq != build.capabilityAnswers.end() && !fsq->second.plainAnswer) {
    lines = capabilityAnswerBubbleLines(fsq->second.softwareText, fsq->second.record, CapabilityWaveform::fsq);
  }
  if (lines.isEmpty()) lines = heard_list_answer_lines(m);
  // An unknown command is treated as ordinary text, so its body is drawn as chat and not in
  // italics.
  const bool command = m.command != DirectedCommand::None && m.command != DirectedCommand::Unknown;
  Ics213 form;
  if (!lines.isEmpty()) {
    for (QString& text : lines) text = esc(text);
    line.html = lines.join(QStringLiteral("<br>"));
  } else if (Ics213::parse(body, form)) {
    line.html = ics_card_html(form, false);
    // Kept with the line for the print and save buttons. Its presence also takes the place of an
    // attachment in lineItem, so a form that arrived as a file gets the form's buttons.
    line.form = form;
  } else if (m.command == DirectedCommand::MailboxWrite && m.filename && !m.filename->empty() && !m.ax_action_status) {
    line.cardFileName = QString::fromStdString(*m.filename);
    line.html = QStringLiteral("<table cellspacing='0' cellpadding='0'><tr><td valign='middle' style='font-size:%5px'>"
                               "&#128196;&nbsp;&nbsp;</td><td valign='middle'><span style='color:%1;font-size:%6px'>%2"
                               "</span><br><b>%3</b><br><span style='color:%1;font-size:%6px'>%4</span></td></tr>"
                               "</table>")
                    .arg(ink("dim").name(), m.incoming ? tr("FILE RECEIVED") : tr("FILE SENT"),
                         visibleName(line.cardFileName).toHtmlEscaped(),
                         size_text(static_cast<std::uint64_t>(m.body.size())))
                    .arg(20 + 2 * step)
                    .arg(11 + step);
  } else if (!command && !signal_report_answer(m)) {
    // Looked at for received text alone: the same words typed by the operator stay a normal
    // message.
    const auto status = m.incoming ? libraryRefusalStatus(body) : std::nullopt;
    line.html = status ? QStringLiteral("<i style='color:%1'>%2</i>")
                             .arg(ink("textSoft").name(), libraryStatusLabel(*status).toHtmlEscaped())
                       : multiline(display);
  } else {
    line.html = QStringLiteral("<i style='color:%1'>%2</i>").arg(ink("textSoft").name(), multiline(display));
  }
  // Under a command the operator sent, the line that would send it again from the compose bar is
  // shown. Reserved AX.25 aliases are left out of its hops, and a command without such a syntax
  // adds nothing.
  if (!m.incoming && m.role != MessageRole::automatic && command && m.dest) {
    QStringList hops;
    if (m.relay_via) {
      for (const QString& hop : QString::fromStdString(*m.relay_via).split(u';', Qt::SkipEmptyParts)) {
        if (!isReservedAx25Alias(hop)) hops << hop.trimmed();
      }
    }
    const QString syntax = build_compose_syntax(hops, QString::fromStdString(*m.dest), m.command,
                                                m.filename ? QString::fromStdString(*m.filename) : QString(), {}, false);
    if (!syntax.isEmpty()) {
      line.html += QStringLiteral("<div style='color:%1;font-family:monospace;font-size:%3px;margin-top:3px'>%2</div>")
                       .arg(ink("dim").name(), syntax.toHtmlEscaped())
                       .arg(11 + step);
    }
  }
  // These conversations hold rows from many stations, so the header cannot tell who is speaking
  // and the bubble has to name the sender itself.
  if (m.incoming && (currentPeer == QStringLiteral("allcall") ||
                     transport::ax25::valid_tdn2_group_name(currentPeer.toStdString()))) {
    // The finished HTML goes in as an argument and not as part of the pattern, so percent signs in
    // a message are left alone.
    line.html = QStringLiteral("<b style='color:%1'>%2</b><br>%3")
                    .arg(ink("accent").name(), visibleName(reception_source(m).toUpper()).toHtmlEscaped(), line.html);
  }
  FooterContext context = base;
  // Received rows are complete here; what follows concerns sent ones.
  if (m.incoming) {
    line.footer = bubble_footer_html(*line.row, context);
    line.tip = received_footer_tip(m);
    return;
  }
  const auto item = std::find_if(waitingItems.begin(), waitingItems.end(),
                                 [&](const WaitingItem& w) { return w.key.toStdString() == m.id; });
  // An item that can no longer be taken back has gone to the radio.
  const bool alreadySent = item != waitingItems.end() && !item->cancellable;
  // Has to be set before the footer is built from the context a few lines down, as the footer
  // words the state from it.
  context.shown_as_sending = alreadySent;
  if (const auto count = build.answerCounts.find(m.id); count != build.answerCounts.end())
    context.note = signal_report_answered_note(m, count->second);
  line.footer = bubble_footer_html(*line.row, context);
  if (m.transport_kind == transport::LinkTransportKind::ax25) {
    const QStringList detail = ax1200_sent_detail(m);
    line.tip = detail.isEmpty() ? tr("AX1200 packet delivery state.") : detail.join(u'\n');
  } else {
    line.tip = tr("The mode and slot this message goes out on.");
  }
  for (const QString& more : {route_evidence_tip(m), signal_report_offset_tip(m)}) {
    if (more.isEmpty()) continue;
    line.tip += (line.tip.isEmpty() ? QString() : QStringLiteral("\n")) + more;
  }
  if (index.acknowledgedIds.count(m.id)) line.receipt = tr("Ack");
  // The word joiner forbids a line break right after the bar. It is written as a numeric
  // reference, which the quick text reading understands, so the added note does not force a
  // document to be built.
  const QString separator = QStringLiteral(" <span style='color:#5a6672'>|</span>&#8288;&nbsp;&nbsp;<span style='color:%1'>%2</span>");
  // A message no longer in the waiting list goes by its delivery state, with the engine's note
  // about a cancel if there is one. One still waiting goes by its item, whose status is shown as
  // long as it can be taken back.
  if (item == waitingItems.end()) {
    line.cancellable = delivery_cancellable(m.delivery);
    const QString note = engine ? engine->cancelNote(QString::fromStdString(m.id)) : QString();
    if (!note.isEmpty()) line.footer += separator.arg(ink("dim").name(), note.toHtmlEscaped());
  } else {
    line.cancellable = item->cancellable && !alreadySent;
    line.onAir = alreadySent;
    line.fileWaiting = item->kind == WaitingKind::File;
    if (!item->status.isEmpty() && !alreadySent) line.footer += separator.arg(ink("warn").name(), item->status.toHtmlEscaped());
  }
}

// A heading is an item in the model but not a line: it has no entry in lineKeys and is counted in
// the lineItemCounts entry of the line below it.
ThreadItem ChatsPage::headingItem(const QDate& day, const QDate& today) const {
  ThreadItem item;
  item.kind = ThreadItemKind::dayHeading;
  item.html = dayHeading(day, today);
  item.key = item.html;
  item.searchText = item.html;
  item.accessibleName = item.html;
  return item;
}

// Copies a line into the form the model and the view use. The key is stored on the item so that
// fillShownLine can later swap the contents without changing the line's identity.
ThreadItem ChatsPage::lineItem(const Line& line, const QString& key) {
  ThreadItem item;
  item.key = key;
  // A line the search hides gets what hiding and later filling need: its row id, direction and
  // searchable text. It has no HTML and no button action until fillShownLine replaces it.
  if (line.unfilled) {
    item.kind = ThreadItemKind::bubble;
    item.unfilled = true;
    item.rowId = line.rowId;
    item.incoming = line.incoming;
    item.searchText = line.searchText;
    return item;
  }
  if (line.system) {
    item.kind = ThreadItemKind::systemLine;
    // The HTML is used as it stands, so whoever makes a system line must have escaped its text.
    item.html = QStringLiteral("<span style='color:%1'>%2</span>").arg(ink("dim").name(), line.html);
    item.searchText = searchable_text(item.html);
    item.accessibleName = item.searchText;
    return item;
  }
  item.kind = ThreadItemKind::bubble;
  item.html = line.html;
  item.footer = line.footer;
  item.receipt = line.receipt;
  item.tip = line.tip;
  item.rowId = line.rowId;
  item.incoming = line.incoming;
  item.cancellable = line.cancellable;
  item.onAir = line.onAir;
  item.fileWaiting = line.fileWaiting;
  item.hasForm = line.form.has_value();
  // A form comes first: a line that holds both offers the form's buttons and not the plain file's.
  item.hasAttachment = !line.form && line.attachment.has_value();
  item.assurance = line.assurance;
  item.searchText = line.searchText;
  const QString footerPlain = line.plainFooter.simplified();
  item.accessibleName = line.incoming ? tr("Received message") : tr("Sent message");
  item.accessibleDescription = footerPlain;
  item.bodyDescription = (line.incoming ? tr("Received. %1") : tr("Sent. %1")).arg(footerPlain).trimmed();
  const auto assurance = static_cast<MessageAssurance>(line.assurance);
  // A received message below trusted carries a verdict line. A specific note from fillLine
  // replaces the general wording, while the tooltip still goes by the assurance level: review has
  // one text, anything else the monitored one.
  if (line.incoming && assurance != MessageAssurance::trusted) {
    const bool review = assurance == MessageAssurance::review;
    item.verdict = !line.verifyNote.isEmpty() ? line.verifyNote
                   : review                   ? tr("⚠ NOT VERIFIED — may contain errors")
                                              : tr("👁 MONITORED — not vouched for");
    item.verdictTip = review ? tr("This message was decoded well enough to say who sent it, but not well enough "
                                  "for the receiver to stand behind every character. Read it, then keep it or "
                                  "throw it away.")
                             : tr("Attributed text the receiver does not stand behind at all. It is shown for "
                                  "completeness, and is never answered automatically.");
  }
  // What each button does, with copies of what it needs (the line is gone
  // by the time it is clicked).
  std::optional<Ics213> form = line.form;
  std::optional<std::pair<QString, QString>> attachment = line.attachment;
  // Rebuilt from the line so that the cancel button can name its item after this build's data is
  // gone. The row id serves as the key, the same match fillLine makes against the waiting list.
  WaitingItem waiting;
  waiting.kind = line.fileWaiting ? WaitingKind::File : WaitingKind::Message;
  waiting.key = QString::fromStdString(line.rowId);
  waiting.station = currentPeer.toUpper();
  waiting.cancellable = true;
  const std::string id = line.rowId;
  const QString phrase = line.deletePhrase;
  const QString file = line.mailboxFile;
  // The action may outlive the page; the guarded pointer turns null then and the click does
  // nothing.
  QPointer<ChatsPage> page(this);
  item.act = [page, form, attachment, waiting, id, phrase, file](BubbleAction action) {
    if (!page) return;
    ChatsPage* self = page.data();
    switch (action) {
      case BubbleAction::print: {
        // Printing is done from the copy captured above, in the paper layout with its fixed sizes
        // and darker labels.
        if (!form) return;
        QPrinter printer;
        QPrintDialog dialog(&printer, self);
        dialog.setWindowTitle(tr("Print ICS-213"));
        if (dialog.exec() != QDialog::Accepted) return;
        QTextDocument document;
        document.setHtml(ics_card_html(*form, true));
        document.print(&printer);
        return;
      }
      case BubbleAction::saveForm:
        if (form) save_ics_form(self, *form);
        return;
      case BubbleAction::saveFile: {
        if (!attachment) return;
        // The name came over the air, so it goes through suggestedSaveName before it joins the
        // folder path; the operator still confirms or changes it in the prompt.
        const QString name = mailbox::suggestedSaveName(attachment->first, QStringLiteral("received.txt"));
        const QString path = promptSaveFile(self, tr("Save received file"), paths::filesDir() + u'/' + name,
                                            tr("Text file (*.txt);;All files (*)"))
                                 .value_or(QString());
        if (path.isEmpty()) return;
        const QString failed = saveFileWhole(path, attachment->second.toUtf8(), true);
        if (!failed.isEmpty()) plainWarning(self, tr("Save received file"), failed);
        return;
      }
      case BubbleAction::approve:
        if (self->engine) self->engine->approveMessage(id);
        return;
      case BubbleAction::remove:
        self->deleteOneMessage(id, phrase, file);
        return;
      case BubbleAction::cancel:
        if (self->engine) self->engine->cancelWaiting(waiting);
        // Without clearing the key, renderThread could take the thread for unchanged and leave the
        // cancelled bubble as it was. The waiting list is read again before the refresh, because
        // the lines are filled from it.
        self->threadRenderKey.clear();
        self->refreshWaiting();
        self->refresh();
        return;
    }
  };
  return item;
}

// The name under which a received letter lies in this station's mailbox folder, or empty if the
// row is no such letter. An existing file gives its real name, otherwise the name is worked out
// from the message. The disk is looked at here, which is why filledState does not let such rows be
// cached.
QString local_mailbox_file(const ConversationMessage& m, const OwnNames& own) {
  if (!m.incoming || m.command != DirectedCommand::MailboxWrite || !m.source) return {};
  const QString& name = own.forBearer(m.transport_kind);
  // The letter must be addressed to the name this station uses on that kind of link. With no name
  // set there is nothing to compare, and the letter is taken as its own.
  if (!name.isEmpty()) {
    if (!m.dest || !OwnNames::sameName(name, QString::fromStdString(*m.dest))) return {};
  }
  const QString path = mailbox::entryFileFor(paths::mailboxDir(), m.filename, *m.source, m.timestamp);
  if (!path.isEmpty() && QFileInfo::exists(path)) return QFileInfo(path).fileName();
  return QString::fromStdString(mailbox_entry_name(m.filename, *m.source));
}

// The bearers keep letters differently: a packet entry goes by the message's own filename, with
// the given name as fallback, and an FSQ letter by its path, and just if that file is there. An
// empty name means there is nothing to remove.
void bin_mailbox_file(ChatsView& engine, const ConversationMessage& m, const QString& fileName) {
  if (fileName.isEmpty()) return;
  if (m.transport_kind == transport::LinkTransportKind::ax25) {
    engine.removeAxMailboxEntry(m.filename ? QString::fromStdString(*m.filename) : fileName);
    return;
  }
  const QString path = mailbox::existingEntryPath(paths::mailboxDir(), fileName);
  if (!path.isEmpty()) engine.binFsqMailboxLetter(path, m.id);
}

void ChatsPage::deleteOneMessage(const std::string& id, const QString& description, const QString& mailboxFile) {
  const bool yes = ask(tr("Delete message?"), tr("Delete %1?\n\nIt moves to the Deleted page, where you can put it "
                                                 "back for the next %2 days.")
                                                  .arg(description)
                                                  .arg(30));
  // The engine is tested after the question, since the dialog runs its own event loop and things
  // may have changed while it was open.
  if (!yes || !engine) return;
  const SlotMessage* row = engine->historyRow(id);
  // Copied before the delete, because the row belongs to the history and may be gone after it,
  // while the mailbox step still needs its name, sender and link kind.
  const ConversationMessage copy = row ? row->message : ConversationMessage{};
  engine->deleteMessage(id);
  // A deleted letter must leave the mailbox folder too: stations could
  // still read it there with '+'.
  bin_mailbox_file(*engine, copy, mailboxFile);
  threadRenderKey.clear();
  refresh();
}

// Empties the model alone; lineKeys, lineItemCounts and lineDays, from which a build works out
// item positions, are not touched.
void ChatsPage::clearThreadRows() { threadModel->clear(); }

// Gathers what lines share in one build. `prefix` goes into the full key of each line, so a new
// theme, text size, day or zone redraws them all; `context` adds the conversation, colours, slot
// count and projection, and decides whether the cached lines still hold.
ChatsPage::LineFill ChatsPage::lineFillFor(Theme theme, UiTextSize textSize, const QDate& today, bool projection) const {
  LineFill fill;
  FooterContext& base = fill.base;
  // The theme read once by the caller: each reading opens the settings.
  const auto themeInk = [theme](const char* role) { return QColor(themeColor(theme, QLatin1String(role))).name(); };
  base.accent = themeInk("accent");
  base.warn = themeInk("warn");
  base.good = themeInk("good");
  base.bad = themeInk("bad");
  base.dim = themeInk("dim");
  if (engine && engine->primaryKind() == 1) base.slot_count = engine->fsqSlots().size();
  // True as well when there is no engine.
  base.own_modem_transmits = !(engine && engine->primaryKind() == 3);
  // The zone is part of it: a filled line's times are worded in it.
  fill.prefix = QStringLiteral("t%1s%2d%3|").arg(static_cast<int>(theme)).arg(static_cast<int>(textSize)).arg(today.toJulianDay()) +
                QString::fromUtf8(shownZone().id()) + u'|';
  fill.context = fill.prefix + currentPeer + u'|' + base.accent + base.warn + base.good + base.bad + base.dim +
                 QStringLiteral("|%1|%2|%3").arg(base.slot_count).arg(int(base.own_modem_transmits)).arg(int(projection));
  return fill;
}

// Two builds draw a line alike if its key is the same, and the bubble is then left untouched in
// the model. A new field that lineItem draws must therefore be added here, or a bubble in which
// nothing else changed keeps its old look. Times are taken to the millisecond.
QString ChatsPage::lineKeyOf(const QString& prefix, const Line& line) {
  return prefix + line.when.toString(Qt::ISODateWithMs) +
         QStringLiteral("|%1%2%3%4%5%6|")
             .arg(int(line.system))
             .arg(int(line.incoming))
             .arg(int(line.cancellable))
             .arg(line.assurance)
             .arg(int(line.onAir))
             .arg(int(line.fileWaiting)) +
         QString::fromStdString(line.rowId) + u'|' + line.html + u'|' + line.footer + u'|' + line.receipt + u'|' +
         line.tip + u'|' + line.verifyNote + u'|' + line.cardFileName + u'|' + line.mailboxFile + u'|' +
         line.deletePhrase + (line.form ? QStringLiteral("|form") : QString()) +
         (line.attachment ? QStringLiteral("|file") + line.attachment->first : QString());
}

// Sums up what a row's line depends on beyond the row and the shared context; an equal state lets
// a build reuse the filled line. An empty result means the line must not be cached. A received row
// filed at 57, acknowledged and without counted answers gives "57|1|-1|".
QString ChatsPage::filledState(const ConversationMessage& m, const ThreadBuild& build) const {
  // Rows that read their capability answer or the mailbox folder are filled
  // every time.
  const auto facts = index.rows.find(m.id);
  if (facts == index.rows.end() || build.capabilityAnswers.count(m.id) ||
      (m.incoming && m.command == DirectedCommand::MailboxWrite && m.source))
    return {};
  const auto count = build.answerCounts.find(m.id);
  // Joined, not formatted: this runs for every drawn line on every build.
  QString state = QString::number(facts->second.filedAt) + u'|' + QChar(index.acknowledgedIds.count(m.id) ? u'1' : u'0') +
                  u'|' + QString::number(count == build.answerCounts.end() ? -1 : count->second) + u'|';
  // A sent row also depends on the waiting list: 'w' with the item's facts while it waits, else
  // 'n' with the engine's cancel note, matching the two branches at the end of fillLine.
  if (!m.incoming) {
    const QString id = QString::fromStdString(m.id);
    const auto item = std::find_if(waitingItems.begin(), waitingItems.end(), [&](const WaitingItem& w) { return w.key == id; });
    if (item != waitingItems.end())
      state += u'w' + QString::number(int(item->cancellable)) + QString::number(int(item->kind)) + item->status;
    else if (engine)
      state += u'n' + engine->cancelNote(id);
  }
  return state;
}

// The pointers lead into the engine's transfer list, so the result is for use within one build and
// not for keeping.
std::vector<const AxTransferItem*> ChatsPage::finishedDownloads() const {
  std::vector<const AxTransferItem*> downloads;
  if (!engine) return downloads;
  for (const AxTransferItem& item : engine->fileTransfers()) {
    // Bodies of letters, forms and library listings are read into the
    // inbox or the history: only a plain file is a download of its own.
    if (!item.incoming || item.state != 8 || item.purpose != 0) continue;
    // Conversation keys are lower case, so the transfer's peer is lowered before it is compared.
    if (item.peer.toLower() != currentPeer) continue;
    downloads.push_back(&item);
  }
  return downloads;
}

// The order is fixed: the HTML and footer have to exist before their plain texts are read. The
// search text is body, space, footer, so one needle can match in either.
void ChatsPage::fillLineTexts(Line& line, const LineFill& fill, const ThreadBuild& build) {
  line.when = rowTime(line.row->message.timestamp);
  fillLine(line, fill.base, build);
  line.plainBody = searchable_text(line.html);
  line.plainFooter = searchable_text(line.footer);
  line.searchText = line.plainBody + u' ' + line.plainFooter;
  ++linesFilled;
}

QString ChatsPage::fillAndKeyLine(Line& line, const LineFill& fill, const ThreadBuild& build) {
  fillLineTexts(line, fill, build);
  ++linesKeyed;
  return lineKeyOf(fill.prefix, line);
}

// The short key used during a search. It starts with '~' where a full key starts with 't', so the
// two cannot be equal and leaving a search redraws row lines in full. The serial stands in for the
// whole context. A hidden line and a filled one share the key, so another needle does not by
// itself redraw them.
QString ChatsPage::searchLineKey(const Line& line, const QString& state) const {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(line.row->message.timestamp.time_since_epoch()).count();
  return u'~' + QString::number(filledLines->serial) + u'|' + QString::number(ms) + u'|' +
         QString::fromStdString(line.row->message.id) + u'|' + state;
}

// Called when a search no longer hides a line that was drawn unfilled. False means the row has
// left the history, and the line stays hidden. `fill` is made on first need and reused by the
// caller for the rest of its walk.
bool ChatsPage::fillShownLine(int row, std::optional<LineFill>& fill) {
  const ThreadItem& shown = threadModel->item(row);
  const SlotMessage* found = engine ? engine->historyRow(shown.rowId) : nullptr;
  if (!found) return false;
  if (!fill) fill = lineFillFor(savedTheme(), savedTextSize(), QDate::currentDate(), projectionSetting());
  Line line;
  line.row = found;
  line.incoming = found->message.incoming;
  // Uses the answer pairings of the last full build, since they depend on the whole conversation
  // and not on this row alone.
  fillLineTexts(line, *fill, shownBuild);
  // Copied first, because `shown` refers to the item that the next line replaces.
  const QString key = shown.key;
  threadModel->replaceItem(row, lineItem(line, key));
  return true;
}

// Adds lines behind those drawn, in one insertion, and extends lineKeys, lineItemCounts and
// lineDays by one entry for each line. These lists must already end where the model ends, as the
// last day decides whether the first new line needs a heading.
void ChatsPage::appendThreadLines(const Line* lines, const QString* keys, int count, const QDate& today) {
  std::vector<ThreadItem> batch;
  // With nothing drawn yet the smallest value stands in, which no real day equals, so the first
  // dated line gets its heading.
  std::int64_t headingDay = lineDays.empty() ? std::numeric_limits<std::int64_t>::min() : lineDays.back();
  for (int i = 0; i < count; ++i) {
    const Line& line = lines[i];
    // Lines of Monday, Monday and Tuesday are recorded as 2, 1 and 2 items. A line without a valid
    // time gets no heading and takes over the day before it.
    int items = 1;
    if (line.when.isValid() && line.when.date().toJulianDay() != headingDay) {
      headingDay = line.when.date().toJulianDay();
      batch.push_back(headingItem(line.when.date(), today));
      items = 2;
    }
    batch.push_back(lineItem(line, keys[i]));
    ++lineWidgetsBuilt;
    lineItemCounts.push_back(items);
    lineDays.push_back(headingDay);
    lineKeys << keys[i];
  }
  threadModel->appendItems(std::move(batch));
}

// The quick way for a message that simply follows the last line: just the new rows are filled and
// added. False sends renderThread on to a whole build. The tests come before anything drawn is
// changed, so a refusal leaves the thread as it was.
bool ChatsPage::appendNewRows(const QString& key, const QDate& today, Theme theme, UiTextSize textSize, bool projection) {
  ThreadTail& tail = threadTail;
  if (!tail.valid || !engine || threadRenderKey.isEmpty() || threadBuiltSearching || currentPeer != drawnConversation ||
      !chatSearch->text().trimmed().isEmpty())
    return false;
  // Only the conversation's change number may differ from the last build's key.
  const qsizetype cut = key.indexOf(u'|');
  const qsizetype was = threadRenderKey.indexOf(u'|');
  // The keys are compared from their first '|' on, so "r57|aa|…" and "r58|aa|…" count as equal.
  // The old key carries a closing '#', which is added to the new one for the comparison.
  if (cut < 0 || was < 0 || QStringView(threadRenderKey).mid(was) != QString(key.mid(cut) + u'#')) return false;
  const std::vector<const SlotMessage*>& rows = conversationRowsOf(currentPeer);
  // A new listing or a replaced row means earlier lines may have changed, and without more rows
  // than last time there is nothing to add.
  if (conversationRows.listings != tail.listings || conversationRows.replaced != tail.replaced || rows.size() <= tail.rows)
    return false;
  // A receipt or its pairing changes an earlier bubble.
  if (index.acknowledgedIds.size() != tail.acknowledged || index.receiptIds.size() != tail.receipts) return false;
  const int added = static_cast<int>(rows.size() - tail.rows);
  const int n = drawnLineCount + added;
  // The drawn lines must be exactly those from the first drawn line to the end, or new ones would
  // be added behind the wrong place.
  if (firstDrawnLine < 0 || lineKeys.size() != drawnLineCount - firstDrawnLine) return false;
  if (n - firstDrawnLine > kTrimAt && followNewest.value(currentPeer, true)) return false;
  const LineFill fill = lineFillFor(theme, textSize, today, projection);
  if (!filledLines || filledLines->context != fill.context) return false;
  const std::vector<const AxTransferItem*> downloads = finishedDownloads();
  std::int64_t lastMs = tail.lastMs;
  std::int64_t lastAskMs = tail.lastAskMs;
  for (std::size_t i = tail.rows; i < rows.size(); ++i) {
    const ConversationMessage& m = rows[i]->message;
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp.time_since_epoch()).count();
    const bool fsq = m.transport_kind == transport::LinkTransportKind::fsq;
    // Anything a build would skip, fold, answer with another line, pair with
    // an earlier row or place before a drawn line takes the whole build.
    if (ms <= lastMs || m.automatic || index.receiptIds.count(m.id) || fsq_is_own_capability_answer(m) ||
        fsq_keldrin_capability_answer(m) || (m.incoming && signal_report_answer(m)))
      return false;
    if (m.incoming && m.body.empty() && m.command == DirectedCommand::None && !m.filename) return false;
    if (m.incoming && m.transport_kind == transport::LinkTransportKind::ax25 && m.filename && m.ax_presentation == 4 &&
        m.command != DirectedCommand::MailboxWrite)
      return false;
    // The answer to a software question may come as plain text within ten minutes.
    if (m.incoming && fsq && lastAskMs != std::numeric_limits<std::int64_t>::min() && ms - lastAskMs <= 600'000)
      return false;
    if (std::any_of(downloads.begin(), downloads.end(), [&](const AxTransferItem* d) { return d->id.toStdString() == m.id; }))
      return false;
    // Moved on within the loop, so an answer that arrives in the same batch as its question is
    // caught too.
    if (!m.incoming && fsq && m.command == DirectedCommand::Software) lastAskMs = ms;
    lastMs = ms;
  }
  std::vector<Line> drawn;
  QStringList keys;
  // The empty build is enough because the loop above has turned away the rows that a pairing could
  // concern.
  const ThreadBuild build;  // no new row answers or is answered: checked above
  for (std::size_t i = tail.rows; i < rows.size(); ++i) {
    Line line;
    line.row = rows[i];
    line.incoming = line.row->message.incoming;
    keys << fillAndKeyLine(line, fill, build);
    if (const QString state = filledState(line.row->message, build); !state.isEmpty())
      filledLines->lines.emplace(line.row->message.id, FilledLines::Filled{state, line, keys.back()});
    // Moved last, after the cache has taken its copy.
    drawn.push_back(std::move(line));
  }
  // From here on the state is changed. Key, counts and tail are brought up to date together, so
  // the next message can be added in the same way.
  threadRenderKey = key + u'#';
  ++threadBuildCount;
  drawnLineCount = n;
  tail.rows = rows.size();
  tail.lastMs = lastMs;
  tail.lastAskMs = lastAskMs;
  beginThreadDraw();
  appendThreadLines(drawn.data(), keys.constData(), static_cast<int>(keys.size()), today);
  finishThreadBuild();
  return true;
}

void ChatsPage::renderThread() {
  const Theme theme = savedTheme();
  const UiTextSize textSize = savedTextSize();
  const bool projection = projectionSetting();
  if (currentPeer.isEmpty()) {
    peerHeader->setText(tr("No conversation selected"));
    return;
  }
  peerHeader->setText(callsign_display(currentPeer));
  // Must come before the key, whose first part, the conversation's change number, is read from the
  // index.
  syncConversationIndex(projection);
  const QDate today = QDate::currentDate();
  auto& notes = threadNotes[currentPeer];
  while (notes.size() > kNotesKept) notes.removeFirst();
  const std::vector<CapabilityArrival> arrivals =
      engine ? engine->capabilityArrivals(currentPeer) : std::vector<CapabilityArrival>{};
  // The number of arrivals and the time of the last one stand for the whole list.
  const QString arrivalKey = QStringLiteral("%1/%2").arg(arrivals.size()).arg(
      arrivals.empty() ? qint64(0) : arrivals.back().arrivedAt.toMSecsSinceEpoch());
  // Something that changes the thread but has no part in this key is not drawn until another part
  // changes. The conversation's change number has to stay in front, before the first '|', because
  // appendNewRows cuts it off there.
  QString key = QStringLiteral("r%1|%2|%3|%4|%5|%6|f%7|a%8|d%9|c%10|m%11|x%12")
                    .arg(index.memberChangedAt(currentPeer))
                    .arg(currentPeer)
                    .arg(notes.size())
                    .arg(engine ? engine->readMarkCount() : 0)
                    .arg(static_cast<int>(theme))
                    .arg(static_cast<int>(textSize))
                    .arg(engine ? engine->fileRevision() : 0)
                    .arg(projection ? 1 : 0)
                    .arg(today.toJulianDay())
                    .arg(arrivalKey)
                    .arg(MailStore::writeGeneration())
                    .arg(engine ? engine->cancelRevision() : 0);
  // Its times are worded in the zone last read.
  key += QStringLiteral("|z") + QString::fromUtf8(shownZone().id()) + QStringLiteral("|w");
  const QString upper = currentPeer.toUpper();
  for (const WaitingItem& item : waitingItems) {
    if (item.station.compare(upper, Qt::CaseInsensitive) != 0) continue;
    // An item with key k and status queued adds "k=queued.c;" while it can be cancelled and
    // "k=queued!.;" after, so the thread is drawn again when it goes to the radio.
    key += item.key + u'=' + item.status + (!item.cancellable ? u'!' : u'.') +
           (item.cancellable ? u'c' : u'.') + u';';
  }
  // The '#' closes the key. Without it a key with no waiting items would also match a stored one
  // that goes on with some.
  if (!threadRenderKey.isEmpty() && threadRenderKey.startsWith(key + u'#')) return;
  if (appendNewRows(key, today, theme, textSize, projection)) return;
  // Invalid until this build has finished and recorded its own end.
  threadTail.valid = false;

  // A build looks at every row of the conversation but makes full lines only
  // for those it draws: the sources are small, sorted and folded first.
  struct Source {
    std::int64_t ms = 0;
    const SlotMessage* row = nullptr;
    int other = -1;  // a note or letter line, by its place in `others`
    bool automatic = false;
  };
  std::vector<Source> sources;
  std::vector<Line> others;
  // Takes finished HTML, so callers escape their text. The source keeps the line's place in
  // `others` and not its address, as the vector moves its contents when it grows.
  auto addOther = [&](const QDateTime& when, const QString& html, bool incoming = false) {
    Line line;
    line.system = true;
    line.incoming = incoming;
    line.when = when;
    line.html = html;
    sources.push_back({when.toMSecsSinceEpoch(), nullptr, static_cast<int>(others.size()), false});
    others.push_back(std::move(line));
  };
  // The finished downloads of this station, by transfer id: a row of the
  // conversation with the same id stands for the download itself.
  const std::vector<const AxTransferItem*> downloads = finishedDownloads();
  std::set<std::string> downloadIds;
  std::set<std::string> seenDownloads;
  for (const AxTransferItem* item : downloads) downloadIds.insert(item->id.toStdString());
  std::int64_t lastAskMs = std::numeric_limits<std::int64_t>::min();
  ThreadBuild build;
  if (engine) {
    const std::vector<const SlotMessage*>& rows = conversationRowsOf(currentPeer);
    std::vector<const ConversationMessage*> messages;
    messages.reserve(rows.size());
    for (const SlotMessage* row : rows) messages.push_back(&row->message);
    // Questions and answers are paired over the whole conversation and not just the drawn window,
    // so an answer still counts when its question lies further up.
    build.answerCounts = signal_report_answer_counts(messages);
    build.capabilityAnswers = fsq_capability_answers(messages);
    const std::map<std::string, FsqCapabilityAnswer>& answers = build.capabilityAnswers;
    sources.reserve(rows.size());
    for (const SlotMessage* row : rows) {
      const ConversationMessage& m = row->message;
      if (!m.incoming && m.transport_kind == transport::LinkTransportKind::fsq && m.command == DirectedCommand::Software)
        lastAskMs = std::max(lastAskMs, std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp.time_since_epoch()).count());
      // The rows passed over in this loop get no bubble. hasThreadFooter tests the same conditions
      // to keep footers nobody sees out of the conversation search, and appendNewRows refuses such
      // rows; the three have to agree.
      if (m.incoming && m.transport_kind == transport::LinkTransportKind::ax25 && m.filename && m.ax_presentation == 4 &&
          m.command != DirectedCommand::MailboxWrite)
        continue;
      // This program's own answers are worded inside their bubbles; a plain
      // software answer gets its line beside the chat row it stays. The
      // row's local time is read only for those lines: each reading asks
      // the system's time zone, and a conversation holds thousands of rows.
      if (const auto answer = answers.find(m.id); answer != answers.end() && answer->second.plainAnswer) {
        addOther(rowTime(m.timestamp),
                 capabilityAnswerLine(visibleName(fsq_row_author(m).toUpper()), answer->second.softwareText,
                                      answer->second.record, CapabilityWaveform::fsq)
                     .toHtmlEscaped(),
                 true);
      }
      if (fsq_is_own_capability_answer(m)) {
        addOther(rowTime(m.timestamp), capabilityToldLine(visibleName(currentPeer.toUpper())).toHtmlEscaped());
        continue;
      }
      // Noted before the tests below, so a download whose row is then passed over is not announced
      // by a line of its own either.
      if (downloadIds.count(m.id)) seenDownloads.insert(m.id);
      if (m.incoming && m.body.empty() && m.command == DirectedCommand::None && !m.filename) continue;
      // A receipt is shown as the mark on the message it confirms, which fillLine sets, and not as
      // a line.
      if (index.receiptIds.count(m.id)) continue;
      sources.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp.time_since_epoch()).count(),
                         row, -1, m.automatic});
    }
  }
  for (const auto& [when, text] : notes) addOther(when, text.toHtmlEscaped());
  const QString name = visibleName(currentPeer.toUpper());
  for (const CapabilityArrival& arrival : arrivals) {
    addOther(arrival.arrivedAt, (arrival.asked ? capabilityAskedLine(name)
                                               : capabilitySystemLine(name, arrival.record, arrival.waveform))
                                    .toHtmlEscaped());
  }
  if (engine) {
    // Only the station's own letters are walked: the inbox holds everyone's.
    // This station's own letters to itself are no arrivals.
    if (currentPeer != engine->localEndpoint().toLower()) {
      engine->forEachInboxLetterFrom(currentPeer, [&](const MailMessage& letter) {
        if (!letter.received_at.isValid()) return;
        addOther(letter.received_at.toLocalTime(), mail_arrival_notice(letter.origin, letter.via).toHtmlEscaped());
      });
    }
  }
  for (const AxTransferItem* item : downloads) {
    if (seenDownloads.count(item->id.toStdString())) continue;
    const QString shown = visibleName(item->displayName.isEmpty() ? item->fileName : item->displayName);
    if (shown.isEmpty()) continue;
    const QString saved = visibleName(item->fileName);
    // The saved name is added where it differs: "Map.txt" stored as "map-2.txt" reads "Download
    // complete: Map.txt (saved as map-2.txt)".
    const QString text = !item->fileName.isEmpty() && saved != shown
                             ? tr("Download complete: %1 (saved as %2)").arg(shown, saved)
                             : tr("Download complete: %1").arg(shown);
    addOther(QDateTime::fromMSecsSinceEpoch(
                 std::chrono::duration_cast<std::chrono::milliseconds>(item->at.time_since_epoch()).count()),
             text.toHtmlEscaped());
  }
  threadRenderKey = key + u'#';
  ++threadBuildCount;
  // Must be stable: sources of the same millisecond keep the order they were gathered in, so the
  // line about a plain software answer stays right before its chat row.
  std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.ms < b.ms; });

  // Runs of automatic rows fold into one line: (first source, count, sender).
  struct Folded {
    std::size_t source = 0;
    int count = 0;  // 0: the source itself; above 0: a run ending at `source`
    QString sender;
  };
  std::vector<Folded> folded;
  folded.reserve(sources.size());
  // Called for automatic sources alone, and those have a row. An empty name stands for this
  // station's own sends.
  auto senderOf = [](const Source& src) {
    const ConversationMessage& m = src.row->message;
    return m.incoming ? visibleName(reception_source(m).toUpper()) : QString();
  };
  Folded run;
  auto flush = [&] {
    if (run.count > 0) folded.push_back(run);
    run = Folded{};
  };
  // A run goes on while automatic rows follow each other from one sender on one local day.
  // Whatever else comes between them, even a note, ends it. Three from AA at 10:00, 10:05 and
  // 10:10 become one line, "×3 · last 10:10".
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& src = sources[i];
    if (src.automatic) {
      const QString sender = senderOf(src);
      if (run.count > 0 &&
          (QDateTime::fromMSecsSinceEpoch(sources[run.source].ms, shownZone()).date() !=
               QDateTime::fromMSecsSinceEpoch(src.ms, shownZone()).date() ||
           run.sender != sender))
        flush();
      // Points at the newest row so far, which gives the folded line its time and its place.
      run.source = i;
      ++run.count;
      run.sender = sender;
      continue;
    }
    flush();
    folded.push_back({i, 0, {}});
  }
  // A run that reaches the end of the conversation has nothing after it to close it.
  flush();

  const int n = static_cast<int>(folded.size());
  int start = 0;
  // Opening another conversation starts with its last lines: 1000 lines start at 800. A
  // conversation that stays open keeps its first drawn line, so nothing above the reader moves.
  if (currentPeer != drawnConversation) {
    drawnConversation = currentPeer;
    start = std::max(0, n - kWindow);
  } else if (firstDrawnLine < 0) {
    start = 0;
  } else {
    // Held to the last line in case the conversation has shrunk. While following with more than
    // 400 drawn, the window is cut: 1201 lines from 800 on restart at 1001.
    start = n <= 1 ? 0 : std::min(firstDrawnLine, n - 1);
    // The window grows while the conversation stays open; following the
    // newest line it is cut back so the drawn widgets stay bounded.
    if (n > drawnLineCount && n - start > kTrimAt && followNewest.value(currentPeer, true)) start = n - kWindow;
  }
  firstDrawnLine = start;
  drawnLineCount = n;
  const bool searching = !chatSearch->text().trimmed().isEmpty();
  threadBuiltSearching = searching;
  // A search looks through the whole conversation, so it draws from the first line. firstDrawnLine
  // keeps the window itself, which comes back when the search ends.
  const int effective = searching ? 0 : start;
  std::vector<Line> drawn;
  drawn.reserve(static_cast<std::size_t>(n - effective));
  for (int i = effective; i < n; ++i) {
    const Folded& f = folded[static_cast<std::size_t>(i)];
    const Source& src = sources[f.source];
    Line line;
    if (f.count > 0) {
      const QDateTime last = QDateTime::fromMSecsSinceEpoch(src.ms, shownZone());
      const QString t = last.toString(QStringLiteral("hh:mm"));
      const QString who = f.sender.toHtmlEscaped();
      line.system = true;
      line.when = last;
      if (!who.isEmpty()) {
        line.html = f.count == 1 ? tr("Automatic presence from %1 · %2").arg(who, t)
                                 : tr("Automatic presence from %1 ×%2 · last %3").arg(who).arg(f.count).arg(t);
      } else {
        line.html = f.count == 1 ? tr("Automatic presence sent · %1").arg(t)
                                 : tr("Automatic presence ×%1 · last %2").arg(f.count).arg(t);
      }
    } else if (src.row) {
      // Its local time is read when the line is filled: each reading asks the
      // system's time zone, and a line kept from the last build has it.
      line.row = src.row;
      line.incoming = src.row->message.incoming;
    } else {
      // Each entry of `others` belongs to one source and is used once, so it can be moved out.
      line = std::move(others[static_cast<std::size_t>(src.other)]);
    }
    drawn.push_back(std::move(line));
  }

  const LineFill fill = lineFillFor(theme, textSize, today, projection);
  const QString& context = fill.context;
  if (!filledLines) filledLines = std::make_shared<FilledLines>();
  if (filledLines->context != context) {
    // A new context drops what was cached, and raising the serial makes search keys from before it
    // differ from the new ones.
    filledLines->context = context;
    ++filledLines->serial;
    filledLines->lines.clear();
    filledLines->searched.clear();
  }
  // A search draws every line of the conversation and hides those without
  // its text: a hidden line is drawn unfilled, found by the searchable text
  // it was last filled with.
  const QString needle = searching ? chatSearch->text().trimmed() : QString();
  // Collects the filled lines this build draws and then replaces the old cache, so lines that have
  // left the window are let go.
  std::unordered_map<std::string, FilledLines::Filled> kept;
  QStringList keys;
  keys.reserve(static_cast<qsizetype>(drawn.size()));
  for (Line& line : drawn) {
    if (!line.row) {
      keys << lineKeyOf(fill.prefix, line);
      ++linesKeyed;
      continue;
    }
    const ConversationMessage& m = line.row->message;
    const QString state = filledState(m, build);
    const bool cacheable = !state.isEmpty();
    // Tried first, as it is the cheapest case: a row whose remembered text lacks the needle is
    // placed unfilled without making its HTML. The state must match, or an outdated text could
    // hide a row that now contains the needle.
    if (cacheable && searching) {
      const auto searched = filledLines->searched.find(m.id);
      if (searched != filledLines->searched.end() && searched->second.state == state &&
          !searched->second.text.contains(needle, Qt::CaseInsensitive)) {
        line.when = rowTime(m.timestamp);
        line.rowId = m.id;
        line.searchText = searched->second.text;
        line.unfilled = true;
        keys << searchLineKey(line, state);
        ++linesKeyed;
        continue;
      }
    }
    if (cacheable) {
      const auto found = filledLines->lines.find(m.id);
      if (found != filledLines->lines.end() && found->second.state == state) {
        // Saved before the cached line overwrites it: the pointer in the cache is from an earlier
        // build and may no longer be valid.
        const SlotMessage* row = line.row;
        line = found->second.line;
        line.row = row;
        // A line a search filled is keyed in full only once a build draws it so.
        if (!searching && found->second.key.isEmpty()) found->second.key = lineKeyOf(fill.prefix, line);
        keys << (searching ? searchLineKey(line, state) : found->second.key);
        ++linesKeyed;
        // Moved out of the old map after the key has been read from it; the map itself is replaced
        // when the loop is done.
        kept.emplace(m.id, std::move(found->second));
        continue;
      }
    }
    // Such a line has no state to compare, so it gets its full key even during a search.
    if (!cacheable) {
      keys << fillAndKeyLine(line, fill, build);
      continue;
    }
    if (!searching) {
      keys << fillAndKeyLine(line, fill, build);
    } else {
      fillLineTexts(line, fill, build);
      keys << searchLineKey(line, state);
      ++linesKeyed;
    }
    filledLines->searched.insert_or_assign(m.id, FilledLines::Searched{state, line.searchText});
    if (searching && !line.searchText.contains(needle, Qt::CaseInsensitive)) {
      // Only what finds it is kept of a line the search hides.
      Line hidden;
      hidden.row = line.row;
      hidden.when = line.when;
      hidden.incoming = line.incoming;
      hidden.rowId = m.id;
      hidden.searchText = line.searchText;
      hidden.unfilled = true;
      line = std::move(hidden);
      continue;
    }
    // Stored with an empty key during a search, to save working out the long one that may not be
    // needed.
    kept.emplace(m.id, FilledLines::Filled{state, line, searching ? QString() : keys.back()});
  }
  filledLines->lines = std::move(kept);

  // The bar stands for lines above the window, and during a search there are none. With 50 left
  // the button offers 50, with 700 it offers 200.
  earlierBar->setVisible(effective >= 1);
  if (effective >= 1) {
    earlierNote->setText(tr("%n earlier line(s) in this conversation are not drawn yet.", nullptr, effective));
    earlierButton->setText(tr("Show %n more", nullptr, std::min(effective, kWindow)));
  }
  // Has to run before the model changes, as it notes where the reader was and marks the scrolling
  // that follows as the program's own.
  beginThreadDraw();
  // A new theme or text size paints every row anew (the key changed too).
  if (const ThreadLook look = threadLookFor(theme, textSize); look != threadView->threadDelegate()->look())
    threadView->threadDelegate()->setLook(look);
  // Rows go into the model in one insertion a step: a search draws every
  // line of the conversation, and each insertion has the view lay out anew.
  std::vector<ThreadItem> batch;
  // Earlier lines shown are drawn in front of those drawn already, whose
  // first line gives up its heading when the line before it is of its day.
  if (!keys.isEmpty() && !lineKeys.isEmpty() && keys.front() != lineKeys.front() && drawn.front().when.isValid() &&
      lineItemCounts.front() == 2 && !lineKeys.contains(keys.front())) {
    // Where the old first line stands among the new keys is also how many lines come in front of
    // it.
    const qsizetype added = keys.indexOf(lineKeys.front());
    if (added > 0) {
      QStringList addedKeys;
      std::vector<int> addedCounts;
      std::vector<std::int64_t> addedDays;
      std::int64_t day = std::numeric_limits<std::int64_t>::min();
      int at = 0;
      for (qsizetype i = 0; i < added; ++i) {
        const Line& line = drawn[static_cast<std::size_t>(i)];
        const int before = at;
        if (line.when.isValid() && line.when.date().toJulianDay() != day) {
          day = line.when.date().toJulianDay();
          batch.push_back(headingItem(line.when.date(), today));
          ++at;
        }
        batch.push_back(lineItem(line, keys[i]));
        ++at;
        ++lineWidgetsBuilt;
        addedCounts.push_back(at - before);
        addedDays.push_back(day);
        addedKeys << keys[i];
      }
      threadModel->insertItems(0, std::move(batch));
      batch.clear();
      // If the last added line is of the same day as the old first one, the old heading would
      // stand in the middle of that day. It sits right behind the added items: 200 lines with 3
      // headings put it at position 203.
      if (day == lineDays.front()) {
        threadModel->removeItems(at, 1);
        lineItemCounts.front() = 1;
      }
      // Extended by the same number of entries as the other two lists, so the comparison below
      // finds the added lines already in place.
      lineKeys = addedKeys + lineKeys;
      lineItemCounts.insert(lineItemCounts.begin(), addedCounts.begin(), addedCounts.end());
      lineDays.insert(lineDays.begin(), addedDays.begin(), addedDays.end());
    }
  }
  // Length of the run at the front that is drawn already and stays untouched.
  int same = 0;
  while (same < keys.size() && same < lineKeys.size() && keys[same] == lineKeys[same]) ++same;
  // Lines gone from after the first `same` (the oldest note let go behind
  // the conversation's messages, or the window moved on at the front) take
  // only their own widgets; the line after them heads its day if the line
  // before them is of another.
  if (same < keys.size() && same < lineKeys.size() && drawn[static_cast<std::size_t>(same)].when.isValid()) {
    // If the next wanted line is found further on among the drawn ones, the lines between have
    // gone. Taking out just those spares the rest from being drawn again. The lists count lines
    // and the model counts items, hence the two sums.
    const qsizetype next = lineKeys.indexOf(keys[same], same + 1);
    if (next > same) {
      int at = 0;
      for (qsizetype i = 0; i < same; ++i) at += lineItemCounts[static_cast<std::size_t>(i)];
      int goneItems = 0;
      for (qsizetype i = same; i < next; ++i) goneItems += lineItemCounts[static_cast<std::size_t>(i)];
      threadModel->removeItems(at, goneItems);
      lineKeys.remove(same, next - same);
      lineItemCounts.erase(lineItemCounts.begin() + same, lineItemCounts.begin() + next);
      lineDays.erase(lineDays.begin() + same, lineDays.begin() + next);
      const std::int64_t before =
          same > 0 ? lineDays[static_cast<std::size_t>(same - 1)] : std::numeric_limits<std::int64_t>::min();
      const QDate day = drawn[static_cast<std::size_t>(same)].when.date();
      // A reference into the list, taken after the erase because erasing moves the entries.
      int& count = lineItemCounts[static_cast<std::size_t>(same)];
      // After the removal the line may follow another day and need a heading, or follow its own
      // day and have one too many. Its item count is corrected with the model.
      if (day.toJulianDay() != before && count == 1) {
        threadModel->insertItems(at, {headingItem(day, today)});
        count = 2;
      } else if (day.toJulianDay() == before && count == 2) {
        threadModel->removeItems(at, 1);
        count = 1;
      }
      while (same < keys.size() && same < lineKeys.size() && keys[same] == lineKeys[same]) ++same;
    }
  }
  int keepItems = 0;
  for (int i = 0; i < same; ++i) keepItems += lineItemCounts[static_cast<std::size_t>(i)];
  // What differs from here on is dropped and added anew. The lists are cut to the same length
  // first, as appendThreadLines takes the last day from them.
  threadModel->keepFirst(keepItems);
  lineKeys = lineKeys.mid(0, same);
  lineItemCounts.resize(static_cast<std::size_t>(same));
  lineDays.resize(static_cast<std::size_t>(same));
  appendThreadLines(drawn.data() + same, keys.constData() + same, static_cast<int>(keys.size()) - same, today);
  // Records where this build ended, for appendNewRows to start from. The last time comes from the
  // sorted sources, so notes and letters count as well as messages. A search leaves it invalid
  // because its lines are keyed and drawn differently.
  threadTail = ThreadTail{searching ? false : true,
                          conversationRows.listings,
                          conversationRows.replaced,
                          engine ? conversationRows.rows.size() : 0,
                          sources.empty() ? std::numeric_limits<std::int64_t>::min() : sources.back().ms,
                          lastAskMs,
                          index.acknowledgedIds.size(),
                          index.receiptIds.size()};
  // Kept for lines that a search fills later; moved last, once the build has no more use for it.
  shownBuild = std::move(build);
  finishThreadBuild();
}

// A conversation not seen before follows its newest line.
void ChatsPage::beginThreadDraw() {
  restoreFollows = followNewest.value(currentPeer, true);
  restorePosition = scrollPositions.value(currentPeer, 0);
  scrollByProgram = true;
}

void ChatsPage::finishThreadBuild() {
  // A refresh filters once, after its last step.
  if (!refreshSettings) applySearchFilter();
  // Both timers carry this number and the peer by value, since by the time they run another build
  // may have begun or another conversation may be open.
  const std::uint64_t generation = ++scrollGeneration;
  scrollPending = true;
  const QString peer = currentPeer;
  QTimer::singleShot(0, this, [this, generation, peer] { restoreAfterBuild(generation, peer, false); });
  QTimer::singleShot(250, this, [this, generation, peer] { restoreAfterBuild(generation, peer, true); });
}

// Returns the conversation's rows in order, kept between calls and brought up to date from the
// history's list of changes. The engine must be set and the index synced. The reference is to the
// page's own list and changes with the next call.
const std::vector<const SlotMessage*>& ChatsPage::conversationRowsOf(const QString& peer) {
  ConversationRows& c = conversationRows;
  const std::uint64_t counter = engine->currentHistoryRevision();
  bool kept = c.valid && c.peer == peer && c.indexRebuilds == index.fullRebuilds;
  if (kept && c.history != counter) {
    const auto changed = engine->historyChangesSince(c.history);
    kept = changed && extendConversationRows(peer, *changed);
  }
  if (!kept) {
    // Tells appendNewRows that the list was made anew, so row counts from an earlier build no
    // longer apply.
    ++c.listings;
    c.rows.clear();
    c.points.clear();
    c.at.clear();
    for (const std::string& id : index.memberRowIds(peer)) {
      const SlotMessage* row = engine->historyRow(id);
      if (!row) continue;
      c.at.emplace(id, c.rows.size());
      c.rows.push_back(row);
      // The row's place in time with its id as tie-breaker, the order in which
      // extendConversationRows compares new rows.
      c.points.emplace_back(engine->rowPlace(*row).time_since_epoch().count(), id);
    }
    c.valid = true;
    c.peer = peer;
    c.indexRebuilds = index.fullRebuilds;
  }
  // Set on both ways, so the next call asks just for later changes.
  c.history = counter;
  return c.rows;
}

// Works the changed rows into the list. False asks the caller to list everything again, and may
// come after some rows were already replaced, which does no harm as the list is then cleared.
bool ChatsPage::extendConversationRows(const QString& peer, const std::vector<std::string>& changed) {
  ConversationRows& c = conversationRows;
  std::vector<std::pair<std::pair<std::int64_t, std::string>, const SlotMessage*>> added;
  for (const std::string& id : changed) {
    const auto facts = index.rows.find(id);
    const bool member = facts != index.rows.end() && facts->second.members.contains(peer);
    const SlotMessage* row = member ? engine->historyRow(id) : nullptr;
    if (member && !row) return false;
    const auto at = c.at.find(id);
    if (at == c.at.end()) {
      if (member) added.push_back({{engine->rowPlace(*row).time_since_epoch().count(), id}, row});
      continue;
    }
    // A listed row changed: kept in its place only while it stays in the
    // conversation at the same place.
    if (!member || engine->rowPlace(*row).time_since_epoch().count() != c.points[at->second].first) return false;
    c.rows[at->second] = row;
    // Counted so that appendNewRows knows an already drawn bubble may have changed.
    ++c.replaced;
  }
  if (added.empty()) return true;
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // New rows in the middle of the conversation: listed again in full.
  if (!c.points.empty() && !(c.points.back() < added.front().first)) return false;
  // The id is read for the map before the point is moved into its list.
  for (auto& [point, row] : added) {
    c.at.emplace(point.second, c.rows.size());
    c.rows.push_back(row);
    c.points.push_back(std::move(point));
  }
  return true;
}

// The window's start is no part of the render key, so the key is cleared or the render would stop
// at once. The new lines go in front of those drawn, which stay as they are.
void ChatsPage::showEarlierMessages() {
  if (firstDrawnLine == 0) return;
  firstDrawnLine = std::max(0, firstDrawnLine - kWindow);
  threadRenderKey.clear();
  renderThread();
  applySearchFilter();
}

// Counts whole builds and quick additions alike, but not renders that stopped because the key was
// unchanged.
std::uint64_t ChatsPage::testThreadRenders() const { return threadBuildCount; }

std::uint64_t ChatsPage::testSearchFilterRuns() const { return searchFilterRuns; }

std::uint64_t ChatsPage::testLineWidgetsBuilt() const { return lineWidgetsBuilt; }

// Counts lines made from their row; those taken from the cache or placed unfilled are not in it,
// so the number shows how well the cache works.
std::uint64_t ChatsPage::testLinesFilled() const { return linesFilled; }

std::uint64_t ChatsPage::testLinesKeyed() const { return linesKeyed; }

}  // namespace tandrel::desktop
