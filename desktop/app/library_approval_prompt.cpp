/*
 * Puts a yes-or-no box on screen for a waiting request and passes the answer to the engine.
 * Requests come in by queued signal, open boxes are kept by request id, and an expiry takes its
 * box away without an answer. A prompt hook may answer in place of the box.
 */
#include "desktop/app/library_approval_prompt.h"

#include <QMessageBox>
#include <QPushButton>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/size_text.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

LibraryApprovalPrompt::LibraryApprovalPrompt(EngineController* hub, QWidget* parentWindow)
    : QObject(parentWindow), engine(hub), window(parentWindow) {
  // Queued: the request is answered on the air first; the question follows.
  connect(engine, &EngineController::libraryApprovalRequested, this, &LibraryApprovalPrompt::ask,
          Qt::QueuedConnection);
  connect(engine, &EngineController::libraryApprovalExpired, this, &LibraryApprovalPrompt::close);
}

void LibraryApprovalPrompt::ask(const QString& station, const QString& file, quint64 size, quint64 id) {
  if (!engine->library().approvals.count(id)) return;  // expired before the question came up
  const QString title = tr("Shared file requested");
  const QString text = tr("%1 asks for \"%2\" (%3) from your shared files. Send it?")
                           .arg(station, file, size_text(size));
  PromptRequest request;
  request.kind = PromptRequest::Kind::Question;
  request.title = title;
  request.text = text;
  request.buttons = QMessageBox::Yes | QMessageBox::No;
  if (const auto hooked = answerFromHook(request)) {
    answer(id, hooked->button == QMessageBox::Yes);
    return;
  }
  QMessageBox* box = plainMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setDefaultButton(QMessageBox::No);
  boxes[id] = box;
  connect(box, &QMessageBox::finished, this, [this, box, id] {
    // Only a click on Yes approves. Closing the box in another way gives No or no clicked button,
    // and both refuse.
    const bool yes = box->clickedButton() && box->standardButton(box->clickedButton()) == QMessageBox::Yes;
    // The entry goes first, so an expiry signalled while the answer is handled finds no box to
    // close.
    boxes.erase(id);
    answer(id, yes);
  });
  box->show();
}

void LibraryApprovalPrompt::answer(quint64 id, bool yes) {
  if (yes) {
    engine->libraryApprove(id);
  } else {
    engine->libraryDeny(id);
  }
}

void LibraryApprovalPrompt::close(quint64 id) {
  const auto it = boxes.find(id);
  if (it == boxes.end()) return;
  // Copied before the erase, which destroys the map's own pointer. QPointer turns null if the box
  // has already been deleted.
  QPointer<QMessageBox> box = it->second;
  boxes.erase(it);
  if (box) {
    // Without this, closing would emit finished, and the handler in ask would send a refusal for a
    // request that has already expired.
    box->disconnect(this);
    box->close();
  }
}

}  // namespace tandrel::desktop
