// The threaded engine answers every question as the synchronous walk does,
// in walk order, whether its workers read the index files through rings or
// with plain calls: the same records, and each failure at its own entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/privileges.h"
#include "support/tree.h"
#include "update_index_sync.h"
#include "update_index_threads.h"

namespace dorvex {
namespace {

std::string record_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return IndexFile::new_from_metadata(st).save();
}

std::string told(const Result<bool>& equal) {
  if (!equal.ok()) return equal.error().short_form();
  return equal.value() ? "same" : "differs";
}

// Every answer of a depth-first walk over `level`, in walk order, one line
// per entry ("sub/name: answer").
template <class Io>
void walk(Io& io, Level& level, const std::string& rel, std::vector<std::string>& out) {
  for (size_t i = 0; i < level.entries.size(); ++i) {
    std::string name = rel + level.entries[i].name;
    Result<struct stat> st = io.status(level, i);
    if (!st.ok()) {
      out.push_back(name + ": " + st.error().short_form());
    } else if (S_ISDIR(st.value().st_mode)) {
      Result<LevelRef> child = io.enter(level, i);
      out.push_back(name + ": " + (child.ok() ? "entered" : child.error().short_form()));
      if (child.ok()) walk(io, *child.value(), name + "/", out);
    } else {
      IndexFile fresh = IndexFile::new_from_metadata(st.value());
      out.push_back(name + ": " + told(io.stored_equals(level, i, fresh)));
    }
    io.done(level, i);
  }
  io.leave(level);
}

template <class Io>
std::vector<std::string> answers(Io& io, const test::TempDir& tmp) {
  LevelRef root = LevelRef::make();
  EXPECT_TRUE(open_source(*root, AT_FDCWD, (tmp / "src").c_str(), 0).ok());
  EXPECT_TRUE(open_index(*root, AT_FDCWD, (tmp / "idx").c_str(), 0).ok());
  // Listed, then gone: its status fails at its place.
  ::unlink((tmp / "src/gone").c_str());
  io.start(root, IndexPlace{});
  std::vector<std::string> lines;
  walk(io, *root, "", lines);
  return lines;
}

// Index files of every kind a walk meets, amid more than a few chunks of
// files whose records match, in the root and in a subdirectory.
void make_fixture(const test::TempDir& tmp) {
  test::make_dir(tmp / "src/sub");
  test::make_dir(tmp / "idx/sub");
  for (const char* dir : {"", "sub/"}) {
    for (int k = 0; k < 40; ++k) {
      std::string name = std::string(dir) + "same" + std::to_string(k);
      test::write_file(tmp / ("src/" + name), std::string(static_cast<size_t>(k), 'a'));
      test::write_file(tmp / ("idx/" + name), record_of(tmp / ("src/" + name)));
    }
  }
  for (const char* name :
       {"other", "missing", "leftover", "padded", "large", "text", "dir", "locked", "gone"}) {
    test::write_file(tmp / (std::string("src/") + name), "12345");
  }
  test::write_file(tmp / "idx/other", "Len=4\nAge=1\n");
  test::write_file(tmp / "idx/leftover", "");
  // A record longer than the ring's buffer, and a file too large to be one.
  std::string record = record_of(tmp / "src/padded");
  test::write_file(tmp / "idx/padded", "Pad=" + std::string(300, 'p') + "\n" + record);
  test::write_file(tmp / "idx/large", std::string(kMaxIndexFileSize + 2, 'x'));
  test::write_file(tmp / "idx/text", "hello\n");
  test::make_dir(tmp / "idx/dir");
  test::write_file(tmp / "idx/locked", record_of(tmp / "src/locked"), 0000);
}

TEST(ThreadedWalkIo, RingAndPlainReadsAnswerAsTheSynchronousWalk) {
  test::TempDir tmp;
  make_fixture(tmp);
  std::vector<std::string> expected;
  {
    SyncWalkIo sync;
    expected = answers(sync, tmp);
  }
  std::string not_records(kNotIndexRecords);
  std::map<std::string, std::string> wanted = {
      {"other", "differs"},    {"missing", "differs"},
      {"leftover", "differs"}, {"padded", "same"},
      {"large", not_records},  {"text", not_records},
      {"dir", "differs"},      {"locked", test::is_root() ? "same" : "differs"},
      {"sub", "entered"},      {"sub/same7", "same"},
      {"same39", "same"},      {"gone", "No such file or directory (os error 2)"}};
  for (const std::string& line : expected) {
    std::string name = line.substr(0, line.find(':'));
    if (wanted.count(name)) {
      EXPECT_EQ(line, name + ": " + wanted[name]);
    }
  }
  for (bool rings : {true, false}) {
    test::write_file(tmp / "src/gone", "12345");
    std::unique_ptr<ThreadedWalkIo> threaded = ThreadedWalkIo::create({4, 4, rings});
    ASSERT_TRUE(threaded);
    EXPECT_EQ(answers(*threaded, tmp), expected) << (rings ? "rings" : "plain reads");
  }
}

}  // namespace
}  // namespace dorvex
