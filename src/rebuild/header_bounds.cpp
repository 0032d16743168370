/*
 * Tests picture sizes, frame rates and a surviving audio header's values against fixed bounds. The
 * audio check looks at channels and sample rate first, then splits by format tag: PCM's block
 * align, byte rate and timing follow from channels, bits and rate, so a wrong one is only marked
 * for remaking, while a compressed format needs sane timing of its own. Each value out of range
 * adds a phrase to one list, joined at the end into the summary text.
 */
#include "rebuild/header_bounds.h"

#include <vector>

bool playable_size(std::int64_t width, std::int64_t height) {
    // The sides are bounded before they are multiplied, so the product cannot overflow. 16384 x
    // 16384 passes both sides but fails on its 268435456 pixels.
    return width >= 1 && height >= 1 && width <= max_picture_side && height <= max_picture_side &&
           width * height <= max_picture_pixels;
}

bool playable_rate(std::uint64_t num, std::uint64_t den) {
    // Holding both to 32 bits first keeps the products within 64 bits. 1/10 passes (10 >= 10),
    // 1/11 does not.
    return num >= 1 && den >= 1 && num <= 0xFFFFFFFFu && den <= 0xFFFFFFFFu && num * 10 >= den && num <= den * 1000;
}

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Three items read "a, b and c".
        text += i == 0 ? "" : i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

bool pcm_bits_of(std::uint16_t tag, std::uint32_t bits) {
    if (tag == 0x0003) return bits == 32 || bits == 64;
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Units of the stream a second by its header: samples, bytes or frames,
// from one a second (a frame of sound is rarely longer) to ten million.
bool sane_timing(const stream_header_record& h) {
    // Widened because a scale of 430 or more times ten million no longer fits 32 bits.
    return h.scale >= 1 && h.rate >= 1 && h.rate >= h.scale &&
           static_cast<std::uint64_t>(h.rate) <= static_cast<std::uint64_t>(h.scale) * 10000000u &&
           h.rate <= 0x7FFFFFFFu && h.scale <= 0x7FFFFFFFu;
}

std::string timing_text(const stream_header_record& h) {
    return "a rate of " + std::to_string(h.rate) + "/" + std::to_string(h.scale);
}

}  // namespace

audio_header_check check_audio_header(const stream_header_record& h, const wave_format_record& w) {
    audio_header_check c;
    std::vector<std::string> wrong;
    const std::uint16_t tag = w.real_format_tag();
    const bool pcm = tag == 0x0001 || tag == 0x0003;
    // A format tag of 0 adds no phrase, so set_aside can be empty though usable is false.
    bool usable = w.format_tag != 0;
    if (w.channels < 1 || w.channels > max_channels) {
        wrong.push_back(std::to_string(w.channels) + " channels");
        usable = false;
    }
    if (w.samples_per_sec < min_sample_rate || w.samples_per_sec > max_sample_rate) {
        wrong.push_back(std::to_string(w.samples_per_sec) + " Hz");
        usable = false;
    }
    if (pcm) {
        std::uint32_t bits = w.bits_per_sample;
        if (!pcm_bits_of(tag, bits)) {
            // The bytes of a whole sample of every channel may still say
            // it: the block align, else the stream header's sample size.
            auto bits_of = [&w](std::uint32_t bytes) {
                // A block align of 4 with 2 channels gives 16 bits. Zero channels can still get
                // here, hence the test before the modulo; the 0 returned fails pcm_bits_of.
                return w.channels >= 1 && bytes % w.channels == 0 ? bytes / w.channels * 8u : 0u;
            };
            wrong.push_back(std::to_string(w.bits_per_sample) + " bits");
            if (pcm_bits_of(tag, bits_of(w.block_align))) {
                bits = bits_of(w.block_align);
            } else if (pcm_bits_of(tag, bits_of(h.sample_size))) {
                bits = bits_of(h.sample_size);
            } else {
                usable = false;
            }
            c.pcm_bits = usable ? static_cast<std::uint16_t>(bits) : 0;
        }
        if (usable) {
            const std::uint32_t align = w.channels * bits / 8u;
            if (w.block_align != align) {
                wrong.push_back("a block align of " + std::to_string(w.block_align));
                c.remake_pcm_timing = true;
            }
            if (w.avg_bytes_per_sec != static_cast<std::uint64_t>(w.samples_per_sec) * align) {
                wrong.push_back(std::to_string(w.avg_bytes_per_sec) + " bytes a second");
                c.remake_pcm_timing = true;
            }
            // A sample size is compared only once the timing passes, and 0 is accepted.
            if (!sane_timing(h)) {
                wrong.push_back(timing_text(h));
                c.remake_pcm_timing = true;
            } else if (h.sample_size != 0 && h.sample_size != align) {
                wrong.push_back("a sample size of " + std::to_string(h.sample_size));
                c.remake_pcm_timing = true;
            }
        }
    } else {
        if (!sane_timing(h)) {
            wrong.push_back(timing_text(h));
            usable = false;
        }
        if (w.bits_per_sample > 64) {
            wrong.push_back(std::to_string(w.bits_per_sample) + " bits");
            c.clear_bits = true;
        }
        // The limit is 768000 * 32 * 8 = 196608000; beyond it usable is left as it was.
        if (w.avg_bytes_per_sec > max_sample_rate * max_channels * 8u) {
            wrong.push_back(std::to_string(w.avg_bytes_per_sec) + " bytes a second");
            c.clear_byte_rate = true;
        }
    }
    c.usable = usable;
    c.set_aside = joined(wrong);
    return c;
}
