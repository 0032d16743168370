// vesk_avi.h: a small writer of AVI files.
//
//     auto writer = vavi_open("out.avi", 720, 480, "xvid", 30, nullptr);  // limits: {} by default
//     if (!writer) { /* could not create the file; errno tells why */ }
//     vavi_add_frame(*writer, data, length);   // once per frame
//     int error = vavi_close(std::move(writer));  // 0, or the errno of the first failed write
//
//     auto writer = vavi_open_streams(path, layout);   // video and audio streams
//     vavi_add_chunk(*writer, stream, data, length, key);  // in file order
//     if (vavi_error(*writer) != 0) { /* a write failed: stop adding */ }
//     vavi_set_stream_start(*writer, 1, start);  // until closing, which writes it
//     vavi_attach_sink(*writer, behind);         // full buffers to a writer thread
//
// vavi_open makes the one fixed layout of avisalvage: a RIFF "AVI " chunk
// with a header area (LIST hdrl with avih, strl/strh/strf, then a JUNK
// filler) that always ends at offset 4096, a LIST movi of "00dc" chunks
// starting at 4108, and an idx1 index in which every frame is a key frame.
// Each frame's size is rounded up to a multiple of four; the pad bytes are
// zeros inside the chunk.
//
// vavi_open_streams makes a file of several streams from their
// descriptions (a vavi_layout): stream n's chunks are "nndc" for video and
// "nnwb" for audio, each with its own key flag, padded either as above or
// by the RIFF rule (the true length in the size field, one pad byte after
// an odd length); vavi_add_chunk appends one chunk of any stream, in the
// order the file is to hold them.
//
// Chunks are written straight through; the index keeps 4 bytes a chunk
// (5 with several streams) in memory. Closing patches the sizes, appends
// the index and rewrites the header area in place with the final counts.
//
// A failed write (a full disk, the file size limit, an I/O error) stops
// all further writing; closing then makes what reached the disk a complete
// file: the chunks written whole are kept, the rest is cut off, the index
// is written behind them (without room for it, a plain file goes without
// idx1 and clears the has-index flag in avih; a RIFF "AVIX" chunk gives up
// as many of its last chunks as its ixNN need), the header area is
// rewritten in place with the counts of the chunks kept, and the file is
// truncated behind the last complete piece. A file whose header area did
// not reach the disk is left empty.
//
// Files past 2 GiB: a plain RIFF file cannot pass 2 GiB, so when the next
// chunk would carry the first RIFF chunk (with its idx1) past that, the
// writer completes it and goes on in further RIFF "AVIX" chunks of at most
// 1 GiB each (the OpenDML extension). Such a file also gets an "ixNN"
// standard index per stream and RIFF chunk (inside a movi list), an "indx"
// super index in each stream list and a LIST odml/dmlh with the total
// frame count, all written into the header area, which is made large
// enough for them from the start. Outputs that stay below 2 GiB carry none
// of this and are plain AVI files.
//
// Limits: vavi_open's header area has room for the super index of 223
// RIFF chunks (about 223 GiB of output), vavi_open_streams' for
// limits.max_parts; the frame counts of avih, strh, dmlh and the indexes
// are 32-bit, so a file holds at most 2^31 - 1 chunks (every count inside
// the writer is 64-bit). Adding a chunk past either limit is refused, and
// says so in its result; the file written so far is still completed by
// vavi_close. At most avi_max_streams (100) streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avi/avi_records.h"
#include "base/fileio.h"
#include "base/little_endian.h"

// An audio stream description for vavi_open, which supports none and
// refuses one.
struct vavi_audio {
    std::int32_t channels;
    std::int32_t bits_per_sample;
    std::int32_t sample_rate;
};

constexpr std::int32_t vavi_index_step = 1024;

// Where a file is split into RIFF chunks. Tests lower both.
struct vavi_limits {
    // The first RIFF chunk, header and idx1 included, stays within this
    // many bytes: its sizes and idx1 offsets are 32-bit.
    std::int64_t first_riff = 0x7FFFFFFF;
    // Each further RIFF "AVIX" chunk stays within this many bytes.
    std::int64_t avix = 0x40000000;
    // RIFF chunks in all; the super index of this many fills the header area.
    std::int32_t max_parts = 223;
    // Chunks in all: the largest count the 32-bit count fields hold. Larger
    // values are taken as this one.
    std::int64_t max_frames = 0x7FFFFFFF;
};

// How a chunk whose length is odd, or no multiple of four, is padded.
enum class vavi_padding {
    // avisalvage's layout: the size field rounded up to a multiple of four,
    // the pad bytes zeros inside the chunk, counted by the indexes too.
    inside_to_four,
    // The RIFF rule: the true length in the size field and the indexes, and
    // one zero byte behind an odd length, outside the chunk.
    riff,
};

// One stream of a file.
struct vavi_stream {
    // strh as it is written, but for `length`, which the writer counts:
    // the stream's chunks when sample_size is 0 (video, compressed audio),
    // else its bytes / sample_size. The type is "vids" (chunks "nndc") or
    // "auds" (chunks "nnwb").
    avi_stream_header header{};
    // The body of strf: a BITMAPINFOHEADER (and its extra bytes) for video,
    // a WAVEFORMATEX (and its cb_size extra bytes) for audio.
    std::vector<unsigned char> format;
};

// Everything vavi_open_streams needs to know before the first chunk.
struct vavi_layout {
    // avih as it is written, but for total_frames (the first video stream's
    // chunks in the first RIFF chunk) and streams, which the writer fills.
    avi_main_header main_header{};
    std::vector<vavi_stream> streams;  // 1 to 100
    vavi_padding padding = vavi_padding::riff;
    // Where the header area ends and the first movi list starts; 0 for the
    // least multiple of 4096 that holds the super index of every stream
    // for limits.max_parts RIFF chunks.
    std::int64_t header_area_end = 0;
    vavi_limits limits;
};

// The writer of one file. Its inside is its own: callers hold it through
// a vavi_writer_ptr and use the functions below.
struct vavi_writer;
struct vavi_writer_deleter {
    // Destroys the writer without completing the file; vavi_close completes it.
    void operator()(vavi_writer* writer) const noexcept;
};
using vavi_writer_ptr = std::unique_ptr<vavi_writer, vavi_writer_deleter>;

// The largest chunk payload the writer takes: room for a RIFF chunk's own
// headers and indexes around it below 2 GiB.
constexpr std::int64_t vavi_max_chunk_bytes = 0x7FFF0000;

enum class vavi_add_result {
    added,
    invalid,        // no such stream, negative length, missing data or a chunk past
                    // 2 GiB - 64 KiB: nothing written
    size_limit,     // the frame needs more RIFF chunks than the header has room for
    frame_limit,    // the file holds limits.max_frames chunks already: nothing written
    out_of_memory,  // the index could not grow: nothing written
    write_failed,   // the chunk would start a RIFF chunk, and a write behind the stream (its sink) had
                    // failed before: nothing written, nothing completed
};

// Chunk writers. Each writes at the stream's position, leaves the stream
// at the end of what it wrote and returns 0.
int write_avi_header(out_stream& out, const avi_main_header& header);
int write_stream_header(out_stream& out, const avi_stream_header& header);
int write_stream_format_v(out_stream& out, const avi_video_format& format);
// Fills avisalvage's header area with "JUNK IN THE CHUNK! " up to offset
// 4096.
int write_junk_chunk(out_stream& out);
int write_avi_header_chunk(out_stream& out, const avi_main_header& main_header,
                           const avi_stream_header& stream_header,
                           const avi_video_format& video_format);
// The idx1 chunk for `count` frames of the given padded sizes; returns -1
// and writes nothing when `sizes` is null.
int write_index(out_stream& out, std::int32_t count, const std::int32_t* sizes);

// Creates the file and writes the provisional header. Returns null when
// the file cannot be created (errno set), when its index cannot be
// allocated (errno ENOMEM; the file is then left empty) or the arguments
// are unusable: rate below 1, a codec shorter than four characters, any
// audio stream. `limits` say where the file is split into RIFF chunks.
vavi_writer_ptr vavi_open(const std::string& path, std::int32_t width,
                                       std::int32_t height, const char* codec, std::int32_t rate,
                                       const vavi_audio* audio, const vavi_limits& limits = {});
// The same on a stream already open on an empty file (see out_stream_on),
// which the writer then owns: for a caller that opens, checks and locks
// the file itself. Null, with the stream closed, for unusable arguments
// (errno EINVAL) or when the index cannot be allocated (errno ENOMEM).
vavi_writer_ptr vavi_open(out_stream out, std::int32_t width, std::int32_t height,
                                       const char* codec, std::int32_t rate, const vavi_audio* audio,
                                       const vavi_limits& limits = {});
// Appends one frame of `length` bytes from `data` (length 0 is allowed).
vavi_add_result vavi_add_frame(vavi_writer& writer, const unsigned char* data,
                               std::int32_t length);

// A run of small key frames of stream 0 added one after another with no
// call per frame, for a caller with many frames of a few bytes each:
//
//     vavi_frame_run run = vavi_begin_frame_run(*writer);
//     while (...) {
//         if (!vavi_run_frame(run, data, length)) {
//             vavi_end_frame_run(*writer, run);
//             vavi_add_frame(*writer, data, length);  // the general path
//             run = vavi_begin_frame_run(*writer);
//         }
//     }
//     vavi_end_frame_run(*writer, run);
//
// vavi_run_frame takes a frame of 1 to vavi_run_frame_max bytes while the
// open RIFF chunk, the current block of the index and the output buffer
// have room for it as they stand (the frames that vavi_add_frame's own
// path for small chunks takes), and writes exactly what vavi_add_frame
// would have written; it refuses every other frame, which then takes the
// general path. It may read the vavi_run_frame_max bytes at `data` however
// short the frame is (the bytes past the frame are not written). Nothing
// else may use the writer between begin and end.
struct vavi_frame_run {
    unsigned char* at = nullptr;      // where the next chunk goes in the output buffer
    unsigned char* limit = nullptr;   // a chunk is put only below this
    std::int32_t* index = nullptr;    // the next chunk's index entry
    std::int32_t* index_end = nullptr;
    std::int64_t room = 0;            // what the open RIFF chunk has left
    std::int64_t entry_bytes = 0;     // of room each chunk's index entry uses
    std::int64_t bytes = 0;           // data bytes added in the run
    std::uint32_t id = 0;             // the chunk identifier, as get_le32 reads it
    std::int32_t pad = 0;             // 3 when sizes are padded to four, else 0
};
constexpr std::int32_t vavi_run_frame_max = 16;
// vavi_run_frame_max bytes of 0xFF, then as many zeros.
inline constexpr unsigned char vavi_run_masks[2 * vavi_run_frame_max] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
vavi_frame_run vavi_begin_frame_run(vavi_writer& writer);
void vavi_end_frame_run(vavi_writer& writer, const vavi_frame_run& run);

// The same for a chunk of stream 0 that is a key frame or, without `key`,
// one that is not: its index entry says which, as vavi_add_chunk's would.
//
// vavi_run_room says how many chunks vavi_run_chunk takes at least from
// here, whatever their lengths: within those, vavi_run_put puts each with
// no test (the same bytes), for a caller with runs of many.
inline std::int64_t vavi_run_room(const vavi_frame_run& run) {
    constexpr std::int64_t widest = 8 + vavi_run_frame_max;  // the span of the longest
    if (run.index >= run.index_end || run.at >= run.limit || run.room < widest) return 0;
    const std::int64_t entries = run.index_end - run.index;
    const std::int64_t below = (run.limit - run.at + widest - 1) / widest;
    const std::int64_t in_room = (run.room - widest) / (widest + run.entry_bytes) + 1;
    return std::min(entries, std::min(below, in_room));
}
inline void vavi_run_put(vavi_frame_run& run, const unsigned char* data, std::int32_t length, bool key) {
    const std::int32_t size = (length + run.pad) & ~run.pad;
    const std::int64_t span = (size + 9) & ~1;  // header, data and RIFF pad byte
    // The data bytes, zeros behind them (the padding), as two words: the
    // masks are the window of the table that starts length bytes before
    // its zeros, with no branch on the length.
    const unsigned char* mask = vavi_run_masks + vavi_run_frame_max - length;
    const std::uint64_t first = get_le64(data) & get_le64(mask);
    const std::uint64_t second = get_le64(data + 8) & get_le64(mask + 8);
    run.room -= span + run.entry_bytes;
    *run.index++ = static_cast<std::int32_t>(static_cast<std::uint32_t>(size) | (key ? 0u : 0x80000000u));
    run.bytes += length;
    put_le64(run.at, run.id | static_cast<std::uint64_t>(static_cast<std::uint32_t>(size)) << 32);
    put_le64(run.at + 8, first);
    put_le64(run.at + 16, second);
    run.at += span;
}
inline bool vavi_run_chunk(vavi_frame_run& run, const unsigned char* data, std::int32_t length, bool key) {
    const std::int32_t size = (length + run.pad) & ~run.pad;
    const std::int64_t span = (size + 9) & ~1;
    if (static_cast<std::uint32_t>(length - 1) >= static_cast<std::uint32_t>(vavi_run_frame_max) ||
        run.index >= run.index_end || span > run.room || run.at >= run.limit) {
        return false;
    }
    vavi_run_put(run, data, length, key);
    return true;
}

inline bool vavi_run_frame(vavi_frame_run& run, const unsigned char* data, std::int32_t length) {
    return vavi_run_chunk(run, data, length, true);
}

// Creates the file with the streams of `layout` and writes the provisional
// header. Returns null when the file cannot be created (errno set), when
// its index cannot be allocated (errno ENOMEM; the file is then left
// empty) or the layout is unusable (errno EINVAL, no file created): no
// stream or more than 100, a type other than "vids" and "auds", a scale
// or rate below 1, or a header area too small for the streams.
vavi_writer_ptr vavi_open_streams(const std::string& path, const vavi_layout& layout);
// Whether vavi_open_streams takes `layout` (the checks above, and a format
// of at most 65535 bytes a stream): for a caller that must know before it
// touches the file.
bool vavi_layout_usable(const vavi_layout& layout);
// The same on a stream already open on an empty file, which the writer
// then owns; null, with the stream closed, as above.
vavi_writer_ptr vavi_open_streams(out_stream out, const vavi_layout& layout);
// Appends a chunk of `length` bytes from `data` to stream `stream`, marked
// as a key frame or not (length 0 is allowed: a dropped frame).
vavi_add_result vavi_add_chunk(vavi_writer& writer, std::int32_t stream, const unsigned char* data,
                               std::int32_t length, bool key);
// Tells the writer that `chunks` more chunks of stream 0 are to come, of
// `bytes` bytes of data in all and `odd` of them of an odd length: where
// the first movi list will end when they all come. With one stream, sizes
// padded only as RIFF pads them, all of it within the first RIFF chunk, an
// idx1 of at least a 16th of the movi list's bytes (chunks of a few hundred
// bytes or less), a file system on which skipped bytes cost nothing
// (platform::holes_cost_nothing) and a sink behind the output that writes
// ahead (block_sink::take_at), the writer then writes the idx1 entries of
// the chunks as they are added, at their place behind that end, while the
// rest of the movi list is still to come: closing has only the last of
// them left to write. Where the movi
// list ends elsewhere after all (fewer chunks came, or others), closing
// writes the idx1 where it belongs, as ever, and cuts off what was written
// ahead past the end of the file: the file is the same either way.
void vavi_foresee_chunks(vavi_writer& writer, std::int64_t chunks, std::int64_t bytes, std::int64_t odd);
// Completes and closes the file; returns 0, or the errno value of the first
// write, seek or close that failed during the writer's life (the file is
// then cut back to the chunks that reached the disk, as above).
int vavi_close(vavi_writer_ptr writer);

// The first errno of a failed write, seek or close so far, 0 if none. A
// write behind a sink is learnt of when the writer next waits for the sink
// (starting a RIFF chunk, closing); nothing more is written after it.
int vavi_error(const vavi_writer& writer);

// Stream `stream`'s header as it stands (its length counted at closing).
const avi_stream_header& vavi_stream_header(const vavi_writer& writer, std::int32_t stream);

// Sets the start of stream `stream` (strh's dwStart, in the stream's own
// units): for a caller that learns where a stream starts only while its
// chunks are added. Closing writes it with the final counts.
void vavi_set_stream_start(vavi_writer& writer, std::int32_t stream, std::int32_t start);

// Chunks added so far, of every stream.
std::int64_t vavi_chunk_count(const vavi_writer& writer);

// What a writer thread behind the writer's output needs: the file the
// writer writes and the size of the buffers it hands over.
struct vavi_output {
    std::FILE* file = nullptr;
    std::size_t buffer_size = 0;
};
vavi_output vavi_output_of(const vavi_writer& writer);

// From now on the writer's full buffers go to `sink`, which writes them in
// order (see block_sink in fileio.h); the sink must outlive the writer's
// writes, until vavi_close returns. Starting a RIFF chunk and closing wait
// for it.
void vavi_attach_sink(vavi_writer& writer, block_sink& sink);

// Hands what the writer holds in its buffer to the file, so that the file
// can be looked at while it is being written.
void vavi_flush(vavi_writer& writer);
