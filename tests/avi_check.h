// A strict, independent checker of the AVI files this tool writes.
//
// It walks the whole RIFF tree (the "AVI " chunk and any "AVIX" chunks that
// follow it), checks that every size stays inside its parent, that the
// header counts agree with the frames actually present, that every idx1
// entry points at a frame chunk of the size it gives, and, for files with
// an OpenDML index, that the super index points at one "ix00" chunk per
// RIFF chunk whose entries point at every frame of that RIFF in order.
// It never trusts a size it has not checked, so any bytes are safe input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avi_check {

struct frame_ref {
    std::uint64_t offset = 0;  // file offset of the frame data (behind the chunk header)
    std::uint32_t size = 0;    // the chunk's size field (the padded length)
};

struct report {
    std::vector<std::string> problems;  // empty for a sound file
    std::vector<frame_ref> frames;      // every "00dc" chunk, in file order
    std::uint32_t riff_count = 0;
    std::uint32_t total_frames = 0;   // avih
    std::uint32_t stream_length = 0;  // strh
    bool has_odml_index = false;
    bool ok() const { return problems.empty(); }
    std::string describe() const;  // the problems, one a line
};

report check_avi(const std::vector<unsigned char>& file);
report check_avi_file(const std::string& path);

// The data bytes of frame `f` (padding included).
std::vector<unsigned char> frame_bytes(const std::vector<unsigned char>& file, const frame_ref& f);

}  // namespace avi_check
