/*
 * Gives the station action tests a service driven by a fake steady clock, and builders for the
 * requests they send to it. A test makes an event with request, passes it through ask or
 * status_of, and moves the clock to let intervals and delays run. Wall time stays at kWall,
 * however far the clock is advanced.
 */
#pragma once

#include "core/services/station_action_service.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::test_actions {

using namespace std::chrono_literals;
using Action = Tdn2StationAction;
using Status = Tdn2ActionStatus;

// 2026-12-16 10:00:00 UTC.
inline const StationActionTime kWall = StationActionTime{std::chrono::seconds{1797415200}};

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& payload) { return {payload.begin(), payload.end()}; }

// Session and reference are fixed, so a test makes a fresh request by passing a new message_id and
// a repetition by using the same one again.
inline Ax25StationActionEvent request(std::string station, Action action, std::uint32_t message_id = 1,
                                      std::string_view payload = {}) {
  Ax25StationActionEvent event;
  event.type = Ax25StationActionEvent::Type::request_received;
  event.station = std::move(station);
  event.action = action;
  event.session_id = 77;
  event.message_id = message_id;
  event.reference = 0;
  event.payload = bytes(payload);
  return event;
}

// A service with a fake steady clock; answers are read back by status.
class StationActionTest : public ::testing::Test {
 protected:
  explicit StationActionTest(StationActionPolicy policy = {}, StationActionProfile profile = {})
      : service(std::move(policy), std::move(profile)) {}

  std::optional<Ax25StationActionResponse> ask(const Ax25StationActionEvent& event) {
    return service.handle(event, clock.now(), kWall);
  }
  // The status of the answer, or nullopt when the service stayed silent.
  std::optional<Status> status_of(const Ax25StationActionEvent& event) {
    const auto response = ask(event);
    if (!response) return std::nullopt;
    return response->status;
  }
  // Works on a copy of the current policy, so the fields that the change does not touch keep their
  // values.
  void set_policy(const std::function<void(StationActionPolicy&)>& change) {
    StationActionPolicy policy = service.policy();
    change(policy);
    service.set_policy(policy);
  }

  keldrin::test::FakeClock clock;
  StationActionService service;
};

}  // namespace tandrel::test_actions
