// audio_probe.h: what compressed audio frames say about their stream.
//
//     audio_props props;
//     std::size_t at = 0;
//     if (probe_audio_payload(chunk, size, props, &at)) { /* props.format_tag, channels ... */ }
//
// Understood: MPEG audio (MPEG-1, MPEG-2 and MPEG-2.5, layers 1 to 3),
// AC-3, E-AC-3 and AAC in ADTS frames. Each of these frames opens with a
// header stating its format; PCM and raw AAC state nothing and are not
// found here. For PCM there are two other witnesses, read at the end of
// this file: the samples themselves, summed for the plan to weigh
// (add_pcm_chunk), and, beside DV video, the audio auxiliary data of the
// DV frames (parse_dv_audio).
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

// ---- PCM: what its bytes say when read as samples.

// The sums of one reading of PCM bytes as a row of samples of one width,
// each chunk from its first byte (a chunk of PCM holds whole sample
// frames): the samples (8-bit ones centred on 128), their squares, and the
// squared differences of neighbours, at lag 1 split by where the pair
// starts (at an even place, x[2k+1] - x[2k], "within" a stereo frame; at
// an odd one, x[2k+2] - x[2k+1], "across" two) and at lag 2 (x[i] - x[i-2],
// within one channel of stereo). Smooth sound read at its own width and
// channels has small differences; bytes read at the wrong width, or noise,
// do not.
struct pcm_sums {
    double n = 0;
    double sum = 0;
    double squares = 0;
    double within = 0;
    double within_n = 0;
    double across = 0;
    double across_n = 0;
    double lag2 = 0;
    double lag2_n = 0;
};

struct pcm_statistics {
    pcm_sums bytes;  // as 8-bit unsigned samples
    pcm_sums words;  // as 16-bit little-endian signed samples
};

// Adds one chunk's bytes (as far as they were read) to both readings.
void add_pcm_chunk(pcm_statistics& s, const unsigned char* data, std::size_t size);

// ---- DV: the audio auxiliary data of a frame.

// What the AAUX source pack (pack header 0x50) of a DV frame's audio DIF
// blocks states of the sound recorded in the frame.
struct dv_audio_props {
    std::uint32_t sample_rate = 0;  // 48000, 44100 or 32000
    std::uint16_t channels = 0;     // of the frame's audio blocks that hold sound
    std::uint16_t quantization = 0; // bits a sample as recorded: 16 (linear) or 12 (non-linear)
};

// Reads the AAUX source packs of a whole DV frame (its DIF sequences of
// 150 blocks of 80 bytes; the header block's DSF bit tells 10 or 12 of
// them): the first pack of each half of the sequences (audio block 1 and
// 2) gives the rate, the bits and the channels of that block, which an
// audio mode of 0xF (no information) leaves out. Returns false, leaving
// props unchanged, where the bytes are no DV frame, hold no source pack,
// or the packs disagree or name a rate or quantisation that is reserved.
bool parse_dv_audio(const unsigned char* frame, std::size_t size, dv_audio_props& props);
