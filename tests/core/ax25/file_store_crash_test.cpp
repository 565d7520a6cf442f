// Crash safety of the transfer store: every durable step of a receive and of
// a finalize is refused in turn, either alone (a failed step the store must
// recover from) or with every later step (the process died there). The store
// is then reopened and must neither lose a completed file, nor show a partial
// as complete, nor resume blocks whose bytes are not on disk.

#include "core/ax25/file_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/core/ax25/file_store_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace tandrel::transport::ax25 {
namespace {

namespace fs = std::filesystem;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using testing::make_file;
using testing::observe;
using testing::StepScript;
using testing::TestFile;

const TestFile& the_file() {
  static const TestFile file = make_file(20 * 64 - 9, 64);
  return file;
}

Ax25StoreLayout layout_in(const fs::path& root) {
  Ax25StoreLayout layout;
  layout.received_directory = root / "incoming";
  layout.directory_for = [root](const Ax25FileManifest&) { return root / "letters" / "inbox"; };
  return layout;
}

void write_blocks(IAx25TransferStore& store, const TestFile& file) {
  Ax25ResumeState state;
  store.open_receive(file.manifest, state);
  for (std::uint32_t i = 0; i < file.manifest.block_count; ++i) store.write_block(file.manifest, i, file.block(i));
}

void finalize(IAx25TransferStore& store, const TestFile& file) {
  Ax25CompletedFile completed;
  store.finalize(file.manifest, completed);
}

struct Scenario {
  const char* name;
  bool finalize_only;
  std::function<void(IAx25TransferStore&, const TestFile&)> before;  // runs unobserved
  std::function<void(IAx25TransferStore&, const TestFile&)> observed;
};

const std::string kContent(the_file().bytes.begin(), the_file().bytes.end());

// What a reopened store must show after the interrupted scenario.
// `keeps_blocks`: a single failed step of a finalize must leave every
// received block in place (only a crash may cost a re-send).
void check_invariants(const fs::path& root, bool keeps_blocks) {
  const TestFile& file = the_file();
  // Every file visible in the completed folder is whole.
  std::error_code ec;
  for (fs::directory_iterator it(root / "letters" / "inbox", ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_EQ(read_file(it->path()), kContent) << it->path();
  }

  FileSystemAx25TransferStore store(root / "transfers", layout_in(root));
  Ax25CompletedFile found;
  if (store.lookup_completed(file.manifest.sender, file.manifest.transfer_id, file.manifest.sha256, found)) {
    EXPECT_EQ(read_file(found.path), kContent) << "a completed file must be whole";
    return;
  }
  // Not completed: the resumed blocks must be exactly the sent bytes, and a
  // sender re-sending the rest completes the file.
  Ax25ResumeState state;
  ASSERT_TRUE(store.open_receive(file.manifest, state));
  if (keeps_blocks) {
    EXPECT_EQ(testing::held_count(state), file.manifest.block_count);
  }
  for (std::uint32_t i = 0; i < file.manifest.block_count; ++i) {
    if (!state.held[i]) continue;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(store.read_block(file.manifest, i, out)) << "held block " << i;
    EXPECT_EQ(out, std::vector<std::uint8_t>(file.block(i).begin(), file.block(i).end())) << "held block " << i;
  }
  for (std::uint32_t i = 0; i < file.manifest.block_count; ++i) {
    if (state.held[i]) continue;
    ASSERT_TRUE(store.write_block(file.manifest, i, file.block(i)));
  }
  Ax25CompletedFile completed;
  ASSERT_TRUE(store.finalize(file.manifest, completed)) << static_cast<int>(store.last_error());
  EXPECT_EQ(read_file(completed.path), kContent);
  ASSERT_TRUE(store.lookup_completed(file.manifest.sender, file.manifest.transfer_id, file.manifest.sha256, found));
  EXPECT_EQ(found.path, completed.path);
}

std::size_t count_steps(const Scenario& scenario) {
  TempDir dir(testing::fast_temp_prefix());
  FileSystemAx25TransferStore store(dir / "transfers", layout_in(dir.path()));
  scenario.before(store, the_file());
  auto script = std::make_shared<StepScript>();
  store.set_filesystem_observer(observe(script));
  scenario.observed(store, the_file());
  return script->seen.size();
}

TEST(TransferStoreCrash, EveryStepOfReceiveAndFinalize) {
  const Scenario scenarios[] = {
      {"receive", false, [](IAx25TransferStore&, const TestFile&) {}, write_blocks},
      {"finalize", true, write_blocks, finalize},
      {"receive and finalize", false, [](IAx25TransferStore&, const TestFile&) {},
       [](IAx25TransferStore& store, const TestFile& file) {
         write_blocks(store, file);
         finalize(store, file);
       }},
  };
  for (const auto& scenario : scenarios) {
    const std::size_t steps = count_steps(scenario);
    ASSERT_GT(steps, 6u) << scenario.name;
    for (bool crash : {true, false}) {
      for (std::size_t k = 1; k <= steps; ++k) {
        SCOPED_TRACE(std::string(scenario.name) + (crash ? ": crash at step " : ": step refused: ") +
                     std::to_string(k));
        TempDir dir(testing::fast_temp_prefix());
        {
          FileSystemAx25TransferStore store(dir / "transfers", layout_in(dir.path()));
          scenario.before(store, the_file());
          auto script = std::make_shared<StepScript>();
          script->refuse_from = k;
          script->crash = crash;
          store.set_filesystem_observer(observe(script));
          scenario.observed(store, the_file());
          EXPECT_GE(script->refused, 1u);
        }
        check_invariants(dir.path(), scenario.finalize_only && !crash);
      }
    }
  }
}

TEST(TransferStoreCrash, CopyingPlacementIsRetiredOrRecoverable) {
  // The rename of the placement refused: the file is placed by copying, and
  // each later step is refused in turn.
  const std::size_t steps = [] {
    TempDir dir(testing::fast_temp_prefix());
    FileSystemAx25TransferStore store(dir / "transfers", layout_in(dir.path()));
    write_blocks(store, the_file());
    auto script = std::make_shared<StepScript>();
    store.set_filesystem_observer([script](const Ax25FsStep& step) {
      script->seen.push_back(step);
      return step.operation != Ax25FsOperation::rename || step.path.extension() != ".part";
    });
    finalize(store, the_file());
    return script->seen.size();
  }();
  for (std::size_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    TempDir dir(testing::fast_temp_prefix());
    {
      FileSystemAx25TransferStore store(dir / "transfers", layout_in(dir.path()));
      write_blocks(store, the_file());
      auto script = std::make_shared<StepScript>();
      script->refuse_from = k;
      script->crash = true;
      store.set_filesystem_observer([script](const Ax25FsStep& step) {
        const bool allowed = script->answer(step);
        return allowed && (step.operation != Ax25FsOperation::rename || step.path.extension() != ".part");
      });
      finalize(store, the_file());
    }
    check_invariants(dir.path(), false);
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
