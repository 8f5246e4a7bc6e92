// The slices a request reads, and the directory of a track read from its
// sample index.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "track_directory.h"

bool slice_reader_t::read(uint64_t offset, void* out, size_t n) {
  unsigned char* to = static_cast<unsigned char*>(out);
  while (!failed_ && n != 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      failed_ = true;
      break;
    }
    ssize_t const got = pread(fd_, to, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed_ = true;  // an error, or the file ends before the slice does
      break;
    }
    size_t const had = static_cast<size_t>(got);
    to += had;
    n -= had;
    offset += had;
    bytes_read_ += had;
  }
  return !failed_;
}

namespace {

// The sync samples of an index, 0-based and in order: the only per-sample
// list the directory keeps beside the index.
std::vector<uint32_t> sync_samples(trak_t const* trak) {
  std::vector<uint32_t> syncs;
  for (uint32_t j = 0; j != trak->sample_count; ++j)
    if (trak->samples[j].flags & SAMPLE_FLAG_SYNC) syncs.push_back(j);
  return syncs;
}

class index_samples_t final : public track_samples_t {
 public:
  index_samples_t(trak_t const* trak, bool sync_table) : trak_(trak), sync_table_(sync_table) {
    if (sync_table_) syncs_ = sync_samples(trak);
    chunks_ = static_cast<uint32_t>(std::min<size_t>(trak->chunk_count, trak->chunks.size()));
    for (uint32_t j = 0; j != trak->sample_count; ++j)
      least_offset_ = std::min(least_offset_, static_cast<int32_t>(trak->samples[j].cto));
  }
  uint32_t count() const override { return trak_->sample_count; }
  uint64_t bytes() const override { return sizeof *this + table_bytes(syncs_); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

  trak_t const* trak_;
  bool sync_table_;
  std::vector<uint32_t> syncs_;
  uint32_t chunks_ = 0;
  int32_t least_offset_ = 0;
};

class index_reader_t final : public track_reader_t {
 public:
  explicit index_reader_t(index_samples_t const& d)
      : d_(d), samples_(d.trak_->samples), stbl_(trak_stbl(d.trak_)) {}

  uint32_t count() const override { return d_.count(); }
  uint32_t chunk_count() const override { return d_.chunks_; }
  bool has_sync_table() const override { return d_.sync_table_; }
  // As the track's tables have them (a fragmented movie's rebuilt ones).
  uint32_t constant_size() const override { return stbl_ && stbl_->stsz ? stbl_->stsz->sample_size : 0; }
  bool has_offsets() const override { return stbl_ && stbl_->ctts; }
  bool signed_offsets() const override { return has_offsets() && stbl_->ctts->version == 1; }

  uint64_t time_of(uint32_t j) override { return samples_[std::min(j, count())].pts - samples_[0].pts; }
  uint32_t sample_at(uint64_t t) override {
    uint64_t const origin = samples_[0].pts;
    auto const end = samples_.begin() + count();
    return static_cast<uint32_t>(std::partition_point(samples_.begin(), end,
                                                      [origin, t](trak_sample_t const& sample) {
                                                        return sample.pts - origin < t;
                                                      }) -
                                 samples_.begin());
  }
  int32_t offset_of(uint32_t j) override { return j < count() ? static_cast<int32_t>(samples_[j].cto) : 0; }
  int32_t least_offset() const override { return d_.least_offset_; }
  bool is_sync(uint32_t j) override { return j < count() && (samples_[j].flags & SAMPLE_FLAG_SYNC) != 0; }
  uint32_t sync_at_or_before(uint32_t j) override {
    uint32_t const n = count();
    if (!d_.sync_table_ || d_.syncs_.empty() || n == 0) return std::min(j, n);
    auto const& syncs = d_.syncs_;
    auto const it = std::upper_bound(syncs.begin(), syncs.end(), std::min(j, n - 1));
    return it == syncs.begin() ? syncs.front() : *(it - 1);
  }
  uint32_t sync_after(uint32_t j) override {
    uint32_t const n = count();
    if (!d_.sync_table_) return j < n ? j + 1 : n;
    auto const it = std::upper_bound(d_.syncs_.begin(), d_.syncs_.end(), j);
    return it == d_.syncs_.end() ? n : *it;
  }

  uint32_t chunk_of(uint32_t j) override {
    auto const& chunks = d_.trak_->chunks;
    auto const end = chunks.begin() + d_.chunks_;
    return static_cast<uint32_t>(std::partition_point(chunks.begin(), end,
                                                      [j](trak_chunk_t const& k) {
                                                        return uint64_t{k.first_sample} + k.sample_count <= j;
                                                      }) -
                                 chunks.begin());
  }
  chunk_info_t chunk(uint32_t k) override {
    if (k >= d_.chunks_) return {};
    trak_chunk_t const& c = d_.trak_->chunks[k];
    return {c.first_sample, c.sample_count, c.sample_description_index, c.offset};
  }

  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    end = std::min(end, count());
    uint32_t k = first < end ? chunk_of(first) : 0;
    for (uint32_t j = first; j < end; ++j) {
      while (k + 1 < d_.chunks_ && uint64_t{d_.trak_->chunks[k].first_sample} + d_.trak_->chunks[k].sample_count <= j)
        ++k;
      trak_sample_t const& s = samples_[j];
      sample_info_t info;
      info.number = j;
      info.dts = s.pts - samples_[0].pts;
      info.duration = samples_[j + 1].pts - s.pts;
      info.cto = static_cast<int32_t>(s.cto);
      info.size = s.size;
      info.pos = s.pos;
      info.description = k < d_.chunks_ ? d_.trak_->chunks[k].sample_description_index : 0;
      info.sync = (s.flags & SAMPLE_FLAG_SYNC) != 0;
      if (!each(info)) break;
    }
    return true;
  }

 private:
  index_samples_t const& d_;
  std::vector<trak_sample_t> const& samples_;
  stbl_t const* stbl_;
};

std::unique_ptr<track_reader_t> index_samples_t::open(slice_reader_t&) const {
  return std::make_unique<index_reader_t>(*this);
}

}  // namespace

std::unique_ptr<track_samples_t const> samples_from_index(trak_t const* trak, bool fragmented) {
  if (trak->sample_count == 0 || trak->samples.size() <= trak->sample_count) return nullptr;
  bool sync_table = trak_stbl(trak) && trak_stbl(trak)->stss;
  if (fragmented)
    sync_table = std::any_of(trak->samples.begin(), trak->samples.begin() + trak->sample_count,
                             [](trak_sample_t const& s) { return !(s.flags & SAMPLE_FLAG_SYNC); });
  return std::make_unique<index_samples_t>(trak, sync_table);
}

track_readers_t::track_readers_t(std::vector<track_samples_t const*> const& tracks, slice_reader_t& file) {
  for (track_samples_t const* t : tracks) {
    owned_.push_back(t ? t->open(file) : nullptr);
    readers_.push_back(owned_.back().get());
  }
}

index_tracks_t::index_tracks_t(moov_t const* moov, bool fragmented) {
  std::vector<track_samples_t const*> tracks;
  for (uint32_t i = 0; i != static_cast<uint32_t>(moov->traks.size()); ++i) {
    trak_t const* trak = moov->traks[i].get();
    samples_.push_back(trak ? samples_from_index(trak, fragmented) : nullptr);
    tracks.push_back(samples_.back().get());
  }
  readers_ = std::make_unique<track_readers_t>(tracks, file_);
}
