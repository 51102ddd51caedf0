#include "apply_indexchanges.h"

#include <cerrno>
#include <string_view>

#include "file_ops.h"
#include "quote.h"
#include "term_output.h"

namespace dorvex {

std::string join_path(const std::string& root, const std::string& relative) {
  std::string joined = root;
  bool root_ends_in_slash = !root.empty() && root.back() == '/';
  if (!root_ends_in_slash && (relative.empty() || !root.empty())) joined += '/';
  joined += relative;
  return joined;
}

namespace {

uint64_t digit_count(uint64_t value) {
  uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

void write_repeated(OutputStream& out, char c, uint64_t count) {
  static const std::string dashes(80, '-');
  static const std::string spaces(80, ' ');
  const std::string& run = c == '-' ? dashes : spaces;
  for (; count > run.size(); count -= run.size()) out.write(run);
  out.write(std::string_view(run).substr(0, count));
}

// The 80-column line "{pad}{i}/{n} [{fill}>{rest}]", redrawn after each change.
class ProgressLine {
 public:
  explicit ProgressLine(uint64_t total)
      : total_(total), digits_(digit_count(total)), width_(75 - 2 * digits_) {}

  // Flushed at once, so the line shows before a long first copy.
  void draw_first() {
    draw(0);
    err_stream().flush();
  }

  void redraw(uint64_t done) {
    err_stream().write('\r');
    draw(done);
  }

 private:
  void draw(uint64_t done) {
    OutputStream& err = err_stream();
    uint64_t filled = done * width_ / total_if_any();
    write_repeated(err, ' ', digits_ - digit_count(done));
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

  // Only the first line of an empty list divides here, with 0 done.
  uint64_t total_if_any() const { return total_ == 0 ? 1 : total_; }

  uint64_t total_;
  uint64_t digits_;
  uint64_t width_;
};

void write_path_and(OutputStream& err, const std::string& path, std::string_view after) {
  err.write(quote_path(path));
  err.write(after);
}

void warn_create(const std::string& target_path, const IoError& error) {
  OutputStream& err = err_stream();
  err.write("\n[warn] couldn't create directory ");
  write_path_and(err, target_path, ": ");
  err.write(error.short_form());
  err.write('\n');
}

void warn_copy(const std::string& source_path, const std::string& target_path,
               const IoError& error) {
  OutputStream& err = err_stream();
  err.write("\n[warn] couldn't copy file from ");
  write_path_and(err, source_path, " to ");
  write_path_and(err, target_path, ": ");
  err.write(error.short_form());
  err.write('\n');
}

void warn_remove_file(const std::string& target_path, const std::string& index_path,
                      const IoError& error) {
  OutputStream& err = err_stream();
  err.write("\n[warn] couldn't remove file ");
  write_path_and(err, target_path, ", keeping index file ");
  write_path_and(err, index_path, ": ");
  err.write(error.detailed_form());
  err.write(
      "\n     If this error keeps appearing, check if the file was deleted on the target system "
      "but still exists in the index. if yes, consider manually deleting it.\n");
}

void warn_remove_dir(const std::string& target_path, const std::string& index_path,
                     const IoError& error) {
  OutputStream& err = err_stream();
  err.write("\n[warn] couldn't remove directory ");
  write_path_and(err, target_path, ", keeping index files under ");
  write_path_and(err, index_path, ": ");
  err.write(error.detailed_form());
  err.write(
      "\n     If this error keeps appearing, check if the directory was deleted on the target "
      "system but still exists in the index. if yes, consider manually deleting it.\n");
}

// The roots of one run.
struct Trees {
  const std::string& source;
  const std::string& index;
  const std::optional<std::string>& target;
};

// Target step of one change; false when it failed and its warning is printed.
bool apply_to_target(const Trees& trees, const IndexChange& change) {
  const std::string& p = change.path();
  std::string target_path = join_path(*trees.target, p);
  switch (change.kind()) {
    case IndexChangeKind::AddDir: {
      Status made = create_dir(target_path);
      // Whatever already stands there counts as done; copies below it warn.
      if (made.ok() || made.error().code() == EEXIST) return true;
      warn_create(target_path, made.error());
      return false;
    }
    case IndexChangeKind::AddFile: {
      std::string source_path = join_path(trees.source, p);
      Status copied = copy_file(source_path, target_path);
      if (!copied.ok()) warn_copy(source_path, target_path, copied.error());
      return copied.ok();
    }
    case IndexChangeKind::RemoveFile: {
      Status removed = remove_file(target_path);
      if (!removed.ok()) warn_remove_file(target_path, join_path(trees.index, p), removed.error());
      return removed.ok();
    }
    case IndexChangeKind::RemoveDir: {
      Status removed = remove_dir_tree(target_path);
      if (!removed.ok()) warn_remove_dir(target_path, join_path(trees.index, p), removed.error());
      return removed.ok();
    }
  }
  return false;
}

Status apply_to_index(const Trees& trees, const IndexChange& change) {
  std::string index_path = join_path(trees.index, change.path());
  switch (change.kind()) {
    case IndexChangeKind::AddDir:
      return create_dir(index_path);
    case IndexChangeKind::AddFile:
      return write_index_file(index_path, change.record().save());
    case IndexChangeKind::RemoveFile:
      return remove_file(index_path);
    case IndexChangeKind::RemoveDir:
      return remove_dir_tree(index_path);
  }
  return {};
}

}  // namespace

Status apply_indexchanges(const std::string& source, const std::string& index,
                          const std::optional<std::string>& target, const ChangeList& changes) {
  Trees trees{source, index, target};
  OutputStream& err = err_stream();
  ProgressLine progress(changes.size());
  progress.draw_first();
  uint64_t done = 0;
  for (const IndexChange& change : changes) {
    bool target_done = !target || apply_to_target(trees, change);
    if (target_done) {
      Status indexed = apply_to_index(trees, change);
      if (!indexed.ok()) {
        err.write('\n');
        err.flush();
        return indexed.error();
      }
    }
    progress.redraw(++done);
  }
  err.write('\n');
  err.flush();
  return {};
}

}  // namespace dorvex
