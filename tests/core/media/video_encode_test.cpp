/*
 * Checks how camera pictures become JPEG frames for sending. encode_frame consults the caller's
 * pacing state, shrinks wide pictures through box averaging and returns both the numbered JPEG
 * frame and the reduced picture. Time is passed in, so the pacing tests need no sleeping. Only an
 * accepted picture advances the pacing state.
 */
#include "telvano/core/media/video_encode.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

using namespace telvano::core;
using namespace std::chrono_literals;

namespace {

// Fills each pixel in the byte order blue, green, red, alpha, with alpha opaque.
screen::Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    screen::Frame f{Bytes(std::size_t{w} * h * 4), w, h};
    for (std::size_t i = 0; i < f.data.size(); i += 4) {
        f.data[i] = b;
        f.data[i + 1] = g;
        f.data[i + 2] = r;
        f.data[i + 3] = 255;
    }
    return f;
}

TEST(VideoEncode, PicturesAreCutTo320Wide) {
    struct Case {
        std::uint32_t w, h, out_w, out_h;
    };
    // Height follows width: 720 * 320 / 1280 = 180. Inexact results come out even here, 240.5 as
    // 240 and 1.6 as 2. Pictures no wider than 320 keep their size.
    const Case cases[] = {
        {1280, 720, 320, 180}, {1920, 1080, 320, 180}, {640, 481, 320, 240},
        {1000, 5, 320, 2},     {320, 240, 320, 240},   {100, 30, 100, 30},
    };
    for (const auto& c : cases) {
        // A new pacing for each case keeps the sequence number at 1 and stops one case from
        // delaying the next.
        video::VideoPacing pacing;
        auto out =
            video::encode_frame(pacing, solid(c.w, c.h, 10, 20, 200), std::chrono::steady_clock::now());
        ASSERT_TRUE(out) << c.w << "x" << c.h;
        EXPECT_EQ(out->frame.width, c.out_w);
        EXPECT_EQ(out->frame.height, c.out_h);
        EXPECT_EQ(out->picture.width, c.out_w);
        EXPECT_EQ(out->picture.height, c.out_h);
        EXPECT_EQ(out->frame.seq, 1u);
        // The JPEG holds the picture at that size.
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, cs = 0;
        ASSERT_EQ(tjDecompressHeader3(tj, out->frame.jpeg.data(), out->frame.jpeg.size(), &w, &h, &sub, &cs),
                  0);
        tjDestroy(tj);
        EXPECT_EQ(static_cast<std::uint32_t>(w), c.out_w);
        EXPECT_EQ(static_cast<std::uint32_t>(h), c.out_h);
    }
}

TEST(VideoEncode, AtMostTenPicturesASecond) {
    video::VideoPacing pacing;
    const auto t0 = std::chrono::steady_clock::now();
    const auto f = solid(64, 48, 1, 2, 3);
    EXPECT_TRUE(video::encode_frame(pacing, f, t0));
    EXPECT_FALSE(video::encode_frame(pacing, f, t0 + 60ms));
    EXPECT_FALSE(video::encode_frame(pacing, f, t0 - 1ms));  // a clock that went back
    // Measured from t0, the last accepted picture. Had the refused call at 60 ms moved the pace,
    // only 40 ms would have passed and this one would be refused as well.
    auto third = video::encode_frame(pacing, f, t0 + 100ms);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->frame.seq, 2u);
}

TEST(VideoEncode, RefusedPictureLeavesThePaceAlone) {
    video::VideoPacing pacing;
    EXPECT_FALSE(video::encode_frame(pacing, screen::Frame{}, std::chrono::steady_clock::now()));
    // With no time recorded, the next good picture doesn't have to wait.
    EXPECT_FALSE(pacing.last);
    EXPECT_EQ(pacing.seq, 0u);
}

TEST(VideoEncode, DownscaleAveragesEachBox) {
    // 4 x 2 -> 2 x 1: each output pixel is the mean of a 2 x 2 box, byte by byte.
    screen::Frame f{Bytes(4 * 2 * 4), 4, 2};
    const std::uint8_t values[2][4] = {{0, 10, 100, 101}, {20, 30, 102, 103}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c)
                f.data[(y * 4 + x) * 4 + c] = static_cast<std::uint8_t>(values[y][x] + c);
    const auto out = video::downscale(f, 2, 1);
    // The left box averages 0, 10, 20 and 30 to 15. The right one averages 100 to 103 to 101.5,
    // which is cut to 101. Each further byte of a pixel is one higher.
    EXPECT_EQ(out.data, (Bytes{15, 16, 17, 18, 101, 102, 103, 104}));
    // Up-scaling repeats pixels; sizes of 0 count as 1.
    EXPECT_EQ(video::downscale(solid(1, 1, 5, 6, 7), 2, 2).data, solid(2, 2, 5, 6, 7).data);
    EXPECT_EQ(video::downscale(f, 0, 0).width, 1u);
}

}  // namespace
