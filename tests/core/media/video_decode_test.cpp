#include "telvano/core/media/video_decode.hpp"

#include <gtest/gtest.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>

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

// A progressive YCbCr picture with `scans` scans (4 to 190): the DC of the three components,
// then each component's AC coefficients cut into bands.
VideoFrame progressive_of(std::uint16_t w, std::uint16_t h, int scans) {
    std::vector<jpeg_scan_info> script{{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
    const int bands = scans - 1;
    for (int comp = 0; comp < 3; ++comp) {
        const int mine = bands / 3 + (comp < bands % 3 ? 1 : 0);
        for (int b = 0; b < mine; ++b)
            script.push_back({1, {comp, 0, 0, 0}, 1 + 63 * b / mine, 63 * (b + 1) / mine, 0, 0});
    }
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(std::size_t{w} * 3);
    while (c.next_scanline < h) {
        for (std::size_t x = 0; x < w; ++x) {
            row[x * 3] = static_cast<unsigned char>(x * 255 / w);
            row[x * 3 + 1] = static_cast<unsigned char>(c.next_scanline * 255 / h);
            row[x * 3 + 2] = static_cast<unsigned char>((x ^ c.next_scanline) & 0xff);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    VideoFrame f{1, w, h, Bytes(out, out + size)};
    std::free(out);
    return f;
}

// The offset of the first marker `m` (the byte after 0xff), or npos.
std::size_t marker_at(const Bytes& jpeg, std::uint8_t m) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == m) return i + 1;
    return std::string::npos;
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

TEST(VideoDecode, RefusesPicturesWithMoreScansThanACameraSends) {
    struct Case {
        int scans;
        bool decodes;
    };
    for (const Case c : {Case{10, true}, Case{100, true}, Case{101, false}, Case{190, false}}) {
        const VideoFrame f = progressive_of(320, 240, c.scans);
        ASSERT_LE(f.jpeg.size(), video::kMaxJpegBytes);
        EXPECT_EQ(video::decode_frame(f).has_value(), c.decodes) << c.scans << " scans";
    }
    // The whole-size picture of many tiny scans that took the decoder seconds.
    EXPECT_FALSE(video::decode_frame(progressive_of(1'920, 1'080, 190)).has_value());
    // A segment of length 0 skips nothing for the decoder; it must not end the count either.
    VideoFrame hidden = progressive_of(320, 240, 190);
    const Bytes empty_app1{0xff, 0xe1, 0x00, 0x00};
    hidden.jpeg.insert(hidden.jpeg.begin() + 2, empty_app1.begin(), empty_app1.end());
    EXPECT_FALSE(video::decode_frame(hidden).has_value());
}

TEST(VideoDecode, ScanMarkersInsideASegmentAreNotScans) {
    // A camera's metadata segment (an embedded thumbnail, say) may hold scan markers of its own.
    VideoFrame f = jpeg_of(64, 48, 64, 48);
    Bytes app1{0xff, 0xe1, 0x00, 0x00};
    for (int i = 0; i < 300; ++i) app1.insert(app1.end(), {0xff, 0xda, 0x00, 0x08});
    app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
    app1[3] = static_cast<std::uint8_t>(app1.size() - 2);
    f.jpeg.insert(f.jpeg.begin() + 2, app1.begin(), app1.end());
    EXPECT_TRUE(video::decode_frame(f).has_value());
}

TEST(VideoDecode, APictureThatFailsLeavesTheNextOnesDecoding) {
    // Its frame header names component 0x7e, its scan component 1: the header read fails.
    VideoFrame bad = jpeg_of(8, 8, 8, 8);
    const std::size_t sof = marker_at(bad.jpeg, 0xc0);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_EQ(bad.jpeg[sof + 9], 1);
    bad.jpeg[sof + 9] = 0x7e;

    EXPECT_TRUE(video::decode_frame(jpeg_of(320, 240, 320, 240)).has_value());
    EXPECT_FALSE(video::decode_frame(bad).has_value());
    EXPECT_TRUE(video::decode_frame(jpeg_of(320, 240, 320, 240)).has_value());
    EXPECT_TRUE(video::decode_frame(jpeg_of(16, 16, 16, 16)).has_value());
    EXPECT_FALSE(video::decode_frame(bad).has_value());
    EXPECT_TRUE(video::decode_frame(jpeg_of(640, 480, 640, 480)).has_value());
}

}  // namespace
