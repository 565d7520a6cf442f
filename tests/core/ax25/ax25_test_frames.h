#pragma once

// Small builders of AX.25 UI frames shared by the AX.25 tests.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/ax25_frame.h"

namespace tandrel::link::ax25::test {

inline Ax25Address address(std::string_view text, bool repeated = false) {
  Ax25Address a;
  EXPECT_TRUE(Ax25Address::parse(text, a)) << text;
  a.repeated = repeated;
  return a;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string callsign_text(const Ax25Address& a) { return std::string(a.callsign.data(), a.callsign.size()); }

// A UI frame from "DEST", "SRC" and a digipeater path; `info` must outlive the view.
inline Ax25UiFrameView ui_view(std::string_view destination, std::string_view source,
                               std::initializer_list<Ax25Address> digipeaters, std::string_view info) {
  Ax25UiFrameView view;
  view.destination = address(destination);
  view.source = address(source);
  for (const Ax25Address& d : digipeaters) view.digipeaters[view.digipeater_count++] = d;
  view.info = bytes_of(info);
  return view;
}

inline std::vector<std::uint8_t> encoded(const Ax25UiFrameView& view) {
  PacketBuffer out;
  EXPECT_TRUE(encode_ui_frame(view, out));
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

// A valid UI frame whose info field is `info`.
inline std::vector<std::uint8_t> ui_frame(std::string_view info = "hello") {
  return encoded(ui_view("APZTV1", "N0CALL-7", {}, info));
}

}  // namespace tandrel::link::ax25::test
