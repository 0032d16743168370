#include "vesk_avi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The header area runs from hdrl, behind the RIFF header, to offset 4096.
constexpr std::int64_t header_area_start = 12;
constexpr std::int64_t header_area_end = 4096;
constexpr char junk_text[] = "JUNK IN THE CHUNK! ";
constexpr int junk_text_length = sizeof junk_text - 1;
constexpr std::int32_t keyframe_flag = 0x10;
constexpr std::int32_t has_index_flag = 0x10;

void write_fourcc(out_stream& out, const char* code) { write_chars_bin(out, code, 4); }

// Starts a chunk: its identifier and a size of 0 to be patched by
// end_chunk. Returns the position of the size field.
std::int64_t begin_chunk(out_stream& out, const char* id) {
    write_fourcc(out, id);
    std::int64_t size_pos = out.tell();
    write_int(out, 0);
    return size_pos;
}

// Starts a LIST (or RIFF) chunk with its list type; the type counts
// towards the size.
std::int64_t begin_list(out_stream& out, const char* id, const char* type) {
    std::int64_t size_pos = begin_chunk(out, id);
    write_fourcc(out, type);
    return size_pos;
}

// Starts a RIFF chunk of the form "AVI " or "AVIX". Returns the position
// of its size field.
std::int64_t begin_riff(out_stream& out, const char* form) { return begin_list(out, "RIFF", form); }

// Where the chunk whose size field is at `size_pos` starts.
std::int64_t chunk_pos(std::int64_t size_pos) { return size_pos - 4; }

// Where the type of the list whose size field is at `size_pos` lies.
std::int64_t list_type_pos(std::int64_t size_pos) { return size_pos + 4; }

// Patches the size field at `size_pos` to cover everything written since,
// and returns to the end. Returns that size.
std::int32_t end_chunk(out_stream& out, std::int64_t size_pos) {
    std::int64_t end = out.tell();
    auto size = static_cast<std::int32_t>(end - size_pos - 4);
    out.seek(size_pos);
    write_int(out, size);
    out.seek(end);
    return size;
}

// The idx1 chunk for `count` frames whose padded sizes `size_of(i)` gives.
template <typename SizeOf>
void write_idx1(out_stream& out, std::int32_t count, SizeOf size_of) {
    std::int64_t size_pos = begin_chunk(out, "idx1");
    // Offsets count from the "movi" list type; the first chunk sits right
    // behind it.
    std::int64_t offset = 4;
    // Each entry is assembled whole and handed over in one write: an index
    // can hold tens of millions of entries.
    unsigned char entry[16] = {'0', '0', 'd', 'c'};
    auto put_le32 = [&entry](int at, std::int32_t value) {
        auto bits = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) entry[at + i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFF);
    };
    put_le32(4, keyframe_flag);
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t size = size_of(i);
        put_le32(8, static_cast<std::int32_t>(offset));
        put_le32(12, size);
        out.write(entry, sizeof entry);
        offset += static_cast<std::int64_t>(size) + 8;
    }
    end_chunk(out, size_pos);
}

std::int64_t padded(std::int32_t length) { return static_cast<std::int64_t>(length) + (4 - length % 4) % 4; }

// Bytes an idx1 of `count` entries adds to the file, header included.
std::int64_t index_bytes(std::int64_t count) { return 8 + 16 * count; }

// Bytes an ix00 of `count` entries adds to the file, header included.
std::int64_t std_index_bytes(std::int64_t count) { return 32 + 8 * count; }

// The most RIFF chunks whose super index fits the header area: the
// header lists with indx and odml end at 520 + 16 per entry, and the JUNK
// chunk's own 8 bytes must still fit before offset 4096.
constexpr std::int32_t header_room_parts = (header_area_end - 520) / 16;

void write_int64(out_stream& out, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    write_int(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu)));
    write_int(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32)));
}

// The position of a part's "movi" list type, from which its offsets count.
std::int64_t movi_type_pos(const vavi_part& part) { return list_type_pos(part.movi_size_pos); }

void begin_movi(out_stream& out, vavi_part& part) {
    part.movi_size_pos = begin_list(out, "LIST", "movi");
    part.frames_pos = out.tell();
}

// The ix00 standard index of `part`, whose frames have the padded sizes
// sizes[part.first_frame ...]; its offsets count from the part's "movi"
// list type. Notes where the chunk went and its size, for the super index.
void write_std_index(out_stream& out, vavi_part& part, const vavi_size_index& sizes) {
    std::int64_t size_pos = begin_chunk(out, "ix00");
    std::int64_t base = movi_type_pos(part);
    write_short(out, 2);  // longs per entry
    out.put(0);           // sub type
    out.put(1);           // an index of chunks
    write_int(out, part.frame_count);
    write_fourcc(out, "00dc");
    write_int64(out, base);
    write_int(out, 0);
    // Each entry points at a frame's data, behind its chunk header; a clear
    // top bit of the size marks a key frame.
    std::int64_t offset = part.frames_pos - base;
    for (std::int32_t i = 0; i < part.frame_count; ++i) {
        std::int32_t size = sizes[part.first_frame + i];
        write_int(out, static_cast<std::int32_t>(offset + 8));
        write_int(out, size);
        offset += static_cast<std::int64_t>(size) + 8;
    }
    part.ix_pos = chunk_pos(size_pos);
    part.ix_size = end_chunk(out, size_pos);
}

// Completes the open RIFF chunk. The first one gets its idx1 behind the
// movi list; every other one its ix00 at the end of its movi list.
void end_part(vavi_writer& w) {
    vavi_part& part = w.parts.back();
    if (w.parts.size() > 1) write_std_index(w.out, part, w.index_sizes);
    end_chunk(w.out, part.movi_size_pos);
    if (w.parts.size() == 1) {
        const vavi_size_index& sizes = w.index_sizes;
        write_idx1(w.out, part.frame_count, [&sizes](std::int32_t i) { return sizes[i]; });
    }
    end_chunk(w.out, part.riff_size_pos);
}

// Opens the next RIFF "AVIX" chunk. The first of them also takes the ix00
// of the first RIFF chunk, which has to stay exactly as a plain file has it.
void begin_avix(vavi_writer& w) {
    vavi_part part;
    part.first_frame = w.index_count;
    part.riff_size_pos = begin_riff(w.out, "AVIX");
    begin_movi(w.out, part);
    w.parts.push_back(part);
    if (w.parts.size() == 2) {
        write_std_index(w.out, w.parts.front(), w.index_sizes);
        w.parts.back().frames_pos = w.out.tell();
    }
}

// Whether a frame chunk of `size` bytes still fits into the open RIFF
// chunk together with the index that chunk will carry.
bool fits_open_part(const vavi_writer& w, std::int32_t size) {
    const vavi_part& part = w.parts.back();
    if (part.frame_count == 0 && w.parts.size() > 1) return true;  // every part takes one frame
    std::int64_t end = w.out.tell() + 8 + size;
    if (w.parts.size() == 1) {
        return end + index_bytes(part.frame_count + 1) <= w.limits.first_riff;
    }
    return end + std_index_bytes(part.frame_count + 1) - chunk_pos(part.riff_size_pos) <= w.limits.avix;
}

// Makes room for at least one more entry after the next one, a block of
// vavi_index_step entries at a time. False when memory runs out.
bool grow_index(vavi_writer& writer) {
    if (writer.index_count + 1 < writer.index_capacity) return true;
    try {
        writer.index_sizes.blocks.push_back(std::make_unique<std::int32_t[]>(vavi_index_step));
    } catch (const std::bad_alloc&) {
        return false;
    }
    writer.index_capacity += vavi_index_step;
    return true;
}

// Room for every RIFF chunk the header can describe, taken up front so
// that going on past 2 GiB never needs memory.
bool reserve_parts(vavi_writer& writer) {
    try {
        writer.parts.reserve(header_room_parts);
        // Room to point at the blocks of a million frames before the list
        // of blocks itself has to grow.
        writer.index_sizes.blocks.reserve(1024);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The super index: one entry per RIFF chunk, pointing at its ix00.
void write_super_index(out_stream& out, const std::vector<vavi_part>& parts) {
    std::int64_t indx = begin_chunk(out, "indx");
    write_short(out, 4);  // longs per entry
    out.put(0);           // sub type
    out.put(0);           // an index of indexes
    write_int(out, static_cast<std::int32_t>(parts.size()));
    write_fourcc(out, "00dc");
    for (int i = 0; i < 3; ++i) write_int(out, 0);
    for (const vavi_part& part : parts) {
        write_int64(out, part.ix_pos);
        write_int(out, part.ix_size + 8);  // the whole ix00 chunk
        write_int(out, part.frame_count);  // its duration in frames
    }
    end_chunk(out, indx);
}

}  // namespace

int write_avi_header(out_stream& out, const avi_main_header& h) {
    std::int64_t size_pos = begin_chunk(out, "avih");
    for (std::int32_t v : {h.micro_sec_per_frame, h.max_bytes_per_sec, h.padding_granularity,
                           h.flags, h.total_frames, h.initial_frames, h.streams,
                           h.suggested_buffer_size, h.width, h.height, h.reserved[0],
                           h.reserved[1], h.reserved[2], h.reserved[3]}) {
        write_int(out, v);
    }
    end_chunk(out, size_pos);
    return 0;
}

int write_stream_header(out_stream& out, const avi_stream_header& h) {
    std::int64_t size_pos = begin_chunk(out, "strh");
    write_fourcc(out, h.type);
    write_fourcc(out, h.handler);
    for (std::int32_t v : {h.flags, h.priority, h.initial_frames, h.scale, h.rate, h.start,
                           h.length, h.suggested_buffer_size, h.quality, h.sample_size}) {
        write_int(out, v);
    }
    // The frame rectangle, left empty.
    write_int(out, 0);
    write_int(out, 0);
    end_chunk(out, size_pos);
    return 0;
}

int write_stream_format_v(out_stream& out, const avi_video_format& f) {
    std::int64_t size_pos = begin_chunk(out, "strf");
    write_int(out, f.header_size);
    write_int(out, f.width);
    write_int(out, f.height);
    write_short(out, f.planes);
    write_short(out, f.bit_count);
    for (std::int32_t v : {f.compression, f.image_size, f.x_pels_per_meter, f.y_pels_per_meter,
                           f.colors_used, f.colors_important}) {
        write_int(out, v);
    }
    end_chunk(out, size_pos);
    return 0;
}

int write_junk_chunk(out_stream& out) {
    std::int64_t size_pos = begin_chunk(out, "JUNK");
    for (std::int64_t pos = out.tell(), i = 0; pos < header_area_end; ++pos, ++i) {
        out.put(static_cast<unsigned char>(junk_text[i % junk_text_length]));
    }
    end_chunk(out, size_pos);
    return 0;
}

namespace {

// The header area: hdrl with avih and the stream list, then JUNK up to
// offset 4096. A file of several RIFF chunks also gets the super index
// `indx` behind strf, pointing at the ix00 chunks of `parts`, and LIST
// odml with the total frame count `all_frames`; a file of one RIFF chunk
// needs neither index and stays a plain AVI file.
void write_header_area(out_stream& out, const avi_main_header& main_header,
                       const avi_stream_header& stream_header, const avi_video_format& video_format,
                       const std::vector<vavi_part>& parts, std::int32_t all_frames) {
    bool odml = parts.size() > 1;
    std::int64_t hdrl = begin_list(out, "LIST", "hdrl");
    write_avi_header(out, main_header);
    std::int64_t strl = begin_list(out, "LIST", "strl");
    write_stream_header(out, stream_header);
    write_stream_format_v(out, video_format);
    if (odml) write_super_index(out, parts);
    end_chunk(out, strl);
    if (odml) {
        std::int64_t list = begin_list(out, "LIST", "odml");
        std::int64_t dmlh = begin_chunk(out, "dmlh");
        write_int(out, all_frames);
        for (int i = 0; i < 61; ++i) write_int(out, 0);
        end_chunk(out, dmlh);
        end_chunk(out, list);
    }
    end_chunk(out, hdrl);
    write_junk_chunk(out);
}

bool usable_arguments(std::int32_t width, std::int32_t height, const char* codec, std::int32_t rate,
                      const vavi_audio* audio) {
    return rate >= 1 && codec != nullptr && std::strlen(codec) >= 4 && audio == nullptr && width >= 0 &&
           height >= 0;
}

// The header records of a stream of `width` x `height` 24-bit frames of
// `codec` at `rate` frames a second, with no frame counted yet.
void fill_headers(vavi_writer& w, std::int32_t width, std::int32_t height, const char* codec,
                  std::int32_t rate) {
    auto image_bytes = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 3u);

    avi_main_header& m = w.main_header;
    m.micro_sec_per_frame = 1000000 / rate;
    m.max_bytes_per_sec = image_bytes;
    m.flags = has_index_flag;
    m.streams = 1;
    m.suggested_buffer_size = image_bytes;
    m.width = width;
    m.height = height;

    avi_stream_header& s = w.video_header;
    std::memcpy(s.type, "vids", 4);
    std::memcpy(s.handler, codec, 4);
    s.scale = 1;
    s.rate = rate;
    s.suggested_buffer_size = image_bytes;

    avi_video_format& f = w.video_format;
    f.header_size = 40;
    f.width = width;
    f.height = height;
    f.planes = 1;
    f.bit_count = 24;
    const auto* code = reinterpret_cast<const unsigned char*>(codec);
    f.compression = static_cast<std::int32_t>(code[0] | (code[1] << 8) | (code[2] << 16) |
                                              (static_cast<std::uint32_t>(code[3]) << 24));
    f.image_size = image_bytes;
}

// The first RIFF chunk up to its first frame: the provisional header area
// and the start of the movi list.
void begin_first_part(vavi_writer& w) {
    vavi_part first;
    first.riff_size_pos = begin_riff(w.out, "AVI ");
    write_header_area(w.out, w.main_header, w.video_header, w.video_format, {}, 0);
    begin_movi(w.out, first);
    w.parts.push_back(first);
}

}  // namespace

int write_avi_header_chunk(out_stream& out, const avi_main_header& main_header,
                           const avi_stream_header& stream_header,
                           const avi_video_format& video_format) {
    write_header_area(out, main_header, stream_header, video_format, {}, 0);
    return 0;
}

int write_index(out_stream& out, std::int32_t count, const std::int32_t* sizes) {
    if (sizes == nullptr) return -1;
    write_idx1(out, count, [sizes](std::int32_t i) { return sizes[i]; });
    return 0;
}

std::unique_ptr<vavi_writer> vavi_open(const std::string& path, std::int32_t width,
                                       std::int32_t height, const char* codec, std::int32_t rate,
                                       const vavi_audio* audio, const vavi_limits& limits) {
    if (!usable_arguments(width, height, codec, rate, audio)) {
        errno = EINVAL;
        return nullptr;
    }
    out_stream out = open_out_stream(path);
    if (!out.file) return nullptr;

    auto writer = std::make_unique<vavi_writer>();
    writer->out = std::move(out);
    writer->limits = limits;
    // Before anything is written: a writer that runs out of memory here
    // leaves an empty file, not a header that no close will complete.
    if (!reserve_parts(*writer) || !grow_index(*writer)) {
        writer.reset();  // closing the file must not overwrite errno
        errno = ENOMEM;
        return nullptr;
    }
    fill_headers(*writer, width, height, codec, rate);
    begin_first_part(*writer);
    return writer;
}

vavi_add_result vavi_add_frame(vavi_writer& writer, const unsigned char* data,
                               std::int32_t length) {
    if (length < 0 || (data == nullptr && length > 0)) return vavi_add_result::invalid;
    // The chunk's size field is 32-bit, and so is every index entry's.
    if (padded(length) > 0x7FFFFFFF) return vavi_add_result::invalid;
    auto size = static_cast<std::int32_t>(padded(length));
    if (!fits_open_part(writer, size)) {
        if (static_cast<std::int32_t>(writer.parts.size()) >=
            std::min(writer.limits.max_parts, header_room_parts)) {
            return vavi_add_result::size_limit;
        }
        end_part(writer);
        begin_avix(writer);
    }
    if (!grow_index(writer)) return vavi_add_result::out_of_memory;
    writer.parts.back().frame_count += 1;

    writer.video_header.length += 1;
    writer.index_sizes[writer.index_count] = size;
    writer.index_count += 1;

    out_stream& out = writer.out;
    write_fourcc(out, "00dc");
    write_int(out, size);
    out.write(data, static_cast<std::size_t>(length));
    static const unsigned char pad[4] = {0, 0, 0, 0};
    out.write(pad, static_cast<std::size_t>(size - length));
    return vavi_add_result::added;
}

int vavi_close(std::unique_ptr<vavi_writer> writer) {
    if (!writer) return EINVAL;
    out_stream& out = writer->out;
    end_part(*writer);
    std::int64_t file_end = out.tell();
    writer->index_sizes = {};

    // The header area is rewritten in place with the final counts: avih
    // counts the frames of the first RIFF chunk, the stream all of them.
    writer->main_header.total_frames = writer->parts.front().frame_count;
    out.seek(header_area_start);
    write_header_area(out, writer->main_header, writer->video_header, writer->video_format,
                      writer->parts, writer->video_header.length);
    out.seek(file_end);
    return out.close();
}
