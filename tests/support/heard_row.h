#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "desktop/engine/hub/engine_controller.h"

namespace keldrin::test {

// One row heard on FSQ, filed through the hub's snapshot absorption as a
// pump turn of a running radio files it; the mail store is left alone.
inline void file_heard_row(tandrel::desktop::EngineController& hub, const std::string& id) {
  tandrel::MultiChannelSnapshot snapshot;
  tandrel::SlotMessage row;
  row.message.id = id;
  row.message.source = "k1abc";
  row.message.dest = "w2xyz";
  row.message.body = "CQ CQ";
  row.message.incoming = true;
  row.message.timestamp = std::chrono::system_clock::now();
  snapshot.messages.push_back(std::move(row));
  hub.setFsqSnapshotForTest(std::move(snapshot));
  hub.absorbSnapshotIntoHistory(nullptr);
}

}  // namespace keldrin::test
