#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "indexfile.h"
#include "platform/posix_fs.h"
#include "support/child.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::TempDir;

constexpr const char* kNoLen = "no Len in IndexFile!";
constexpr const char* kNotRecord = "not a record";

// A readable summary of a from_path outcome, so a table can state it.
std::string outcome(const Result<IndexFileRead>& read) {
  if (!read) return "io: " + read.error().short_form();
  if (std::holds_alternative<NotIndexRecord>(read.value())) return "not a record";
  if (const auto* failure = std::get_if<FormatError>(&read.value()))
    return "format: " + failure->text;
  const IndexFile& record = std::get<IndexFile>(read.value());
  std::string text = "Len " + std::to_string(record.Len);
  return record.Age ? text + " Age " + std::to_string(*record.Age) : text + " no Age";
}

std::string missing_equals(const std::string& quoted_line) {
  return "format: Nonempty line didn't contain the required = char! (line: " + quoted_line + ")";
}

struct ContentCase {
  std::string content;
  std::string expected;
};

TEST(IndexFileFromPath, ContentsToOutcomes) {
  const std::string no_len = std::string("format: ") + kNoLen;
  const ContentCase cases[] = {
      {"Len=12\nAge=900\n", "Len 12 Age 900"},
      {"Age=900\r\nLen=12\r\n", "Len 12 Age 900"},
      {"\nx=1\nLen=12\n\nAge=900\nAge=901\nother=a=b\n", "Len 12 Age 901"},
      {"Len=5\n", "Len 5 no Age"},
      {"Len=18446744073709551615\nAge=18446744073709551615\n",
       "Len 18446744073709551615 Age 18446744073709551615"},
      {"Len=+7\nAge=007\n", "Len 7 Age 7"},
      {"Len=0000000000000000000000018446744073709551615\n", "Len 18446744073709551615 no Age"},
      {"Len=5\nAge=18446744073709551616\n", "Len 5 no Age"},
      {"Len=5\nAge = 3\n", "Len 5 no Age"},
      {"Len=5\nAge= 3\n", "Len 5 no Age"},
      {"Len=5\nAge=-3\n", "Len 5 no Age"},
      {"Len=5\nAge=\n", "Len 5 no Age"},
      {"Len=5\nAge=++3\n", "Len 5 no Age"},
      {"Len=5\nAge=0x1\n", "Len 5 no Age"},
      {"Len=5\nname=\xE2\x82\xAC\n", "Len 5 no Age"},
      // What a crash leaves of a record: its format failure, kept.
      {"", no_len},
      {std::string(9, '\0'), missing_equals("\"\\0\\0\\0\\0\\0\\0\\0\\0\\0\"")},
      {"Le", missing_equals("\"Le\"")},
      {"Len", missing_equals("\"Len\"")},
      {"Len=", no_len},
      {"Len=12\nAg", missing_equals("\"Ag\"")},
      {"Len=12\nAge", missing_equals("\"Age\"")},
      {"Len=18446744073709551616\n", no_len},
      {"Len=99999999999999999999\n", no_len},
      {std::string("Len=12\nAge=900\n\0\0", 17),
       missing_equals("\"\\0\\0\"")},  // extended, its data never written
      {std::string("Len=1\0\0", 7), no_len},
      // Anything else is no record, nor what a crash leaves of one.
      {"\n\r\n\n", kNotRecord},
      {"len=5\n", kNotRecord},
      {"Len = 5\n", kNotRecord},
      {"Len= 5\n", kNotRecord},
      {"Len=\n", kNotRecord},
      {"Len=+\n", kNotRecord},
      {"Len=-1\n", kNotRecord},
      {"Len=five\n", kNotRecord},
      {"Len=184467440737095516160\n", kNotRecord},
      {"Len=5\r", kNotRecord},  // the value keeps a lone CR
      {"Len=5\nAge=7\ngarbage\n", kNotRecord},
      {"Len=5\n \n", kNotRecord},
      {"Len=5\n\xFF\n", kNotRecord},
      {"Len=5\nname=\xE2\x82\n", kNotRecord},
      {std::string("\0Len=5\n", 7), kNotRecord},
      {"#!/bin/sh\necho hello\n", kNotRecord},
  };
  TempDir dir;
  for (const ContentCase& c : cases) {
    test::write_file(dir / "record", c.content);
    EXPECT_EQ(outcome(IndexFile::from_path(dir / "record")), c.expected)
        << testing::PrintToString(c.content);
  }
}

TEST(IndexFileFromPath, FilesThatCannotBeRead) {
  TempDir dir;
  test::make_dir(dir / "sub");
  Result<IndexFileRead> missing = IndexFile::from_path(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  Result<IndexFileRead> directory = IndexFile::from_path(dir / "sub");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().code(), EISDIR);
}

TEST(IndexFileFromPath, UnreadableFileIsAnIoFailure) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  test::write_file(dir / "record", "Len=1\n", 0);
  test::ChildResult child = test::in_child([&] {
    if (!test::drop_root()) return std::string("could not drop privileges");
    Result<IndexFileRead> read = IndexFile::from_path(dir / "record");
    return read.ok() ? std::string("read") : std::to_string(read.error().code());
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.output, std::to_string(EACCES));
}

TEST(IndexFileFromPath, NamedPipeDoesNotBlock) {
  TempDir dir;
  test::make_fifo(dir / "pipe");
  // No writer: the read sees an empty text at once instead of waiting.
  EXPECT_EQ(outcome(IndexFile::from_path(dir / "pipe")), std::string("format: ") + kNoLen);
}

// Up to kMaxIndexFileSize bytes are read past the small first buffer; one
// byte more, and the file is no record, however large it is: a sparse
// file of 4 GiB is refused after one bounded read.
TEST(IndexFileFromPath, ReadsUpToTheLargestRecordAndNoFurther) {
  TempDir dir;
  const std::string record = "Len=42\nAge=3\n";
  const std::string padding = "pad=" + std::string(kMaxIndexFileSize - record.size() - 5, 'x');
  test::write_file(dir / "large", padding + "\n" + record);
  EXPECT_EQ(outcome(IndexFile::from_path(dir / "large")), "Len 42 Age 3");
  test::write_file(dir / "large", padding + "\n\n" + record);
  EXPECT_EQ(outcome(IndexFile::from_path(dir / "large")), kNotRecord);
  test::write_file(dir / "huge", "Len=1\n");
  ASSERT_EQ(truncate((dir / "huge").c_str(), off_t{4} << 30), 0);
  EXPECT_EQ(outcome(IndexFile::from_path(dir / "huge")), kNotRecord);
}

TEST(IndexFileFromPath, RelativeToDirectoryFd) {
  TempDir dir;
  test::write_file(dir / "sub/record", "Len=3\nAge=4\n");
  Result<Fd> sub = open_at(AT_FDCWD, (dir / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(outcome(IndexFile::from_path_at(sub.value().get(), "record")), "Len 3 Age 4");
  EXPECT_EQ(IndexFile::from_path_at(sub.value().get(), "absent").error().code(), ENOENT);
}

TEST(IndexFileSave, WritesLenAndPresentAge) {
  EXPECT_EQ((IndexFile{12, 900}).save(), "Len=12\nAge=900\n");
  EXPECT_EQ((IndexFile{0, std::nullopt}).save(), "Len=0\n");
  EXPECT_EQ((IndexFile{UINT64_MAX, 0}).save(), "Len=18446744073709551615\nAge=0\n");
}

TEST(IndexFileSave, RoundTripsThroughFromPath) {
  TempDir dir;
  for (IndexFile record : {IndexFile{12, 900}, IndexFile{0, std::nullopt}, IndexFile{UINT64_MAX, 0},
                           IndexFile{7, UINT64_MAX}}) {
    test::write_file(dir / "record", record.save());
    Result<IndexFileRead> read = IndexFile::from_path(dir / "record");
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(std::holds_alternative<IndexFile>(read.value()));
    EXPECT_EQ(std::get<IndexFile>(read.value()), record) << record.save();
  }
}

TEST(IndexFileEquality, ComparesBothFields) {
  EXPECT_EQ((IndexFile{5, std::nullopt}), (IndexFile{5, std::nullopt}));
  EXPECT_NE((IndexFile{5, std::nullopt}), (IndexFile{5, 0}));
  EXPECT_NE((IndexFile{5, 1}), (IndexFile{5, 2}));
  EXPECT_NE((IndexFile{5, 1}), (IndexFile{6, 1}));
}

IndexFile record_of(const std::string& path) {
  struct stat metadata;
  EXPECT_EQ(lstat(path.c_str(), &metadata), 0);
  return IndexFile::new_from_metadata(metadata);
}

TEST(IndexFileNewFromMetadata, WholeSecondsSinceTheEpoch) {
  struct TimeCase {
    int64_t seconds;
    long nanoseconds;
    std::optional<uint64_t> age;
  };
  const TimeCase cases[] = {
      {1700000000, 0, 1700000000},
      {1700000000, 999999999, 1700000000},  // the fraction is dropped
      {0, 0, 0},
      {0, 500000000, 0},
      {-1, 999999999, std::nullopt},  // half a nanosecond short of the epoch
      {-86400 * 365, 0, std::nullopt},
  };
  TempDir dir;
  test::write_file(dir / "file", "hello");
  for (const TimeCase& c : cases) {
    test::set_mtime(dir / "file", c.seconds, c.nanoseconds);
    EXPECT_EQ(record_of(dir / "file"), (IndexFile{5, c.age})) << c.seconds << "." << c.nanoseconds;
  }
}

TEST(IndexFileNewFromMetadata, SameWholeSecondGivesEqualRecords) {
  TempDir dir;
  test::write_file(dir / "a", "xy");
  test::write_file(dir / "b", "zw");
  test::set_mtime(dir / "a", 1600000000, 100);
  test::set_mtime(dir / "b", 1600000000, 900000000);
  EXPECT_EQ(record_of(dir / "a"), record_of(dir / "b"));
}

TEST(IndexFileNewFromMetadata, RecordBeforeTheEpochRoundTrips) {
  TempDir dir;
  test::write_file(dir / "old", "abc");
  test::set_mtime(dir / "old", -1000);
  IndexFile record = record_of(dir / "old");
  EXPECT_EQ(record.save(), "Len=3\n");
  test::write_file(dir / "record", record.save());
  Result<IndexFileRead> read = IndexFile::from_path(dir / "record");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::get<IndexFile>(read.value()), record);
}

}  // namespace
}  // namespace dorvex
