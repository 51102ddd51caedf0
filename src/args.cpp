#include "args.h"

#include "term_output.h"

namespace dorvex {
// Placeholder.
Args parse_args(int argc, char** argv) {
  if (argc < 3) exit_process(2);
  Args args{argv[1], argv[2], std::nullopt};
  if (argc > 3) args.target = argv[3];
  return args;
}
}  // namespace dorvex
