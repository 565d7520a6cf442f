#pragma once

#include <cstdint>
#include <functional>

namespace keldrin::test {

// Runs `body` in a forked child whose files may not grow past `limit`
// bytes, as a full disk refuses writes: a write past it fails with EFBIG
// instead of killing the child. The child's exit status is what `body`
// returns (by convention the number of the first check that failed, 0 when
// all held); -1 when the child could not be run, -2 when it did not exit.
int inFileSizeLimitedChild(std::uint64_t limit, const std::function<int()>& body);

// Inside such a child: room again.
void liftFileSizeLimit();

}  // namespace keldrin::test
