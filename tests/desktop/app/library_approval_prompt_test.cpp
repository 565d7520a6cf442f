// The operator's question for a shared file that waits for approval: it
// shows who asks, the file and its size; yes sends, no refuses, and the
// question closes by itself when the request goes away.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/app/library_approval_prompt.h"
#include "desktop/app/main_window.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;
using tandrel::transport::FileLibraryOutcome;

class LibraryApprovalQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keldrin::test::openQuietStation());
    QFile f(shared.path() + "/report.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("eleven byte");
    f.close();
    SharedFilesSettings s;
    s.enabled = true;
    s.folder = shared.path();
    s.audience = 0;
    s.autoServe = false;
    s.save();
  }
  void TearDown() override { setPromptHook(nullptr); }
  // Asks window's hub for the one shared file as station W1AW would.
  static FileLibraryOutcome askForTheFile(EngineController& engine) {
    engine.reloadLibrarySettings();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!engine.library().index.built && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    engine.applyLibraryIndex();
    const auto rows = engine.library().files.listing();
    if (rows.size() != 1) return FileLibraryOutcome::no_such_entry;
    return engine.answerLibraryFetch(QStringLiteral("w1aw"), rows[0].index, rows[0].fingerprint, false, nullptr,
                                     EngineController::SessionRef{});
  }
  ScratchRoot scratch_;
  QTemporaryDir shared;
};

TEST_F(LibraryApprovalQuestion, TheAnswerReachesTheHubAndTheQuestionShowsTheSize) {
  for (const bool yes : {true, false}) {
    MainWindow window;
    EngineController* engine = window.engineController();
    std::vector<PromptRequest> asked;
    setPromptHook([&](const PromptRequest& request) {
      asked.push_back(request);
      return PromptAnswer{yes ? QMessageBox::Yes : QMessageBox::No, std::nullopt};
    });
    std::vector<QString> notices;
    QObject::connect(engine, &EngineController::mailActivity, &window,
                     [&](const QString&, const QString& text) { notices.push_back(text); });
    ASSERT_EQ(askForTheFile(*engine), FileLibraryOutcome::approval_needed);
    EXPECT_TRUE(asked.empty());  // asked once the request has been answered on the air
    QApplication::processEvents();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, PromptRequest::Kind::Question);
    EXPECT_EQ(asked[0].text, QStringLiteral("W1AW asks for \"report.txt\" (11 B) from your shared files. Send it?"));
    EXPECT_TRUE(engine->library().approvals.empty());
    // Yes tries to send the file (the radio is stopped, so the operator is
    // told it could not go); no sends nothing and says nothing.
    const bool tried = std::any_of(notices.begin(), notices.end(), [](const QString& n) {
      return n.startsWith(QStringLiteral("Could not send \"report.txt\" from your shared files to W1AW"));
    });
    EXPECT_EQ(tried, yes);
  }
}

TEST_F(LibraryApprovalQuestion, AnExpiredRequestClosesItsOpenQuestion) {
  MainWindow window;
  EngineController* engine = window.engineController();
  ASSERT_EQ(askForTheFile(*engine), FileLibraryOutcome::approval_needed);
  QApplication::processEvents();
  auto* prompt = window.findChild<LibraryApprovalPrompt*>();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->openQuestions(), 1u);
  QMessageBox* box = nullptr;
  for (QMessageBox* b : window.findChildren<QMessageBox*>()) {
    if (b->isVisible() && b->text().contains(QStringLiteral("report.txt"))) box = b;
  }
  ASSERT_NE(box, nullptr);
  engine->resetLibraryService();
  EXPECT_EQ(prompt->openQuestions(), 0u);
  EXPECT_FALSE(box->isVisible());
}

}  // namespace
