// What the Files page reads of the shared library: the badge of another
// station's shared files, this station's index and its serving log.

#include <QCoreApplication>
#include <QDateTime>

#include "desktop/engine/hub/engine_controller.h"

namespace tandrel::desktop {

// Turns shared-library state into values for display and changes none of it. The badge depends on
// the record alone, and a state other than 1 or 2 gives no text. The index view is a copy, while
// the activity log is a reference into library_, so it follows later changes.
QString sharedFilesBadgeText(const SharedFilesRecord& record) {
  if (record.state == 1) return QCoreApplication::translate("shared_files", "Shares files");
  if (record.state == 2) {
    const QDateTime seen = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(record.seenAt.time_since_epoch()).count());
    return QCoreApplication::translate("shared_files", "Shares files · seen %1")
        .arg(seen.toLocalTime().toString(QStringLiteral("hh:mm")));
  }
  return {};
}

EngineController::LibraryIndexView EngineController::libraryIndexView() const {
  const LibraryIndex& index = library_->index;
  LibraryIndexView view;
  view.built = index.built;
  // With refresh 5 requested and 4 delivered the view says rebuilding, and the entries of the last
  // built index are still shown meanwhile.
  view.rebuilding = index.requestedRefresh > index.deliveredRefresh;
  if (index.built) {
    view.ageNs = std::chrono::duration_cast<std::chrono::nanoseconds>(index.age()).count();
    view.hasResult = true;
    view.entries = index.entries;
  }
  view.folder = library_->folder;
  view.subfolders = library_->subfolders;
  return view;
}

const std::deque<transport::FileLibraryEvent>& EngineController::libraryActivityLog() const {
  return library_->files.events;
}

}  // namespace tandrel::desktop
