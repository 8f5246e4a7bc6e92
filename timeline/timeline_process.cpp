#include "timeline_process.h"

#include <climits>
#include <cstring>
#include <map>

#include "movie_cache.h"
#include "spans.h"
#include "timeline_json.h"
#include "wall_time.h"

namespace {

// The keys a request below a camera may give; any other is left alone.
char const* const QUERY_KEYS[] = {"from", "to", "duration", "exact", "speed", "download", "clock"};

struct camera_request_t {
  camera_index_t& index;
  timeline_config_t const& config;
  timeline_request_t const& request;
  std::string camera;
  std::map<std::string, std::string> query;
};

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
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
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
  bucket_insert_tail(answer.body.list(), bucket_init_memory(text.data(), text.size()));
  return answer;
}

timeline_reply_t list_cameras(camera_index_t& index, timeline_config_t const& config,
                              timeline_request_t const& request) {
  timeline_reply_t result{refusal_t{}, "", "", true, {}};
  std::vector<camera_listing_t> listed;
  uint64_t digest = digest_of(0, "cameras");
  for (std::string const& name : index.cameras()) {
    if (request.may_open && !request.may_open(name)) continue;
    std::shared_ptr<camera_snapshot_t const> snapshot = index.snapshot(name, &result.newly_unreadable);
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

timeline_reply_t serve_spans(camera_request_t const& c) {
  timeline_reply_t result{refusal_t{}, c.camera, "", false, {}};
  wall_ns_t from = 0, to = 0;
  refusal_t refusal;
  if (!range_of(c, &from, &to, &refusal)) {
    result.reply = refusal;
    return result;
  }
  result.range = range_text(from, to);
  result.reaches_now = to >= c.request.now;
  std::shared_ptr<camera_snapshot_t const> snapshot = c.index.snapshot(c.camera, &result.newly_unreadable);
  if (!snapshot) {
    result.reply = refused(refusal_kind_t::not_found, "no camera %s", c.camera.c_str());
    return result;
  }
  camera_timeline_t const timeline = camera_timeline(snapshot->files, c.config.join_ns, from, to);
  if (timeline.spans.empty() && timeline.unreadable.empty() && timeline.writing.empty()) {
    result.reply = refused(refusal_kind_t::not_found, "nothing is recorded in the range");
    return result;
  }
  uint64_t digest = digest_of(digest_of(digest_of(digest_of(0, "spans.json"), c.camera), from), to);
  for (span_t const& span : timeline.spans)
    for (placed_recording_t const& placed : span.files) digest = digest_of(digest, *placed.file);
  for (auto const& file : timeline.unreadable) digest = digest_of(digest, *file);
  for (auto const& file : timeline.writing) digest = digest_of(digest, *file);
  result.reply = json_answer(spans_json(c.camera, from, to, timeline), digest);
  return result;
}

// The resources below a camera, by name: the one place a new one is added.
struct resource_row_t {
  char const* name;
  timeline_reply_t (*serve)(camera_request_t const& request);
};

resource_row_t const RESOURCES[] = {
    {"spans.json", serve_spans},
};

}  // namespace

timeline_reply_t timeline_process(camera_index_t& index, timeline_config_t const& config,
                                  timeline_request_t const& request) {
  std::string const& path = request.path;
  if (path.empty() || path == "/") return list_cameras(index, config, request);
  size_t const slash = path.find('/', 1);
  std::string const camera = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string const name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  timeline_reply_t result{refusal_t{}, camera, "", false, {}};
  if (path[0] != '/' || !is_camera_name(camera) || name.find('/') != std::string::npos) {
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
  result.reply = refused(refusal_kind_t::not_found, "the resource \"%.64s\" of a camera is not served", name.c_str());
  return result;
}
