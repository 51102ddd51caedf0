/*
 * Draws a one-line progress bar on the error stream and prints warnings between redraws. The
 * started call fixes the total and the column widths that each later draw relies on, so it must
 * come first. A draw leaves the cursor at the end of the bar without a newline; the next update
 * returns over it, and the closing calls end the line.
 */
#include "apply_report.h"

#include <string_view>

#include "platform/decimal.h"
#include "platform/quote.h"
#include "platform/term_output.h"

namespace dorvex {

namespace {

// Writes in runs of at most 80 characters: a count of 200 goes out as 80, 80 and 40. Anything
// other than '-' is written as spaces.
void write_repeated(OutputStream& out, char c, uint64_t count) {
  static const std::string dashes(80, '-');
  static const std::string spaces(80, ' ');
  const std::string& run = c == '-' ? dashes : spaces;
  for (; count > run.size(); count -= run.size()) out.write(run);
  out.write(std::string_view(run).substr(0, count));
}

void write_path_and(OutputStream& err, const std::string& path, std::string_view after) {
  err.write(quote_path(path));
  err.write(after);
}

// The leading newline leaves the unfinished progress line, so the warning starts on a line of its
// own.
void write_create(OutputStream& err, const TargetWarning& warning) {
  err.write("\n[warn] couldn't create directory ");
  write_path_and(err, warning.target_path, ": ");
  err.write(warning.error.short_form());
  err.write('\n');
}

// Here other_path is the file copied from; in the two removal warnings it is the index path that
// is kept.
void write_copy(OutputStream& err, const TargetWarning& warning) {
  err.write("\n[warn] couldn't copy file from ");
  write_path_and(err, warning.other_path, " to ");
  write_path_and(err, warning.target_path, ": ");
  err.write(warning.error.short_form());
  err.write('\n');
}

void write_remove_file(OutputStream& err, const TargetWarning& warning) {
  err.write("\n[warn] couldn't remove file ");
  write_path_and(err, warning.target_path, ", keeping index file ");
  write_path_and(err, warning.other_path, ": ");
  err.write(warning.error.detailed_form());
  err.write(
      "\n     If this error keeps appearing, check if the file was deleted on the target system "
      "but still exists in the index. if yes, consider manually deleting it.\n");
}

void write_remove_dir(OutputStream& err, const TargetWarning& warning) {
  err.write("\n[warn] couldn't remove directory ");
  write_path_and(err, warning.target_path, ", keeping index files under ");
  write_path_and(err, warning.other_path, ": ");
  err.write(warning.error.detailed_form());
  err.write(
      "\n     If this error keeps appearing, check if the directory was deleted on the target "
      "system but still exists in the index. if yes, consider manually deleting it.\n");
}

void write_warning(OutputStream& err, const TargetWarning& warning) {
  switch (warning.kind) {
    case TargetWarning::Kind::CreateDir:
      return write_create(err, warning);
    case TargetWarning::Kind::CopyFile:
      return write_copy(err, warning);
    case TargetWarning::Kind::RemoveFile:
      return write_remove_file(err, warning);
    case TargetWarning::Kind::RemoveDir:
      return write_remove_dir(err, warning);
  }
}

}  // namespace

// The first line is the redraw for 0 without its carriage return, flushed at
// once so it shows before a long first copy.
void StderrReporter::started(uint64_t total) {
  total_ = total;
  digits_ = decimal_digits(total);
  // The fixed characters take 5 columns and the two numbers 2 * digits_. A total of 200 has 3
  // digits, which leaves 69 for the dashes and spaces around the '>'.
  width_ = 75 - 2 * digits_;
  draw(0);
  err_stream().flush();
}

void StderrReporter::carried_out(uint64_t done, const TargetWarning* warning) {
  OutputStream& err = err_stream();
  if (warning) write_warning(err, *warning);
  // Returns to column 0 so that the new bar covers the old one; after a warning the cursor is
  // already there and this changes nothing.
  err.write('\r');
  draw(done);
}

void StderrReporter::stopped() {
  err_stream().write('\n');
  err_stream().flush();
}

void StderrReporter::finished() {
  // Ends the bar's line and flushes, since draw itself flushes only when due.
  err_stream().write('\n');
  err_stream().flush();
}

// "{pad}{i}/{n} [{fill}>{rest}]", 80 columns.
void StderrReporter::draw(uint64_t done) {
  OutputStream& err = err_stream();
  // Only the first line of an empty list divides here, with 0 done.
  uint64_t filled = done * width_ / (total_ == 0 ? 1 : total_);
  // Pads the count to the width of the total, so every redraw has the same length and leaves no
  // remains of the last. With 50 of 200 done this is one space, then 17 dashes and 52 spaces. done
  // must not exceed total_, or these differences would fall below zero.
  write_repeated(err, ' ', digits_ - decimal_digits(done));
  err.write_number(done);
  err.write('/');
  err.write_number(total_);
  err.write(" [");
  write_repeated(err, '-', filled);
  err.write('>');
  write_repeated(err, ' ', width_ - filled);
  err.write(']');
  err.flush_if_due();
}

}  // namespace dorvex
