#pragma once

// The app tests' executable doubles as the child programs its tests start
// (a profile holder, the program's start-up, a page window run, an X client
// that closes a window). Each child mode is a function that the
// executable's own main() asks in turn, once every static object of the
// program is made: run from a static constructor, a child ran the whole
// program before the libraries' own statics whenever the test objects were
// linked first. main() asks before GoogleTest writes a line, so the parent
// reads only the child's own output.

#include <optional>

namespace keldrin::test {

// The exit code of the child this process was started as, or nothing when
// its environment does not ask for this mode.
using AppChildMode = std::optional<int> (*)();

// Kept for main(); made at static initialisation, asked only from main().
bool addAppChildMode(AppChildMode mode);

}  // namespace keldrin::test
