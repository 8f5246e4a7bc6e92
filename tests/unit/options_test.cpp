// The query string parser and the two text helpers.
#include "split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using options_ptr = std::unique_ptr<mp4_split_options_t>;

// The options stay with the result, so a case can check which fields were filled even when the
// parser answers 0.
struct parsed {
  options_ptr options;
  int result;
};

// Parses exactly the bytes of the query, from a buffer with no terminator
// behind them, so a read past the given length shows under the sanitizer.
parsed parse(std::string const& query) {
  auto options = std::make_unique<mp4_split_options_t>();
  // An empty query still gets a one-byte buffer, which is left unfilled: the parser sees a real
  // pointer with length 0. The null pointer has its own test below.
  std::unique_ptr<char[]> exact(new char[query.size() == 0 ? 1 : query.size()]);
  std::copy(query.begin(), query.end(), exact.get());
  int result = mp4_split_options_set(options.get(), exact.get(), static_cast<unsigned>(query.size()));
  return {std::move(options), result};
}

TEST(TextHelpers, EndsWith) {
  struct text_case {
    char const* text;
    char const* part;
    int expected;
  };
  // The part must match up to its dot, so "axflv" fails, and a text shorter than the part fails
  // too. An empty part ends every text, the empty one included, and upper case does not equal
  // lower case.
  std::vector<text_case> const cases = {
      {"/srv/web/a.flv", ".flv", 1}, {"/srv/web/axflv", ".flv", 0}, {"a.flv.mp4", ".flv", 0},
      {".flv", ".flv", 1},           {"flv", ".flv", 0},            {"x", "", 1},
      {"", "", 1},                   {"a.FLV", ".flv", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "|" + c.part);
    EXPECT_EQ(ends_with(c.text, c.part), c.expected);
  }
}

TEST(Options, StartAllZero) {
  // expect_t below repeats these values as its defaults, so a changed default in the options must
  // be changed in both places.
  auto options = std::make_unique<mp4_split_options_t>();
  EXPECT_EQ(options->start, 0.0f);
  EXPECT_EQ(options->start_offset, 0);
  EXPECT_EQ(options->end, 0.0f);
  EXPECT_EQ(options->adaptive, 0);
  EXPECT_EQ(options->index_lookup, 0);
  EXPECT_EQ(options->output_format, OUTPUT_FORMAT_MP4);
  EXPECT_EQ(options->input_format, 0);
  EXPECT_EQ(options->index_number, 0u);
  EXPECT_EQ(options->fragment_key, 0);
}

// Expected fields of one parse; everything not named stays at its default.
struct expect_t {
  // 1 means the query was accepted; the refused cases set 0 themselves.
  int result = 1;
  float start = 0;
  // The start as the query gave it, cut to whole seconds and without vbegin. For
  // "start=10&vbegin=100" start becomes 110 while start_offset stays 10, and 12.5 gives 12.
  int64_t start_offset = 0;
  float end = 0;
  int adaptive = 0;
  int index_lookup = 0;
  int64_t fragment_key = 0;
  int output_format = OUTPUT_FORMAT_MP4;
  int input_format = 0;
};

struct query_case {
  std::string query;
  expect_t expected;
};

// The fields are compared for refused queries too, because the parser leaves its computed times in
// the options when it returns 0. EXPECT rather than ASSERT lets one run show every field that
// differs.
void check(query_case const& c) {
  SCOPED_TRACE("query: " + c.query);
  parsed p = parse(c.query);
  expect_t const& e = c.expected;
  EXPECT_EQ(p.result, e.result);
  EXPECT_EQ(p.options->start, e.start);
  EXPECT_EQ(p.options->start_offset, e.start_offset);
  EXPECT_EQ(p.options->end, e.end);
  EXPECT_EQ(p.options->adaptive, e.adaptive);
  EXPECT_EQ(p.options->index_lookup, e.index_lookup);
  EXPECT_EQ(p.options->fragment_key, e.fragment_key);
  EXPECT_EQ(p.options->output_format, e.output_format);
  EXPECT_EQ(p.options->input_format, e.input_format);
  EXPECT_EQ(p.options->index_number, 0u);  // no key sets it
}

// A plain function pointer takes only lambdas without captures, so a case has to spell out its
// numbers. Fields the lambda leaves alone keep the defaults of expect_t.
expect_t with(void (*fill)(expect_t&)) {
  expect_t e;
  fill(e);
  return e;
}

// The window is applied once the pairs are read, so the order of start and vbegin does not matter.
// With vbegin=100 and vend=200, start=10 and end=50 become 110 and 150 and fit. start=150 becomes
// 250, past vend, and the query is refused with that sum still in start. A start or end that falls
// before vbegin is refused as well.
TEST(Options, ParsesTheDocumentedQueries) {
  // Key and value follow different rules of matching: "s" is enough for start, but "starts" names
  // nothing, and case counts. video and audio write the same fragment_key, so with both present
  // the later one stays. An unknown format leaves the output at MP4 and does not refuse the query.
  std::vector<query_case> const cases = {
      {"?start=12.5&end=30", with([](expect_t& e) { e.start = 12.5f; e.start_offset = 12; e.end = 30; })},
      {"start=12.5&end=30", with([](expect_t& e) { e.start = 12.5f; e.start_offset = 12; e.end = 30; })},
      // Window: times relative to vbegin, absent end means vend.
      {"start=10&vbegin=100", with([](expect_t& e) { e.start = 110; e.start_offset = 10; })},
      {"vbegin=100&vend=200&start=150", with([](expect_t& e) { e.result = 0; e.start = 250; e.start_offset = 150; e.end = 200; })},
      {"vbegin=100&vend=200", with([](expect_t& e) { e.start = 100; e.end = 200; })},
      {"vbegin=100&vend=200&start=10&end=50", with([](expect_t& e) { e.start = 110; e.start_offset = 10; e.end = 150; })},
      {"vbegin=100&vend=200&end=150", with([](expect_t& e) { e.result = 0; e.start = 100; e.end = 250; })},
      {"vend=200&start=250", with([](expect_t& e) { e.result = 0; e.start = 250; e.start_offset = 250; e.end = 200; })},
      {"vbegin=100&start=-5", with([](expect_t& e) { e.result = 0; e.start = 95; e.start_offset = -5; })},
      {"vbegin=100&end=-10", with([](expect_t& e) { e.result = 0; e.start = 100; e.end = 90; })},
      // Keys match every name they are a prefix of; the first name wins.
      {"s=5", with([](expect_t& e) { e.start = 5; e.start_offset = 5; })},
      {"=FLASH", expect_t{}},
      {"=5", expect_t{}},
      {"a=1", with([](expect_t& e) { e.adaptive = 1; })},
      {"au=7", with([](expect_t& e) { e.index_lookup = 1; e.fragment_key = 7; })},
      {"video=200", with([](expect_t& e) { e.index_lookup = 1; e.fragment_key = 200; })},
      {"starts=5", expect_t{}},
      {"Start=5", expect_t{}},
      // Formats: the value is a prefix of the format name.
      {"format=", with([](expect_t& e) { e.output_format = OUTPUT_FORMAT_FLV; })},
      {"format=f", with([](expect_t& e) { e.output_format = OUTPUT_FORMAT_FLV; })},
      {"format=flv", with([](expect_t& e) { e.output_format = OUTPUT_FORMAT_FLV; })},
      {"format=t", with([](expect_t& e) { e.output_format = OUTPUT_FORMAT_TS; })},
      {"format=mp4", expect_t{}},
      {"format=flvx", expect_t{}},
      {"input=flv", with([](expect_t& e) { e.input_format = INPUT_FORMAT_FLV; })},
      {"input=ts", expect_t{}},
      {"client=FLASH10", expect_t{}},
      {"client=flash", expect_t{}},
      {"bitrate=4294967301", expect_t{}},
      {"bitrate=-1", expect_t{}},
      // Pairs without "=" and empty pairs change nothing.
      {"start", expect_t{}},
      {"&&&", expect_t{}},
      {"", expect_t{}},
      {"?", expect_t{}},
      {"a=b=c", expect_t{}},
      // No unescaping.
      {"start=1%2E5", with([](expect_t& e) { e.start = 1; e.start_offset = 1; })},
      // A later pair overrides an earlier one.
      {"start=1&start=2", with([](expect_t& e) { e.start = 2; e.start_offset = 2; })},
      {"video=1&audio=2", with([](expect_t& e) { e.index_lookup = 1; e.fragment_key = 2; })},
  };
  for (auto const& c : cases) check(c);
}

TEST(Options, ShortKeyVMeansVbegin) {
  // v=3 sets the window begin; the start becomes 3 and the window holds it.
  parsed p = parse("v=3");
  // "v" is a prefix of vbegin, vend and video alike. A start of 3 shows that vbegin was taken,
  // since vend would have set the end instead.
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.options->start, 3.0f);
  EXPECT_EQ(p.options->index_lookup, 0);  // not "video"
}

TEST(Options, StopsAtTheGivenLengthAndTreatsNulAsASeparator) {
  std::string const query("start=5&end=9", 13);
  auto options = std::make_unique<mp4_split_options_t>();
  // Length 7 ends right after "start=5", although "&end=9" follows in the same buffer; an end of 9
  // here would mean the parser had read past its length.
  EXPECT_EQ(mp4_split_options_set(options.get(), query.data(), 7), 1);
  EXPECT_EQ(options->start, 5.0f);
  EXPECT_EQ(options->end, 0.0f);

  // The length 13 has to be given, because a string built from the literal alone would end at the
  // embedded NUL and lose the second pair.
  std::string const with_nul("start=5\0end=9", 13);
  parsed p = parse(with_nul);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.options->start, 5.0f);
  EXPECT_EQ(p.options->end, 9.0f);
}

TEST(Options, NullTextWithNoLengthIsAnEmptyQuery) {
  auto options = std::make_unique<mp4_split_options_t>();
  EXPECT_EQ(mp4_split_options_set(options.get(), nullptr, 0), 1);
  EXPECT_EQ(options->start, 0.0f);
}

TEST(Options, TimesThatAreNotFiniteAreAcceptedAsRead) {
  // The split saturates them; only a window can refuse a query.
  struct finite_case {
    std::string query;
    int result;
    // start_inf and end_inf hold for either sign, so "-inf" expects true as well.
    bool start_nan, start_inf, end_inf;
  };
  // 1e39 is beyond a float and 1e999 beyond a double too; both must arrive as infinity. In the
  // vbegin=3e38 case each number fits a float, but their sum of 6e38 does not. Adding vbegin to an
  // infinite start leaves it infinite, so it lies outside the window on one side or the other.
  std::vector<finite_case> const cases = {
      {"start=nan", 1, true, false, false},
      {"start=inf", 1, false, true, false},
      {"start=-inf", 1, false, true, false},
      {"end=infinity", 1, false, false, true},
      {"start=1e39", 1, false, true, false},
      {"start=1e999", 1, false, true, false},
      {"start=" + std::string(5000, '9'), 1, false, true, false},
      {"vbegin=3e38&start=3e38", 1, false, true, false},  // finite apart, infinite together
      {"vbegin=10&vend=20&start=inf", 0, false, true, false},  // beyond the window end
      {"vbegin=10&vend=20&start=-inf", 0, false, true, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    parsed p = parse(c.query);
    EXPECT_EQ(p.result, c.result);
    // NaN compares unequal to itself, so these cases cannot go through check() and its EXPECT_EQ
    // on the times.
    EXPECT_EQ(std::isnan(p.options->start), c.start_nan);
    EXPECT_EQ(std::isinf(p.options->start), c.start_inf);
    EXPECT_EQ(std::isinf(p.options->end), c.end_inf);
  }
}

TEST(Options, HostileQueriesNeverCrash) {
  std::string const long_value(100000, '7');
  std::vector<query_case> const cases = {
      {"start=", expect_t{}},
      {"start=abc", expect_t{}},
      {"start= 12", with([](expect_t& e) { e.start = 12; e.start_offset = 12; })},
      {"=", expect_t{}},
      {"==", expect_t{}},
      {"=====&&&&====", expect_t{}},
      {"&=&=&", expect_t{}},
      {"start==5", expect_t{}},  // key "start=" names nothing
      {"??start=5", expect_t{}},
      {"start=99999999999999999999", with([](expect_t& e) { e.start = 1e20f; e.start_offset = std::numeric_limits<int64_t>::max(); })},
      {"start=-99999999999999999999", with([](expect_t& e) { e.start = -1e20f; e.start_offset = std::numeric_limits<int64_t>::min(); })},
      {"video=99999999999999999999999", with([](expect_t& e) { e.index_lookup = 1; e.fragment_key = std::numeric_limits<int64_t>::max(); })},
      {"video=-9223372036854775808", with([](expect_t& e) { e.index_lookup = 1; e.fragment_key = std::numeric_limits<int64_t>::min(); })},
      {"bitrate=" + long_value, expect_t{}},
      {"format=" + long_value, expect_t{}},
      {std::string(100000, 's') + "=5", expect_t{}},
      {"client=" + std::string(100000, '&'), expect_t{}},
      {"start=\xff\xfe&end=\x80", expect_t{}},
  };
  for (auto const& c : cases) check(c);
}

TEST(Options, VeryLongTimeValueIsReadWhole) {
  // The digits that matter come after 50000 zeros, so a value cut to a fixed length would read as
  // 0.
  std::string const value = std::string(50000, '0') + "42.5";
  parsed p = parse("start=" + value);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.options->start, 42.5f);
  EXPECT_EQ(p.options->start_offset, 42);
}

TEST(Options, ManyPairsAllApply) {
  std::string query;
  // Each round overrides the start of the round before, and "junk" has no "=" and changes nothing.
  // The trailing "&" lets "end=7" follow as a pair of its own.
  for (int i = 0; i < 10000; ++i) query += "start=" + std::to_string(i) + "&junk&";
  query += "end=7";
  parsed p = parse(query);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.options->start, 9999.0f);
  EXPECT_EQ(p.options->end, 7.0f);
}

}  // namespace
