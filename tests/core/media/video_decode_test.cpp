#include "telvano/core/media/video_decode.hpp"

#include <gtest/gtest.h>

#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/screen/tiles.hpp"

using namespace telvano::core;

namespace {

VideoFrame jpeg_of(std::uint32_t w, std::uint32_t h, std::uint16_t declared_w, std::uint16_t declared_h) {
    screen::Frame f = screen::synthetic::frame(w, h, 3);
    for (std::size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 0;  // the decoder sets alpha
    auto jpeg = screen::encode_jpeg(f, 60);
    EXPECT_TRUE(jpeg.has_value());
    return VideoFrame{1, declared_w, declared_h, jpeg ? *jpeg : Bytes{}};
}

TEST(VideoDecode, DecodesTheDeclaredSizeToOpaqueBgra) {
    auto p = video::decode_frame(jpeg_of(320, 240, 320, 240));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->width, 320u);
    EXPECT_EQ(p->height, 240u);
    ASSERT_EQ(p->data.size(), 320u * 240u * 4u);
    for (std::size_t i = 3; i < p->data.size(); i += 4) ASSERT_EQ(p->data[i], 255) << i;
    // Roughly the picture that went in (lossy): the gradient's blue at the right edge.
    const std::uint8_t* right = p->data.data() + (120 * 320 + 300) * 4;
    EXPECT_NEAR(right[0], 255 * 300 / 320, 12);
}

TEST(VideoDecode, RefusesWhatDoesNotMatchItsDeclaration) {
    VideoFrame huge_declared = jpeg_of(16, 16, 16, 16);
    huge_declared.jpeg.resize(video::kMaxJpegBytes + 1);
    struct Case {
        const char* name;
        VideoFrame frame;
    };
    const std::vector<Case> cases = {
        {"larger picture than declared", jpeg_of(640, 480, 320, 240)},
        {"smaller picture than declared", jpeg_of(160, 120, 320, 240)},
        {"zero width", jpeg_of(16, 16, 0, 16)},
        {"zero height", jpeg_of(16, 16, 16, 0)},
        {"wider than 1,920", jpeg_of(1'921, 8, 1'921, 8)},
        {"taller than 1,080", jpeg_of(8, 1'081, 8, 1'081)},
        {"jpeg over 262,144 bytes", huge_declared},
        {"not a jpeg", VideoFrame{1, 16, 16, Bytes(100, 0x55)}},
        {"empty", VideoFrame{1, 16, 16, {}}},
    };
    for (const Case& c : cases) {
        auto r = video::decode_frame(c.frame);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().is(CoreError::Kind::Malformed)) << c.name;
    }
    EXPECT_TRUE(video::decode_frame(jpeg_of(1'920, 1'080, 1'920, 1'080)).has_value());
}

}  // namespace
