// jpeg_scan.h: whether a baseline JPEG picture's entropy-coded data reads
// whole by its Huffman codes.
//
// Zeros in a JPEG scan are data as far as the marker syntax goes (a black
// picture's scan is almost nothing else), so a zeroed piece inside a scan
// leaves the picture's segments, markers and EOI in place. Its Huffman
// codes show it: the scan is read symbol by symbol (no transform, no
// picture), MCU by MCU over the picture's size and sampling factors, each
// block its DC category and extra bits, then AC run/size codes up to EOB
// or the 63rd coefficient, restart markers where the restart interval
// says, with the frame's own DHT tables or, for tables it does not define
// (MJPEG in AVI leaves them out), the typical tables of the JPEG standard's
// annex K.3. The picture is broken where a code is in no table, a run
// passes the 63rd coefficient, a DC value leaves the range its
// quantisation allows, a restart marker is missing or out of turn, the
// data ends before the last MCU, or more than the bits padding the last
// byte are left behind it.
//
// Two images in one picture (the fields of an interlaced AVI MJPEG frame,
// each SOI to EOI) are read each as its own picture. Pictures the reading
// cannot judge (progressive, lossless, hierarchical or arithmetic coded,
// 12-bit samples, a height given by DNL, a table they select that neither
// they nor the standard define, malformed tables or headers) are not
// judged. Pure: no I/O, no allocation beyond the tables.
#pragma once

#include <cstddef>

enum class jpeg_scan_verdict {
    whole,     // every scan read to its last MCU and ended there
    broken,    // the entropy-coded data breaks its Huffman syntax
    unjudged,  // not a picture this reading can judge
};

// Where the picture is broken, `*broken_at` (unless null) is the offset
// just behind the last byte the reading took: the damage lies before it.
jpeg_scan_verdict read_jpeg_scans(const unsigned char* data, std::size_t size, std::size_t* broken_at = nullptr);

// Where the entropy-coded data from `at` ends: the offset of the first
// marker there that is no restart marker (0xFF followed by neither a
// stuffed zero nor RST0-RST7), or size - 1 and beyond where none follows.
std::size_t jpeg_marker_from(const unsigned char* data, std::size_t at, std::size_t size);
