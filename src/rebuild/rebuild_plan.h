// rebuild_plan.h: what avirebuild writes, decided from the best evidence a
// damaged AVI file still holds.
//
//     avi_knowledge k = gather_avi_knowledge(source);
//     frame_evidence e = gather_frame_evidence(k, source);
//     rebuild_plan plan = plan_rebuild(k, e, overrides);
//     if (plan.video.input_stream < 0) { /* no frame at all */ }
//     auto writer = vavi_open_streams(path, plan.layout);
//
// plan_rebuild reads nothing: it decides from the structure the walk kept,
// what the frames said when they were read (frame_evidence.h) and the
// command line, so the same three always give the same plan, and a plan
// can be made from records written by hand. The evidence is that of the
// same knowledge; evidence gathered for another video stream counts as
// none for the one kept.
//
// The video stream kept is the stream number with the most video chunks.
// Only values players take count as evidence (header_bounds.h): a header's
// size or rate out of those bounds is passed over for the next source and
// named in set_aside, and so is a format block cut to its header.
// Each of its properties comes from the first that has it of: the command
// line; a surviving header list (its strh and strf, or avih for the size
// and rate), also a damaged one as far as its fields are whole; the first
// frames' own bitstream (the MPEG-4 VOL header or, where that leaves the
// rate open, the VOP time stamps; the H.264 SPS; the JPEG SOF; the DV
// header), taken where a header names the codec or the frames show it for
// sure (frames_show: several of the sampled frames agree, read strictly);
// then, with --like, the reference's header list (its first video
// stream's strh and strf, its avih); and last a fixed fallback, 720 x 480
// at 30 frames a second, and for the codec unknown_fourcc. Each property
// keeps the name of where it came from, for the summary. A surviving strf
// is kept with its extra bytes (codec setup data, a palette), its size and
// codec fields made to agree with what was chosen; where none survives
// whole, the reference's strf of the same codec stands in for it, and its
// extra bytes (the codec setup data) are taken where the frames carry none,
// else the setup headers of the reference's own first frames.
// The frames are later checked against the codec chosen only where at least
// half of the sampled first frames read as frames of it; otherwise the
// codec stays unknown (its code is written all the same).
//
// Every other stream number with audio chunks becomes an audio stream of
// the output, in the order of their numbers, described by the first that
// has it of: a surviving strl (strh and a whole WAVEFORMATEX, extra bytes
// and all); the frame headers in its first chunks (MPEG audio, AC-3,
// E-AC-3, AAC in ADTS frames), taken only where most chunks hold one and
// all agree and the samples do not read as PCM (smooth sound is no
// compressed stream: headers found in it are chance); --audio-format (PCM); the reference's strl of the same place
// among its audio streams (the n-th audio stream of the input takes the
// n-th of the reference), its start set from the video as for frame
// headers; beside DV video, the frames' audio auxiliary data (PCM at the
// rate and channels the camera recorded, where the stream's bytes a
// second agree); and last PCM inferred from the stream's bytes (infer_pcm,
// pcm_inference.h). A stream of none of these, or every stream under
// --no-audio, is left out (output_stream -1).
//
// The video is chosen in video_plan.h, the sound in audio_plan.h, the
// rate that the sound measures where nothing states it in sound_rate.h,
// and the format of PCM that nothing describes in pcm_inference.h; the
// records they fill are those of plan_records.h. plan_rebuild ties them
// together: the video, then the sound, then the rate from the sound and,
// where that gives PCM left out a rate to weigh its bytes against, the
// sound again.
#pragma once

#include "rebuild/avi_knowledge.h"
#include "rebuild/frame_evidence.h"
#include "rebuild/pcm_inference.h"
#include "rebuild/plan_records.h"
#include "rebuild/video_probe.h"

rebuild_plan plan_rebuild(const avi_knowledge& k, const frame_evidence& evidence, const plan_overrides& overrides);
