// The recorded answers: every reference movie under every reference query
// must give the status and the body bytes recorded in
// tests/reference/answers.tsv (made before the request path was rebuilt
// around prepared movies). A change of any byte fails here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "split.h"
#include "mp4_process.h"
#include "output_bucket.h"
#include "test_util.h"

namespace {

std::string const reference_dir = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference";

// One row of the table; the movie name is relative to the reference directory.
struct recorded_answer {
  std::string movie;
  std::string query;  // "" for none
  int status = 0;
  std::string sha256;  // "-" unless 200
};

// A file that cannot be opened simply yields no rows; the test's check on the row count turns that
// into a failure.
std::vector<recorded_answer> recorded_answers() {
  std::vector<recorded_answer> rows;
  std::ifstream in(reference_dir + "/answers.tsv");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    // Split at tabs and not at blanks, so a field may contain spaces or be empty without shifting
    // the columns. The length is read only to get past it.
    std::stringstream fields(line);
    recorded_answer row;
    std::string status, length;
    std::getline(fields, row.movie, '\t');
    std::getline(fields, row.query, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, length, '\t');
    std::getline(fields, row.sha256, '\t');
    if (row.query == "-") row.query.clear();
    // Throws on anything that does not start with a number, such as a blank line.
    row.status = std::stoi(status);
    rows.push_back(row);
  }
  return rows;
}

struct engine_answer {
  int status = 0;
  std::string body;
};

engine_answer answer_of(std::string const& path, std::string const& query) {
  engine_answer a;
  mp4_split_options_t options;
  // A refused query answers 403 before the movie file is looked at.
  if (!mp4_split_options_set(&options, query.c_str(), static_cast<unsigned int>(query.size()))) {
    a.status = 403;
    return a;
  }
  struct stat st;
  // The status stays 0, so an unreadable movie shows up as a status mismatch.
  if (stat(path.c_str(), &st) != 0) return a;
  bucket_t* head = nullptr;
  a.status = lt::take_reply(mp4_process(path.c_str(), static_cast<uint64_t>(st.st_size), 0, &options), &head);
  // The body is collected before the buckets are released, since it is read from that list.
  a.body = lt::body_bytes(head, lt::read_file(path));
  if (head) buckets_exit(head);
  return a;
}

TEST(RecordedAnswers, EveryMovieAndQueryGivesTheRecordedBytes) {
  std::vector<recorded_answer> const rows = recorded_answers();
  // Without this an unread table would leave the loop empty and the test would pass.
  ASSERT_GT(rows.size(), 100u) << "answers.tsv not read";
  for (recorded_answer const& row : rows) {
    SCOPED_TRACE(row.movie + " ?" + row.query);
    engine_answer const a = answer_of(reference_dir + "/" + row.movie, row.query);
    EXPECT_EQ(a.status, row.status);
    // Other statuses have "-" recorded instead of a hash.
    if (row.status == 200) {
      EXPECT_EQ(lt::sha256_hex(a.body), row.sha256);
    }
  }
}

}  // namespace
