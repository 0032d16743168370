// Pictures whose scans are runs of zeros, built by hand with the typical
// tables of annex K.3 (no DHT, as MJPEG in AVI leaves them out), so that
// the bits each block takes are known: with those tables a luminance
// block of zero bits is DC category 0 (2 bits) and 63 AC codes of run 0,
// size 1 (2 + 1 bits each), 191 bits in all; a chrominance block is DC
// category 0 and EOB, 4 bits. The scan reads whole only with exactly as
// many zero bytes as its MCUs take, padded to a byte, in each restart
// interval.
#include "rebuild/jpeg_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

void add_segment(bytes& out, unsigned char marker, const bytes& body) {
    const std::size_t length = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
    out.insert(out.end(), body.begin(), body.end());
}

// A baseline picture of `width` x `height` with one component (grey) or
// three at 4:4:4, a restart interval of `interval` MCUs where not 0, and
// `intervals` as its entropy-coded data, restart markers between them.
bytes picture(unsigned width, unsigned height, int components, unsigned interval, const std::vector<bytes>& intervals) {
    bytes p = {0xFF, 0xD8};
    bytes dqt = {0x00};
    dqt.resize(65, 1);
    add_segment(p, 0xDB, dqt);
    bytes sof = {8, static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                 static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                 static_cast<unsigned char>(components)};
    for (int c = 0; c < components; ++c) sof.insert(sof.end(), {static_cast<unsigned char>(c + 1), 0x11, 0});
    add_segment(p, 0xC0, sof);
    if (interval > 0) add_segment(p, 0xDD, {static_cast<unsigned char>(interval >> 8), static_cast<unsigned char>(interval)});
    bytes sos = {static_cast<unsigned char>(components)};
    for (int c = 0; c < components; ++c) {
        sos.push_back(static_cast<unsigned char>(c + 1));
        sos.push_back(c == 0 ? 0x00 : 0x11);  // luminance tables, then chrominance ones
    }
    sos.insert(sos.end(), {0, 63, 0});
    add_segment(p, 0xDA, sos);
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (i > 0) p.insert(p.end(), {0xFF, static_cast<unsigned char>(0xD0 + (i - 1) % 8)});
        p.insert(p.end(), intervals[i].begin(), intervals[i].end());
    }
    p.insert(p.end(), {0xFF, 0xD9});
    return p;
}

bytes zeros(std::size_t n) { return bytes(n, 0); }

TEST(JpegScanBits, ZeroScansReadWholeOnlyWithTheBytesTheirBlocksTake) {
    struct row {
        const char* name;
        bytes pic;
        jpeg_scan_verdict verdict;
    };
    // 8 grey MCUs take 8 x 191 bits, 191 bytes; 8 colour ones 8 x 199,
    // 199 bytes. Two grey MCUs take 382 bits: 48 bytes with the padding.
    const row rows[] = {
        {"grey, exact", picture(64, 8, 1, 0, {zeros(191)}), jpeg_scan_verdict::whole},
        {"grey, a byte short", picture(64, 8, 1, 0, {zeros(190)}), jpeg_scan_verdict::broken},
        {"grey, a byte over", picture(64, 8, 1, 0, {zeros(192)}), jpeg_scan_verdict::broken},
        {"grey, padded last byte", picture(16, 8, 1, 0, {zeros(48)}), jpeg_scan_verdict::whole},
        {"grey, one bit set in the padding", picture(16, 8, 1, 0, {[] { bytes b = zeros(48); b[47] = 1; return b; }()}),
         jpeg_scan_verdict::whole},
        {"grey, a bit set inside the data", picture(64, 8, 1, 0, {[] { bytes b = zeros(191); b[100] = 0x10; return b; }()}),
         jpeg_scan_verdict::broken},
        {"colour, exact", picture(64, 8, 3, 0, {zeros(199)}), jpeg_scan_verdict::whole},
        {"colour, a byte short", picture(64, 8, 3, 0, {zeros(198)}), jpeg_scan_verdict::broken},
        {"restart intervals, exact", picture(64, 8, 1, 2, {zeros(48), zeros(48), zeros(48), zeros(48)}),
         jpeg_scan_verdict::whole},
        {"restart intervals, one short",
         picture(64, 8, 1, 2, {zeros(48), zeros(47), zeros(48), zeros(48)}), jpeg_scan_verdict::broken},
        // The zeros of two intervals with no marker between them: the
        // first interval's end is where a marker must stand.
        {"restart intervals, a marker missing", picture(64, 8, 1, 2, {zeros(96), zeros(48), zeros(48)}),
         jpeg_scan_verdict::broken},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::size_t broken_at = 0;
        EXPECT_EQ(read_jpeg_scans(r.pic.data(), r.pic.size(), &broken_at), r.verdict);
    }
}

TEST(JpegScanBits, EntropyCodedDataEndsAtTheFirstMarkerThatIsNoRestart) {
    const bytes d = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0xD9, 0x00};
    EXPECT_EQ(jpeg_marker_from(d.data(), 0, d.size()), 7u);   // the fill byte before EOI
    EXPECT_EQ(jpeg_marker_from(d.data(), 8, d.size()), 8u);
    EXPECT_EQ(jpeg_marker_from(d.data(), 0, 7), 6u);          // none: size - 1
    EXPECT_EQ(jpeg_marker_from(d.data(), 5, 6), 5u);          // nothing to look at
}

}  // namespace
