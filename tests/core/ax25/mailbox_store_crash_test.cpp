// Crash safety of the mailbox store: a run of writes, a replacement and a
// removal has each of its durable steps refused in turn, alone or with every
// later step. Reopened, the store's index and entry files must agree. After a
// single failed step the store object that saw it must match what a reload
// finds; after a crash the disk holds the state after some prefix of the run,
// and hearing the same requests again ends in the state of the undisturbed run.

#include "core/ax25/mailbox_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::transport::ax25 {
namespace {

using keldrin::test::TempDir;
using testing::observe;
using testing::StepScript;

using Contents = std::map<std::string, std::string>;

struct Operation {
  bool remove;
  std::string name;
  std::string text;
  Ax25MailboxTransaction request;
};

const std::vector<Operation>& run() {
  static const std::vector<Operation> operations = {
      {false, "alpha", "first alpha", {"K1ABC", 1, 1}},
      {false, "bravo", "first bravo", {"W1AW", 1, 2}},
      {false, "alpha", "second alpha", {"K1ABC", 1, 3}},
      {true, "bravo", "", {}},
      {false, "charlie", "only charlie", {"N0CALL", 2, 1}},
  };
  return operations;
}

// The states the mailbox passes through, one per prefix of the run.
std::vector<Contents> prefix_states() {
  std::vector<Contents> states(1);
  for (const auto& op : run()) {
    Contents next = states.back();
    if (op.remove) {
      next.erase(op.name);
    } else {
      next[op.name] = op.text;
    }
    states.push_back(next);
  }
  return states;
}

Ax25MailboxLimits limits() { return Ax25MailboxLimits{4096, 256, 16, 2592000, 4096}; }

void apply(IAx25MailboxStore& store) {
  for (const auto& op : run()) {
    if (op.remove) {
      store.remove(op.name);
    } else {
      store.store(Ax25MailboxEntry{op.name, op.request.station, op.text, {}}, op.request);
    }
  }
}

Contents contents_of(const IAx25MailboxStore& store) {
  Contents out;
  for (const auto& entry : store.list_all()) out[entry.name] = entry.text;
  return out;
}

std::size_t count_steps() {
  TempDir dir(testing::fast_temp_prefix());
  FileSystemAx25MailboxStore store(dir / "mailbox", limits());
  auto script = std::make_shared<StepScript>();
  store.set_filesystem_observer(observe(script));
  apply(store);
  return script->seen.size();
}

TEST(MailboxStoreCrash, EveryStepOfARun) {
  const std::vector<Contents> states = prefix_states();
  const std::size_t steps = count_steps();
  ASSERT_GE(steps, 3 * run().size());
  for (bool crash : {true, false}) {
    for (std::size_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE((crash ? "crash at step " : "step refused: ") + std::to_string(k));
      TempDir dir(testing::fast_temp_prefix());
      Contents seen_by_survivor;
      {
        FileSystemAx25MailboxStore store(dir / "mailbox", limits());
        auto script = std::make_shared<StepScript>();
        script->refuse_from = k;
        script->crash = crash;
        store.set_filesystem_observer(observe(script));
        apply(store);
        EXPECT_GE(script->refused, 1u);
        seen_by_survivor = contents_of(store);
        EXPECT_EQ(store.size(), seen_by_survivor.size());
      }
      FileSystemAx25MailboxStore reopened(dir / "mailbox", limits());
      const Contents on_disk = contents_of(reopened);
      EXPECT_EQ(reopened.size(), on_disk.size()) << "every indexed entry has its file";
      if (!crash) {
        EXPECT_EQ(seen_by_survivor, on_disk) << "the failing store's records match its index";
        continue;
      }
      bool is_a_prefix = false;
      for (const auto& state : states) is_a_prefix = is_a_prefix || state == on_disk;
      EXPECT_TRUE(is_a_prefix) << "the disk holds the state after some prefix of the run";
      // The requests are heard again after the restart: those applied before
      // the crash are recognised, the rest are applied now.
      apply(reopened);
      EXPECT_EQ(contents_of(reopened), states.back()) << "replaying the requests completes the run";
      FileSystemAx25MailboxStore again(dir / "mailbox", limits());
      EXPECT_EQ(contents_of(again), states.back());
    }
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
