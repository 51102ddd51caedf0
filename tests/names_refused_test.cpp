// Which failures to make a name say the target cannot store it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "target_names.h"

namespace dorvex {
namespace {

TEST(SaidOfName, OnlyAFailureTheNameExplainsSaysSo) {
  const std::string kNotStored = "the target file system cannot store this name";
  struct Case {
    const char* name;
    Made made;
    int code;
    bool not_stored;
  };
  const Case cases[] = {
      {"a:b", Made::Copy, ENOENT, true},  // exFAT through FUSE
      {"why?", Made::Directory, ENOENT, true},
      {"x\x01y", Made::Copy, EINVAL, true},      // the kernel's FAT
      {"a|b", Made::Copy, EACCES, false},        // not the name's doing
      {"plain", Made::Copy, ENOENT, false},      // a source or parent gone
      {"plain", Made::Copy, EINVAL, false},      // a copy's call may say EINVAL otherwise
      {"plain", Made::Directory, EINVAL, true},  // a mkdir's EINVAL is its name's
      {"caf\xe9", Made::Copy, EILSEQ, true},
  };
  for (const Case& c : cases) {
    Status outcome = said_of_name(c.name, c.made, IoError::from_errno(c.code));
    ASSERT_FALSE(outcome.ok());
    std::string said = outcome.error().short_form();
    EXPECT_EQ(said == kNotStored, c.not_stored) << c.name << " " << c.code << ": " << said;
  }
  EXPECT_TRUE(said_of_name("a:b", Made::Copy, Status()).ok());
}

}  // namespace
}  // namespace dorvex
