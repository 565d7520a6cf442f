#pragma once

#include <cstddef>

namespace tandrel::desktop {

// From how many rows on the opening's per-row work (the list's copies, the
// id order of the map's inserts) is cut into parts done on threads at once;
// tests lower it to run the parted road on a few rows.
void engineTestLoadPartsFrom(std::size_t rows);

// How many mirrored letters one store sync after opening writes at most
// (and candidates it looks at); tests lower it to see the rest done by the
// syncs that follow. Returns the count it replaces.
std::size_t engineTestMirrorSlice(std::size_t letters);

}  // namespace tandrel::desktop
