// Request options and split point selection.
#ifndef LUMBREL_PIPELINE_SPLIT_H
#define LUMBREL_PIPELINE_SPLIT_H

#include <cstdint>

struct mp4_context_t;
struct mp4_failure_t;
struct moov_t;
class track_reader_t;

enum {
  OUTPUT_FORMAT_MP4 = 0,
  OUTPUT_FORMAT_FLV = 3,
  OUTPUT_FORMAT_TS = 4,
};
enum {
  INPUT_FORMAT_FLV = 1,
};

constexpr uint64_t MP4_MAX_MOOV_SIZE_DEFAULT = 32ull << 20;

// One request's query. Keys whose values nothing reads (client, bitrate)
// are accepted and passed over.
struct mp4_split_options_t {
  float start = 0;
  int64_t start_offset = 0;
  float end = 0;
  int adaptive = 0;
  int index_lookup = 0;
  int output_format = OUTPUT_FORMAT_MP4;
  int input_format = 0;
  uint32_t index_number = 0;
  int64_t fragment_key = 0;
  // Cut exactly at start and end (the edit list hides what the keyframes
  // add) instead of moving the cut to keyframes.
  int exact_cut = 0;
  int exact_asked = 0;  // the query named exact: its children's URIs say so too
  // The largest moov an answer may write (LumbrelMaxMoovSize): a cut whose
  // moov would be larger is refused before its memory is taken.
  uint64_t max_moov_size = MP4_MAX_MOOV_SIZE_DEFAULT;
};

// The stretch of the presentation timeline an answer shows, in movie ticks:
// chosen by the split, followed by the writer for every track's edit list,
// and part of what a written moov depends on. A whole movie (no start, no
// end) is no cut: its tracks keep their own edits.
constexpr uint64_t CUT_WINDOW_OPEN = UINT64_MAX;  // an end that runs to each track's own end
struct cut_window_t {
  bool exact = false;     // asked exactly: the window starts at the picture shown at start
  bool timeline = false;  // a cut: start and end below hold
  uint64_t start = 0;
  uint64_t end = CUT_WINDOW_OPEN;
  // A start placed on a picture (a keyframe, or the one shown at an exact
  // start): where that picture is shown, in its track's own ticks (start
  // rounds it down to movie ticks), so that every track's edit starts at
  // that very moment. Scale 0: start is all there is.
  uint64_t start_ticks = 0;
  uint32_t start_scale = 0;
  bool operator<(cut_window_t const& other) const;
};

int ends_with(char const* str, char const* tail);

// 1 when the query is acceptable, 0 when the request is to be refused.
int mp4_split_options_set(mp4_split_options_t* options, char const* args_data, unsigned int args_size);

// Whether the movie's time scales and tables allow any split (refused
// before anything is built for it); *failure says why not.
int mp4_split_check(moov_t const* moov, int verbosity, mp4_failure_t* failure);
// The ranges over a movie that passed the check; tracks: per track of the
// movie, the request's reader of its samples (null: none). *window: the
// part of the timeline the answer shows. 0 when no track keeps a sample.
int mp4_split_ranges(moov_t const* moov, track_reader_t* const* tracks, int verbosity, unsigned int* start_sample,
                     unsigned int* end_sample, cut_window_t* window, mp4_split_options_t const* options);
// The same of a cut in movie ticks, from start to end (0: no end; else
// not before start); exact as the query's exact.
int mp4_split_ticks(moov_t const* moov, track_reader_t* const* tracks, int verbosity, uint64_t start, uint64_t end,
                    bool exact, unsigned int* start_sample, unsigned int* end_sample, cut_window_t* window);

#endif
