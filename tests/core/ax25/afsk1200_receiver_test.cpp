#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::test::ui_frame;
using test::afsk_config;
using test::Feeder;
using test::render_frame;

TEST(Afsk1200Loopback, TransmittedFrameDecodesAtEverySupportedRate) {
  for (std::uint32_t rate : {9600u, 12000u, 22800u, 24000u, 44400u, 48000u}) {
    SCOPED_TRACE(rate);
    Ax25Afsk1200Modem modem(afsk_config(rate));
    const auto frame = ui_frame("The quick brown fox jumps over the lazy dog 0123456789");
    const std::vector<float> audio = render_frame(modem, frame);
    ASSERT_FALSE(audio.empty());
    Feeder rx(modem);
    rx.silence(rate / 10);
    rx.feed(audio);
    rx.silence(rate / 2);
    ASSERT_EQ(rx.good_frames(), 1u);
    const FrameEvent& got = rx.frames.front();
    EXPECT_TRUE(got.fcs_ok);
    EXPECT_TRUE(got.ax25_ok);
    EXPECT_EQ(got.branch, 1);
    EXPECT_EQ(got.raw_length, frame.size() + 2);
    ASSERT_EQ(got.frame.length, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.frame.bytes.begin()));
    EXPECT_EQ(got.span_sample_rate_hz, rate);
  }
}

}  // namespace
}  // namespace tandrel::ax1200
