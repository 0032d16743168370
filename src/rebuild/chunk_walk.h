// chunk_walk.h: every plausible chunk of a damaged AVI file, in file order.
//
// The walker follows the RIFF structure wherever it holds: "RIFF" chunks of
// form "AVI " or "AVIX" and "LIST" chunks are reported and then entered
// (the next chunk reported is their first child); every other chunk is
// reported and stepped over by its size, padded to even. A chunk reached
// this way, right behind one the walker trusted, is taken on its header
// alone.
//
// Where the structure breaks (a header that is no chunk header, a size
// that runs past its list) the walker first looks up to three bytes
// further (writers that pad chunks to four bytes without saying so in the
// size) and one byte back (writers that leave odd chunks unpadded), and
// then resynchronises: it scans forward for the next header it would
// believe, a stream chunk NNdc, NNdb, NNwb, NNpc or NNtx (any stream 00 to
// 99), idx1, ixNN, indx, JUNK, LIST or RIFF (inside a header list also
// avih, strh, strf, strd, strn, dmlh and vprp), whose size fits the input
// and which another plausible header follows exactly where it ends (or
// the end of the input, or the end of the list around it). A list found
// this way must have a plausible first child instead, and a stream chunk
// found this way is at most 1 GiB (the most a RIFF chunk of an AVI file
// holds): larger ones, cut off or not, are passed over.
//
// A stream chunk found this way whose end no header confirms is reported
// where a hole (sixteen zeros) follows it and it holds no chain of
// headers, or, for a video chunk whose payload starts as a frame of a
// codec the copy can check (JPEG, MPEG-4 Part 2 or H.264 in Annex B, DV),
// where other bytes follow it: then marked `noise_behind`, and the walker
// scans on from its payload, as its size is all that says where it ends.
//
// A chunk met in step whose size runs past its list is taken (and the
// list's size distrusted) only when two plausible headers follow from
// where it ends, since one could be an idx1 entry; otherwise it is
// reported as truncated and the walker scans on from its payload.
//
// A size field can lie (one flipped bit makes a frame of 4 KiB one of
// 260 KiB, and it swallows the chunks behind it). Two things overrule it:
// - An index. A walker given the sizes that the input's indexes list
//   (`vouched`) takes a stream chunk at a listed offset, in step or found
//   by scanning, with the listed size where its own field says another,
//   unless its own end is the one that two believable headers confirm
//   while the listed end is neither confirmed so, nor the header of
//   another listed chunk, nor (for a listed size below its own) the place
//   of a listed chunk whose header lost some of its bytes to zeros, or the
//   start of a hole;
//   and it keeps a chunk the index vouches for even where no believable
//   header follows it.
// - The headers behind it. A stream chunk whose end no believable header
//   confirms (or which runs past its list or the input) ends where the
//   first chain of three believable headers in its bytes starts, scanning
//   from just behind its header: with the size one flipped bit away from
//   its own that ends there where there is one, else short of the zeros of
//   a hole in front of the chain. Where its bytes hold no chain, its size
//   may be one bit too small: the smallest larger size one bit away whose
//   end starts a chain, unless zeros lie where its size ends. A frame may
//   hold "00dc" by chance, so one header is not enough; and an
//   end that a header confirms is never questioned this way. A stream
//   chunk cut off by the end of the input ends a chain, except one whose
//   size field reads as four identifier characters: in a run of "00dc"
//   each is the size of the one before, and none is a chunk.
//
// Memory is constant: a few open lists, the source's buffers and the list
// of the first stretches passed over. Scanning
// damaged stretches tests sixteen bytes at a time for runs of identifier
// characters before any table look-up, and passes zeros over faster still.
// Where the walk searches a chunk's bytes for a chain of headers and then
// scans them (a stream chunk that ends past the input or its list, whose
// bytes hold no chain), the search notes as it goes how far the scan
// would find no place to check, and the scan goes on from there: in a
// run of "00dc", each byte is read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rebuild/byte_source.h"

enum class chunk_class : std::uint8_t {
    video_frame,  // NNdc, NNdb
    audio,        // NNwb
    palette,      // NNpc
    text,         // NNtx
    riff,         // RIFF "AVI " / "AVIX"
    list,         // LIST
    idx1,
    ix,           // ixNN, an OpenDML standard index
    indx,         // an OpenDML super index
    junk,         // JUNK
    header_part,  // avih, strh, strf, strd, strn, dmlh, vprp inside a header list
    other,        // any other chunk met inside a list while in step
};

// True for the classes whose chunks carry a stream's data.
inline bool is_stream_data(chunk_class k) {
    return k == chunk_class::video_frame || k == chunk_class::audio || k == chunk_class::palette ||
           k == chunk_class::text;
}

// Where a reported chunk's size came from.
enum class size_source : std::uint8_t {
    header,      // its own size field
    index,       // an index entry: the size field said another
    neighbours,  // the chain of headers behind it: the size field pointed at none
};

// A stream chunk's size as an index of the input lists it.
struct vouched_size {
    std::int64_t offset = 0;  // of the chunk's 8-byte header
    std::uint32_t size = 0;   // its payload
    char id[4] = {};
};

struct walked_chunk {
    std::int64_t offset = 0;   // of the 8-byte header
    char id[4] = {};           // "00dc", "LIST", ...
    std::uint32_t size = 0;    // as believed: its own size field unless `size_from` says otherwise
    size_source size_from = size_source::header;
    bool vouched = false;      // an index lists it with this size
    std::uint32_t present = 0; // payload bytes there: `size`, or fewer when truncated
    char list_type[4] = {};    // for RIFF and LIST: "AVI ", "movi", "hdrl", ...; else zero
    int stream = -1;           // NN of a stream chunk or of ixNN, else -1
    chunk_class kind = chunk_class::other;
    bool resynced = false;     // found by scanning rather than by walking
    // Its size runs past the end of the input, or past the end of the list
    // that holds it with nothing plausible where it says it ends: only
    // `present` bytes of it are there, and the walker goes on scanning
    // from its payload.
    bool truncated = false;
    // Neither a plausible chunk header nor the end of the input or of its
    // list follows it (checked for whole chunks other than lists), and no
    // index vouches for its size: its tail may lie in damaged bytes.
    bool loose_end = false;
    // A video chunk found by scanning whose end meets neither a header nor
    // zeros but other bytes: its size alone says where it ends, and only
    // its codec can show it whole (a loose end too).
    bool noise_behind = false;
};

struct open_list {
    std::int64_t end = 0;  // offset just past its last child (its size not padded)
    bool pad = false;      // an odd size: one pad byte follows `end`
    char type[4] = {};
};

// A stretch of the input the walker passed over: bytes in no chunk it
// reported.
struct skipped_stretch {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The stretches a walker lists, the first ones of the input; the rest are
// counted only.
constexpr std::size_t max_listed_stretches = 10000;

struct chunk_walker {
    static constexpr int max_depth = 8;  // deeper lists are entered but not tracked

    byte_source* source = nullptr;
    std::int64_t pos = 0;       // where the next header is expected, or where scanning goes on
    bool in_step = true;        // `pos` was reached by walking
    std::int64_t odd_end = -1;  // unpadded end of the last chunk stepped over, when its size was odd
    open_list lists[max_depth];
    int depth = 0;

    // The stream chunks' sizes that the input's indexes list, by offset;
    // null for none.
    const std::vector<vouched_size>* vouched = nullptr;

    std::int64_t sizes_from_index = 0;       // chunks reported with an index's size over their own
    std::int64_t sizes_from_neighbours = 0;  // chunks reported with the size the headers behind them give
    std::int64_t skipped_bytes = 0;  // passed over while scanning, in no reported chunk
    std::int64_t resyncs = 0;        // times the walker lost step and had to scan
    // Those bytes as stretches in file order (one next to the last joins
    // it): all of them counted, the first max_listed_stretches listed.
    std::vector<skipped_stretch> stretches;
    std::int64_t stretch_count = 0;
    std::int64_t last_stretch_end = -1;
    // The payload bytes present of the last chunk reported cut off: the
    // scan that goes on through them does not count them as skipped.
    std::int64_t cut_from = -1;
    std::int64_t cut_end = -1;
    // A stretch in which the scan has no place to check (none passes its
    // byte tests), as the search for a chain of headers in a chunk's bytes
    // found while going over them, with header parts looked for or not:
    // a scan that reaches it goes past without reading it again. Off
    // (`reuse_chain_search`), the scan reads every byte itself; the tests
    // hold the two walks the same.
    std::int64_t quiet_from = -1;
    std::int64_t quiet_end = -1;
    bool quiet_with_header_parts = false;
    bool reuse_chain_search = true;
};

// A walker over `source` (which must outlive it) from offset `from`, with
// the sizes of `vouched` (sorted by offset; it too must outlive the walker).
chunk_walker start_walk(byte_source& source, std::int64_t from = 0,
                        const std::vector<vouched_size>* vouched = nullptr);

// The next chunk in file order; false at the end of the input.
bool next_chunk(chunk_walker& w, walked_chunk& out);

// A stream chunk that the walker took in step on its header alone, its
// end confirmed by the stream chunk header behind it or by the end of the
// input: all that next_chunk would report of it (its id is the input's
// four bytes at `offset`; it is whole, neither resynced nor loose).
struct stepped_chunk {
    std::int64_t offset = 0;
    std::uint32_t size = 0;
    std::uint8_t stream = 0;
    chunk_class kind = chunk_class::video_frame;
};

// Up to `most` chunks that next_chunk would report next, one after the
// other, as long as each is such a stream chunk and the source holds the
// bytes of their headers without a read; 0 where the next is not (then
// next_chunk takes it). For files of many small chunks: a run costs a few
// loads and compares a chunk. Not where the walker has index sizes.
std::size_t next_stream_chunks(chunk_walker& w, stepped_chunk* out, std::size_t most);

// True when the four bytes `d` start a frame of a codec whose syntax the
// copy can check whole: a JPEG SOI and marker, an MPEG-4 Part 2 or H.264
// start code in Annex B form, or a DV frame's first DIF block (a header
// block of sequence 0, block 0). One place in tens of thousands of other
// bytes does, and none of zeros.
bool starts_as_checkable_frame(const unsigned char d[4]);

// The class of the chunk identifier `id`, with its stream number (or -1)
// in `stream`; false when the walker would not believe it. Header parts
// count only where `in_header_list`; unknown identifiers never.
bool classify_chunk_id(const unsigned char id[4], bool in_header_list, chunk_class& kind, int& stream);
