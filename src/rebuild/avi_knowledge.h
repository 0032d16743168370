// avi_knowledge.h: what a damaged AVI file still knows, gathered in one pass.
//
// gather_avi_knowledge walks the whole input once with the chunk walker
// and keeps:
//   - every header list that survives anywhere (a second copy too, and the
//     stream lists of one whose "hdrl" header is lost): the main header,
//     per stream its stream header, the raw format bytes, its name and
//     super index, and the OpenDML frame count, each parsed as far as its
//     bytes go, with what was cut marked;
//   - every whole stream chunk in file order (a chunk_list: about a byte
//     each where they follow each other, 16 where not), with the key frame
//     flag that an index gives it ("idx1" or OpenDML "ixNN"), or unknown
//     where none does;
//   - counts of what the walk met.
// Index and header chunks are read for what they say and never listed as
// stream chunks. Where an index lists stream chunks that the walk found
// with another size or not at all (a size field that lies swallows the
// chunks behind it), the input is walked once more with the sizes the
// indexes list (see chunk_walk.h), which then also vouch for chunks
// followed by damage. Apart from that list, memory is bounded: headers, stream
// formats and super indexes are kept only up to fixed limits.
//
// The header lists' records are parsed with the parsers of
// avi/avi_records.h, as far as their bytes go.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "avi/avi_records.h"
#include "base/progress.h"
#include "rebuild/byte_source.h"
#include "rebuild/chunk_list.h"
#include "rebuild/chunk_walk.h"

// One entry of an OpenDML super index ("indx"): where a standard index
// chunk ("ixNN") is and how much of the stream it covers.
struct super_index_entry {
    std::uint64_t offset = 0;  // of the ixNN chunk's header
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
};

struct stream_description {
    bool has_header = false;
    stream_header_record header;
    bool has_format = false;
    std::vector<unsigned char> format;  // the "strf" payload, as far as it survived
    bool format_cut = false;            // the "strf" chunk was cut short
    std::string name;                   // "strn", up to its NUL
    char super_index_chunk[4] = {};     // the chunk id the "indx" indexes
    std::vector<super_index_entry> super_index;
    bool damaged = false;  // one of its chunks was cut, or shorter than its record
};

// One surviving copy of the header list.
struct header_copy {
    std::int64_t offset = -1;  // of the "LIST hdrl", or of its first "strl" when that is all that is left
    bool found_hdrl = false;   // the list's own header was there
    bool has_main_header = false;
    main_header_record main;
    std::vector<stream_description> streams;  // in the order of their "strl" lists
    bool has_odml = false;
    std::uint32_t odml_total_frames = 0;  // "dmlh"
    bool damaged = false;  // any part of it was cut or unreadable
};

// What the chunk list holds of one stream number, counted in one pass over
// it: what planning the output asks of every chunk, so that no plan step
// goes over tens of millions of them again.
struct stream_census {
    std::int64_t frames = 0;          // video chunks (NNdc, NNdb)
    std::int64_t frame_bytes = 0;     // their payloads
    std::int64_t odd_frames = 0;      // of those, the ones of an odd length
    std::uint32_t largest_frame = 0;
    std::int64_t key_frames = 0;      // video chunks that an index flags as key frames
    std::int64_t audio_chunks = 0;    // NNwb
    std::int64_t audio_with_bytes = 0;  // of those, the ones not empty
    std::uint32_t largest_audio = 0;
};

struct chunk_census {
    // By NN: of a fixed size, which the count of each listed chunk
    // tests its NN against.
    std::array<stream_census, avi_max_streams> streams{};
    std::size_t of_chunks = 0;  // the length of the list it was taken of
};

// What an idx1 lists of a stream before the first of its chunks that the
// walk found (and the idx1 lists too): the chunks the start of the data
// lost, and their bytes.
struct lost_start {
    bool known = false;
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
};

struct avi_knowledge {
    std::int64_t input_size = 0;
    std::vector<header_copy> headers;
    chunk_list chunks;    // in file order, so by offset
    chunk_census census;  // of `chunks`, counted as the walk lists and flags them

    std::vector<lost_start> lost_before = std::vector<lost_start>(avi_max_streams);  // by NN
    std::int64_t idx1_chunks = 0;      // "idx1" chunks read
    std::int64_t ix_chunks = 0;        // "ixNN" chunks read
    std::int64_t idx1_entries = 0;     // entries of the idx1 chunks whose offsets' base was found
    std::int64_t keys_from_idx1 = 0;   // stream chunks an idx1 entry flagged
    std::int64_t keys_from_ix = 0;     // stream chunks an ixNN entry flagged
    std::int64_t truncated_chunks = 0; // stream chunks cut off, not listed
    std::vector<std::int64_t> truncated_of_stream = std::vector<std::int64_t>(avi_max_streams);  // the same by NN
    // Stream chunks an index lists whose header the input lost (zeroed or
    // overwritten), by NN: left out, for no payload can be trusted to be
    // theirs without it, except the video chunks whose header is zeros:
    // those are listed too (`header_lost`), and the copy counts those it
    // keeps, which are then no longer lost.
    std::vector<std::int64_t> lost_of_stream = std::vector<std::int64_t>(avi_max_streams);
    std::int64_t sizes_from_index = 0;       // stream chunks taken with an index's size over their own
    std::int64_t sizes_from_neighbours = 0;  // stream chunks taken with the size the headers behind them give
    std::int64_t skipped_bytes = 0;    // of the walk
    std::int64_t resyncs = 0;          // of the walk
    std::vector<skipped_stretch> stretches;  // of the walk: the first ones it passed over
    std::int64_t stretch_count = 0;          // all of them
    int read_error = 0;                // the source's first errno
};

// Limits of what is kept besides the chunk list.
constexpr std::size_t max_header_copies = 16;
constexpr std::size_t max_streams_per_header = avi_max_streams;
constexpr std::size_t max_format_bytes = std::size_t{1} << 20;
constexpr std::size_t max_super_index_entries = 1 << 16;

// Listed chunks of one stream number and kind, counted together.
struct census_run {
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    std::int64_t with_bytes = 0;  // not empty
    std::uint32_t largest = 0;
    std::int64_t keys = 0;        // flagged as key frames
    std::int64_t odd = 0;         // of an odd length
};

// Adds `run`, chunks of stream `nn` and class `kind`, to `census` (not the
// length it was taken of).
[[gnu::always_inline]] inline void count_in_census(chunk_census& census, std::uint8_t nn, chunk_class kind,
                                                   const census_run& run) {
    if (nn >= census.streams.size()) return;
    stream_census& s = census.streams[nn];
    if (kind == chunk_class::video_frame) {
        s.frames += run.chunks;
        s.frame_bytes += run.bytes;
        s.odd_frames += run.odd;
        s.largest_frame = std::max(s.largest_frame, run.largest);
        s.key_frames += run.keys;
    } else if (kind == chunk_class::audio) {
        s.audio_chunks += run.chunks;
        s.audio_with_bytes += run.with_bytes;
        s.largest_audio = std::max(s.largest_audio, run.largest);
    }
}

// Adds the listed chunk `c` to `census` (not the length it was taken of).
[[gnu::always_inline]] inline void count_in_census(chunk_census& census, const stream_chunk& c) {
    census_run one;
    one.chunks = 1;
    one.bytes = c.size;
    one.with_bytes = c.size != 0 ? 1 : 0;
    one.largest = c.size;
    one.keys = c.key == key_flag::key ? 1 : 0;
    one.odd = c.size & 1;
    count_in_census(census, c.stream, c.kind, one);
}

// The census of `chunks`, in one pass.
chunk_census take_census(const chunk_list& chunks);
// k.census where it was taken of k.chunks as they are (as the walk leaves
// them), else taken now (of a list made otherwise).
chunk_census census_of(const avi_knowledge& k);

avi_knowledge gather_avi_knowledge(byte_source& source);
// The same with a progress line on `meter`, as the walk goes through the
// input; cleared at its end.
avi_knowledge gather_avi_knowledge(byte_source& source, progress_meter& meter);
