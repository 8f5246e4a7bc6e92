// What the server sees of the module: its record, the directives (the
// appliance's three, the movie cache's size and the moov bound per server,
// the movie of a location and its streaming), the hooks and the exported
// form reader.
#include <cstdlib>
#include <cstring>

// The server's headers need httpd.h first.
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
#include "moov.h"
#include "movie_cache.h"
#include "stream_process.h"

// Per server (merged into each <VirtualHost> from the main server): the
// example directives, accepted and stored for the appliance's tools
// (serving does not depend on them), the bound on a written moov, and the
// movie cache's size, which only the main server's counts: the cache
// belongs to the process, whichever virtual host a request is for.
// A virtual host's unset fields (-1, null, 0) take the main server's
// value, which starts from the defaults.
struct lumbrel_server_config_t {
  int enabled;
  char const* path;  // borrowed from the server's configuration memory
  int action;
  int64_t movie_cache_bytes;  // LumbrelMovieCache: each server process's bound
  int64_t max_moov_size;      // LumbrelMaxMoovSize
};

extern "C" module AP_MODULE_DECLARE_DATA example_module;
APLOG_USE_MODULE(example);

namespace {

char const handler_name[] = "example-handler";

lumbrel_server_config_t* server_config(server_rec* s) {
  return static_cast<lumbrel_server_config_t*>(ap_get_module_config(s->module_config, &example_module));
}

void* lumbrel_create_server_config(apr_pool_t* pool, server_rec* s) {
  auto* config = static_cast<lumbrel_server_config_t*>(apr_pcalloc(pool, sizeof(lumbrel_server_config_t)));
  bool const main_server = !s->is_virtual;
  config->enabled = main_server ? 1 : -1;
  config->path = main_server ? "/foo/bar" : nullptr;
  config->action = main_server ? 3 : 0;
  config->movie_cache_bytes = main_server ? static_cast<int64_t>(MOVIE_CACHE_DEFAULT_BYTES) : -1;
  config->max_moov_size = main_server ? static_cast<int64_t>(MP4_MAX_MOOV_SIZE_DEFAULT) : -1;
  return config;
}

void* lumbrel_merge_server_config(apr_pool_t* pool, void* base, void* add) {
  auto const* outer = static_cast<lumbrel_server_config_t const*>(base);
  auto const* inner = static_cast<lumbrel_server_config_t const*>(add);
  auto* merged = static_cast<lumbrel_server_config_t*>(apr_pcalloc(pool, sizeof(lumbrel_server_config_t)));
  merged->enabled = inner->enabled >= 0 ? inner->enabled : outer->enabled;
  merged->path = inner->path != nullptr ? inner->path : outer->path;
  merged->action = inner->action != 0 ? inner->action : outer->action;
  merged->movie_cache_bytes =
      inner->movie_cache_bytes >= 0 ? inner->movie_cache_bytes : outer->movie_cache_bytes;
  merged->max_moov_size = inner->max_moov_size >= 0 ? inner->max_moov_size : outer->max_moov_size;
  return merged;
}

char const* example_set_enabled(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  server_config(cmd->server)->enabled = strcasecmp(arg, "on") == 0 ? 1 : 0;
  return nullptr;
}

char const* example_set_path(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  server_config(cmd->server)->path = arg;
  return nullptr;
}

// Low nibble: 1 for "file", 2 otherwise; high nibble: 1 for "deny", 2 otherwise.
char const* example_set_action(cmd_parms* cmd, void* /*cfg*/, char const* arg1, char const* arg2) {
  int const base = strcasecmp(arg1, "file") == 0 ? 1 : 2;
  server_config(cmd->server)->action = base + (strcasecmp(arg2, "deny") == 0 ? 0x10 : 0x20);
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
  return parse_size(cmd, arg, &server_config(cmd->server)->movie_cache_bytes);
}

// "LumbrelMaxMoovSize 32M": the largest moov a request may write.
char const* lumbrel_set_max_moov_size(cmd_parms* cmd, void* /*cfg*/, char const* arg) {
  int64_t bytes = 0;
  if (char const* error = parse_size(cmd, arg, &bytes)) return error;
  if (bytes == 0) return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a size above 0: ", arg, nullptr);
  server_config(cmd->server)->max_moov_size = bytes;
  return nullptr;
}

// Per directory: which movie is served; unset (null) takes the enclosing
// section's, and the built-in path at the top. Whether cuts are exact
// (LumbrelExactCuts) unless the query says otherwise: 1 on, -1 off, 0 not
// set here (inherited; off at the top). Streaming (LumbrelStreaming) the
// same way, on at the top; the segments' target (LumbrelSegmentSeconds) in
// milliseconds, 0 inherited.
struct lumbrel_dir_config_t {
  lumbrel_movie_t const* movie;
  int exact_cuts;
  int streaming;
  uint32_t segment_ms;
};

void* lumbrel_create_dir_config(apr_pool_t* pool, char* /*dir*/) {
  return apr_pcalloc(pool, sizeof(lumbrel_dir_config_t));
}

void* lumbrel_merge_dir_config(apr_pool_t* pool, void* base, void* add) {
  auto* merged = static_cast<lumbrel_dir_config_t*>(apr_pcalloc(pool, sizeof(lumbrel_dir_config_t)));
  auto const* inner = static_cast<lumbrel_dir_config_t const*>(add);
  auto const* outer = static_cast<lumbrel_dir_config_t const*>(base);
  merged->movie = inner->movie != nullptr ? inner->movie : outer->movie;
  merged->exact_cuts = inner->exact_cuts != 0 ? inner->exact_cuts : outer->exact_cuts;
  merged->streaming = inner->streaming != 0 ? inner->streaming : outer->streaming;
  merged->segment_ms = inner->segment_ms != 0 ? inner->segment_ms : outer->segment_ms;
  return merged;
}

char const* lumbrel_set_streaming(cmd_parms* /*cmd*/, void* cfg, int on) {
  static_cast<lumbrel_dir_config_t*>(cfg)->streaming = on ? 1 : -1;
  return nullptr;
}

// "LumbrelSegmentSeconds 6": whole or decimal seconds, from 1 to 600
// (at most three decimals count).
char const* lumbrel_set_segment_seconds(cmd_parms* cmd, void* cfg, char const* arg) {
  char* end = nullptr;
  double const seconds = strtod(arg, &end);
  if (end == arg || *end != '\0' || !(seconds >= 1 && seconds <= 600))
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes seconds from 1 to 600: ", arg, nullptr);
  static_cast<lumbrel_dir_config_t*>(cfg)->segment_ms = static_cast<uint32_t>(seconds * 1000 + 0.5);
  return nullptr;
}

char const* lumbrel_set_exact_cuts(cmd_parms* /*cmd*/, void* cfg, int on) {
  static_cast<lumbrel_dir_config_t*>(cfg)->exact_cuts = on ? 1 : -1;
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

// The directive table stores setters of any arity in one untyped slot; the
// server calls each with the arguments its kind (TAKE1, TAKE2) promises.
template <typename F>
cmd_func as_cmd_func(F* setter) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(setter));
}

command_rec const example_directives[] = {
    AP_INIT_TAKE1("exampleEnabled", as_cmd_func(example_set_enabled), nullptr, RSRC_CONF,
                  "Enable or disable mod_example"),
    AP_INIT_TAKE1("examplePath", as_cmd_func(example_set_path), nullptr, RSRC_CONF, "The path to whatever"),
    AP_INIT_TAKE2("exampleAction", as_cmd_func(example_set_action), nullptr, RSRC_CONF,
                  "Special action value!"),
    AP_INIT_TAKE1("LumbrelMovieCache", as_cmd_func(lumbrel_set_movie_cache), nullptr, RSRC_CONF,
                  "Bytes of prepared movies each server process keeps (K, M, G; 0: none)"),
    AP_INIT_TAKE1("LumbrelMaxMoovSize", as_cmd_func(lumbrel_set_max_moov_size), nullptr, RSRC_CONF,
                  "The largest moov an answer may write (K, M, G); larger cuts are refused with 415"),
    AP_INIT_FLAG("LumbrelExactCuts", as_cmd_func(lumbrel_set_exact_cuts), nullptr, RSRC_CONF | ACCESS_CONF,
                 "On: cut exactly at start and end, not at keyframes (the query key exact overrides)"),
    AP_INIT_TAKE1("LumbrelMovie", as_cmd_func(lumbrel_set_movie), nullptr, RSRC_CONF | ACCESS_CONF,
                  "The movie served here: builtin, mapped (the request's file) or a path"),
    AP_INIT_FLAG("LumbrelStreaming", as_cmd_func(lumbrel_set_streaming), nullptr, RSRC_CONF | ACCESS_CONF,
                 "On (default): HLS and DASH names below the movie's URL are answered"),
    AP_INIT_TAKE1("LumbrelSegmentSeconds", as_cmd_func(lumbrel_set_segment_seconds), nullptr,
                  RSRC_CONF | ACCESS_CONF, "Target length of the streaming segments in seconds (default 6)"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

lumbrel_movie_t const built_in_movie = {lumbrel_movie_t::BUILT_IN, nullptr};

int example_handler(request_rec* r) {
  if (r->handler == nullptr || strcmp(r->handler, handler_name) != 0) return DECLINED;
  auto const* dir =
      static_cast<lumbrel_dir_config_t const*>(ap_get_module_config(r->per_dir_config, &example_module));
  lumbrel_streaming_t const streaming = {
      dir == nullptr || dir->streaming != -1,
      dir != nullptr && dir->segment_ms != 0 ? dir->segment_ms : STREAM_SEGMENT_MS_DEFAULT};
  return drive_lumbrel(r, dir != nullptr && dir->movie != nullptr ? *dir->movie : built_in_movie,
                       dir != nullptr && dir->exact_cuts == 1,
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
int example_post_config(apr_pool_t* /*pconf*/, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/, server_rec* s) {
  if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG) ensure_settings(s);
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
