// audio_probe.h: what compressed audio frames say about their stream.
//
//     audio_props props;
//     std::size_t at = 0;
//     if (probe_audio_payload(chunk, size, props, &at)) { /* props.format_tag, channels ... */ }
//
// Understood: MPEG audio (MPEG-1, MPEG-2 and MPEG-2.5, layers 1 to 3),
// AC-3, E-AC-3 and AAC in ADTS frames. Each of these frames opens with a
// header stating its format; PCM and raw AAC state nothing and are not
// found here.
//
// An AVI audio chunk need not start at a frame boundary, and a frame header
// is short enough to appear by chance inside audio data, so
// probe_audio_payload looks for the first header that is followed, right
// after its frame, by another header of the same stream. Where the chunk
// ends before that second header could start, a header whose frame runs
// to the end of the chunk is taken unconfirmed, but only when no
// confirmed one exists.
//
// All functions are pure: they read only the bytes passed, never past
// `size`, and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct audio_props {
    // WAVEFORMATEX wFormatTag as players expect it in AVI: 0x0055 MP3,
    // 0x0050 MPEG layers 1 and 2, 0x2000 AC-3 and E-AC-3, 0x00FF AAC.
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;       // LFE counted; 0 where the frame leaves it to other data
    std::uint32_t sample_rate = 0;    // Hz
    std::uint32_t bit_rate = 0;       // bits per second of this frame; 0 where not stated (AAC)
    std::uint32_t samples_per_frame = 0;
    std::uint32_t frame_bytes = 0;    // this frame's length, header included
    bool vbr = false;                 // left to a caller that sees the bit rate change
    const char* name = "";            // "MP3", "MPEG audio layer 2", "AC-3", "E-AC-3", "AAC"
};

// Reads the frame header that starts at data[0], with no confirmation.
// Returns false (leaving props unchanged) where there is none or it is
// reserved, free-format or cut short.
bool parse_audio_frame_header(const unsigned char* data, std::size_t size, audio_props& props);

// Finds the first frame header in a chunk of audio payload as described
// above. Returns true with props set from that header and *offset (where
// given) at its first byte; false, leaving both unchanged, where the chunk
// holds no header.
bool probe_audio_payload(const unsigned char* data, std::size_t size, audio_props& props,
                         std::size_t* offset = nullptr);
