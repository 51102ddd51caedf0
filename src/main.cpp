#include "args.h"
#include "term_output.h"

int main(int argc, char** argv) {
  dorvex::open_missing_std_streams();
  dorvex::Args args = dorvex::parse_args(argc, argv);
  (void)args;
  dorvex::exit_process(0);
}
