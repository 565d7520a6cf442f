#include "desktop/widgets/prompt_hook.h"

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
      default: a.value = QStringLiteral("typed"); break;
    }
    return a;
  });
  EXPECT_TRUE(promptHookSet());
  EXPECT_EQ(plainQuestion(nullptr, QStringLiteral("Delete"), QStringLiteral("Delete it?")), QMessageBox::Yes);
  EXPECT_EQ(plainWarning(nullptr, QStringLiteral("Oops"), QStringLiteral("It failed.")), QMessageBox::Cancel);
  EXPECT_EQ(promptText(nullptr, QStringLiteral("Name"), QStringLiteral("Callsign:"), QStringLiteral("AB1CD")),
            std::optional<QString>(QStringLiteral("typed")));
  EXPECT_EQ(promptItem(nullptr, QStringLiteral("Pick"), QStringLiteral("Which:"), {"one", "two"}, 1), std::nullopt);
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

}  // namespace
