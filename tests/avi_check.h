// A strict, independent checker of the AVI files this project writes.
//
// It walks the whole RIFF tree (the "AVI " chunk and any "AVIX" chunks that
// follow it), checks that every size stays inside its parent, that the
// header counts agree with the chunks actually present, that every idx1
// entry points at a stream chunk of the size it gives, and, for files with
// an OpenDML index, that each stream's super index points at one "ixNN"
// chunk per RIFF chunk whose entries point at every chunk of that stream in
// that RIFF, in order. A file may go without idx1 only when avih's
// has-index flag is clear (in the salvage layout it must then have none).
// It never trusts a size it has not checked, so any bytes are safe input.
//
// Two layouts are checked. `salvage` is the one fixed layout avisalvage
// writes: one video stream of "00dc" chunks padded to 4 bytes, every frame
// a key frame, the movi list at 4096. `any` is any well-formed AVI: several
// streams, video ("NNdc", "NNdb") and audio ("NNwb") of any stream number,
// chunks of any length with the RIFF pad byte behind an odd one, key flags
// as the indexes give them (idx1 and the OpenDML indexes must agree).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avi_check {

enum class layout { salvage, any };

struct frame_ref {
    std::uint64_t offset = 0;  // file offset of the frame data (behind the chunk header)
    std::uint32_t size = 0;    // the chunk's size field (the padded length in the salvage layout)
    bool key = true;           // indexed as a key frame
};

// One stream chunk ("NNdc", "NNwb", ...) of the movi lists.
struct chunk_ref {
    std::uint32_t stream = 0;
    std::string id;
    std::uint64_t offset = 0;  // of the data
    std::uint32_t size = 0;    // the size field
    bool key = false;          // indexed as a key frame
};

// A stream as its strh declares it, with what the movi lists hold of it.
struct stream_ref {
    std::string type;     // "vids", "auds", ...
    std::string handler;  // strh fccHandler
    std::uint32_t scale = 0;
    std::uint32_t rate = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t sample_size = 0;
    std::uint64_t chunks = 0;  // found in the movi lists
    std::uint64_t bytes = 0;   // of their data, unpadded
};

struct report {
    std::vector<std::string> problems;  // empty for a sound file
    std::vector<frame_ref> frames;      // every chunk of the first video stream, in file order
    std::vector<chunk_ref> chunks;      // every stream chunk, in file order
    std::vector<stream_ref> streams;    // as the header lists them
    std::uint32_t riff_count = 0;
    std::uint32_t total_frames = 0;   // avih
    std::uint32_t stream_length = 0;  // strh of the first video stream
    bool has_odml_index = false;
    bool announces_index = false;     // avih's has-index flag; without it idx1 may be missing
    bool ok() const { return problems.empty(); }
    std::string describe() const;  // the problems, one a line
};

report check_avi(const std::vector<unsigned char>& file, layout kind = layout::salvage);
report check_avi_file(const std::string& path, layout kind = layout::salvage);

// The data bytes of frame `f` (padding included in the salvage layout).
std::vector<unsigned char> frame_bytes(const std::vector<unsigned char>& file, const frame_ref& f);

}  // namespace avi_check
