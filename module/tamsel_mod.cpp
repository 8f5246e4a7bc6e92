// What the server sees of the module: its record, the directives (the
// appliance's three, the movie cache's size and the moov bound per server,
// the movie of a location and its streaming), the hooks and the exported
// form reader.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

// The server's headers need httpd.h first. With designated initializers
// the directive table holds each setter in the union member of its kind,
// typed, instead of one untyped slot that every setter is cast into
// (g++ takes them in C++17 as it does in C).
#define AP_HAVE_DESIGNATED_INITIALIZER
// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
// clang-format on
#include "apr_strings.h"
#include "basicSettingsProvider.h"
#include "http_main.h"
#include "mod_lumbrel.h"
#include "picture_decoders.h"
#include "split.h"
#include "movie_cache.h"
#include "stream_process.h"
#include "wall_time.h"

// Per server (merged into each <VirtualHost> from the main server): the
// example directives, accepted and stored for the appliance's tools
// (serving does not depend on them), the bound on a written moov, and the
// movie cache's size, which only the main server's counts: the cache
// belongs to the process, whichever virtual host a request is for. Each
// field a directive set says so; a virtual host takes the main server's
// value for every field it did not set, and the main server starts from
// the defaults.
struct lumbrel_server_config_t {
  int enabled = 1;
  char const* path = "/foo/bar";  // borrowed from the server's configuration memory
  int action = 3;
  int64_t movie_cache_bytes = static_cast<int64_t>(MOVIE_CACHE_DEFAULT_BYTES);  // each server process's bound
  int64_t max_moov_size = static_cast<int64_t>(MP4_MAX_MOOV_SIZE_DEFAULT);
  int picture_jobs = 2;             // the main server's: decoders of the whole server
  int64_t picture_max_decode = 300;  // the main server's
  char const* picture_decoder = nullptr;  // the main server's; null: the one installed with the module
  char const* picture_cache_dir = nullptr;  // the main server's LumbrelPictureCache; null: none
  int64_t picture_cache_bytes = 0;
  bool enabled_set = false;
  bool path_set = false;
  bool action_set = false;
  bool movie_cache_bytes_set = false;
  bool max_moov_size_set = false;
  bool picture_jobs_set = false;
  bool picture_max_decode_set = false;
  bool picture_decoder_set = false;
  bool picture_cache_set = false;
};

extern "C" module AP_MODULE_DECLARE_DATA example_module;
APLOG_USE_MODULE(example);

namespace {

char const handler_name[] = "example-handler";

lumbrel_server_config_t* server_config(server_rec* s) {
  return static_cast<lumbrel_server_config_t*>(ap_get_module_config(s->module_config, &example_module));
}

// A record in the configuration's pool, which the server frees whole (the
// record holds nothing of its own to release).
template <typename T>
T* pool_record(apr_pool_t* pool) {
  return new (apr_palloc(pool, sizeof(T))) T();
}

void* lumbrel_create_server_config(apr_pool_t* pool, server_rec* /*s*/) {
  return pool_record<lumbrel_server_config_t>(pool);
}

template <typename T>
void merge_field(T* merged, bool* merged_set, T const& outer, bool outer_set, T const& inner, bool inner_set) {
  *merged = inner_set ? inner : outer;
  *merged_set = inner_set || outer_set;
}

void* lumbrel_merge_server_config(apr_pool_t* pool, void* base, void* add) {
  auto const* outer = static_cast<lumbrel_server_config_t const*>(base);
  auto const* inner = static_cast<lumbrel_server_config_t const*>(add);
  auto* merged = pool_record<lumbrel_server_config_t>(pool);
  merge_field(&merged->enabled, &merged->enabled_set, outer->enabled, outer->enabled_set, inner->enabled,
              inner->enabled_set);
  merge_field(&merged->path, &merged->path_set, outer->path, outer->path_set, inner->path, inner->path_set);
  merge_field(&merged->action, &merged->action_set, outer->action, outer->action_set, inner->action,
              inner->action_set);
  merge_field(&merged->movie_cache_bytes, &merged->movie_cache_bytes_set, outer->movie_cache_bytes,
              outer->movie_cache_bytes_set, inner->movie_cache_bytes, inner->movie_cache_bytes_set);
  merge_field(&merged->max_moov_size, &merged->max_moov_size_set, outer->max_moov_size, outer->max_moov_size_set,
              inner->max_moov_size, inner->max_moov_size_set);
  merge_field(&merged->picture_jobs, &merged->picture_jobs_set, outer->picture_jobs, outer->picture_jobs_set,
              inner->picture_jobs, inner->picture_jobs_set);
  merge_field(&merged->picture_max_decode, &merged->picture_max_decode_set, outer->picture_max_decode,
              outer->picture_max_decode_set, inner->picture_max_decode, inner->picture_max_decode_set);
  merge_field(&merged->picture_decoder, &merged->picture_decoder_set, outer->picture_decoder,
              outer->picture_decoder_set, inner->picture_decoder, inner->picture_decoder_set);
  lumbrel_server_config_t const* cache = inner->picture_cache_set ? inner : outer;
  merged->picture_cache_dir = cache->picture_cache_dir;
  merged->picture_cache_bytes = cache->picture_cache_bytes;
  merged->picture_cache_set = cache->picture_cache_set;
  return merged;
}

char const* example_set_enabled(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  lumbrel_server_config_t* config = server_config(cmd->server);
  config->enabled = strcasecmp(arg, "on") == 0 ? 1 : 0;
  config->enabled_set = true;
  return nullptr;
}

char const* example_set_path(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  lumbrel_server_config_t* config = server_config(cmd->server);
  config->path = arg;
  config->path_set = true;
  return nullptr;
}

// Low nibble: 1 for "file", 2 otherwise; high nibble: 1 for "deny", 2 otherwise.
char const* example_set_action(cmd_parms* cmd, void* /*cfg*/, char const* arg1, char const* arg2) {
  int const base = strcasecmp(arg1, "file") == 0 ? 1 : 2;
  lumbrel_server_config_t* config = server_config(cmd->server);
  config->action = base + (strcasecmp(arg2, "deny") == 0 ? 0x10 : 0x20);
  config->action_set = true;
  return nullptr;
}

// A size in bytes with an optional K, M or G ("64M"); null with *bytes set,
// or the message that stops the server.
char const* parse_size(cmd_parms* cmd, char const* arg, int64_t* bytes) {
  char* end = nullptr;
  apr_int64_t const value = apr_strtoi64(arg, &end, 10);
  int shift = 0;
  if (end != nullptr && *end != '\0' && end[1] == '\0') {
    switch (*end) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        shift = -1;
    }
    ++end;
  }
  if (end == arg || end == nullptr || *end != '\0' || shift < 0 || value < 0 || value > (INT64_MAX >> 30))
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a size in bytes (with K, M or G): ", arg, nullptr);
  *bytes = static_cast<int64_t>(value) << shift;
  return nullptr;
}

// "LumbrelMovieCache 64M"; 0 keeps nothing.
char const* lumbrel_set_movie_cache(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  lumbrel_server_config_t* config = server_config(cmd->server);
  if (char const* error = parse_size(cmd, arg, &config->movie_cache_bytes)) return error;
  config->movie_cache_bytes_set = true;
  return nullptr;
}

// "LumbrelMaxMoovSize 32M": the largest moov a request may write.
char const* lumbrel_set_max_moov_size(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  int64_t bytes = 0;
  if (char const* error = parse_size(cmd, arg, &bytes)) return error;
  if (bytes == 0) return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a size above 0: ", arg, nullptr);
  lumbrel_server_config_t* config = server_config(cmd->server);
  config->max_moov_size = bytes;
  config->max_moov_size_set = true;
  return nullptr;
}

// Per directory: which movie is served (null: the enclosing section's, the
// built-in path at the top), whether cuts are exact (LumbrelExactCuts)
// unless the query says otherwise, whether streaming is answered
// (LumbrelStreaming) and the segments' target (LumbrelSegmentSeconds). A
// section takes the enclosing one's value for each it does not set.
struct lumbrel_dir_config_t {
  lumbrel_movie_t const* movie = nullptr;
  bool exact_cuts = false;
  bool streaming = true;
  uint32_t segment_ms = STREAM_SEGMENT_MS_DEFAULT;
  uint32_t picture_max_age = 86400;
  bool storyboards = true;
  bool exact_cuts_set = false;
  bool streaming_set = false;
  bool segment_ms_set = false;
  bool picture_max_age_set = false;
  bool storyboards_set = false;
  // LumbrelTimeline and its companions: null dir, a location of movies.
  char const* timeline_dir = nullptr;
  char const* timeline_pattern = nullptr;
  char const* timeline_location = nullptr;  // the section's path, without a trailing '/'
  int64_t join_ns = timeline_config_t().join_ns;
  int64_t max_range_ns = timeline_config_t().max_range_ns;
  int64_t max_export_ns = timeline_config_t().max_export_ns;
  char const* zone_name = "UTC";
  std::shared_ptr<time_zone_t const> const* zone = nullptr;  // in the configuration's pool; null: UTC
  bool follow_links = false;
  char const* timeline_cache = nullptr;  // LumbrelTimelineCache: null, probes kept per process only
  bool timeline_set = false;
  bool join_ns_set = false;
  bool max_range_ns_set = false;
  bool max_export_ns_set = false;
  bool zone_set = false;
  bool follow_links_set = false;
  bool timeline_cache_set = false;
};

void* lumbrel_create_dir_config(apr_pool_t* pool, char* /*dir*/) { return pool_record<lumbrel_dir_config_t>(pool); }

void* lumbrel_merge_dir_config(apr_pool_t* pool, void* base, void* add) {
  auto* merged = pool_record<lumbrel_dir_config_t>(pool);
  auto const* inner = static_cast<lumbrel_dir_config_t const*>(add);
  auto const* outer = static_cast<lumbrel_dir_config_t const*>(base);
  merged->movie = inner->movie != nullptr ? inner->movie : outer->movie;
  merge_field(&merged->exact_cuts, &merged->exact_cuts_set, outer->exact_cuts, outer->exact_cuts_set,
              inner->exact_cuts, inner->exact_cuts_set);
  merge_field(&merged->streaming, &merged->streaming_set, outer->streaming, outer->streaming_set, inner->streaming,
              inner->streaming_set);
  merge_field(&merged->segment_ms, &merged->segment_ms_set, outer->segment_ms, outer->segment_ms_set,
              inner->segment_ms, inner->segment_ms_set);
  merge_field(&merged->picture_max_age, &merged->picture_max_age_set, outer->picture_max_age,
              outer->picture_max_age_set, inner->picture_max_age, inner->picture_max_age_set);
  merge_field(&merged->storyboards, &merged->storyboards_set, outer->storyboards, outer->storyboards_set,
              inner->storyboards, inner->storyboards_set);
  lumbrel_dir_config_t const* timeline = inner->timeline_set ? inner : outer;
  merged->timeline_dir = timeline->timeline_dir;
  merged->timeline_pattern = timeline->timeline_pattern;
  merged->timeline_location = timeline->timeline_location;
  merged->timeline_set = timeline->timeline_set;
  merge_field(&merged->join_ns, &merged->join_ns_set, outer->join_ns, outer->join_ns_set, inner->join_ns,
              inner->join_ns_set);
  merge_field(&merged->max_range_ns, &merged->max_range_ns_set, outer->max_range_ns, outer->max_range_ns_set,
              inner->max_range_ns, inner->max_range_ns_set);
  merge_field(&merged->max_export_ns, &merged->max_export_ns_set, outer->max_export_ns, outer->max_export_ns_set,
              inner->max_export_ns, inner->max_export_ns_set);
  merged->zone_name = inner->zone_set ? inner->zone_name : outer->zone_name;
  merge_field(&merged->zone, &merged->zone_set, outer->zone, outer->zone_set, inner->zone, inner->zone_set);
  merge_field(&merged->follow_links, &merged->follow_links_set, outer->follow_links, outer->follow_links_set,
              inner->follow_links, inner->follow_links_set);
  merge_field(&merged->timeline_cache, &merged->timeline_cache_set, outer->timeline_cache,
              outer->timeline_cache_set, inner->timeline_cache, inner->timeline_cache_set);
  return merged;
}

char const* lumbrel_set_streaming(cmd_parms* /*cmd*/, void* cfg, int on) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->streaming = on != 0;
  config->streaming_set = true;
  return nullptr;
}

// "LumbrelSegmentSeconds 6": whole or decimal seconds, from 1 to 600
// (at most three decimals count).
char const* lumbrel_set_segment_seconds(cmd_parms* cmd, void* cfg, char const* arg) {
  char* end = nullptr;
  double const seconds = strtod(arg, &end);
  if (end == arg || *end != '\0' || !(seconds >= 1 && seconds <= 600))
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes seconds from 1 to 600: ", arg, nullptr);
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->segment_ms = static_cast<uint32_t>(seconds * 1000 + 0.5);
  config->segment_ms_set = true;
  return nullptr;
}

// A whole number from low to high, or the message that stops the server.
char const* parse_count(cmd_parms* cmd, char const* arg, int64_t low, int64_t high, int64_t* value) {
  char* end = nullptr;
  apr_int64_t const v = apr_strtoi64(arg, &end, 10);
  if (end == arg || *end != '\0' || v < low || v > high)
    return apr_psprintf(cmd->pool, "%s takes a whole number from %" APR_INT64_T_FMT " to %" APR_INT64_T_FMT ": %s",
                        cmd->cmd->name, static_cast<apr_int64_t>(low), static_cast<apr_int64_t>(high), arg);
  *value = v;
  return nullptr;
}

// "LumbrelPictureJobs 2": decoders of the whole server (the main server's counts).
char const* lumbrel_set_picture_jobs(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  int64_t jobs = 0;
  if (char const* error = parse_count(cmd, arg, 1, 64, &jobs)) return error;
  lumbrel_server_config_t* config = server_config(cmd->server);
  config->picture_jobs = static_cast<int>(jobs);
  config->picture_jobs_set = true;
  return nullptr;
}

// "LumbrelPictureMaxDecode 300": pictures decoded for one exact picture at most.
char const* lumbrel_set_picture_max_decode(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  lumbrel_server_config_t* config = server_config(cmd->server);
  if (char const* error = parse_count(cmd, arg, 1, 4096, &config->picture_max_decode)) return error;
  config->picture_max_decode_set = true;
  return nullptr;
}

// "LumbrelPictureDecoder PATH": the decoder program (relative to ServerRoot).
char const* lumbrel_set_picture_decoder(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  char const* path = ap_server_root_relative(cmd->pool, arg);
  if (path == nullptr || arg[0] == '\0')
    return apr_pstrcat(cmd->pool, cmd->cmd->name, ": not a usable path: ", arg, nullptr);
  lumbrel_server_config_t* config = server_config(cmd->server);
  config->picture_decoder = path;
  config->picture_decoder_set = true;
  return nullptr;
}

// "LumbrelPictureCache DIR SIZE": made pictures kept on disk, bounded.
char const* lumbrel_set_picture_cache(cmd_parms* cmd, void* /*cfg*/, char const* dir, char const* size) {
  char const* path = ap_server_root_relative(cmd->pool, dir);
  if (path == nullptr || dir[0] == '\0')
    return apr_pstrcat(cmd->pool, cmd->cmd->name, ": not a usable path: ", dir, nullptr);
  lumbrel_server_config_t* config = server_config(cmd->server);
  if (char const* error = parse_size(cmd, size, &config->picture_cache_bytes)) return error;
  config->picture_cache_dir = path;
  config->picture_cache_set = true;
  return nullptr;
}

// "LumbrelPictureMaxAge 86400": the pictures' Cache-Control max-age.
char const* lumbrel_set_picture_max_age(cmd_parms* cmd, void* cfg, char const* arg) {
  int64_t seconds = 0;
  if (char const* error = parse_count(cmd, arg, 0, 31536000, &seconds)) return error;
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->picture_max_age = static_cast<uint32_t>(seconds);
  config->picture_max_age_set = true;
  return nullptr;
}

char const* lumbrel_set_storyboards(cmd_parms* /*cmd*/, void* cfg, int on) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->storyboards = on != 0;
  config->storyboards_set = true;
  return nullptr;
}

char const* lumbrel_set_exact_cuts(cmd_parms* /*cmd*/, void* cfg, int on) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->exact_cuts = on != 0;
  config->exact_cuts_set = true;
  return nullptr;
}

// "LumbrelMovie builtin" (the path fixed at build time), "LumbrelMovie
// mapped" (the file the server mapped the request to, after its own access
// checks) or "LumbrelMovie PATH" (relative to ServerRoot). The path need
// not exist yet: a missing movie is declined per request.
char const* lumbrel_set_movie(cmd_parms* cmd, void* cfg, char const* arg) {
  auto* movie = static_cast<lumbrel_movie_t*>(apr_pcalloc(cmd->pool, sizeof(lumbrel_movie_t)));
  if (strcasecmp(arg, "builtin") == 0) {
    movie->kind = lumbrel_movie_t::BUILT_IN;
  } else if (strcasecmp(arg, "mapped") == 0) {
    movie->kind = lumbrel_movie_t::MAPPED;
  } else {
    movie->kind = lumbrel_movie_t::PATH;
    movie->path = ap_server_root_relative(cmd->pool, arg);
    if (movie->path == nullptr || arg[0] == '\0')
      return apr_pstrcat(cmd->pool, cmd->cmd->name, ": not a usable path: ", arg, nullptr);
  }
  static_cast<lumbrel_dir_config_t*>(cfg)->movie = movie;
  return nullptr;
}

// "LumbrelTimeline /srv/rec %Y-%m-%d/%H-%M-%S.mp4" inside a <Location>:
// the pattern is checked here, so that a bad one stops the server.
char const* lumbrel_set_timeline(cmd_parms* cmd, void* cfg, char const* dir, char const* pattern) {
  if (cmd->path == nullptr)
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " belongs inside a <Location> section", nullptr);
  std::string error;
  if (!name_pattern_t::compile(pattern, nullptr, &error))
    return apr_pstrcat(cmd->pool, cmd->cmd->name, ": ", error.c_str(), nullptr);
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->timeline_dir = ap_server_root_relative(cmd->pool, dir);
  if (config->timeline_dir == nullptr || dir[0] == '\0')
    return apr_pstrcat(cmd->pool, cmd->cmd->name, ": not a usable folder: ", dir, nullptr);
  config->timeline_pattern = apr_pstrdup(cmd->pool, pattern);
  char* location = apr_pstrdup(cmd->pool, cmd->path);
  for (size_t n = strlen(location); n > 0 && location[n - 1] == '/'; --n) location[n - 1] = '\0';
  config->timeline_location = location;
  config->timeline_set = true;
  return nullptr;
}

// A length of time in seconds ("300", "0.5"); above 0 unless zero_allowed.
char const* parse_seconds_arg(cmd_parms* cmd, char const* arg, bool zero_allowed, int64_t* ns) {
  if (!parse_seconds(arg, ns) || (*ns == 0 && !zero_allowed))
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes seconds", zero_allowed ? "" : " above 0", ": ", arg,
                       nullptr);
  return nullptr;
}

char const* lumbrel_set_timeline_join(cmd_parms* cmd, void* cfg, char const* arg) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->join_ns_set = true;
  return parse_seconds_arg(cmd, arg, true, &config->join_ns);
}

char const* lumbrel_set_timeline_max_range(cmd_parms* cmd, void* cfg, char const* arg) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->max_range_ns_set = true;
  return parse_seconds_arg(cmd, arg, false, &config->max_range_ns);
}

char const* lumbrel_set_timeline_max_export(cmd_parms* cmd, void* cfg, char const* arg) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->max_export_ns_set = true;
  return parse_seconds_arg(cmd, arg, false, &config->max_export_ns);
}

// "LumbrelTimelineZone Europe/Berlin": read here, once per configuration,
// and released with it.
char const* lumbrel_set_timeline_zone(cmd_parms* cmd, void* cfg, char const* arg) {
  std::string error;
  std::shared_ptr<time_zone_t const> zone = time_zone_t::load(arg, &error);
  if (!zone) return apr_pstrcat(cmd->pool, cmd->cmd->name, ": ", error.c_str(), nullptr);
  auto* held = new std::shared_ptr<time_zone_t const>(std::move(zone));
  apr_pool_cleanup_register(
      cmd->pool, held,
      [](void* data) -> apr_status_t {
        delete static_cast<std::shared_ptr<time_zone_t const>*>(data);
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->zone = held;
  config->zone_name = apr_pstrdup(cmd->pool, arg);
  config->zone_set = true;
  return nullptr;
}

char const* lumbrel_set_timeline_follow_links(cmd_parms* /*cmd*/, void* cfg, int on) {
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->follow_links = on != 0;
  config->follow_links_set = true;
  return nullptr;
}

// "LumbrelTimelineCache /var/cache/lumbrel": a folder the server's user
// may write, where what each recording's probe found is kept across starts.
char const* lumbrel_set_timeline_cache(cmd_parms* cmd, void* cfg, char const* arg) {
  struct stat st{};
  if (arg[0] != '/' || stat(arg, &st) != 0 || !S_ISDIR(st.st_mode))
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes an absolute path of a folder: ", arg, nullptr);
  auto* config = static_cast<lumbrel_dir_config_t*>(cfg);
  config->timeline_cache = apr_pstrdup(cmd->pool, arg);
  config->timeline_cache_set = true;
  return nullptr;
}

command_rec const example_directives[] = {
    AP_INIT_TAKE1("exampleEnabled", example_set_enabled, nullptr, RSRC_CONF,
                  "Enable or disable mod_example"),
    AP_INIT_TAKE1("examplePath", example_set_path, nullptr, RSRC_CONF, "The path to whatever"),
    AP_INIT_TAKE2("exampleAction", example_set_action, nullptr, RSRC_CONF,
                  "Special action value!"),
    AP_INIT_TAKE1("LumbrelMovieCache", lumbrel_set_movie_cache, nullptr, RSRC_CONF,
                  "Bytes of prepared movies each server process keeps (K, M, G; 0: none)"),
    AP_INIT_TAKE1("LumbrelMaxMoovSize", lumbrel_set_max_moov_size, nullptr, RSRC_CONF,
                  "The largest moov an answer may write (K, M, G); larger cuts are refused with 415"),
    AP_INIT_FLAG("LumbrelExactCuts", lumbrel_set_exact_cuts, nullptr, RSRC_CONF | ACCESS_CONF,
                 "On: cut exactly at start and end, not at keyframes (the query key exact overrides)"),
    AP_INIT_TAKE1("LumbrelMovie", lumbrel_set_movie, nullptr, RSRC_CONF | ACCESS_CONF,
                  "The movie served here: builtin, mapped (the request's file) or a path"),
    AP_INIT_FLAG("LumbrelStreaming", lumbrel_set_streaming, nullptr, RSRC_CONF | ACCESS_CONF,
                 "On (default): HLS and DASH names below the movie's URL are answered"),
    AP_INIT_TAKE1("LumbrelSegmentSeconds", lumbrel_set_segment_seconds, nullptr,
                  RSRC_CONF | ACCESS_CONF, "Target length of the streaming segments in seconds (default 6)"),
    AP_INIT_TAKE1("LumbrelPictureJobs", lumbrel_set_picture_jobs, nullptr, RSRC_CONF,
                  "Picture decoder processes of the whole server (default 2)"),
    AP_INIT_TAKE1("LumbrelPictureMaxDecode", lumbrel_set_picture_max_decode, nullptr, RSRC_CONF,
                  "Pictures decoded at most for one exact thumbnail (default 300); more are refused with 415"),
    AP_INIT_TAKE1("LumbrelPictureDecoder", lumbrel_set_picture_decoder, nullptr, RSRC_CONF,
                  "The picture decoder program (default: the one installed with the module)"),
    AP_INIT_TAKE2("LumbrelPictureCache", lumbrel_set_picture_cache, nullptr, RSRC_CONF,
                  "A folder that keeps made pictures, and its bound in bytes (K, M, G)"),
    AP_INIT_TAKE1("LumbrelPictureMaxAge", lumbrel_set_picture_max_age, nullptr, RSRC_CONF | ACCESS_CONF,
                  "Cache-Control max-age of the pictures in seconds (default 86400)"),
    AP_INIT_FLAG("LumbrelStoryboards", lumbrel_set_storyboards, nullptr, RSRC_CONF | ACCESS_CONF,
                 "On (default): the HLS playlist and the DASH manifest list the storyboard's sheets"),
    AP_INIT_TAKE2("LumbrelTimeline", lumbrel_set_timeline, nullptr, ACCESS_CONF,
                  "A folder of cameras and the pattern of their recordings' paths (strftime fields)"),
    AP_INIT_TAKE1("LumbrelTimelineJoin", lumbrel_set_timeline_join, nullptr, RSRC_CONF | ACCESS_CONF,
                  "Seconds two recordings may lie apart and still join (default 1)"),
    AP_INIT_TAKE1("LumbrelTimelineMaxRange", lumbrel_set_timeline_max_range, nullptr, RSRC_CONF | ACCESS_CONF,
                  "The longest range in seconds a listing or playlist covers (default 86400)"),
    AP_INIT_TAKE1("LumbrelTimelineMaxExport", lumbrel_set_timeline_max_export, nullptr, RSRC_CONF | ACCESS_CONF,
                  "The longest export in seconds (default 21600)"),
    AP_INIT_TAKE1("LumbrelTimelineZone", lumbrel_set_timeline_zone, nullptr, RSRC_CONF | ACCESS_CONF,
                  "The time zone recordings' names are written in (default UTC)"),
    AP_INIT_FLAG("LumbrelTimelineFollowLinks", lumbrel_set_timeline_follow_links, nullptr, RSRC_CONF | ACCESS_CONF,
                 "On: recordings and cameras whose real path leaves the folder are served too"),
    AP_INIT_TAKE1("LumbrelTimelineCache", lumbrel_set_timeline_cache, nullptr, RSRC_CONF | ACCESS_CONF,
                  "A folder where what each recording's probe found is kept across starts"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

lumbrel_movie_t const built_in_movie = {lumbrel_movie_t::BUILT_IN, nullptr};

// A location of cameras: its settings as one record for the driver.
int timeline_handler(request_rec* r, lumbrel_dir_config_t const& dir) {
  try {
    static std::shared_ptr<time_zone_t const> const utc = time_zone_t::load("UTC", nullptr);
    lumbrel_timeline_t site{{}, dir.zone != nullptr ? *dir.zone : utc, dir.timeline_location,
                            {dir.streaming, dir.segment_ms, dir.picture_max_age, dir.storyboards}};
    site.config.dir = dir.timeline_dir;
    site.config.pattern = dir.timeline_pattern;
    site.config.join_ns = dir.join_ns;
    site.config.max_range_ns = dir.max_range_ns;
    site.config.max_export_ns = dir.max_export_ns;
    site.config.zone = dir.zone_name;
    site.config.follow_links = dir.follow_links;
    if (dir.timeline_cache != nullptr) site.config.cache_dir = dir.timeline_cache;
#ifdef LUMBREL_TEST_SEAMS
    // Test builds: LUMBREL_TEST_MADE_SAMPLES=N makes the tables of an
    // export's tracks of N samples as its moov is sent, so that a small
    // camera takes that road.
    if (char const* made = getenv("LUMBREL_TEST_MADE_SAMPLES")) site.config.made_samples = static_cast<uint32_t>(atoi(made));
#endif
    return drive_timeline(r, site);
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

int example_handler(request_rec* r) {
  if (r->handler == nullptr || strcmp(r->handler, handler_name) != 0) return DECLINED;
  auto const* dir =
      static_cast<lumbrel_dir_config_t const*>(ap_get_module_config(r->per_dir_config, &example_module));
  lumbrel_dir_config_t const defaults;
  if (dir == nullptr) dir = &defaults;
  if (dir->timeline_dir != nullptr) return timeline_handler(r, *dir);
  lumbrel_streaming_t const streaming = {dir->streaming, dir->segment_ms, dir->picture_max_age, dir->storyboards};
  return drive_lumbrel(r, dir->movie != nullptr ? *dir->movie : built_in_movie, dir->exact_cuts,
                       static_cast<uint64_t>(server_config(r->server)->max_moov_size), streaming);
}

// Makes sure the settings file exists and holds the module's group. The
// store loads itself on first use; a reload tries again what failed then,
// so that mending the folder needs no restart. A file that cannot be
// created gets one line naming it: the store's own reports reach no log
// inside the server. The module serves either way.
void ensure_settings(server_rec* server) {
  static bool started = false;
  try {
    basicSettingsProvider* settings = basicSettingsProvider::getInstance();
    if (settings == nullptr) return;
    bool const loaded = started ? settings->retryLoad() : settings->loaded;
    started = true;
    if (!loaded) {
      if (settings->createError != 0)
        ap_log_error(APLOG_MARK, APLOG_ERR, settings->createError, server,
                     "settings file %s cannot be created (its folder cannot be made or written); "
                     "serving without it, a reload tries again",
                     settings->path);
      return;
    }
    char group[] = "APACHE_MOD";
    settings->getSubNode(nullptr, group);
    settings->validate();
  } catch (...) {
  }
}

// In the parent, once the configuration is read; not on the server's
// first pass, which only checks the configuration and starts again.
int example_post_config(apr_pool_t* pconf, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/, server_rec* s) {
  if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return OK;
  ensure_settings(s);
#ifdef LUMBREL_PICTURES
  lumbrel_server_config_t const* config = server_config(s);
  lumbrel_start_picture_decoders(pconf, s, config->picture_jobs, static_cast<uint32_t>(config->picture_max_decode),
                                 config->picture_decoder != nullptr ? config->picture_decoder : LUMBREL_PICTURE_DECODER,
                                 config->picture_cache_dir, static_cast<uint64_t>(config->picture_cache_bytes));
#else
  (void)pconf;
#endif
  return OK;
}

// Each server process keeps its own cache, shared by its threads, sized
// by the main server's configuration (the server given here).
void example_child_init(apr_pool_t* pool, server_rec* server) {
  lumbrel_child_init(pool, static_cast<uint64_t>(server_config(server)->movie_cache_bytes));
}

void register_hooks(apr_pool_t* /*pool*/) {
  ap_hook_post_config(example_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(example_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(example_handler, nullptr, nullptr, APR_HOOK_LAST);
  lumbrel_register_filters();
}

}  // namespace

keyValuePair* readPost(request_rec* r) {
  apr_array_header_t* pairs = nullptr;
  if (ap_parse_form_data(r, nullptr, &pairs, static_cast<apr_size_t>(-1), 8192) != OK || pairs == nullptr)
    return nullptr;
  size_t const count = static_cast<size_t>(pairs->nelts);
  auto* fields = static_cast<keyValuePair*>(apr_pcalloc(r->pool, sizeof(keyValuePair) * (count + 1)));
  if (fields == nullptr) return nullptr;
  for (size_t i = 0; !apr_is_empty_array(pairs); ++i) {
    auto* pair = static_cast<ap_form_pair_t*>(apr_array_pop(pairs));
    apr_off_t length = 0;
    if (apr_brigade_length(pair->value, 1, &length) != APR_SUCCESS || length < 0) return nullptr;
    apr_size_t size = static_cast<apr_size_t>(length);
    auto* text = static_cast<char*>(apr_palloc(r->pool, size + 1));
    if (text == nullptr || apr_brigade_flatten(pair->value, text, &size) != APR_SUCCESS) return nullptr;
    text[size] = '\0';
    fields[i].key = apr_pstrdup(r->pool, pair->name);
    fields[i].value = text;
  }
  return fields;
}

// The server finds the module by this record.
extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA example_module = {
    STANDARD20_MODULE_STUFF,
    lumbrel_create_dir_config,     // create_dir_config
    lumbrel_merge_dir_config,      // merge_dir_config
    lumbrel_create_server_config,  // create_server_config
    lumbrel_merge_server_config,   // merge_server_config
    example_directives,            // cmds
    register_hooks,                // register_hooks
    0,                             // flags
};
}
