// The writer's general form: files of several streams from their
// descriptions, with key flags per chunk, either padding rule and the
// OpenDML index per stream past the first RIFF chunk (made small by
// lowering the limits). Each file is read back field by field here and
// walked by the structure checker; ffprobe, where it is installed, must
// see the streams too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include "avi_check.h"
#include "file_size_limit.h"
#include "test_support.h"
#include "avi/vesk_avi.h"

namespace {

using test::bytes;
using test::fourcc;
using test::le32;

// The handler and type are copied as exactly four bytes, so both arguments need four readable
// characters, while a terminator plays no part: "\0\0\0\0" gives a handler of four zero bytes.
// Fields not set here stay zero, the length among them, which the writer has to fill in.
avi_stream_header stream_header(const char* type, const char* handler, std::int32_t scale, std::int32_t rate,
                                std::int32_t sample_size) {
    avi_stream_header h{};
    std::memcpy(h.type, type, 4);
    std::memcpy(h.handler, handler, 4);
    h.scale = scale;
    h.rate = rate;
    // Reads back from the file as 0xFFFFFFFF, which shows that the writer passes the quality on
    // untouched.
    h.quality = -1;
    h.sample_size = sample_size;
    return h;
}

// A video stream of `width` x `height` frames with `extra` bytes behind
// its BITMAPINFOHEADER.
vavi_stream video_stream(const char* codec, std::int32_t width, std::int32_t height, std::int32_t scale,
                         std::int32_t rate, const bytes& extra = {}) {
    vavi_stream s;
    s.header = stream_header("vids", codec, scale, rate, 0);
    // The frame rectangle holds 16-bit values, with right at index 2 and bottom at 3. In the file
    // the two make one little-endian word: for 640 x 272 it is 272 << 16 | 640.
    s.header.frame[2] = static_cast<std::int16_t>(width);
    s.header.frame[3] = static_cast<std::int16_t>(height);
    avi_video_format f{};
    // The header size counts the extra bytes too: five of them give 45, an odd format chunk, which
    // then needs a pad byte in the file.
    f.header_size = static_cast<std::int32_t>(40 + extra.size());
    f.width = width;
    f.height = height;
    f.planes = 1;
    f.bit_count = 24;
    // Reading the four letters as a little-endian number makes them come out in the file in their
    // written order.
    f.compression = static_cast<std::int32_t>(le32(test::text(codec), 0));
    f.image_size = width * height * 3;
    s.format = video_format_bytes(f);
    test::append(s.format, extra);
    return s;
}

// MPEG audio layer 3 at 44100 Hz, as a stream of one frame a chunk
// (sample_size 0), with the 12 extra bytes of MPEGLAYER3WAVEFORMAT.
vavi_stream mp3_stream() {
    vavi_stream s;
    // One chunk lasts 1152 / 44100 of a second, about 26 ms. With sample_size 0 the stream's
    // length is a number of chunks, not of bytes or samples.
    s.header = stream_header("auds", "\0\0\0\0", 1152, 44100, 0);
    // The closing 12 announces the bytes appended below and has to change with them.
    avi_audio_format f{0x55, 2, 44100, 16000, 1, 0, 12};
    s.format = audio_format_bytes(f);
    test::append(s.format, bytes{1, 0, 2, 0, 0, 0, 0x80, 1, 1, 0, 0x71, 5});
    return s;
}

// 16-bit stereo PCM at 48000 Hz: sample_size 4, the length in samples.
vavi_stream pcm_stream() {
    vavi_stream s;
    s.header = stream_header("auds", "\0\0\0\0", 1, 48000, 4);
    // The derived fields must agree with the others: 2 channels of 16 bits make blocks of 4 bytes,
    // and 48000 blocks a second make 192000 bytes.
    avi_audio_format f{1, 2, 48000, 192000, 4, 16, 0};
    s.format = audio_format_bytes(f);
    s.format.resize(16);  // PCM's WAVEFORMAT has no cbSize
    return s;
}

// Header values that the tests look for in the file. The header area's end and the limits keep
// their defaults here, so a test that needs others sets them on the result before opening a
// writer.
vavi_layout layout_of(std::vector<vavi_stream> streams, vavi_padding padding = vavi_padding::riff) {
    vavi_layout l;
    // 25 frames a second, whatever rate the streams have. A test whose video runs at 24000/1001
    // can thus tell a value passed on as given from one worked out from the stream.
    l.main_header.micro_sec_per_frame = 40000;
    l.main_header.flags = 0x10;
    l.main_header.width = 640;
    l.main_header.height = 272;
    l.streams = std::move(streams);
    l.padding = padding;
    return l;
}

// One chunk to add: `stream` is an index into the layout's streams, and `data` may be empty, which
// still makes a chunk with a header and an index entry.
struct piece {
    std::int32_t stream;
    bytes data;
    bool key;
};

// A finished file with the checker's findings on it. Offsets in the report count from the start of
// `file`, so the two belong together.
struct written {
    bytes file;
    avi_check::report check;
};

// Runs a whole writer's life: open, add the pieces in order, close, read back, check. It returns a
// value, so it can use just the EXPECT_ macros; the ASSERT_ ones leave with a plain return. A
// caller therefore goes on after a failure here and gets what was read.
written write_pieces(const vavi_layout& layout, const std::vector<piece>& pieces,
                     avi_check::layout kind = avi_check::layout::any) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = vavi_open_streams(path, layout);
    EXPECT_TRUE(w);
    // There is no writer to hand the pieces to, so the caller gets an empty file and an empty
    // report.
    if (!w) return {};
    for (const piece& p : pieces) {
        EXPECT_EQ(vavi_add_chunk(*w, p.stream, p.data.data(), static_cast<std::int32_t>(p.data.size()), p.key),
                  vavi_add_result::added);
    }
    // Closing takes the writer over and completes the file with its index and final counts and
    // sizes, so the file can be read back only after this.
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    written out{test::read_bytes(path), {}};
    out.check = avi_check::check_avi(out.file, kind);
    EXPECT_TRUE(out.check.ok()) << out.check.describe();
    return out;
}

// A chunk header as read from the file: identifier, size field, and where
// its data starts.
struct raw_chunk {
    std::string id;
    // The field as it stands in the file. Under the inside_to_four padding it counts the pad bytes
    // as well, so it can be larger than the data that was added.
    std::uint32_t size;
    std::size_t data;
};

raw_chunk chunk_at(const bytes& f, std::size_t pos) { return {fourcc(f, pos), le32(f, pos + 4), pos + 8}; }

// What a shell command prints on standard output, or "FAILED" when it does
// not run to a status of 0.
std::string output_of(const std::string& cmd) {
    // The status is the shell's, which for a pipeline is that of its last command. A program that
    // is not installed ends in "FAILED" this way, and so does `grep -c` when it counts no line,
    // since it then exits with 1.
    std::string out;
    std::FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return "FAILED";
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, p)) > 0;) out.append(block, n);
    // pclose waits for the command to end, so it comes after the output is read to its end; output
    // of a command that failed is dropped.
    return pclose(p) == 0 ? out : "FAILED";
}

// Walks the file from the front, each position following from the sizes read before it, so one
// wrong size or missing pad byte shows up at the next identifier. The pieces mix odd, even and
// empty data.
TEST(StreamsLayout, TwoStreamsInterleavedWithTrueSizesAndKeyFlags) {
    const bytes extra = {0, 0, 1, 0xB0, 1};  // five bytes: the format chunk gets a pad byte
    vavi_layout layout = layout_of({video_stream("XVID", 640, 272, 1001, 24000, extra), mp3_stream()});
    const std::vector<piece> pieces = {
        {0, test::random_bytes(5, 1), true},  {1, test::random_bytes(3, 2), true},
        {0, {}, false},                       {1, test::random_bytes(4, 3), true},
        {0, test::random_bytes(7, 4), false}, {0, test::random_bytes(12, 5), true},
    };
    written w = write_pieces(layout, pieces);
    const bytes& f = w.file;

    // The header area: avih, then a stream list per stream, in order.
    EXPECT_EQ(fourcc(f, 12), "LIST");
    EXPECT_EQ(fourcc(f, 20), "hdrl");
    EXPECT_EQ(fourcc(f, 24), "avih");
    EXPECT_EQ(le32(f, 32), 40000u);   // as given
    // Four of the six pieces are video; the empty one counts like the others.
    EXPECT_EQ(le32(f, 32 + 16), 4u);  // total_frames: the video chunks
    EXPECT_EQ(le32(f, 32 + 24), 2u);  // streams
    EXPECT_EQ(le32(f, 32 + 32), 640u);
    EXPECT_EQ(le32(f, 32 + 36), 272u);
    // The first stream list follows avih's 56 bytes of data, at offset 88.
    std::size_t strl = 32 + 56;
    // The second handler is built with a count because a string made from "\0\0\0\0" would end at
    // its first zero and be empty.
    const std::vector<std::string> handlers = {"XVID", std::string(4, '\0')};
    // Both streams have sample_size 0, so their lengths are chunk counts.
    const std::vector<std::uint32_t> lengths = {4, 2};
    for (std::size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        ASSERT_EQ(fourcc(f, strl), "LIST");
        EXPECT_EQ(fourcc(f, strl + 8), "strl");
        std::size_t strh = strl + 12;
        ASSERT_EQ(fourcc(f, strh), "strh");
        const avi_stream_header& want = layout.streams[s].header;
        EXPECT_EQ(fourcc(f, strh + 8), std::string(want.type, 4));
        EXPECT_EQ(fourcc(f, strh + 12), handlers[s]);
        EXPECT_EQ(le32(f, strh + 8 + 20), static_cast<std::uint32_t>(want.scale));
        EXPECT_EQ(le32(f, strh + 8 + 24), static_cast<std::uint32_t>(want.rate));
        EXPECT_EQ(le32(f, strh + 8 + 32), lengths[s]);
        EXPECT_EQ(le32(f, strh + 8 + 40), 0xFFFFFFFFu);  // quality as given
        // rcFrame: right and bottom as given.
        EXPECT_EQ(le32(f, strh + 8 + 48), 0u);
        EXPECT_EQ(le32(f, strh + 8 + 52), s == 0 ? (272u << 16 | 640u) : 0u);
        std::size_t strf = strh + 8 + 56;
        ASSERT_EQ(fourcc(f, strf), "strf");
        const bytes& format = layout.streams[s].format;
        ASSERT_EQ(le32(f, strf + 4), format.size());
        EXPECT_TRUE(std::equal(format.begin(), format.end(), f.begin() + static_cast<std::ptrdiff_t>(strf + 8)));
        // The pad byte is counted by the list around the chunk but not by the chunk's own size
        // field. The video format at 172 has 45 bytes, so the list ends at 172 + 45 + 1 = 218 and
        // its size field is 218 - 88 - 8 = 122.
        std::size_t after = strf + 8 + format.size() + format.size() % 2;
        if (format.size() % 2 != 0) {
            EXPECT_EQ(f[after - 1], 0);
        }
        EXPECT_EQ(le32(f, strl + 4), after - strl - 8);
        strl = after;
    }
    // JUNK directly behind the last stream list means that a file of one RIFF chunk carries no
    // super index; the room for them is filler.
    EXPECT_EQ(fourcc(f, strl), "JUNK");

    // The movi list starts where the header area ends, a multiple of 4096
    // with room for both super indexes.
    const std::size_t movi = 8192;
    ASSERT_EQ(fourcc(f, movi), "LIST");
    EXPECT_EQ(fourcc(f, movi + 8), "movi");
    std::size_t pos = movi + 12;
    // The identifier is the stream's number in two digits, then "dc" for video or "wb" for audio.
    const char* ids[] = {"00dc", "01wb"};
    std::vector<std::size_t> offsets;
    for (const piece& p : pieces) {
        raw_chunk c = chunk_at(f, pos);
        EXPECT_EQ(c.id, ids[p.stream]);
        ASSERT_EQ(c.size, p.data.size()) << "at " << pos;
        EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), f.begin() + static_cast<std::ptrdiff_t>(c.data)));
        // idx1 counts offsets from the "movi" type, not from the file's start. The first chunk, at
        // 8204, gets 8204 - 8200 = 4; it takes 8 + 5 + 1 bytes, so the second gets 18.
        offsets.push_back(pos - (movi + 8));
        pos = c.data + c.size;
        if (c.size % 2 != 0) {
            EXPECT_EQ(f[pos], 0) << "pad byte behind the chunk at " << c.data - 8;
            pos += 1;
        }
    }
    EXPECT_EQ(le32(f, movi + 4), pos - movi - 8);
    raw_chunk idx1 = chunk_at(f, pos);
    ASSERT_EQ(idx1.id, "idx1");
    // An entry has 16 bytes: identifier, flags, offset and size, four bytes each. Six pieces make
    // 96.
    ASSERT_EQ(idx1.size, 16 * pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::size_t e = idx1.data + 16 * i;
        EXPECT_EQ(fourcc(f, e), ids[pieces[i].stream]) << i;
        EXPECT_EQ(le32(f, e + 4), pieces[i].key ? 0x10u : 0u) << i;
        EXPECT_EQ(le32(f, e + 8), offsets[i]) << i;
        EXPECT_EQ(le32(f, e + 12), pieces[i].data.size()) << i;
    }
    // Nothing may follow idx1, and the RIFF size below counts the whole file but for its own first
    // 8 bytes.
    EXPECT_EQ(idx1.data + idx1.size, f.size());
    EXPECT_EQ(le32(f, 4), f.size() - 8);

    // What the checker saw agrees.
    ASSERT_EQ(w.check.chunks.size(), pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(w.check.chunks[i].stream, static_cast<std::uint32_t>(pieces[i].stream)) << i;
        EXPECT_EQ(w.check.chunks[i].key, pieces[i].key) << i;
    }
}

// Two chunks show what each rule does: the first has the length under test, and the position of
// the second tells how far the first was padded.
TEST(StreamsLayout, PaddingRules) {
    struct row {
        vavi_padding padding;
        std::int32_t length;
        std::uint32_t size_field;
        std::size_t span;  // from this chunk's header to the next one's
    };
    // Under `riff` the size field is the true length and one uncounted byte makes it even: 5 bytes
    // take 8 + 5 + 1 = 14. Under `inside_to_four` the field itself is rounded up: 5 bytes are
    // written as 8 and take 16. An empty chunk is a bare header under both.
    const std::vector<row> rows = {
        {vavi_padding::riff, 0, 0, 8},           {vavi_padding::riff, 1, 1, 10},
        {vavi_padding::riff, 2, 2, 10},          {vavi_padding::riff, 3, 3, 12},
        {vavi_padding::riff, 4, 4, 12},          {vavi_padding::riff, 5, 5, 14},
        {vavi_padding::inside_to_four, 0, 0, 8}, {vavi_padding::inside_to_four, 1, 4, 12},
        {vavi_padding::inside_to_four, 3, 4, 12}, {vavi_padding::inside_to_four, 4, 4, 12},
        {vavi_padding::inside_to_four, 5, 8, 16},
    };
    for (const row& r : rows) {
        SCOPED_TRACE((r.padding == vavi_padding::riff ? "riff, length " : "to four, length ") +
                     std::to_string(r.length));
        bytes data = test::random_bytes(static_cast<std::size_t>(r.length), 9);
        // Four bytes need no padding under either rule, so the second chunk has the same size
        // field in each row and idx1 starts 12 bytes behind its header.
        bytes next = test::text("next");
        written w = write_pieces(layout_of({video_stream("MJPG", 320, 240, 1, 25)}, r.padding),
                                 {{0, data, true}, {0, next, true}});
        const bytes& f = w.file;
        const std::size_t first = 4096 + 12;  // one stream: the header area ends at 4096
        ASSERT_EQ(fourcc(f, 4096 + 8), "movi");
        EXPECT_EQ(le32(f, first + 4), r.size_field);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(first + 8)));
        for (std::size_t i = first + 8 + data.size(); i < first + r.span; ++i) EXPECT_EQ(f[i], 0) << "pad at " << i;
        EXPECT_EQ(fourcc(f, first + r.span), "00dc");
        EXPECT_EQ(le32(f, first + r.span + 4), 4u);
        // idx1 has the size field and the offset of the second chunk.
        std::size_t idx1 = first + r.span + 12;
        ASSERT_EQ(fourcc(f, idx1), "idx1");
        EXPECT_EQ(le32(f, idx1 + 8 + 12), r.size_field);
        // The second entry's offset field. The first chunk has offset 4, so this one is 4 plus the
        // span, 20 for 5 bytes padded to 8.
        EXPECT_EQ(le32(f, idx1 + 8 + 16 + 8), 4 + r.span);
    }
}

// With avisalvage's choices spelled out by hand, the general writer makes
// exactly the file the layout model of that tool describes.
TEST(StreamsLayout, AvisalvagesLayoutThroughTheGeneralOpen) {
    const std::int32_t image = 720 * 480 * 3;
    vavi_layout l;
    // 1000000 / 30 with the fraction dropped.
    l.main_header.micro_sec_per_frame = 33333;
    l.main_header.max_bytes_per_sec = image;
    l.main_header.flags = 0x10;
    l.main_header.suggested_buffer_size = image;
    l.main_header.width = 720;
    l.main_header.height = 480;
    vavi_stream s;
    s.header = stream_header("vids", "xvid", 1, 30, 0);
    // Replaces the -1 that stream_header sets, as the comparison below covers each byte of the
    // header.
    s.header.quality = 0;
    s.header.suggested_buffer_size = image;
    avi_video_format f{40, 720, 480, 1, 24, static_cast<std::int32_t>(le32(test::text("xvid"), 0)), image, 0, 0, 0, 0};
    s.format = video_format_bytes(f);
    l.streams = {s};
    l.padding = vavi_padding::inside_to_four;
    l.header_area_end = 4096;
    std::vector<bytes> frames;
    std::vector<piece> pieces;
    // The lengths leave 1, 0, 3, 0 and 2 over a multiple of four, one of them being an empty
    // frame, so each amount of padding from none to three bytes occurs.
    for (std::size_t n : {1u, 4u, 7u, 0u, 130u}) {
        frames.push_back(test::random_bytes(n, n));
        pieces.push_back({0, frames.back(), true});
    }
    written w = write_pieces(l, pieces, avi_check::layout::salvage);
    EXPECT_EQ(w.file, test::expected_avi(frames));
}

// A fixed mix of video and audio chunks that depends on nothing but its arguments, so a test can
// write the same pieces again. Each tenth video frame is a key frame, starting with the first, and
// two of three video frames are followed by an audio chunk: 120 frames bring 80 of them.
std::vector<piece> interleaved(int video_frames, std::uint64_t seed) {
    std::vector<piece> pieces;
    for (int i = 0; i < video_frames; ++i) {
        // Sizes jump about between 1 and 3000 for the frame counts used here, odd and even ones
        // mixed: frame 0 has 1 byte, frame 1 has 7919 % 3000 + 1 = 1920, frame 3 has 2757.
        std::size_t size = static_cast<std::size_t>((i * 7919) % 3000 + (i % 7 == 3 ? 0 : 1));
        pieces.push_back({0, test::random_bytes(size, seed + static_cast<std::uint64_t>(i)), i % 10 == 0});
        if (i % 3 != 2) {
            // 200 to 356 bytes, always a multiple of 4, so that a chunk holds whole samples of the
            // PCM stream and its length in samples comes out even.
            pieces.push_back({1, test::random_bytes(4 * (50 + static_cast<std::size_t>(i % 40)), seed * 7 + static_cast<std::uint64_t>(i)), true});
        }
    }
    return pieces;
}

// With 64 KB for the first RIFF chunk, header area included, and 32 KB for each later one, a few
// hundred small pieces are enough to need many of them.
vavi_limits small_limits() {
    vavi_limits l;
    l.first_riff = 64 * 1024;
    l.avix = 32 * 1024;
    return l;
}

TEST(StreamsOpenDml, EveryStreamIndexedInEveryRiffChunk) {
    vavi_layout layout = layout_of({video_stream("H264", 1280, 720, 1, 25), pcm_stream()});
    layout.limits = small_limits();
    const std::vector<piece> pieces = interleaved(400, 11);
    written w = write_pieces(layout, pieces);
    const avi_check::report& r = w.check;
    EXPECT_GT(r.riff_count, 10u);
    EXPECT_TRUE(r.has_odml_index);

    // Every chunk in order, with its key flag as given and its bytes.
    ASSERT_EQ(r.chunks.size(), pieces.size());
    std::uint64_t video = 0;
    // The audio length is kept in bytes because the stream counts samples, so its number of chunks
    // says nothing about it.
    std::uint64_t audio_bytes = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(r.chunks[i].stream, static_cast<std::uint32_t>(pieces[i].stream)) << i;
        EXPECT_EQ(r.chunks[i].key, pieces[i].key) << i;
        ASSERT_EQ(r.chunks[i].size, pieces[i].data.size()) << i;
        EXPECT_TRUE(std::equal(pieces[i].data.begin(), pieces[i].data.end(),
                               w.file.begin() + static_cast<std::ptrdiff_t>(r.chunks[i].offset)))
            << i;
        if (pieces[i].stream == 0) ++video;
        else audio_bytes += pieces[i].data.size();
    }
    ASSERT_EQ(r.streams.size(), 2u);
    EXPECT_EQ(r.streams[0].length, video);
    EXPECT_EQ(r.streams[1].length, audio_bytes / 4);  // samples of 4 bytes
    EXPECT_EQ(r.stream_length, video);
    EXPECT_LT(r.total_frames, video);  // avih: the first RIFF chunk's frames

    // The audio stream's super index counts samples, not chunks.
    const bytes& f = w.file;
    // Tries each offset from avih up to the movi list until the audio stream's super index turns
    // up. The chunk identifier it indexes lies 16 bytes behind the start of "indx", past its
    // header and the first two fields.
    std::size_t pos = 24;
    std::uint64_t durations = 0;
    bool found = false;
    for (; pos + 8 < 8192; ++pos) {
        if (fourcc(f, pos) == "indx" && fourcc(f, pos + 16) == "01wb") {
            found = true;
            std::uint32_t entries = le32(f, pos + 12);
            EXPECT_EQ(entries, r.riff_count);
            // The entries start 24 bytes into the chunk's data and take 16 bytes each, the last
            // four being the duration. One entry per RIFF chunk, added up, has to give the whole
            // stream.
            for (std::uint32_t e = 0; e < entries; ++e) durations += le32(f, pos + 8 + 24 + 16 * e + 12);
            break;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(durations, audio_bytes / 4);
}

TEST(StreamsOpenDml, HeaderAreaHoldsTheSuperIndexesItWasMadeFor) {
    struct row {
        const char* name;
        std::size_t streams;
        std::int32_t max_parts;
        std::int64_t header_area_end;
        std::size_t movi;            // where the first movi list starts
        std::int32_t parts_written;  // before the size limit
    };
    // A zero in `parts_written` means the limit is never met, and a zero in `movi` that the area
    // is worked out below. For one stream the fixed parts take 520 bytes and 223 entries 3568,
    // together 4088, so 4096 just holds them. A second stream brings this to 7802, hence 8192.
    const std::vector<row> rows = {
        {"one stream, room for 223", 1, 223, 0, 4096, 0},
        {"two streams, room for 223", 2, 223, 0, 8192, 0},
        {"five streams, room for 4", 5, 4, 0, 4096, 4},
        {"an area given for 3 parts of 2 streams", 2, 223, 0, 0, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<vavi_stream> streams = {video_stream("MJPG", 64, 64, 1, 30)};
        while (streams.size() < r.streams) streams.push_back(mp3_stream());
        vavi_layout layout = layout_of(streams);
        layout.limits = small_limits();
        layout.limits.max_parts = r.max_parts;
        std::size_t movi = r.movi;
        if (movi == 0) {
            // Exactly the header lists with two super indexes of 3 entries
            // and the JUNK chunk's header.
            std::int64_t fixed = 12 + 12 + 64 + 268 + 8;
            for (const vavi_stream& s : streams) fixed += 12 + 64 + 8 + static_cast<std::int64_t>(s.format.size()) + 32;
            // 16 bytes an entry, two streams, three RIFF chunks. max_parts stays at 223 in this
            // row, so it is the given area that stops the writer after three.
            layout.header_area_end = fixed + 16 * 2 * 3;
            movi = static_cast<std::size_t>(layout.header_area_end);
        }
        test::temp_dir dir;
        std::string path = dir / "out.avi";
        auto w = vavi_open_streams(path, layout);
        ASSERT_TRUE(w);
        bytes chunk = test::random_bytes(1000, 3);
        vavi_add_result last = vavi_add_result::added;
        // About 2 MB in all, some 60 RIFF chunks of 32 KB: well under 223 but far more than 3 or
        // 4, so just the rows with little room run into the limit.
        for (int i = 0; i < 2000 && last == vavi_add_result::added; ++i) {
            last = vavi_add_chunk(*w, i % static_cast<int>(r.streams), chunk.data(), 1000, true);
        }
        EXPECT_EQ(last, r.parts_written > 0 ? vavi_add_result::size_limit : vavi_add_result::added);
        // Being refused for size is no error of the writer: it still closes with 0, and the file
        // must be sound with what it took before.
        ASSERT_EQ(vavi_close(std::move(w)), 0);
        bytes f = test::read_bytes(path);
        avi_check::report check = avi_check::check_avi(f, avi_check::layout::any);
        EXPECT_TRUE(check.ok()) << check.describe();
        EXPECT_EQ(fourcc(f, movi), "LIST");
        EXPECT_EQ(fourcc(f, movi + 8), "movi");
        if (r.parts_written > 0) {
            EXPECT_EQ(check.riff_count, static_cast<std::uint32_t>(r.parts_written));
        }
    }
}

TEST(StreamsWriter, RefusesUnusableLayoutsWithoutCreatingAFile) {
    struct row {
        const char* name;
        // Breaks one thing in a layout that is otherwise usable, so a refusal can come from that
        // alone. A plain function pointer will do as the lambdas capture nothing.
        void (*spoil)(vavi_layout&);
    };
    const std::vector<row> rows = {
        {"no stream", [](vavi_layout& l) { l.streams.clear(); }},
        {"101 streams", [](vavi_layout& l) { l.streams.resize(101, l.streams[1]); }},
        {"a text stream", [](vavi_layout& l) { std::memcpy(l.streams[1].header.type, "txts", 4); }},
        {"scale 0", [](vavi_layout& l) { l.streams[0].header.scale = 0; }},
        {"rate 0", [](vavi_layout& l) { l.streams[1].header.rate = 0; }},
        {"negative sample size", [](vavi_layout& l) { l.streams[1].header.sample_size = -4; }},
        {"no RIFF chunk allowed", [](vavi_layout& l) { l.limits.max_parts = 0; }},
        {"header area too small", [](vavi_layout& l) { l.header_area_end = 600; }},
        {"header area too large", [](vavi_layout& l) { l.header_area_end = std::int64_t{1} << 30; }},
    };
    for (const row& r : rows) {
        test::temp_dir dir;
        vavi_layout l = layout_of({video_stream("XVID", 64, 48, 1, 25), mp3_stream()});
        r.spoil(l);
        // Cleared so that the EINVAL below must come from this call and not from an earlier row.
        errno = 0;
        EXPECT_FALSE(vavi_open_streams(dir / "out.avi", l)) << r.name;
        EXPECT_EQ(errno, EINVAL) << r.name;
        EXPECT_FALSE(test::fs::exists(dir / "out.avi")) << r.name;
    }
    // 100 streams are fine.
    test::temp_dir dir;
    // The identifier has two digits for the stream, so numbers end at 99 and a hundred streams are
    // the most. Writing to the last one also leaves the other 99 without a chunk, which must still
    // give a sound file.
    vavi_layout l = layout_of({video_stream("XVID", 64, 48, 1, 25)});
    l.streams.resize(100, mp3_stream());
    auto w = vavi_open_streams(dir / "out.avi", l);
    ASSERT_TRUE(w);
    bytes data = test::text("abc");
    EXPECT_EQ(vavi_add_chunk(*w, 99, data.data(), 3, true), vavi_add_result::added);
    ASSERT_EQ(vavi_close(std::move(w)), 0);
    avi_check::report check = avi_check::check_avi_file(dir / "out.avi", avi_check::layout::any);
    EXPECT_TRUE(check.ok()) << check.describe();
    ASSERT_EQ(check.chunks.size(), 1u);
    EXPECT_EQ(check.chunks[0].id, "99wb");
}

// The streams here are 0 and 1, so -1 and 2 lie just outside. Each refusal has to leave the writer
// usable and the file unchanged, which the single chunk found at the end proves.
TEST(StreamsWriter, RefusedChunksWriteNothing) {
    test::temp_dir dir;
    auto w = vavi_open_streams(dir / "out.avi", layout_of({video_stream("XVID", 64, 48, 1, 25), mp3_stream()}));
    ASSERT_TRUE(w);
    bytes data(16, 'x');
    EXPECT_EQ(vavi_add_chunk(*w, -1, data.data(), 16, true), vavi_add_result::invalid);
    EXPECT_EQ(vavi_add_chunk(*w, 2, data.data(), 16, true), vavi_add_result::invalid);
    EXPECT_EQ(vavi_add_chunk(*w, 0, data.data(), -1, true), vavi_add_result::invalid);
    EXPECT_EQ(vavi_add_chunk(*w, 1, nullptr, 16, true), vavi_add_result::invalid);
    // The buffer has just 16 bytes, so the length must be turned down before any data is read.
    EXPECT_EQ(vavi_add_chunk(*w, 0, data.data(), 0x7FFFFFFF, true), vavi_add_result::invalid);
    // A null pointer is accepted when the length is 0, and makes an empty chunk.
    EXPECT_EQ(vavi_add_chunk(*w, 1, nullptr, 0, true), vavi_add_result::added);
    ASSERT_EQ(vavi_close(std::move(w)), 0);
    avi_check::report check = avi_check::check_avi_file(dir / "out.avi", avi_check::layout::any);
    EXPECT_TRUE(check.ok()) << check.describe();
    ASSERT_EQ(check.chunks.size(), 1u);
    EXPECT_EQ(check.chunks[0].id, "01wb");
    EXPECT_EQ(check.chunks[0].size, 0u);
}

// ffprobe reads a two-stream file, also one past the first RIFF chunk, and
// finds both streams with every packet and the video's key frames.
TEST(StreamsWriter, FfprobeSeesEveryStreamAndPacket) {
    if (output_of("ffprobe -version") == "FAILED") GTEST_SKIP() << "ffprobe is not installed";
    test::temp_dir dir;
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "past the first RIFF chunk" : "one RIFF chunk");
        // Not an intra-only codec, for which ffmpeg would call every
        // packet a key frame.
        vavi_layout layout = layout_of({video_stream("XVID", 320, 240, 1, 25), pcm_stream()});
        if (small) layout.limits = small_limits();
        const std::vector<piece> pieces = interleaved(120, 5);
        std::string path = dir / "two.avi";
        auto w = vavi_open_streams(path, layout);
        ASSERT_TRUE(w);
        std::size_t video = 0, audio = 0, keys = 0;
        for (const piece& p : pieces) {
            ASSERT_EQ(vavi_add_chunk(*w, p.stream, p.data.data(), static_cast<std::int32_t>(p.data.size()), p.key),
                      vavi_add_result::added);
            (p.stream == 0 ? video : audio) += 1;
            // Audio pieces are all marked as keys, but the packets counted below are the video's,
            // so they are left out here.
            keys += p.stream == 0 && p.key ? 1 : 0;
        }
        ASSERT_EQ(vavi_close(std::move(w)), 0);
        const std::string file = " '" + path + "'";
        // One line per stream, in stream order: "mpeg4,video,120" and "pcm_s16le,audio,80" for
        // these pieces.
        EXPECT_EQ(output_of("ffprobe -v quiet -count_packets -show_entries stream=codec_name,codec_type,nb_read_packets "
                            "-of csv=p=0" + file),
                  "mpeg4,video," + std::to_string(video) + "\npcm_s16le,audio," + std::to_string(audio) + "\n");
        // ffprobe prints one line of flags per packet, with a K for a key frame; grep counts those
        // lines, 12 for 120 frames.
        EXPECT_EQ(output_of("ffprobe -v quiet -select_streams v -show_entries packet=flags -of csv=p=0" + file +
                            " | grep -c K"),
                  std::to_string(keys) + "\n");
    }
}

using test::file_size_limit;

// A write that fails anywhere in a file of two streams past its first
// RIFF chunk: what reached the disk is completed into a sound file whose
// chunks are the first ones written, each with its stream, bytes and key
// flag.
TEST(StreamsWriter, AFailedWriteLeavesTheChunksThatReachedTheDisk) {
    vavi_layout layout = layout_of({video_stream("XVID", 320, 240, 1, 25), pcm_stream()});
    layout.limits = small_limits();
    const std::vector<piece> pieces = interleaved(150, 21);
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    std::int64_t full_size = 0;
    {
        // A run without a limit gives the full size, which bounds the loop below, and shows that
        // the file has enough RIFF chunks for the limits to fall in several of them.
        written w = write_pieces(layout, pieces);
        full_size = static_cast<std::int64_t>(w.file.size());
        ASSERT_GT(w.check.riff_count, 4u);
    }
    // The lowest limit lies 2000 bytes past the header area, where the first two chunks, 10 and
    // 208 bytes long, already fit; so at least one chunk must survive. As each limit is below the
    // full size, each round has to fail somewhere.
    for (std::int64_t limit = 8192 + 2000; limit < full_size; limit += 3517) {
        const std::string at = "limit " + std::to_string(limit);
        int closed = 0;
        {
            // Holds for this block, so opening, adding and closing all run under the limit, and
            // the file is examined after it.
            file_size_limit lowered(limit);
            auto w = vavi_open_streams(path, layout);
            ASSERT_TRUE(w) << at;
            for (const piece& p : pieces) {
                ASSERT_EQ(vavi_add_chunk(*w, p.stream, p.data.data(), static_cast<std::int32_t>(p.data.size()), p.key),
                          vavi_add_result::added)
                    << at;
                // A failed write does not show in the result of the call, which is still `added`;
                // it has to be asked for. If it has not shown by the last piece, closing meets it,
                // and closing reports EFBIG in both cases.
                if (vavi_error(*w) != 0) break;
            }
            closed = vavi_close(std::move(w));
        }
        EXPECT_EQ(closed, EFBIG) << at;
        bytes file = test::read_bytes(path);
        EXPECT_LE(static_cast<std::int64_t>(file.size()), limit) << at;
        avi_check::report r = avi_check::check_avi(file, avi_check::layout::any);
        ASSERT_TRUE(r.ok()) << at << ":\n" << r.describe();
        ASSERT_GT(r.chunks.size(), 0u) << at;
        ASSERT_LE(r.chunks.size(), pieces.size()) << at;
        // Without room for idx1 the file goes without one and says so in
        // avih's flags; then no index tells key frames.
        const bool indexed = (le32(file, 32 + 12) & 0x10) != 0;
        // Chunk i must be piece i: the survivors are an unbroken run from the first piece on, with
        // none skipped, cut short or swapped.
        for (std::size_t i = 0; i < r.chunks.size(); ++i) {
            ASSERT_EQ(r.chunks[i].stream, static_cast<std::uint32_t>(pieces[i].stream)) << at << ", chunk " << i;
            ASSERT_EQ(r.chunks[i].size, pieces[i].data.size()) << at << ", chunk " << i;
            ASSERT_TRUE(std::equal(pieces[i].data.begin(), pieces[i].data.end(),
                                   file.begin() + static_cast<std::ptrdiff_t>(r.chunks[i].offset)))
                << at << ", chunk " << i;
            if (indexed) {
                ASSERT_EQ(r.chunks[i].key, pieces[i].key) << at << ", chunk " << i;
            }
        }
    }
}

}  // namespace
