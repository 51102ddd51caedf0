// The command line's fixed texts, as both test layers expect them.
#pragma once

#include <string>

namespace dorvex::test {

inline std::string usage_line(const std::string& bin) {
  return "Usage: " + bin + " <SOURCE> <INDEX> [TARGET]\n";
}

inline std::string help_text(const std::string& bin) {
  return usage_line(bin) +
         "\n"
         "Arguments:\n"
         "  <SOURCE>  the data to be backed up\n"
         "  <INDEX>   the index used to determine which files have been modified\n"
         "  [TARGET]  where your backup will be stored\n"
         "\n"
         "Options:\n"
         "  -h, --help     Print help\n"
         "  -V, --version  Print version\n";
}

// The run's legend and prompt, and the warning that follows them without a
// target.
inline const std::string kLegend =
    " - - - - -\n"
    "  >> add directory\n"
    "  +  add/update file\n"
    "  -  remove file\n"
    " [-] remove directory (and all contents!)\n"
    "Press Enter to to apply these actions.\n";
inline const std::string kNoTargetWarning =
    "[WARN] You didn't set a `target` directory!\n"
    "[WARN] Be careful not to update your index without actually applying the changes to the "
    "`target` filesystem!\n";

inline const std::string kMoreInfo = "\nFor more information, try '--help'.\n";

}  // namespace dorvex::test
