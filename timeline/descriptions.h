// Sample descriptions across files: which decode alike, the names that
// carry parameter sets in the samples, and those parameter sets as they
// go in front of a sample.
#ifndef LUMBREL_TIMELINE_DESCRIPTIONS_H
#define LUMBREL_TIMELINE_DESCRIPTIONS_H

#include <cstdint>
#include <vector>

#include "mp4_io_box.h"

// Codecs one decoder plays through: avc1 and avc3 are one, as are hvc1
// and hev1 (they differ only in where the parameter sets travel).
uint32_t codec_family(uint32_t fourcc);

// The description that carries its parameter sets in-band, for an export
// whose pictures change them.
uint32_t in_band_fourcc(uint32_t fourcc);

// Descriptions that decode alike: the same codec, configuration and size
// of picture or sound. What else they hold (a bit rate box differs from
// file to file) is the first one's.
bool same_description(sample_entry_t const& a, sample_entry_t const& b);

// The parameter sets of a description as they go in front of a sample:
// each NAL unit with its length, as the samples carry theirs. Empty when
// the description has none.
std::vector<unsigned char> in_band_parameter_sets(sample_entry_t const& entry);

// A copy of a description, under another name; the pointers into its
// bytes point into the copy's.
sample_entry_t copy_description(sample_entry_t const& from, uint32_t fourcc);

#endif
