// Every probe on random bytes, on random bytes behind each format's opening
// pattern, and on every cut of such buffers. Each buffer is its own heap
// block of exactly its size, so that the address sanitizer of the test
// build reports a read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "rebuild/audio_probe.h"
#include "rebuild/video_probe.h"

namespace {

using bytes = std::vector<unsigned char>;

const video_codec all_codecs[] = {video_codec::unknown, video_codec::mpeg4_part2, video_codec::h264,
                                  video_codec::mjpeg,   video_codec::dv,          video_codec::raw};

void run_every_probe(const bytes& buffer) {
    // A copy of exactly the size: vector growth may have left spare room.
    bytes b(buffer.begin(), buffer.end());
    const unsigned char* d = b.empty() ? nullptr : b.data();
    for (video_codec codec : all_codecs) {
        video_props p;
        p.codec = codec;
        if (probe_video_frame(d, b.size(), p)) {
            EXPECT_NE(p.codec, video_codec::unknown);
            EXPECT_GE(p.width, 0);
            EXPECT_GE(p.height, 0);
            EXPECT_EQ(p.rate_num == 0, p.rate_den == 0);
        }
        frame_kind k = video_frame_kind(codec, d, b.size());
        if (b.empty()) {
            EXPECT_EQ(k, frame_kind::empty);
        }
        // Read strictly, as the head of a larger frame and as a whole one,
        // with the buffer's own first bytes as setup headers.
        const std::size_t setup = std::min<std::size_t>(b.size(), 40);
        for (std::size_t size : {b.size(), b.size() * 2 + 1}) {
            const syntax_fit fit = frame_syntax_fit(codec, d, b.size(), size, setup != 0 ? d : nullptr, setup);
            if (codec == video_codec::raw || codec == video_codec::unknown || b.empty()) {
                EXPECT_EQ(fit, syntax_fit::none);
            }
        }
        if (!b.empty()) dif_blocks_in_order(d, b.size(), b.size());
    }
    mpeg4_clock clock;
    clock.resolution = 1 + (b.empty() ? 0 : b[0] * 97u);
    mpeg4_clock_add(clock, d, b.size());
    mpeg4_clock_add(clock, d, b.size());
    std::uint32_t num = 0, den = 0;
    if (mpeg4_clock_rate(clock, num, den)) {
        EXPECT_LE(num, 240 * den);
    }

    audio_props a;
    if (parse_audio_frame_header(d, b.size(), a)) {
        EXPECT_GT(a.sample_rate, 0u);
        EXPECT_GT(a.frame_bytes, 0u);
    }
    std::size_t offset = 0;
    if (probe_audio_payload(d, b.size(), a, &offset)) {
        EXPECT_LT(offset, b.size());
        EXPECT_GT(a.samples_per_frame, 0u);
    }
}

// Openings of each format, so that the random rest reaches past the first
// checks of every parser.
const bytes openings[] = {
    {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20},
    {0x00, 0x00, 0x01, 0xB6},
    {0x00, 0x00, 0x01, 0xB3},
    {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1F},
    {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1E},
    {0x00, 0x00, 0x00, 0x01, 0x06, 0x05},
    {0x00, 0x00, 0x00, 0x01, 0x65},
    {0x00, 0x00, 0x00, 0x0C, 0x67, 0x4D},
    {0xFF, 0xD8, 0xFF, 0xC0},
    {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1'},
    {0x1F, 0x07, 0x00, 0xBF},
    {0x0B, 0x77},
    {0xFF, 0xFB},
    {0xFF, 0xF1},
    {},
};

TEST(ProbeFuzz, RandomAndCutBuffersAreSafe) {
    std::mt19937 rng(20240521);
    for (int iteration = 0; iteration < 4000; ++iteration) {
        const bytes& opening = openings[static_cast<std::size_t>(iteration) % std::size(openings)];
        std::size_t size = rng() % 700;
        if (iteration % 97 == 0) size = 144000 + rng() % 1000;  // DV-sized
        bytes b = opening;
        while (b.size() < size) {
            // Mostly random bytes, with zeros and 0xFF often enough to make
            // start codes, sync words and fill bytes.
            unsigned r = rng() % 16;
            b.push_back(r < 3 ? 0x00 : r < 5 ? 0xFF : r == 5 ? 0x01 : static_cast<unsigned char>(rng()));
        }
        if (opening == openings[10] && b.size() >= 480) {
            // DIF block types at the places a frame start has them.
            b[80] = 0x3F, b[160] = 0x3F, b[240] = 0x5F, b[320] = 0x5F, b[400] = 0x5F, b[1] = 0x07, b[2] = 0;
        }
        run_every_probe(b);
        if (iteration % 8 == 0 && b.size() < 1000) {
            for (std::size_t cut = 0; cut < b.size(); ++cut) run_every_probe(bytes(b.begin(), b.begin() + cut));
        }
    }
}

}  // namespace
