#pragma once

// The walk of a shared folder: which files of it may be offered to other
// stations, under their paths relative to the folder.

#include <QString>

#include <functional>
#include <vector>

#include "core/services/file_library.h"

namespace tandrel::desktop {

// Every plain, non-empty, visible file of the folder (and of its subfolders
// when asked) that resolves inside it. `cancel`, when set, is asked before
// each directory entry and stops the walk when it answers true; what was
// found so far is returned. The list is in the walk's order.
std::vector<transport::FileLibraryEntry> scanFileLibraryFolder(const QString& folder, bool includeSubfolders,
                                                               const std::function<bool()>& cancel);

}  // namespace tandrel::desktop
