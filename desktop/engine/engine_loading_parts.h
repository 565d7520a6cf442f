#pragma once

#include <cstddef>

namespace tandrel::desktop {

// From how many rows on the opening's per-row work (the list's copies, the
// id order of the map's inserts) is cut into parts done on threads at once;
// tests lower it to run the parted road on a few rows.
void engineTestLoadPartsFrom(std::size_t rows);

}  // namespace tandrel::desktop
