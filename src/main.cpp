// The run driver: diff, list, confirm, apply, and the exit statuses.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "apply_indexchanges.h"
#include "args.h"
#include "indexchanges.h"
#include "platform/quote.h"
#include "platform/term_output.h"
#include "update_index.h"

namespace dorvex {
namespace {

constexpr int kDiffFailed = 20;
constexpr int kApplyFailed = 30;

std::string_view marker(IndexChangeKind kind) {
  switch (kind) {
    case IndexChangeKind::AddDir:
      return "  >> ";
    case IndexChangeKind::AddFile:
      return "  +  ";
    case IndexChangeKind::RemoveFile:
      return "  -  ";
    case IndexChangeKind::RemoveDir:
      return " [-] ";
  }
  return "";
}

void print_listing(const ChangeList& changes, bool has_target) {
  OutputStream& err = err_stream();
  err.write("done! found ");
  err.write_number(changes.size());
  err.write(" changes:\n");
  // On a terminal, control characters in a name could fake or hide lines of
  // what the user is asked to confirm, so they are shown escaped there.
  bool escape_controls = err.is_terminal();
  for (const IndexChange& change : changes) {
    err.write(marker(change.kind()));
    err.write(listing_text(change.path(), escape_controls));
    err.write('\n');
  }
  err.write(
      " - - - - -\n"
      "  >> add directory\n"
      "  +  add/update file\n"
      "  -  remove file\n"
      " [-] remove directory (and all contents!)\n"
      "Press Enter to to apply these actions.\n");
  if (!has_target) {
    err.write(
        "[WARN] You didn't set a `target` directory!\n"
        "[WARN] Be careful not to update your index without actually applying the changes to the "
        "`target` filesystem!\n");
  }
}

// Waits until standard input is readable, for a descriptor left non-blocking.
bool wait_readable() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  while (poll(&fd, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Checks the UTF-8 of `pending` as far as it is complete; an incomplete
// sequence at its end is kept for the next byte unless input has ended.
bool consume_utf8(std::string& pending, bool at_end) {
  size_t pos = 0;
  while (pos < pending.size()) {
    Utf8Step step = decode_utf8_at(pending, pos);
    if (!step.valid) {
      if (!at_end && pos + step.length == pending.size()) break;
      return false;
    }
    pos += step.length;
  }
  pending.erase(0, pos);
  return true;
}

// Reads the confirmation line: bytes up to and including the first line
// feed, or to the end of input. Its content is ignored; it confirms unless
// the read fails or the bytes are not UTF-8. Read a byte at a time, so that
// nothing after the line is taken from an input shared with what runs next.
bool read_confirmation() {
  std::string pending;
  for (;;) {
    char byte;
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_readable()) continue;
      return false;
    }
    if (got == 0) return consume_utf8(pending, true);
    pending.push_back(byte);
    if (byte == '\n') return consume_utf8(pending, true);
    if (!consume_utf8(pending, false)) return false;
  }
}

// The program has no knob for the commit points; two builds that are never
// installed set them at compile time: the benchmark's, without them, to show
// what they cost, and the tests', with small batches.
ApplyOptions apply_options() {
  ApplyOptions options;
#ifdef DORVEX_WITHOUT_COMMIT_POINTS
  options.commits.enabled = false;
#endif
#ifdef DORVEX_COMMIT_EVERY
  options.commits.max_changes = DORVEX_COMMIT_EVERY;
#endif
  return options;
}

int run(const Args& args) {
  OutputStream& err = err_stream();
  err.write("performing index diff...\n");
  Result<ChangeList> diff = perform_index_diff(args.source, args.index);
  if (!diff.ok()) {
    err.write("Failed to generate index diff:\n    ");
    err.write(diff.error().short_form());
    err.write('\n');
    exit_process(kDiffFailed);
  }
  const ChangeList& changes = diff.value();
  if (changes.empty()) {
    err.write("done! found no changes.\n");
    return 0;
  }
  print_listing(changes, args.target.has_value());
  err.flush();  // the prompt must be on screen before we block
  if (!read_confirmation()) return 0;
  Status applied =
      apply_indexchanges(args.source, args.index, args.target, changes, apply_options());
  if (!applied.ok()) {
    err.write("Failed to apply: ");
    err.write(applied.error().short_form());
    err.write('\n');
    exit_process(kApplyFailed);
  }
  return 0;
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  dorvex::open_missing_std_streams();
  // A reader of standard error that goes away (a pager closed) must not cut
  // a half-done apply short: the texts are dropped and the run goes on.
  signal(SIGPIPE, SIG_IGN);
  dorvex::Args args = dorvex::parse_args(argc, argv);
  dorvex::exit_process(dorvex::run(args));
}
