/*
 * Checks the words shown for shared-folder requests and other station actions. An outcome is
 * turned into a status and a refusal line, a received line is read back into a status, and a
 * status is worded separately for the asking station, the serving station and the message row. The
 * last test goes through answerStatusText, which chooses among these wordings from the row's
 * command, direction, filename and stored detail. The functions are called on locally built
 * values, so no test depends on another having run.
 */
#include "desktop/engine/words/library_labels.h"

#include <gtest/gtest.h>

#include "tests/support/qstring_print.h"

namespace {

using tandrel::desktop::FileLibraryOutcome;
using tandrel::desktop::Tdn2ActionStatus;
using tandrel::transport::LinkTransportKind;
namespace lib = tandrel::desktop;

// Follows an outcome both ways: to its status, and to its refusal line and back. Outcome 3, for
// instance, has status 2, and its line must parse to 2 again. Outcome 0 has an empty line and so
// nothing to read back.
TEST(LibraryLabels, EveryRefusalLineReadsBackAsItsOutcomesStatus) {
  struct Case {
    int outcome;
    int status;
    bool readsBack;
  };
  // The numbers are cast to the enum, which lets 200 stand for a value with no wording of its own:
  // it takes status 12 and a line that reads back as nothing.
  const Case cases[] = {{0, 1, false}, {1, 14, true}, {2, 3, true},  {3, 2, true},  {4, 13, true}, {5, 9, true},
                        {6, 7, true},  {7, 10, true}, {8, 6, true},  {9, 12, true}, {200, 12, false}};
  for (const Case& c : cases) {
    const auto outcome = static_cast<FileLibraryOutcome>(c.outcome);
    EXPECT_EQ(static_cast<int>(lib::libraryOutcomeStatus(outcome)), c.status) << c.outcome;
    const QString line = lib::libraryRefusalWords(outcome);
    EXPECT_EQ(line.isEmpty(), c.outcome == 0);
    const auto back = lib::libraryRefusalStatus(line);
    EXPECT_EQ(back.has_value(), c.readsBack) << line.toStdString();
    // For outcome 9 the line has to give some status, but equality with its own status 12 is not
    // required.
    if (back && c.outcome != 9) {
      EXPECT_EQ(static_cast<int>(*back), c.status);
    }
  }
  // An unknown outcome still gets a non-empty line. The next test feeds this same text to the
  // reader and expects no status.
  EXPECT_EQ(lib::libraryRefusalWords(static_cast<FileLibraryOutcome>(200)), QStringLiteral("shared folder: refused"));
}

// Whitespace at the ends, a newline included, is dropped before comparing, while a change of case
// or one added character stops the match. Two different lines give 11, so a status does not
// identify the line it came from.
TEST(LibraryLabels, RefusalLinesAreReadExactlyButForBlanksAround) {
  struct Case {
    const char* line;
    int status;  // -1: no status
  };
  const Case cases[] = {{"  shared folder: no such entry", 2},
                        {"shared folder: no such entry \n", 2},
                        {"SHARED FOLDER: NO SUCH ENTRY", -1},
                        {"shared folder: no such entry!", -1},
                        {"shared folder: cannot serve through a relay - ask me direct", 11},
                        {"shared folder: the operator declined this request", 11},
                        {"shared folder: request not understood", 5},
                        {"shared folder: refused", -1},
                        {"", -1}};
  for (const Case& c : cases) {
    const auto s = lib::libraryRefusalStatus(QString::fromUtf8(c.line));
    // The missing value becomes -1 rather than 0, because 0 is itself a status number.
    EXPECT_EQ(s ? static_cast<int>(*s) : -1, c.status) << c.line;
  }
}

TEST(LibraryLabels, ReservedNamesAndSharedFolderRows) {
  struct Case {
    const char* argument;
    bool reserved;
  };
  // The name must be a whole first word, in any case and with blanks around it allowed. Words may
  // follow it, as in "zvk-lib 3 0a1b2c3d", but "zvk-libx" is a different name.
  const Case cases[] = {{"zvk-lib", true},   {"ZVK-LIB", true},      {" zvk-lib ", true}, {"zvk-lib 3 0a1b2c3d", true},
                        {"zvk-libx", false}, {"zvk-lib3", false},    {"zvk-li", false},   {"", false}};
  for (const Case& c : cases) EXPECT_EQ(lib::isReservedLibraryName(c.argument), c.reserved) << c.argument;
  // The filename stays the same in both checks and the command alone changes, so a write to the
  // reserved name is not a shared-folder row.
  tandrel::ConversationMessage row;
  row.command = tandrel::DirectedCommand::MailboxRead;
  row.filename = "zvk-lib";
  EXPECT_TRUE(lib::isSharedFolderRow(row));
  row.command = tandrel::DirectedCommand::MailboxWrite;
  EXPECT_FALSE(lib::isSharedFolderRow(row));
}

TEST(LibraryLabels, StatusLabelsOfBothSidesAndTheDownloadRow) {
  struct Case {
    int status;
    const char* asker;
    const char* server;
    const char* row;
  };
  // The row text is shorter than the labels and is empty for 0 and 1. An unknown status such as 42
  // keeps its number in both labels but becomes a plain "Refused" in the row.
  const Case cases[] = {
      {0, "", "", ""},
      {1, "accepted — it is on its way as a file", "accepted — sending it as a file", ""},
      {2, "refused: no such entry in their shared files", "refused: no such entry in your shared files",
       "Refused: no such entry"},
      {8, "failed at their end: they could not read the file", "failed: the file could not be read here", "Failed"},
      {11, "refused: the station declined your request", "refused: declined by this station", "Refused"},
      {14, "waiting for their operator's approval — the file follows if they say yes", "waiting for your approval",
       "Waiting for their approval"},
      {42, "status 42", "status 42", "Refused"},
  };
  for (const Case& c : cases) {
    const auto s = static_cast<Tdn2ActionStatus>(c.status);
    // The expected texts hold dashes outside ASCII, so they must be decoded as UTF-8; Latin-1
    // would turn one dash into three characters.
    EXPECT_EQ(lib::libraryStatusLabel(s), QString::fromUtf8(c.asker)) << c.status;
    EXPECT_EQ(lib::libraryServedStatusLabel(s), QString::fromUtf8(c.server)) << c.status;
    EXPECT_EQ(lib::sharedFolderRowOutcome(s, false), QString::fromUtf8(c.row)) << c.status;
  }
  // For the same busy status the second argument decides between a retry in progress and a final
  // refusal.
  EXPECT_EQ(lib::sharedFolderRowOutcome(Tdn2ActionStatus::busy, true), QStringLiteral("Retrying…"));
  EXPECT_EQ(lib::sharedFolderRowOutcome(Tdn2ActionStatus::busy, false), QStringLiteral("Refused: busy — try again"));
}

TEST(LibraryLabels, NothingToResendNamesTheBearers) {
  struct Case {
    LinkTransportKind bearer;
    std::optional<LinkTransportKind> heard;
    const char* text;
  };
  // If the last message came on another bearer, the text names that bearer. If it came on the same
  // one, or none was heard, the text speaks of the last 30 minutes. M17 gets a sentence without
  // bearer names, even with FSQ given as heard.
  const Case cases[] = {
      {LinkTransportKind::hx48, LinkTransportKind::hx48,
       "Nothing to resend on HX48: they haven't sent you a message on HX48 in the last 30 minutes."},
      {LinkTransportKind::ax25, LinkTransportKind::fsq,
       "Nothing to resend on AX1200: their last message to you came on FSQ."},
      {LinkTransportKind::fsq, LinkTransportKind::hx48,
       "Nothing to resend on FSQ: their last message to you came on HX48."},
      {LinkTransportKind::fsq, std::nullopt,
       "Nothing to resend on FSQ: they haven't sent you a message on FSQ in the last 30 minutes."},
      {LinkTransportKind::m17, LinkTransportKind::fsq,
       "Nothing to resend: they haven't sent you a message in the last 30 minutes."},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::nothingToResendText(c.bearer, c.heard), QString::fromUtf8(c.text));
}

TEST(LibraryLabels, AnswerStatusLinesByRow) {
  tandrel::ConversationMessage ask;
  ask.command = tandrel::DirectedCommand::MailboxRead;
  ask.filename = "zvk-lib";
  ask.ax_action_status = 3;
  EXPECT_EQ(lib::answerStatusText(ask), QStringLiteral("refused: they are not sharing files with you"));
  // The copy differs in direction alone, which swaps who is said not to be sharing.
  tandrel::ConversationMessage served = ask;
  served.incoming = true;
  EXPECT_EQ(lib::answerStatusText(served), QStringLiteral("refused: you are not sharing files with them"));
  tandrel::ConversationMessage repeat;
  repeat.command = tandrel::DirectedCommand::Repeat;
  repeat.transport_kind = LinkTransportKind::ax25;
  repeat.ax_action_status = 2;
  EXPECT_EQ(lib::answerStatusText(repeat, LinkTransportKind::fsq),
            QStringLiteral("Nothing to resend on AX1200: their last message to you came on FSQ."));
  // A stored detail replaces the composed sentence, although the command, bearer and status are
  // still those of the check above.
  repeat.delivery_detail = "Nothing to resend here";
  EXPECT_EQ(lib::answerStatusText(repeat), QStringLiteral("Nothing to resend here"));
  tandrel::ConversationMessage plain;
  EXPECT_EQ(lib::answerStatusText(plain), QString());
  // Any other station action: its status in the asker's and the server's words.
  plain.command = tandrel::DirectedCommand::Location;
  // Status 3 also appeared on the shared-folder row above, where it spoke of sharing files; under
  // the Location command it speaks of a service turned off.
  plain.ax_action_status = 3;
  EXPECT_EQ(lib::answerStatusText(plain), QStringLiteral("refused: that service is turned off at their end"));
  plain.incoming = true;
  plain.id = "act-req-1";
  EXPECT_EQ(lib::answerStatusText(plain), QStringLiteral("refused: that service is turned off here"));
}

}  // namespace
