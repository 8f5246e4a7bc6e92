#include "timeline_process.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "camera_stream.h"
#include "export.h"
#include "movie_cache.h"
#include "page.h"
#include "spans.h"
#include "stream_name.h"
#include "timelapse_stream.h"
#include "timeline_json.h"
#include "wall_time.h"

namespace {

// The keys a request below a camera may give; any other is left alone.
char const* const QUERY_KEYS[] = {"from", "to", "duration", "exact", "speed", "download", "clock",
                                   "at", "w", "h", "q"};

struct camera_request_t {
  camera_index_t& index;
  timeline_config_t const& config;
  timeline_request_t const& request;
  std::string camera;
  std::map<std::string, std::string> query;
};

// The camera's snapshot, its new files prepared through the request's
// movies: the ones its answers then take from the cache.
std::shared_ptr<camera_snapshot_t const> snapshot_of(camera_request_t const& c, timeline_reply_t* result) {
  return c.index.snapshot(c.camera, &result->newly_unreadable, {c.request.cache, c.request.verbosity});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decoded(std::string const& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The known keys' values (whole names only: "fromage" is not "from").
bool parse_query(std::string const& query, std::map<std::string, std::string>* values, refusal_t* refusal) {
  size_t begin = 0;
  while (begin <= query.size()) {
    size_t const end = std::min(query.find('&', begin), query.size());
    std::string const pair = query.substr(begin, end - begin);
    begin = end + 1;
    size_t const equals = pair.find('=');
    std::string const key = url_decoded(pair.substr(0, equals));
    bool known = false;
    for (char const* name : QUERY_KEYS) known = known || key == name;
    if (!known) continue;
    if (!values->emplace(key, equals == std::string::npos ? "" : url_decoded(pair.substr(equals + 1))).second) {
      *refusal = refused(refusal_kind_t::bad_request, "the key %s is given twice", key.c_str());
      return false;
    }
  }
  return true;
}

std::string range_text(wall_ns_t from, wall_ns_t to) { return format_wall_time(from) + "/" + format_wall_time(to); }

// [from, to) of the query: to defaults to now, from to the longest range
// before to.
bool range_of(camera_request_t const& c, wall_ns_t* from, wall_ns_t* to, refusal_t* refusal) {
  auto const given = [&](char const* key) { return c.query.count(key) != 0; };
  std::string reason;
  *to = c.request.now;
  if (given("to") && given("duration")) {
    *refusal = refused(refusal_kind_t::bad_request, "give either to or duration, not both");
    return false;
  }
  if (given("to") && !parse_wall_time(c.query.at("to"), to, &reason)) {
    *refusal = refused(refusal_kind_t::bad_request, "to: %s", reason.c_str());
    return false;
  }
  *from = *to > c.config.max_range_ns ? *to - c.config.max_range_ns : 0;
  if (given("from") && !parse_wall_time(c.query.at("from"), from, &reason)) {
    *refusal = refused(refusal_kind_t::bad_request, "from: %s", reason.c_str());
    return false;
  }
  if (given("duration")) {
    int64_t duration = 0;
    if (!parse_seconds(c.query.at("duration"), &duration) || duration > INT64_MAX - *from) {
      *refusal = refused(refusal_kind_t::bad_request, "duration: \"%.64s\" is no number of seconds",
                         c.query.at("duration").c_str());
      return false;
    }
    *to = *from + duration;
  }
  if (*to <= *from) {
    *refusal = refused(refusal_kind_t::bad_request, "the range ends at or before its start");
    return false;
  }
  if (*to - *from > c.config.max_range_ns) {
    *refusal = refused(refusal_kind_t::bad_request, "the range is longer than LumbrelTimelineMaxRange (%lld s)",
                       static_cast<long long>(c.config.max_range_ns / WALL_NS_PER_SECOND));
    return false;
  }
  return true;
}

uint64_t digest_of(uint64_t digest, std::string const& text) { return fnv1a(text.data(), text.size() + 1, digest); }

uint64_t digest_of(uint64_t digest, int64_t value) { return fnv1a(&value, sizeof value, digest); }

// What a listing shows of a file: its path below the folder, size and
// modification time (no device or inode: every origin agrees).
uint64_t digest_of(uint64_t digest, recording_t const& file) {
  digest = digest_of(digest, file.rel);
  digest = digest_of(digest, static_cast<int64_t>(file.identity.size));
  return digest_of(digest, file.identity.mtime_ns);
}

reply_t json_answer(std::string const& text, uint64_t digest) {
  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.content_type = "application/json";
  answer.digest = digest;
  answer.digest_is_tag = true;
  bucket_insert_tail(answer.body.list(), bucket_init_memory(text.data(), text.size()));
  return answer;
}

timeline_reply_t list_cameras(camera_index_t& index, timeline_config_t const& config,
                              timeline_request_t const& request) {
  timeline_reply_t result{refusal_t{}, "", "", true, {}, {}};
  std::vector<camera_listing_t> listed;
  uint64_t digest = digest_of(0, "cameras");
  for (std::string const& name : index.cameras()) {
    if (request.may_open && !request.may_open(name)) continue;
    std::shared_ptr<camera_snapshot_t const> snapshot =
        index.snapshot(name, &result.newly_unreadable, {request.cache, request.verbosity});
    if (!snapshot) continue;
    camera_timeline_t const all = camera_timeline(snapshot->files, config.join_ns, 0, INT64_MAX);
    camera_listing_t camera{name, !all.spans.empty(), 0, 0};
    if (camera.recorded) {
      camera.first = all.spans.front().start;
      camera.last = all.spans.back().end;
    }
    listed.push_back(camera);
    digest = digest_of(digest, name);
    for (auto const& file : snapshot->files) digest = digest_of(digest, *file);
  }
  result.reply = json_answer(cameras_json(listed), digest);
  return result;
}

// The answers made from one snapshot of a camera, kept with it: a repeat
// (a listing of a year, a Range request into an export) is a lookup, not
// a walk over every file. A new snapshot (a file came, went or changed)
// starts empty; the process keeps at most KEPT_BYTES of them in all.
constexpr uint64_t KEPT_BYTES = 32 << 20;
std::atomic<uint64_t> kept_bytes{0};

struct kept_answers_t {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<kept_answer_t const>> answers;
  uint64_t bytes = 0;
  ~kept_answers_t() { kept_bytes -= bytes; }
};

// Whether the files a kept answer names still are the versions it was made
// from: one that changed since (within the second before the folder is
// read again) makes it anew, rather than an answer the driver would end
// short.
bool files_unchanged(answer_t const& answer) {
  for (answer_file_t const& file : answer.files) {
    struct stat st;
    file_identity_t now;
    if (stat(file.path.c_str(), &st) != 0 || !file_identity_of(st, &now) || !same_content(now, file.identity))
      return false;
  }
  return true;
}

template <typename Make>
reply_t kept_reply(camera_snapshot_t const& snapshot, std::string const& key, Make const& make) {
  auto const kept = snapshot.derived.get<kept_answers_t>([] { return std::make_shared<kept_answers_t>(); });
  std::shared_ptr<kept_answer_t const> hit;
  {
    std::lock_guard<std::mutex> lock(kept->lock);
    auto const found = kept->answers.find(key);
    if (found != kept->answers.end()) hit = found->second;
  }
  if (hit) {
    answer_t answer = hit->answer();
    if (files_unchanged(answer)) return answer;
    std::lock_guard<std::mutex> lock(kept->lock);
    auto const found = kept->answers.find(key);
    if (found != kept->answers.end() && found->second == hit) {
      kept->bytes -= hit->bytes() + key.size();
      kept_bytes -= hit->bytes() + key.size();
      kept->answers.erase(found);
    }
  }
  reply_t reply = make();
  if (!reply.answered()) return reply;
  auto made = std::make_shared<kept_answer_t const>(reply.answer());
  uint64_t const size = made->bytes() + key.size();
  // The bound is taken before the entry is made: an answer that finds it
  // full is sent, not kept.
  if (kept_bytes.fetch_add(size) + size <= KEPT_BYTES) {
    std::lock_guard<std::mutex> lock(kept->lock);
    if (kept->answers.emplace(key, std::move(made)).second) {
      kept->bytes += size;
      return reply;
    }
  }
  kept_bytes -= size;
  return reply;
}

timeline_reply_t serve_spans(camera_request_t const& c) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  wall_ns_t from = 0, to = 0;
  refusal_t refusal;
  if (!range_of(c, &from, &to, &refusal)) {
    result.reply = refusal;
    return result;
  }
  result.range = range_text(from, to);
  result.reaches_now = to >= c.request.now;
  std::shared_ptr<camera_snapshot_t const> snapshot = snapshot_of(c, &result);
  if (!snapshot) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  std::string const key = "spans.json " + std::to_string(c.config.join_ns) + " " + std::to_string(from) + " " +
                          std::to_string(to);
  result.reply = kept_reply(*snapshot, key, [&]() -> reply_t {
    camera_timeline_t const timeline = camera_timeline(snapshot->files, c.config.join_ns, from, to);
    if (timeline.spans.empty() && timeline.unreadable.empty() && timeline.writing.empty())
      return refused(refusal_kind_t::not_found, "nothing is recorded in the range");
    uint64_t digest = digest_of(digest_of(digest_of(digest_of(0, "spans.json"), c.camera), from), to);
    for (span_t const& span : timeline.spans)
      for (placed_recording_t const& placed : span.files) digest = digest_of(digest, *placed.file);
    for (auto const& file : timeline.unreadable) digest = digest_of(digest, *file);
    for (auto const& file : timeline.writing) digest = digest_of(digest, *file);
    return json_answer(spans_json(c.camera, from, to, timeline), digest);
  });
  return result;
}

// A flag of the query: absent or "0" off, "1" on.
bool flag_of(camera_request_t const& c, char const* key, bool* on, refusal_t* refusal) {
  auto const found = c.query.find(key);
  *on = found != c.query.end() && found->second == "1";
  if (found == c.query.end() || found->second == "0" || *on) return true;
  *refusal = refused(refusal_kind_t::bad_request, "%s: \"%.16s\" is neither 0 nor 1", key, found->second.c_str());
  return false;
}

// speed: a whole number 2-3600 (1: real time, as without it).
bool speed_of(camera_request_t const& c, uint32_t* speed, refusal_t* refusal) {
  auto const found = c.query.find("speed");
  *speed = 1;
  if (found == c.query.end()) return true;
  std::string const& text = found->second;
  bool const digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  *speed = digits ? static_cast<uint32_t>(std::stoul(text)) : 0;
  if (*speed >= 1 && *speed <= 3600) return true;
  *refusal = refused(refusal_kind_t::bad_request, "speed: \"%.16s\" is no whole number from 2 to 3600", text.c_str());
  return false;
}

refusal_t streaming_off() { return refused(refusal_kind_t::not_found, "streaming is off here (LumbrelStreaming)"); }

// Whether the query gives the whole range, as playlists and manifests
// need it (from and to, or a duration).
bool whole_range_given(camera_request_t const& c, timeline_reply_t* result) {
  if (c.query.count("from") != 0 && (c.query.count("to") != 0 || c.query.count("duration") != 0)) return true;
  result->reply = refused(refusal_kind_t::bad_request, "a playlist needs from, and to or duration");
  return false;
}

// The export the query asks for: its range, flags and speed.
bool export_query_of(camera_request_t const& c, timeline_reply_t* result, export_query_t* q) {
  refusal_t refusal;
  if (!range_of(c, &q->from, &q->to, &refusal) || !flag_of(c, "exact", &q->exact, &refusal) ||
      !flag_of(c, "download", &q->download, &refusal) || !flag_of(c, "clock", &q->clock, &refusal) ||
      !speed_of(c, &q->speed, &refusal)) {
    result->reply = refusal;
    return false;
  }
  result->range = range_text(q->from, q->to);
  result->reaches_now = q->to >= c.request.now;
  return true;
}

// What kept answers of an export are known by: its query and the
// location's bounds.
std::string export_key(camera_request_t const& c, export_query_t const& q) {
  return std::to_string(c.config.join_ns) + " " + std::to_string(c.config.max_export_ns) + " " +
         std::to_string(q.from) + " " + std::to_string(q.to) + " " + std::to_string(q.speed) +
         (q.exact ? " exact" : "") + (q.download ? " download" : "") + (q.clock ? " clock" : "");
}

// The ready files of every span that meets the query's range, in order.
void add_export_files(camera_request_t const& c, camera_snapshot_t const& snapshot, export_request_t* request) {
  camera_timeline_t const timeline =
      camera_timeline(snapshot.files, c.config.join_ns, request->query.from, request->query.to);
  for (span_t const& span : timeline.spans)
    request->files.insert(request->files.end(), span.files.begin(), span.files.end());
  request->gaps = timeline.gaps;
  request->camera = c.camera;
}

// A resource of the keyframe timelapse of the range (speed 2-3600):
// its playlists, manifest and segments, all below the camera and all
// carrying the range and the speed.
timeline_reply_t serve_timelapse(camera_request_t const& c, stream_name_t const& name) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  if (!c.request.streaming) {
    result.reply = streaming_off();
    return result;
  }
  export_request_t request;
  if (!whole_range_given(c, &result) || !export_query_of(c, &result, &request.query)) return result;
  if (request.query.speed < 2) {
    result.reply = refused(refusal_kind_t::not_found, "%s below a camera is a timelapse's (speed 2-3600) only",
                           stream_name(name).c_str());
    return result;
  }
  std::shared_ptr<camera_snapshot_t const> snapshot = snapshot_of(c, &result);
  if (!snapshot) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  export_query_t const& q = request.query;
  // Playlists' bound, not an export's.
  request.max_export_ns = c.config.max_range_ns;
  std::string const query = "?from=" + format_wall_time(q.from) + "&to=" + format_wall_time(q.to) +
                            "&speed=" + std::to_string(q.speed);
  std::string const key = stream_name(name) + " " + std::to_string(c.request.segment_ms) + " " +
                          std::to_string(c.config.max_range_ns) + " " + export_key(c, q);
  result.reply = kept_reply(*snapshot, key, [&] {
    add_export_files(c, *snapshot, &request);
    return timelapse_stream_process(request, name, c.request.segment_ms, query, c.request.cache,
                                    c.request.verbosity);
  });
  return result;
}

// The camera's presentation of the request's range, which playlists and
// manifests need in full (from and to, or a duration).
bool camera_stream_of(camera_request_t const& c, timeline_reply_t* result, camera_stream_t* stream,
                      uint64_t* digest) {
  if (!whole_range_given(c, result)) return false;
  wall_ns_t from = 0, to = 0;
  refusal_t refusal;
  if (!range_of(c, &from, &to, &refusal)) {
    result->reply = refusal;
    return false;
  }
  result->range = range_text(from, to);
  result->reaches_now = to >= c.request.now;
  std::shared_ptr<camera_snapshot_t const> snapshot = snapshot_of(c, result);
  if (!snapshot) {
    result->reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return false;
  }
  camera_timeline_t const timeline = camera_timeline(snapshot->files, c.config.join_ns, from, to);
  std::string reason;
  if (timeline.spans.empty() || !build_camera_stream(timeline, from, to, result->reaches_now, c.request.cache,
                                                     c.request.verbosity, c.request.segment_ms, stream, &reason)) {
    result->reply = refused(refusal_kind_t::not_found, "nothing recorded in the range can be streamed%s%s",
                            reason.empty() ? "" : ": ", reason.c_str());
    return false;
  }
  stream->now = c.request.now;
  *digest = digest_of(digest_of(digest_of(digest_of(0, c.camera), from), to), int64_t{c.request.segment_ms});
  for (camera_stream_file_t const& f : stream->files) *digest = digest_of(*digest, *f.placed.file);
  return true;
}

// The children of a playlist name the same range, in one spelling.
std::string range_query(camera_stream_t const& stream) {
  return "?from=" + format_wall_time(stream.from) + "&to=" + format_wall_time(stream.to);
}

reply_t text_answer(std::string const& text, char const* type, uint64_t digest) {
  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.content_type = type;
  answer.digest = digest != 0 ? digest : 1;
  bucket_insert_tail(answer.body.list(), bucket_init_memory(text.data(), text.size()));
  return answer;
}

timeline_reply_t serve_stream_text(camera_request_t const& c, stream_name_t const& name) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  if (!c.request.streaming) {
    result.reply = streaming_off();
    return result;
  }
  uint32_t speed = 1;
  refusal_t refusal;
  if (!speed_of(c, &speed, &refusal)) {
    result.reply = refusal;
    return result;
  }
  if (speed > 1) return serve_timelapse(c, name);
  camera_stream_t stream;
  uint64_t digest = 0;
  if (!camera_stream_of(c, &result, &stream, &digest)) return result;
  std::string const query = range_query(stream);
  digest = fnv1a(&name, sizeof name, digest);
  switch (name.kind) {
    case stream_name_t::MASTER:
      result.reply = text_answer(camera_multivariant_playlist(stream, query), "application/vnd.apple.mpegurl", digest);
      break;
    case stream_name_t::MPD:
      result.reply = text_answer(camera_dash_manifest(stream), "application/dash+xml", digest);
      break;
    default: {
      std::string const text = camera_media_playlist(stream, name.track);
      result.reply = text.empty() ? reply_t(refused(refusal_kind_t::not_found, "no recording of the range has track %u",
                                                    name.track))
                                  : text_answer(text, "application/vnd.apple.mpegurl", digest);
    }
  }
  return result;
}

// "<file>/init-T.mp4" or "<file>/seg-T-N.m4s": a resource of one ready
// recording, placed where the camera's timeline puts it.
timeline_reply_t serve_recording(camera_request_t const& c, std::string const& rel, stream_name_t const& name) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  if (!c.request.streaming) {
    result.reply = streaming_off();
    return result;
  }
  std::shared_ptr<camera_snapshot_t const> snapshot = snapshot_of(c, &result);
  if (!snapshot) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  camera_timeline_t const timeline = camera_timeline(snapshot->files, c.config.join_ns, INT64_MIN, INT64_MAX);
  for (span_t const& span : timeline.spans)
    for (placed_recording_t const& placed : span.files) {
      if (placed.file->rel != rel) continue;
      result.resource.path = placed.file->path;
      result.resource.identity = placed.file->identity;
      result.resource.may_grow = placed.file->fragmented;
      result.resource.stream.name = name;
      result.resource.stream.segment_ms = c.request.segment_ms;
      result.resource.stream.shift_ns = camera_shift_ns(placed);
      return result;
    }
  result.reply = refused(refusal_kind_t::not_found, "no recording \"%.128s\" of camera %s is served", rel.c_str(),
                         c.camera.c_str());
  return result;
}

// thumb.jpg?at=TIME: the thumbnail of the recording that shows that
// moment, asked of it as a movie's thumbnail at the moment's place in it
// (its size and quality as the query gives them).
timeline_reply_t serve_thumbnail(camera_request_t const& c) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  wall_ns_t at = 0;
  std::string reason;
  auto const given = c.query.find("at");
  if (given == c.query.end() || !parse_wall_time(given->second, &at, &reason)) {
    result.reply = refused(refusal_kind_t::bad_request, "at: %s",
                           given == c.query.end() ? "a thumbnail needs the moment it shows" : reason.c_str());
    return result;
  }
  result.range = format_wall_time(at);
  std::shared_ptr<camera_snapshot_t const> snapshot = snapshot_of(c, &result);
  if (!snapshot) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  camera_timeline_t const timeline = camera_timeline(snapshot->files, c.config.join_ns, at, at + 1);
  if (timeline.spans.empty()) {
    result.reply = refused(refusal_kind_t::not_found, "nothing was recorded at %s", result.range.c_str());
    return result;
  }
  placed_recording_t const& placed = timeline.spans.front().files.front();
  // Where the moment lies in the file's own timeline, in milliseconds.
  int64_t const ms = (at - camera_shift_ns(placed)) / 1000000;
  char moment[48];
  snprintf(moment, sizeof moment, "t=%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  std::string query = moment;
  for (char const* key : {"w", "h", "q", "exact"}) {
    auto const found = c.query.find(key);
    if (found != c.query.end()) query += std::string("&") + key + "=" + found->second;
  }
  result.resource.path = placed.file->path;
  result.resource.identity = placed.file->identity;
  result.resource.may_grow = placed.file->fragmented;
  result.resource.stream.name = parse_stream_name("thumb.jpg");
  result.resource.query = query;
  return result;
}

timeline_reply_t serve_master(camera_request_t const& c) { return serve_stream_text(c, parse_stream_name("master.m3u8")); }
timeline_reply_t serve_manifest(camera_request_t const& c) { return serve_stream_text(c, parse_stream_name("manifest.mpd")); }

// The page that browses the camera ("/<camera>/"): the same bytes for every camera.
timeline_reply_t serve_page(camera_request_t const& c) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  if (!snapshot_of(c, &result)) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  result.reply = timeline_page_answer();
  return result;
}

// export.mp4: one progressive movie of the range, made from the files of
// every span that meets it.
timeline_reply_t serve_export(camera_request_t const& c) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}, {}};
  export_request_t request;
  if (!export_query_of(c, &result, &request.query)) return result;
  std::shared_ptr<camera_snapshot_t const> snapshot = snapshot_of(c, &result);
  if (!snapshot) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  request.max_export_ns = c.config.max_export_ns;
  request.piecewise.samples = c.config.made_samples;
  result.reply = kept_reply(*snapshot, "export.mp4 " + export_key(c, request.query), [&] {
    add_export_files(c, *snapshot, &request);
    return export_process(request, c.request.cache, c.request.verbosity);
  });
  return result;
}

// The resources below a camera, by name: the one place a new one is added.
struct resource_row_t {
  char const* name;
  timeline_reply_t (*serve)(camera_request_t const& request);
};

resource_row_t const RESOURCES[] = {
    {"spans.json", serve_spans},
    {"master.m3u8", serve_master},
    {"manifest.mpd", serve_manifest},
    {"", serve_page},
    {"export.mp4", serve_export},
    {"thumb.jpg", serve_thumbnail},
};

}  // namespace

timeline_reply_t timeline_process(camera_index_t& index, timeline_config_t const& config,
                                  timeline_request_t const& request) {
  std::string const& path = request.path;
  if (path.empty() || path == "/") return list_cameras(index, config, request);
  size_t const slash = path.find('/', 1);
  std::string const camera = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string const name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  timeline_reply_t result{refusal_t{}, camera, "", false, {}, {}};
  if (path[0] != '/' || !is_camera_name(camera)) {
    result.camera.clear();
    result.reply = refused(refusal_kind_t::not_found, "no such camera or resource");
    return result;
  }
  camera_request_t c{index, config, request, camera, {}};
  refusal_t refusal;
  if (!parse_query(request.query, &c.query, &refusal)) {
    result.reply = refusal;
    return result;
  }
  for (resource_row_t const& row : RESOURCES)
    if (name == row.name) return row.serve(c);
  size_t const last = name.rfind('/');
  stream_name_t const stream = parse_stream_name(name.c_str() + (last == std::string::npos ? 0 : last + 1));

  if (last == std::string::npos && stream.kind == stream_name_t::MEDIA_PLAYLIST) return serve_stream_text(c, stream);
  // The timelapse's own children lie below the camera, with its range and speed.
  if (last == std::string::npos && c.query.count("speed") != 0 &&
      (stream.kind == stream_name_t::INIT || stream.kind == stream_name_t::SEGMENT ||
       stream.kind == stream_name_t::IFRAME_PLAYLIST))
    return serve_timelapse(c, stream);
  // Below a recording only its segments: its playlists would place it alone.
  if (last != std::string::npos && (stream.kind == stream_name_t::INIT || stream.kind == stream_name_t::SEGMENT))
    return serve_recording(c, name.substr(0, last), stream);
  result.reply = refused(refusal_kind_t::not_found, "the resource \"%.64s\" of a camera is not served", name.c_str());
  return result;
}
