// The run driver: diff, list, confirm, apply, and the exit statuses.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <string_view>

#include "apply_indexchanges.h"
#include "args.h"
#include "indexchanges.h"
#include "platform/decimal.h"
#include "platform/posix_fs.h"
#include "platform/quote.h"
#include "platform/rooted_tree.h"
#include "platform/stop_signals.h"
#include "platform/term_output.h"
#include "platform/utf8.h"
#include "platform/write_file.h"
#include "run_lock.h"
#include "run_roots.h"
#include "target_names.h"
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

// 1234567 as "1,234,567".
std::string grouped(uint64_t value) {
  std::string digits = decimal(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The walk's live counts under "performing index diff...", shown once the
// walk has run long enough for a still screen to look like a hang, and
// redrawn at most ten times a second.
class WalkStatus final : public WalkProgress {
 public:
  void update(uint64_t compared, uint64_t changes) override {
    auto now = std::chrono::steady_clock::now();
    if (now < next_draw_) return;
    next_draw_ = now + std::chrono::milliseconds(100);
    err_stream().show_status("compared " + grouped(compared) + " entries, " + grouped(changes) +
                             " changes");
  }

 private:
  std::chrono::steady_clock::time_point next_draw_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
};

// The diff, with its live counts on a terminal; they are off the screen
// when it returns.
Result<ChangeList> diff_with_status(const RunRoots& roots) {
  OutputStream& err = err_stream();
  if (!err.is_terminal()) return perform_index_diff(roots);
  WalkStatus status;
  Result<ChangeList> diff = perform_index_diff(roots, &status);
  err.erase_status();
  return diff;
}

// Waits until standard input is readable, for a descriptor left non-blocking.
bool wait_readable() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return retry_on_eintr([&] { return poll(&fd, 1, -1); }) >= 0;
}

// Checks the UTF-8 of `pending` as far as it is complete; an incomplete
// sequence at its end is kept for the next byte unless input has ended.
bool consume_utf8(std::string& pending, bool at_end) {
  size_t pos = valid_utf8_prefix(pending);
  if (pos < pending.size()) {
    bool may_complete = !at_end && pos + decode_utf8_at(pending, pos).length == pending.size();
    if (!may_complete) return false;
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
    ssize_t got = retry_on_eintr([&] { return read(STDIN_FILENO, &byte, 1); });
    if (got < 0) {
      if (errno == EAGAIN && wait_readable()) continue;
      return false;
    }
    if (got == 0) return consume_utf8(pending, true);
    pending.push_back(byte);
    if (byte == '\n') return consume_utf8(pending, true);
    if (!consume_utf8(pending, false)) return false;
  }
}

// What a run ends with where memory runs out: the failure of the phase it is
// in, the texts made while memory was there. An allocation that fails gets
// nothing back by waiting, and this process has nothing to give back, so
// the run ends there, as a stop signal would end it: the records being
// written finished, the temporary files of copies under way removed.
struct PhaseEnd {
  std::string text;
  int status;
};
PhaseEnd g_phase_ends[2];
std::atomic<const PhaseEnd*> g_phase_end{nullptr};

[[noreturn]] void end_without_memory() {
  const PhaseEnd* end = g_phase_end.load();
  finish_file_writes();
  remove_marked_temporary_files();
  exit_process_saying(end->text, end->status);
}

// Before anything else allocates: the writers' buffers first, which the
// last words go through.
void end_the_diff_without_memory() {
  out_stream();
  err_stream();
  std::string error = IoError::from_errno(ENOMEM).short_form();
  g_phase_ends[0] = {"Failed to generate index diff:\n    " + error + "\n", kDiffFailed};
  g_phase_ends[1] = {"Failed to apply: " + error + "\n", kApplyFailed};
  g_phase_end.store(&g_phase_ends[0]);
  std::set_new_handler(end_without_memory);
}

void end_the_apply_without_memory() {
  g_phase_end.store(&g_phase_ends[1]);
}

[[noreturn]] void fail_with(std::string_view heading, const IoError& error, int status) {
  OutputStream& err = err_stream();
  err.write(heading);
  err.write(error.short_form());
  err.write('\n');
  exit_process(status);
}

[[noreturn]] void fail_diff(const IoError& error) {
  fail_with("Failed to generate index diff:\n    ", error, kDiffFailed);
}

[[noreturn]] void fail_apply(const IoError& error) {
  fail_with("Failed to apply: ", error, kApplyFailed);
}

// Everything the run can tell before it lists anything: a layout that
// cannot be a backup, a backup disk not there, another run on the index.
void check_before_listing(RunRoots& roots) {
  Status checked = check_layout(roots);
  if (checked.ok()) checked = check_backup_disks(roots, isatty(STDIN_FILENO) == 1);
  if (checked.ok()) checked = lock_index_for_this_run(roots.index);
  if (!checked.ok()) fail_diff(checked.error());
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
#ifdef DORVEX_COPY_WORKERS
  options.copy_workers = DORVEX_COPY_WORKERS;
#endif
  return options;
}

// A run that finds no changes makes no probe of the target's names: the
// one a killed run left at the target root goes here.
void remove_probe_of_a_killed_run(RunRoots& roots) {
  if (!roots.target) return;
  Tree source(roots.source), index(roots.index), target(*roots.target);
  Result<int> target_root = target.root_dir();
  if (target_root.ok())
    remove_name_probe_left_behind(source.root_dir(), index.root_dir(), target_root.value());
}

int run(const Args& args) {
  OutputStream& err = err_stream();
  err.write("performing index diff...\n");
  err.flush();  // on screen before a walk that may take minutes
  RunRoots roots = RunRoots::hold(args.source, args.index, args.target);
  check_before_listing(roots);
  Result<ChangeList> diff = diff_with_status(roots);
  if (!diff.ok()) fail_diff(diff.error());
  const ChangeList& changes = diff.value();
  if (changes.empty()) {
    remove_probe_of_a_killed_run(roots);
    err.write("done! found no changes.\n");
    return 0;
  }
  print_listing(changes, args.target.has_value());
  err.flush();  // the prompt must be on screen before we block
  if (!read_confirmation()) return 0;
  // What was listed is what the roots held; a root swapped or mounted over
  // at the prompt is not followed.
  Status held = check_roots_held(roots);
  if (!held.ok()) fail_apply(held.error());
  // Only now: a stop signal at the prompt declines, touching nothing.
  remove_temporary_file_on_stop_signals();
  end_the_apply_without_memory();
  Status applied = apply_indexchanges(roots, changes, apply_options());
  if (applied.ok()) applied = check_roots_held(roots);
  if (!applied.ok()) fail_apply(applied.error());
  return 0;
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  dorvex::open_missing_std_streams();
  dorvex::end_the_diff_without_memory();
  // A reader of standard error that goes away (a pager closed) must not cut
  // a half-done apply short: the texts are dropped and the run goes on.
  signal(SIGPIPE, SIG_IGN);
  dorvex::Args args = dorvex::parse_args(argc, argv);
  dorvex::exit_process(dorvex::run(args));
}
