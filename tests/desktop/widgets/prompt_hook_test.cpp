/*
 * Runs the prompt functions with a test callback installed through setPromptHook, so the tests
 * need no user to close a dialog. Each prompt passes the callback a PromptRequest, which it
 * records, and turns the returned PromptAnswer into its own return value. The hook is not tied to
 * any widget, so each test removes it with a null callback before the locals it captures go out of
 * scope.
 */
#include "desktop/widgets/prompt_hook.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <vector>

#include "desktop/widgets/plain_text.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using namespace tandrel::desktop;

// The hook answers every kind of prompt in place of its dialog, and what it
// answers is held to what the dialog could have given.
TEST(PromptHook, AnswersBoxesInputsAndFilesInPlaceOfTheirDialogs) {
  keldrin::test::qtApp();
  std::vector<PromptRequest> asked;
  setPromptHook([&](const PromptRequest& r) {
    asked.push_back(r);
    PromptAnswer a;
    switch (r.kind) {
      case PromptRequest::Kind::Question: a.button = QMessageBox::Yes; break;
      case PromptRequest::Kind::Item: a.value = QStringLiteral("not offered"); break;
      case PromptRequest::Kind::OpenFile: a.value = QString(); break;  // the dialog's own cancel
      // Warning lands here too and gets text but no button; plainWarning is then expected to
      // return Cancel.
      default: a.value = QStringLiteral("typed"); break;
    }
    return a;
  });
  EXPECT_TRUE(promptHookSet());
  EXPECT_EQ(plainQuestion(nullptr, QStringLiteral("Delete"), QStringLiteral("Delete it?")), QMessageBox::Yes);
  EXPECT_EQ(plainWarning(nullptr, QStringLiteral("Oops"), QStringLiteral("It failed.")), QMessageBox::Cancel);
  EXPECT_EQ(promptText(nullptr, QStringLiteral("Name"), QStringLiteral("Callsign:"), QStringLiteral("AB1CD")),
            std::optional<QString>(QStringLiteral("typed")));
  // Neither "one" nor "two" matches the answer, so it counts as no choice. The start index 1
  // reaches the hook as the text "two".
  EXPECT_EQ(promptItem(nullptr, QStringLiteral("Pick"), QStringLiteral("Which:"), {"one", "two"}, 1), std::nullopt);
  // The empty answer counts as a cancel. The filter string is split at ;; into the two items
  // checked below.
  EXPECT_EQ(promptOpenFile(nullptr, QStringLiteral("Send"), QStringLiteral("/tmp"), QStringLiteral("Text (*.txt);;All (*)")),
            std::nullopt);
  EXPECT_EQ(promptFolder(nullptr, QStringLiteral("Share"), QStringLiteral("/tmp")),
            std::optional<QString>(QStringLiteral("typed")));
  setPromptHook(nullptr);
  EXPECT_FALSE(promptHookSet());
  EXPECT_EQ(answerFromHook(PromptRequest{}), std::nullopt);

  ASSERT_EQ(asked.size(), 6U);
  EXPECT_EQ(asked[0].kind, PromptRequest::Kind::Question);
  EXPECT_EQ(asked[0].text, QStringLiteral("Delete it?"));
  EXPECT_EQ(asked[1].kind, PromptRequest::Kind::Warning);
  EXPECT_EQ(asked[2].initial, QStringLiteral("AB1CD"));
  EXPECT_EQ(asked[3].initial, QStringLiteral("two"));
  EXPECT_EQ(asked[4].items, (QStringList{"Text (*.txt)", "All (*)"}));
  EXPECT_EQ(asked[5].kind, PromptRequest::Kind::Folder);
}

// A box built by its caller reaches the hook as one text, its informative
// text after a blank line, with its buttons' labels; an answer that names no
// button is none.
TEST(PromptHook, AnswersABoxItsCallerBuilt) {
  keldrin::test::qtApp();
  struct Case {
    QString informative;
    int choice;
    QString text;
    int chosen;
  };
  // A choice is an index into the button list given to promptBuiltBox: 1 picks Drop, 0 picks Keep,
  // and 3 is past the last index, 2, so the result is -1.
  for (const Case& c :
       {Case{"Keep them?", 1, "Settings changed.\n\nKeep them?", 1}, Case{"", 0, "Settings changed.", 0},
        Case{"Keep them?", 3, "Settings changed.\n\nKeep them?", -1}}) {
    SCOPED_TRACE(c.choice);
    QMessageBox box(QMessageBox::Warning, "Changed", "Settings changed.", QMessageBox::NoButton);
    if (!c.informative.isEmpty()) box.setInformativeText(c.informative);
    QPushButton* keep = box.addButton("Keep", QMessageBox::AcceptRole);
    QPushButton* drop = box.addButton("Drop", QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton("Back", QMessageBox::RejectRole);
    std::vector<PromptRequest> asked;
    setPromptHook([&](const PromptRequest& r) {
      asked.push_back(r);
      PromptAnswer a;
      a.choice = c.choice;
      return a;
    });
    EXPECT_EQ(promptBuiltBox(box, {keep, drop, cancel}), c.chosen);
    setPromptHook(nullptr);
    ASSERT_EQ(asked.size(), 1U);
    // The kind matches the Warning icon the box was built with.
    EXPECT_EQ(asked[0].kind, PromptRequest::Kind::Warning);
    EXPECT_EQ(asked[0].title, "Changed");
    EXPECT_EQ(asked[0].text, c.text);
    EXPECT_EQ(asked[0].items, (QStringList{"Keep", "Drop", "Back"}));
    EXPECT_FALSE(box.isVisible());
  }
}

}  // namespace
