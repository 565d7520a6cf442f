// A sharded run hands GoogleTest its shard (and the cases some tests leave
// to a test of their own) through the environment. Test
// cases that start this executable again as a child (crash loops, lock
// holders) pass their own --gtest_filter, and the child must run that case
// whatever shard the parent was; GoogleTest has chosen the parent's cases
// before any environment is set up, so the variables can go then.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class KeldrinShardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_FILTER");
  }
};

[[maybe_unused]] ::testing::Environment* const keldrin_shard_environment =
    ::testing::AddGlobalTestEnvironment(new KeldrinShardEnvironment);

}  // namespace
