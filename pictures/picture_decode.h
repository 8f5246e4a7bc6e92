// The decoder's side of a job: each picture decoded from its group's
// samples with libavcodec, scaled with libswscale (bit-exact), turned as
// the track shows it, laid on the canvas and written as a JPEG with
// libturbojpeg (accurate DCT), so that a build answers the same bytes
// every time. Runs in a decoder process, never in a server worker.
#ifndef LUMBREL_PICTURES_PICTURE_DECODE_H
#define LUMBREL_PICTURES_PICTURE_DECODE_H

#include <string>

#include "picture_job.h"

// Never throws: a refused allocation or a fault of the decoder is a failed
// result with its reason.
picture_result_t run_picture_job(picture_job_t const& job) noexcept;

// The decoder's and encoder's library versions ("lavc 59.37.100 sws
// 6.7.100 tj 2.1.5"): part of every picture's entity tag, so that an
// upgrade that changes the bytes changes the tag.
std::string picture_library_versions();

#endif
