/*
 * Checks which file transfer events close a transfer, by running a table of outgoing and incoming
 * events through one function.
 */
#include "core/services/zvk_file_events.h"

#include <gtest/gtest.h>

namespace tandrel::transport {
namespace {

TEST(ZvkFileEvents, OnlyEndingEventsAreFinal) {
  struct Case {
    ZvkFileTransferEventType type;
    bool final;
  };
  // Completed, failed and cancelled are final in both directions, and so is an expired incoming
  // transfer. A restart is not final, because more events can follow it.
  const Case cases[] = {
      {ZvkFileTransferEventType::outgoing_accepted, false},
      {ZvkFileTransferEventType::outgoing_progress, false},
      {ZvkFileTransferEventType::outgoing_completed, true},
      {ZvkFileTransferEventType::outgoing_failed, true},
      {ZvkFileTransferEventType::outgoing_cancelled, true},
      {ZvkFileTransferEventType::outgoing_restarted, false},
      {ZvkFileTransferEventType::incoming_started, false},
      {ZvkFileTransferEventType::incoming_progress, false},
      {ZvkFileTransferEventType::incoming_completed, true},
      {ZvkFileTransferEventType::incoming_failed, true},
      {ZvkFileTransferEventType::incoming_cancelled, true},
      {ZvkFileTransferEventType::incoming_expired, true},
  };
  for (const auto& c : cases) {
    // Prints the event's number on failure, since the loop checks many events.
    EXPECT_EQ(zvk_file_event_is_final(c.type), c.final) << static_cast<int>(c.type);
  }
}

}  // namespace
}  // namespace tandrel::transport
