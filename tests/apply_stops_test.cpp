// Where an index step stops the apply, the trees end as an apply that
// commits after every change with no workers leaves them: whatever went
// ahead of the failed step is taken back, except a copy that already
// replaced an older backup file, which keeps the source's bytes.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apply_indexchanges.h"
#include "platform/term_output.h"
#include "support/copy_mode.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::Snapshot;

const IndexFile kRecord{3, 1700000000};

// The index step of "blocked/f" fails: the index holds a file where its
// directory should be, while the target step finds its directory.
void blocked_step(const std::string& root) {
  test::write_file(root + "/src/blocked/f", "fff");
  test::make_dir(root + "/dst/blocked");
  test::write_file(root + "/idx/blocked", "Len=3\n");
}

struct StopCase {
  const char* name;
  // Makes src, idx and dst below the root it is given.
  std::function<void(const std::string&)> make;
  ChangeList changes;
  // Target files an older backup held that a copy made ahead replaced.
  std::vector<std::string> replaced;
};

const StopCase kCases[] = {
    {"FirstChangeFailsBeforeNewEntries",
     [](const std::string& root) {
       blocked_step(root);
       test::write_file(root + "/src/b", "bbb");
       test::write_file(root + "/src/d/x", "xxx");
       test::write_file(root + "/src/c", "ccc");
     },
     {IndexChange::AddFile("blocked/f", kRecord), IndexChange::AddFile("b", kRecord),
      IndexChange::AddDir("d"), IndexChange::AddFile("d/x", kRecord),
      IndexChange::AddFile("c", kRecord)},
     {}},
    {"ReplacedFilesKeepTheSourcesBytes",
     [](const std::string& root) {
       blocked_step(root);
       for (const char* name : {"u", "v"}) {
         test::write_file(root + "/src/" + name, "new");
         test::write_file(root + "/dst/" + name, "old");
         test::write_file(root + "/idx/" + name, "Len=3\n");
       }
       test::write_file(root + "/src/n", "nnn");
     },
     {IndexChange::AddFile("blocked/f", kRecord), IndexChange::AddFile("u", kRecord),
      IndexChange::AddFile("n", kRecord), IndexChange::AddFile("v", kRecord)},
     {"u", "v"}},
    {"RemovalsBeforeAreDoneAndAfterAreNotBegun",
     [](const std::string& root) {
       blocked_step(root);
       for (const char* name : {"r1", "r2"}) {
         test::write_file(root + "/dst/" + name, "old");
         test::write_file(root + "/idx/" + name, "Len=3\n");
       }
       test::write_file(root + "/src/a", "aaa");
       test::write_file(root + "/src/e/z", "zzz");
     },
     {IndexChange::AddFile("a", kRecord), IndexChange::RemoveFile("r1"),
      IndexChange::AddFile("blocked/f", kRecord), IndexChange::RemoveFile("r2"),
      IndexChange::AddDir("e"), IndexChange::AddFile("e/z", kRecord)},
     {}},
    // Several batches, whose index files in new directories are written
    // ahead and whose next batches go ahead while one is committed.
    {"FailureInALaterBatch",
     [](const std::string& root) {
       blocked_step(root);
       for (const char* name : {"1", "2", "3", "4", "5"})
         test::write_file(root + "/src/d/" + name, name);
       test::write_file(root + "/src/e/6", "6");
     },
     {IndexChange::AddDir("d"), IndexChange::AddFile("d/1", kRecord),
      IndexChange::AddFile("d/2", kRecord), IndexChange::AddFile("d/3", kRecord),
      IndexChange::AddFile("blocked/f", kRecord), IndexChange::AddFile("d/4", kRecord),
      IndexChange::AddDir("e"), IndexChange::AddFile("e/6", kRecord),
      IndexChange::AddFile("d/5", kRecord)},
     {}},
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

struct Ended {
  std::string status;
  std::string err;
  Snapshot target;
  Snapshot index;
};

Ended apply_in(const std::string& root, const StopCase& c, const ApplyOptions& options) {
  for (const char* tree : {"/src", "/idx", "/dst"}) test::make_dir(root + tree);
  c.make(root);
  err_stream().start_capture();
  Status status =
      apply_indexchanges(root + "/src", root + "/idx", root + "/dst", c.changes, options);
  std::string err = err_stream().take_captured();
  // The roots differ between the runs; the texts must not otherwise.
  for (size_t at = err.find(root); at != std::string::npos; at = err.find(root, at))
    err.replace(at, root.size(), "ROOT");
  return {status.ok() ? "ok" : status.error().short_form(), err, test::snapshot(root + "/dst"),
          test::snapshot(root + "/idx")};
}

ApplyOptions committing_every(uint64_t changes, std::optional<unsigned> workers) {
  ApplyOptions options;
  options.commits.max_changes = changes;
  options.copy_workers = workers;
  return options;
}

class StopsAsTheSerialApply : public ::testing::TestWithParam<std::tuple<StopCase, uint64_t>> {};

TEST_P(StopsAsTheSerialApply, TreesAndTextMatch) {
  const auto& [c, batch] = GetParam();
  test::TempDir serial_root, batched_root;
  Ended serial = apply_in(serial_root.path(), c, committing_every(1, 0));
  Ended batched =
      apply_in(batched_root.path(), c, committing_every(batch, test::copy_workers_under_test()));
  EXPECT_EQ(serial.status, "Not a directory (os error 20)");
  EXPECT_EQ(batched.status, serial.status);
  EXPECT_EQ(batched.err, serial.err);
  // Whether such a copy went ahead depends on the batch it fell in.
  for (const std::string& p : c.replaced) {
    EXPECT_EQ(serial.target[p].content, "old") << p;
    EXPECT_TRUE(batched.target[p].content == "old" || batched.target[p].content == "new") << p;
    serial.target.erase(p);
    batched.target.erase(p);
  }
  EXPECT_EQ(batched.target, serial.target);
  EXPECT_EQ(batched.index, serial.index);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<StopCase, uint64_t>>& info) {
  return std::string(std::get<0>(info.param).name) + "_every" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, StopsAsTheSerialApply,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(2, 3, CommitPoints{}.max_changes)),
                         case_name);

}  // namespace
}  // namespace dorvex
