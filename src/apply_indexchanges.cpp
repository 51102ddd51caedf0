#include "apply_indexchanges.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "platform/decimal.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/quote.h"
#include "platform/rooted_tree.h"
#include "platform/term_output.h"
#include "target_names.h"

namespace dorvex {

namespace {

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
      : total_(total), digits_(decimal_digits(total)), width_(75 - 2 * digits_) {}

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

// The status of the entry at `p` itself, a link not followed.
Result<struct stat> entry_status(Tree& tree, const std::string& p) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return stat_at(dir, base_name(p), AT_SYMLINK_NOFOLLOW);
}

Status create_dir_below(Tree& tree, const std::string& p) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return create_dir_at(dir, base_name(p));
}

// The empty path is the root itself, which is created as typed.
Status create_dir_in(Tree& tree, const std::string& p) {
  Status made = p.empty() ? create_dir(join_path(tree.root(), p)) : create_dir_below(tree, p);
  tree.changed(p);
  return made;
}

// A target directory keeps its source's access, plus the owner's rwx so that
// later runs can still write into it; it never opens up more than the source.
// A source directory gone since the diff gives the owner alone.
mode_t target_dir_permissions(Tree& source, const std::string& p) {
  Result<struct stat> st =
      p.empty() ? stat_at(AT_FDCWD, source.root().c_str(), 0) : entry_status(source, p);
  if (!st.ok() || !S_ISDIR(st.value().st_mode)) return 0700;
  return (st.value().st_mode & 0777) | 0700;
}

Status create_target_dir(Tree& target, Tree& source, const std::string& p) {
  mode_t permissions = target_dir_permissions(source, p);
  Status made;
  if (p.empty()) {
    made = create_dir_with_permissions(join_path(target.root(), p), permissions);
  } else {
    Result<int> dir = target.parent_of(p);
    made = dir.ok() ? create_dir_with_permissions_at(dir.value(), base_name(p), permissions)
                    : Status(dir.error());
  }
  target.changed(p);
  return made;
}

Status copy_between(Tree& source, Tree& target, const std::string& p) {
  TRY_ASSIGN(int source_dir, source.parent_of(p));
  TRY_ASSIGN(CopySource from, open_copy_source_at(source_dir, base_name(p)));
  TRY_ASSIGN(int target_dir, target.parent_of(p));
  return copy_to_at(from, target_dir, base_name(p));
}

Status write_file_in(Tree& tree, const std::string& p, std::string_view text) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return write_file_at(dir, base_name(p), text);
}

Status remove_in(Tree& tree, const std::string& p, Status (*remove)(int, const char*)) {
  Result<int> dir = tree.parent_of(p);
  Status removed = dir.ok() ? remove(dir.value(), base_name(p)) : Status(dir.error());
  tree.changed(p);
  return removed;
}

// The trees of one run.
struct Trees {
  Tree source;
  Tree index;
  std::optional<Tree> target;
};

// The target steps of the kinds; where the target folds the case of names,
// each first asks `names` whether the name it meets is its own.
Status add_dir_to_target(Trees& trees, TargetNames& names, const std::string& p) {
  TRY(names.check_not_below_collision(p));
  Status made = create_target_dir(*trees.target, trees.source, p);
  if (made.ok()) {
    names.created(p);
    return {};
  }
  // Whatever already stands there counts as done, unless another source
  // entry holds it; copies below it warn.
  if (made.error().code() == EEXIST) return names.settle_existing_dir(p);
  return made;
}

Status copy_to_target(Trees& trees, TargetNames& names, const std::string& p) {
  TRY(names.check_not_below_collision(p));
  TRY(names.settle_copy_target(p));
  TRY(copy_between(trees.source, *trees.target, p));
  names.created(p);
  return {};
}

Status remove_from_target(Tree& target, TargetNames& names, const std::string& p, bool is_dir) {
  TRY_ASSIGN(bool keep, names.keeps_target_entry(p, is_dir));
  if (keep) return {};  // the source holds it under another spelling
  TRY(remove_in(target, p, is_dir ? remove_dir_tree_at : remove_file_at));
  names.removed(p);
  return {};
}

// Target step of one change; false when it failed and its warning is printed.
bool apply_to_target(Trees& trees, TargetNames& names, const IndexChange& change) {
  const std::string& p = change.path();
  Tree& target = *trees.target;
  switch (change.kind()) {
    case IndexChangeKind::AddDir: {
      Status made = add_dir_to_target(trees, names, p);
      if (!made.ok()) warn_create(join_path(target.root(), p), made.error());
      return made.ok();
    }
    case IndexChangeKind::AddFile: {
      Status copied = copy_to_target(trees, names, p);
      if (!copied.ok())
        warn_copy(join_path(trees.source.root(), p), join_path(target.root(), p), copied.error());
      return copied.ok();
    }
    case IndexChangeKind::RemoveFile: {
      Status removed = remove_from_target(target, names, p, false);
      if (!removed.ok())
        warn_remove_file(join_path(target.root(), p), join_path(trees.index.root(), p),
                         removed.error());
      return removed.ok();
    }
    case IndexChangeKind::RemoveDir: {
      Status removed = remove_from_target(target, names, p, true);
      if (!removed.ok())
        warn_remove_dir(join_path(target.root(), p), join_path(trees.index.root(), p),
                        removed.error());
      return removed.ok();
    }
  }
  return false;
}

Status apply_to_index(Trees& trees, const IndexChange& change) {
  const std::string& p = change.path();
  switch (change.kind()) {
    case IndexChangeKind::AddDir:
      return create_dir_in(trees.index, p);
    case IndexChangeKind::AddFile:
      return write_file_in(trees.index, p, change.record().save());
    case IndexChangeKind::RemoveFile:
      return remove_in(trees.index, p, remove_file_at);
    case IndexChangeKind::RemoveDir:
      return remove_in(trees.index, p, remove_dir_tree_at);
  }
  return {};
}

}  // namespace

Status apply_indexchanges(const std::string& source, const std::string& index,
                          const std::optional<std::string>& target, const ChangeList& changes) {
  Trees trees{Tree(source), Tree(index), std::nullopt};
  if (target) trees.target.emplace(*target);
  TargetNames names({[&](const std::string& p) { return trees.source.parent_of(p); },
                     [&](const std::string& p) { return trees.index.parent_of(p); },
                     [&](const std::string& p) { return trees.target->parent_of(p); },
                     [&] { return trees.target->root_dir(); }});
  OutputStream& err = err_stream();
  ProgressLine progress(changes.size());
  progress.draw_first();
  uint64_t done = 0;
  for (const IndexChange& change : changes) {
    bool target_done = !target || apply_to_target(trees, names, change);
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
