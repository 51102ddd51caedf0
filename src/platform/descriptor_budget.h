// The descriptors a process may hold at once (RLIMIT_NOFILE), shared out
// among the users that hold some ahead of time: directories held open down
// a walk, levels opened ahead, files in flight on other threads. Each user
// reserves its share from one ledger and holds it while it holds them.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dorvex {

// Helpers that hold descriptors for work ahead of the thread that needs it
// hold none below this limit, so that that thread's own steps never meet a
// limit the helpers used up.
inline constexpr rlim_t kFewestDescriptorsForHelpers = 256;

// One user's share: of the limit, `kept` set aside first, then the part
// `1 / part_of` of the rest, counted in units of `each` descriptors and
// held within [at_least, at_most] units; none at all below `fewest_limit`.
// A part of the limit rather than of what is left: a share does not depend
// on who reserved first.
struct DescriptorShare {
  rlim_t kept = 0;
  unsigned part_of = 1;
  unsigned each = 1;
  size_t at_least = 0;
  size_t at_most = SIZE_MAX;
  rlim_t fewest_limit = 0;
};

class DescriptorBudget;

// A share held; given back to its ledger when it goes.
class DescriptorReservation {
 public:
  DescriptorReservation() = default;
  DescriptorReservation(DescriptorReservation&& other) noexcept;
  DescriptorReservation& operator=(DescriptorReservation&& other) noexcept;
  DescriptorReservation(const DescriptorReservation&) = delete;
  DescriptorReservation& operator=(const DescriptorReservation&) = delete;
  ~DescriptorReservation() { give_back(); }

  // None where the share could not be had.
  size_t units() const { return units_; }
  size_t descriptors() const { return descriptors_; }
  bool granted() const { return units_ > 0; }

 private:
  friend class DescriptorBudget;
  DescriptorReservation(DescriptorBudget* budget, size_t units, size_t descriptors)
      : budget_(budget), units_(units), descriptors_(descriptors) {}
  void give_back();

  DescriptorBudget* budget_ = nullptr;
  size_t units_ = 0;
  size_t descriptors_ = 0;
};

class DescriptorBudget {
 public:
  explicit DescriptorBudget(rlim_t limit) : limit_(limit) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The process's own: its limit read at the first use, and again only when
  // `raise_process_limit` raises it.
  static DescriptorBudget& of_process();
  // Raises the process's soft limit to its hard one (a run holds many
  // directories open) and reads it anew: the figure every share is taken
  // from until the next raise. The descriptor table is grown then for what
  // the shares may hold, before helper threads share it.
  static void raise_process_limit();

  rlim_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // The units `share` comes to at this limit.
  size_t units_of(const DescriptorShare& share) const;
  // Reserves `share` from any thread; a reservation of none where it cannot
  // be had.
  DescriptorReservation reserve(const DescriptorShare& share);
  // The descriptors the reservations held now may hold.
  size_t reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  friend class DescriptorReservation;

  std::atomic<rlim_t> limit_;
  std::atomic<size_t> reserved_{0};
};

// A share of the process's own budget.
inline DescriptorReservation reserve_descriptors(const DescriptorShare& share) {
  return DescriptorBudget::of_process().reserve(share);
}

}  // namespace dorvex
