// The tracks an export makes rather than joins: a keyframe timelapse of
// its pictures, and the wall clock as text.
#ifndef LUMBREL_TIMELINE_EXPORT_TRACKS_H
#define LUMBREL_TIMELINE_EXPORT_TRACKS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4_io_box.h"
#include "recording.h"
#include "track_samples.h"

// A timelapse's pictures a second of its own time, at most.
constexpr uint32_t TIMELAPSE_MAX_RATE = 30;

// A keyframe timelapse of a picture track's kept samples [s, e): its sync
// samples alone, each shown speed times shorter, at most
// TIMELAPSE_MAX_RATE of them a second (the others dropped evenly). Its
// samples are the track's, read through its reader (which must outlive it).
class timelapse_samples_t : public track_samples_t {
 public:
  struct picture_t {
    uint32_t sample;  // in the track
    uint64_t time;    // in the timelapse, the track's ticks
  };
  timelapse_samples_t(track_reader_t& track, uint32_t s, uint32_t e, uint32_t speed, uint32_t scale);
  uint32_t count() const override { return static_cast<uint32_t>(pictures_.size()); }
  uint64_t bytes() const override { return pictures_.size() * sizeof(picture_t); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

  track_reader_t& track() const { return track_; }
  std::vector<picture_t> const& pictures() const { return pictures_; }
  uint64_t end() const { return end_; }

 private:
  track_reader_t& track_;
  std::vector<picture_t> pictures_;
  uint64_t end_ = 0;
};

// The wall clock of an export's timeline as tx3g text, a sample a second
// ("2027-01-02 14:00:05") in ticks of CLOCK_SCALE, its bytes from memory
// at base of the export's address space, in one chunk.
constexpr uint32_t CLOCK_SCALE = 1000;

class clock_samples_t : public track_samples_t {
 public:
  // time: each file's start on the export's timeline (nanoseconds, and
  // one more for its end); files: their starts on the wall clock.
  clock_samples_t(std::vector<int64_t> const& time, std::vector<placed_recording_t> const& files,
                  uint64_t base);
  uint32_t count() const override { return static_cast<uint32_t>(offsets_.size() - 1); }
  uint64_t bytes() const override { return bytes_.size() + offsets_.size() * sizeof(uint32_t); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

  std::vector<unsigned char> const& data() const { return bytes_; }
  uint64_t base() const { return base_; }
  uint64_t end() const { return end_; }
  // Sample j's bytes: [offset(j), offset(j + 1)) of data().
  uint32_t offset(uint32_t j) const { return offsets_[j]; }

 private:
  uint64_t base_;
  uint64_t end_ = 0;
  std::vector<unsigned char> bytes_;
  std::vector<uint32_t> offsets_;
};

// The clock's track: the pictures' headers where it needs some, its own
// time scale, handler and tx3g description, a null media header.
std::unique_ptr<trak_t> clock_trak(trak_t const* pictures, uint32_t track_id);

#endif
