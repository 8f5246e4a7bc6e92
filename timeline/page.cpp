/*
 * Serves the page bytes built into the module as a stream answer, tagged with a digest that the
 * first call computes and later calls reuse.
 */
#include "page.h"

#include "movie_cache.h"

// Written by embed_page.cmake from page.html.
extern unsigned char const timeline_page_html[];
extern size_t const timeline_page_html_size;

answer_t timeline_page_answer() {
  static uint64_t const digest = [] {
    uint64_t const d = fnv1a(timeline_page_html, timeline_page_html_size);
    // A hash of 0 becomes 1, so the digest is never 0.
    return d != 0 ? d : 1;
  }();
  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.content_type = "text/html; charset=utf-8";
  answer.digest = digest;
  bucket_insert_tail(answer.body.list(), bucket_init_memory(timeline_page_html, timeline_page_html_size));
  return answer;
}
