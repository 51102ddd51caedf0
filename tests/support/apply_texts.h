// The apply's warnings and progress lines as tests expect them. Paths are
// passed as shown: already in their quoted form.
#pragma once

#include <cstdint>
#include <string>

namespace dorvex::test {

inline const std::string kRemoveFileHead = "\n[warn] couldn't remove file ";
inline const std::string kRemoveDirHead = "\n[warn] couldn't remove directory ";
inline const std::string kKeepingIndexFile = ", keeping index file ";
inline const std::string kKeepingIndexFiles = ", keeping index files under ";
inline const std::string kRemoveFileAdvice =
    "\n     If this error keeps appearing, check if the file was deleted on the target system but "
    "still exists in the index. if yes, consider manually deleting it.\n";
inline const std::string kRemoveDirAdvice =
    "\n     If this error keeps appearing, check if the directory was deleted on the target system "
    "but still exists in the index. if yes, consider manually deleting it.\n";

// "\"" + text + "\"": the quoted form of a path that needs no escapes.
inline std::string in_quotes(const std::string& text) {
  return "\"" + text + "\"";
}

inline std::string create_warning(const std::string& target, const std::string& error) {
  return "\n[warn] couldn't create directory " + target + ": " + error + "\n";
}

inline std::string copy_warning(const std::string& source, const std::string& target,
                                const std::string& error) {
  return "\n[warn] couldn't copy file from " + source + " to " + target + ": " + error + "\n";
}

inline std::string remove_file_warning(const std::string& target, const std::string& index,
                                       const std::string& detail) {
  return kRemoveFileHead + target + kKeepingIndexFile + index + ": " + detail + kRemoveFileAdvice;
}

inline std::string remove_dir_warning(const std::string& target, const std::string& index,
                                      const std::string& detail) {
  return kRemoveDirHead + target + kKeepingIndexFiles + index + ": " + detail + kRemoveDirAdvice;
}

// Progress lines (without their leading "\r") written out from the worked
// edge cases, not computed: a second copy of the formula would share its
// mistakes.
struct ProgressLine {
  uint64_t n;
  uint64_t i;
  std::string line;
};

inline std::string bar(size_t dashes, size_t spaces) {
  return "[" + std::string(dashes, '-') + ">" + std::string(spaces, ' ') + "]";
}

inline const ProgressLine kProgressLines[] = {
    {0, 0, "0/0 " + bar(0, 73)},           // an empty list: D 1, W 73
    {1, 0, "0/1 " + bar(0, 73)},           // n = 1: the head and 73 spaces
    {1, 1, "1/1 " + bar(73, 0)},           // 73 dashes, the head, the bracket
    {2, 0, "0/2 " + bar(0, 73)},           // n = 2
    {2, 1, "1/2 " + bar(36, 37)},          // 73 / 2 rounds down to 36
    {2, 2, "2/2 " + bar(73, 0)},           // the last redraw: 73 dashes
    {7, 3, "3/7 " + bar(31, 42)},          // n = 7: 219 / 7 rounds down to 31
    {12, 0, " 0/12 " + bar(0, 71)},        // n = 12: D 2, W 71, one space first
    {12, 5, " 5/12 " + bar(29, 42)},       // K 29
    {250, 1, "  1/250 " + bar(0, 69)},     // n = 250: D 3, W 69, K 0
    {250, 100, "100/250 " + bar(27, 42)},  // K 27, no space before 100
};

// The whole progress output of an apply of n changes without warnings, for
// an n whose every line is listed above (0, 1 or 2).
std::string progress_output(uint64_t n);

}  // namespace dorvex::test
