/*
 * Checks the conversion between the float samples that callbacks work with and the samples of a
 * device, first through the bare conversion functions and then through SampleAdapter. An adapter
 * is made from a callback, a format, a rate and a channel count; making it either fails with a
 * capture error or yields an object whose play or capture runs the callback on device memory. No
 * sound device takes part, and the effect of a call is checked as soon as it returns.
 */
#include "audio/audio_formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/log_capture.hpp"

using namespace telvano;
using namespace telvano::platform::audio;

namespace {

constexpr const char* kAudio = "telvano_platform::audio";

TEST(AudioFormats, SpeakerValuesToDeviceIntegers) {
    // Values beyond full scale are clamped and NaN becomes 0. The scale is 32767 and the fraction
    // is cut: 0.5 * 32767 = 16383.5 gives 16383, and -1.0 gives -32767 rather than -32768.
    const std::vector<float> in = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                                   0.0f};
    std::vector<std::int16_t> s16(in.size());
    f32_to_i16(in, s16.data());
    EXPECT_EQ(s16, (std::vector<std::int16_t>{32767, -32767, 16383, 32767, -32767, 0, 0}));
    std::vector<std::int32_t> s32(in.size());
    f32_to_i32(in, s32.data());
    // 1073741823 needs arithmetic wider than float: as a float 2147483647 rounds up to 2147483648,
    // and half of that would be 1073741824.
    EXPECT_EQ(
        s32, (std::vector<std::int32_t>{2147483647, -2147483647, 1073741823, 2147483647, -2147483647, 0, 0}));
}

TEST(AudioFormats, MicrophoneIntegersToValues) {
    std::vector<float> out;
    const std::int16_t s16[] = {-32768, 32767, 0};
    i16_to_f32(s16, 3, out);
    // The divisor is 32768, so 32767 gives 0.999969482421875, which a float holds exactly; that is
    // why plain equality works here.
    EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f}));
    const std::int32_t s32[] = {std::numeric_limits<std::int32_t>::min(), 1 << 30};
    i32_to_f32(s32, 2, out);
    // `out` still held three values from the call before, so this also shows that a conversion
    // replaces the contents and does not append.
    EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.5f}));
    // Unsigned samples are centred on 32768: (0 - 32768) / 32768 = -1.0.
    const std::uint16_t u16[] = {0, 32768, 65535};
    u16_to_f32(u16, 3, out);
    EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f}));
}

TEST(AudioFormats, EachDirectionTakesItsFormats) {
    test::LogCapture logs;
    struct Case {
        bool speaker;
        SampleFormat format;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {true, SampleFormat::F32, nullptr},
        {true, SampleFormat::I16, nullptr},
        {true, SampleFormat::I32, nullptr},
        {true, SampleFormat::U16, "formato de alto-falante não suportado: U16"},
        {true, SampleFormat::I24, "formato de alto-falante não suportado: I24"},
        {false, SampleFormat::U16, nullptr},
        {false, SampleFormat::U8, "formato de microfone não suportado: U8"},
    };
    for (const auto& c : cases) {
        DeviceCallback cb =
            c.speaker ? DeviceCallback(SpeakerCallback([](std::span<float>, auto, auto) {}))
                      : DeviceCallback(MicrophoneCallback([](std::span<const float>, auto, auto) {}));
        auto a = SampleAdapter::make(std::move(cb), c.format, 48'000, 2);
        SCOPED_TRACE(format_name(c.format));
        if (c.refusal == nullptr) {
            EXPECT_TRUE(a.has_value());
        } else {
            ASSERT_FALSE(a.has_value());
            EXPECT_EQ(a.error(), core::CoreError::capture(c.refusal));
        }
    }
    // The configuration is logged before the format is judged.
    EXPECT_EQ(logs.lines(kAudio)[3], "info alto-falante aberto rate=48000 channels=2 format=U16");
}

TEST(AudioFormats, IntegerSpeakerGetsBuffersOfTheDeviceLength) {
    std::vector<std::size_t> sizes;
    auto a =
        SampleAdapter::make(SpeakerCallback([&](std::span<float> out, std::uint32_t rate, std::uint16_t ch) {
                                EXPECT_EQ(rate, 48'000u);
                                EXPECT_EQ(ch, 2);
                                sizes.push_back(out.size());
                                for (auto& v : out) v = 0.5f;
                            }),
                            SampleFormat::I16, 48'000, 2);
    ASSERT_TRUE(a);
    std::vector<std::int16_t> device(960, 7);
    // Going from 960 down to 480 and up again would expose a float buffer kept at an earlier
    // length. The lengths count samples over both channels, so 960 is 480 stereo frames.
    for (std::size_t n : {960u, 480u, 960u}) {
        a->play(device.data(), n);
        EXPECT_EQ(device[n - 1], 16383);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{960, 480, 960}));
}

TEST(AudioFormats, RateOutsideTheRangeIsSilenceWithOneWarning) {
    test::LogCapture logs;
    int calls = 0;
    // A rate of 0, or of 1,000,000 below, does not make the adapter fail; it shows only once play
    // or capture is called.
    auto speaker = SampleAdapter::make(SpeakerCallback([&](std::span<float>, auto, auto) { ++calls; }),
                                       SampleFormat::F32, 0, 0);
    auto microphone =
        SampleAdapter::make(MicrophoneCallback([&](std::span<const float>, auto, auto) { ++calls; }),
                            SampleFormat::I16, 1'000'000, 1);
    ASSERT_TRUE(speaker && microphone);
    // Filled with 1.0 so that the zeros expected later can only come from play itself.
    std::vector<float> out(16, 1.0f);
    speaker->play(out.data(), out.size());
    speaker->play(out.data(), out.size());
    const std::int16_t in[4] = {1, 2, 3, 4};
    microphone->capture(in, 4);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(out, std::vector<float>(16, 0.0f));
    EXPECT_EQ(speaker->channels(), 1);  // 0 channels counts as one
    const auto lines = logs.lines(kAudio);
    // The speaker played twice and the microphone captured once, yet each adapter warns a single
    // time: 1 + 1 = 2.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("warning "); }),
        2);
}

TEST(AudioFormats, ThrowingCallbackIsContained) {
    test::LogCapture logs;
    auto a = SampleAdapter::make(
        SpeakerCallback([](std::span<float>, auto, auto) { throw std::runtime_error("x"); }),
        SampleFormat::I16, 48'000, 2);
    ASSERT_TRUE(a);
    std::vector<std::int16_t> device(4, 9);
    EXPECT_NO_THROW(a->play(device.data(), 4));
    // The second call shows that the adapter can still be called after a throw; the 9s put in
    // beforehand must have become silence.
    EXPECT_NO_THROW(a->play(device.data(), 4));
    EXPECT_EQ(device, std::vector<std::int16_t>(4, 0));
    EXPECT_EQ(logs.lines(kAudio).back(), "warning erro no alto-falante: x");
}

}  // namespace
