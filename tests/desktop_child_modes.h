#pragma once

// A desktop test executable doubles as the child programs its tests start (a
// profile holder, the program's start-up, a page window run, a Settings page
// on a data root, a watched event loop, an X client that closes a window).
// Each child mode is a function that the executable's own main() asks in
// turn, once every static object of the program is made: run from a static
// constructor, a child ran the whole program before the libraries' own
// statics whenever the test objects were linked first. main() asks before
// GoogleTest writes a line, so the parent reads only the child's own output.

#include <optional>

namespace keldrin::test {

// The exit code of the child this process was started as, or nothing when
// its environment does not ask for this mode.
using ChildMode = std::optional<int> (*)();

// Kept for main(); made at static initialisation, asked only from main().
bool addChildMode(ChildMode mode);

}  // namespace keldrin::test
