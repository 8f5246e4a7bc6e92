// The sample table readers: values kept as stored (first_chunk 0-based),
// and counts checked against the payload without a product that can wrap.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mp4_reader_internal.h"
#include "reader_boxes.h"
#include "test_util.h"

using namespace lt;

namespace {

// Captures what the reader prints to stderr and hands it over in `out` if the caller wants it.
// Each call replaces the previous text, so a test can reuse one string. The capture has to be
// closed before the next one starts, which is why both ends are in this helper.
template <typename T>
std::unique_ptr<T> run(std::unique_ptr<T> (*reader)(mp4_context_t const*, unsigned char const*, uint64_t),
                       std::string const& payload, std::string* out = nullptr) {
  mp4_context_t context;
  // Level 1 lets the error messages through, which the stsz tests compare.
  context.verbosity = 1;
  exact_bytes const bytes(payload);
  testing::internal::CaptureStderr();
  std::unique_ptr<T> result = reader(&context, bytes.data(), bytes.size());
  std::string const printed = testing::internal::GetCapturedStderr();
  if (out) *out = printed;
  return result;
}

// The count is written as given and is not derived from the entries, so a test can claim more
// entries than it supplies.
std::string table(uint32_t count, std::string const& entries) { return be32(0) + be32(count) + entries; }

}  // namespace

TEST(ReaderStbl, TablesAreReadAsStored) {
  // The second delta has its top bit set and must come back as a large unsigned value.
  auto stts = run(stts_read, table(2, be32(10) + be32(512) + be32(1) + be32(0xFFFFFFFF)));
  ASSERT_TRUE(stts);
  ASSERT_EQ(stts->entry_count, 2u);
  EXPECT_EQ(stts->entries[0].sample_count, 10u);
  EXPECT_EQ(stts->entries[0].sample_delta, 512u);
  EXPECT_EQ(stts->entries[1].sample_delta, 0xFFFFFFFFu);

  // Version 1 offsets may be negative: their bit patterns are kept.
  auto ctts = run(ctts_read, be8(1) + be24(0) + be32(1) + be32(3) + be32(static_cast<uint32_t>(-1024)));
  ASSERT_TRUE(ctts);
  EXPECT_EQ(ctts->version, 1u);
  EXPECT_EQ(ctts->entries[0].sample_count, 3u);
  EXPECT_EQ(ctts->entries[0].sample_offset, 0xFFFFFC00u);

  // Sample numbers stay 1-based, as in the box.
  auto stss = run(stss_read, table(3, be32(1) + be32(31) + be32(61)));
  ASSERT_TRUE(stss);
  EXPECT_EQ(stss->sample_numbers, (std::vector<uint32_t>{1, 31, 61}));

  // Only first_chunk is shifted: the stored 1 and 5 become 0 and 4, while the description index
  // keeps its 1-based value.
  auto stsc = run(stsc_read, table(2, be32(1) + be32(10) + be32(1) + be32(5) + be32(3) + be32(2)));
  ASSERT_TRUE(stsc);
  ASSERT_EQ(stsc->entry_count, 2u);
  // The vector is one longer than entry_count, so code that walks this table has to stop at the
  // count and not at the vector's size.
  ASSERT_EQ(stsc->entries.size(), 3u);  // one spare entry
  EXPECT_EQ(stsc->entries[0].first_chunk, 0u);
  EXPECT_EQ(stsc->entries[0].samples_per_chunk, 10u);
  EXPECT_EQ(stsc->entries[0].sample_description_index, 1u);
  EXPECT_EQ(stsc->entries[1].first_chunk, 4u);
  EXPECT_EQ(stsc->entries[1].sample_description_index, 2u);

  // 32-bit offsets are widened without sign, so 0xFFFFFFF0 remains 4294967280. Both stco and co64
  // fill the same kind of chunk_offsets list.
  auto stco = run(stco_read, table(2, be32(0xFFFFFFF0) + be32(48)));
  ASSERT_TRUE(stco);
  EXPECT_EQ(stco->chunk_offsets[0], 4294967280ull);
  EXPECT_EQ(stco->chunk_offsets[1], 48u);

  auto co64 = run(co64_read, table(1, be64(0x1234567890ull)));
  ASSERT_TRUE(co64);
  EXPECT_EQ(co64->chunk_offsets[0], 0x1234567890ull);
}

// A count of 0 is a valid table, not a failure. For stsc the spare entry is there even then.
TEST(ReaderStbl, EmptyTables) {
  auto stts = run(stts_read, table(0, ""));
  ASSERT_TRUE(stts);
  EXPECT_EQ(stts->entry_count, 0u);
  EXPECT_TRUE(stts->entries.empty());
  auto stsc = run(stsc_read, table(0, ""));
  ASSERT_TRUE(stsc);
  EXPECT_EQ(stsc->entries.size(), 1u);
}

// Each reader refuses a payload below 8 bytes and a count one entry more
// than the payload holds, and a count whose byte size would wrap.
TEST(ReaderStbl, CountsThatDoNotFit) {
  struct count_case {
    char const* name;
    bool (*read)(std::string const&);
    unsigned int entry_size;
  };
  // Each reader is paired with the byte size of one entry, from which the loop derives its limits.
  count_case const cases[] = {
      {"stts", [](std::string const& p) { return run(stts_read, p) != nullptr; }, 8},
      {"ctts", [](std::string const& p) { return run(ctts_read, p) != nullptr; }, 8},
      {"stss", [](std::string const& p) { return run(stss_read, p) != nullptr; }, 4},
      {"stsc", [](std::string const& p) { return run(stsc_read, p) != nullptr; }, 12},
      {"stco", [](std::string const& p) { return run(stco_read, p) != nullptr; }, 4},
      {"co64", [](std::string const& p) { return run(co64_read, p) != nullptr; }, 8},
  };
  for (count_case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Filler bytes are 1, not 0, so no field in the accepted table is zero.
    std::string const two_entries(2 * c.entry_size, '\x01');
    EXPECT_TRUE(c.read(table(2, two_entries)));
    EXPECT_FALSE(c.read(table(3, two_entries)));
    // Seven bytes: the count field itself is cut short.
    EXPECT_FALSE(c.read(be32(0) + be24(0)));
    // 2^32 / entry_size entries wrap a 32-bit product to a small number.
    uint32_t const wrapping = static_cast<uint32_t>((uint64_t{1} << 32) / c.entry_size);
    // For 8-byte entries the count is 0x20000000, and times 8 that is exactly 2^32, or 0 in 32
    // bits. A check on the wrapped product would accept it.
    EXPECT_FALSE(c.read(table(wrapping, two_entries)));
    EXPECT_FALSE(c.read(table(0xFFFFFFFF, two_entries)));
  }
  // The case of a 16-byte stss payload claiming 0x40000000 entries.
  EXPECT_FALSE(run(stss_read, table(0x40000000, be32(1) + be32(2))));
}

TEST(ReaderStbl, SampleSizes) {
  std::string out;
  // A sample_size other than 0 applies to all samples, so 12 bytes describe 1000 samples and no
  // list follows.
  auto constant = run(stsz_read, be32(0) + be32(512) + be32(1000), &out);
  ASSERT_TRUE(constant);
  EXPECT_EQ(constant->sample_size, 512u);
  EXPECT_EQ(constant->sample_count, 1000u);
  EXPECT_TRUE(constant->entry_sizes.empty());
  EXPECT_EQ(out, "");

  // A sample_size of 0 means that one 32-bit size per sample follows the count.
  auto sizes = run(stsz_read, be32(0) + be32(0) + be32(3) + be32(7) + be32(8) + be32(9));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->entry_sizes, (std::vector<uint32_t>{7, 8, 9}));

  // One byte short of the 12 that hold version, size and count.
  EXPECT_FALSE(run(stsz_read, std::string(11, '\0'), &out));
  EXPECT_NE(out.find(": (error) not enough bytes for stsz atom\n"), std::string::npos) << out;
  // Searching backwards from position 0 can only match at the very start, so this tests that the
  // message begins with the source file's name.
  EXPECT_EQ(out.rfind("mp4_reader.", 0), 0u) << out;

  EXPECT_FALSE(run(stsz_read, be32(0) + be32(0) + be32(3) + be32(7) + be32(8), &out));
  EXPECT_NE(out.find(": (error) stsz.entries don't match with size\n"), std::string::npos) << out;
  // 0x40000000 sizes of 4 bytes come to 2^32, which wraps to 0 in 32 bits.
  EXPECT_FALSE(run(stsz_read, be32(0) + be32(0) + be32(0x40000000) + be32(7), &out));
}

// A context left at its default verbosity prints nothing, yet the refusal itself still shows as a
// null result. It calls the reader directly because the run helper sets the level to 1.
TEST(ReaderStbl, StszMessagesFollowTheVerbosity) {
  mp4_context_t context;
  exact_bytes const bytes(std::string(11, '\0'));
  testing::internal::CaptureStderr();
  std::unique_ptr<stsz_t> stsz(stsz_read(&context, bytes.data(), bytes.size()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stsz);
}
