/*
 * Shares the process's descriptor limit out by arithmetic and keeps a running total of what is
 * held. A share becomes units from the limit alone, and the reservation adds its descriptors to
 * the total until it is destroyed or overwritten. The total is a relaxed atomic count that refuses
 * nobody.
 */
#include "descriptor_budget.h"

#include <algorithm>
#include <utility>

#include "posix_fs.h"

namespace dorvex {

namespace {

// Where the limit cannot be read, a figure every system gives at least.
constexpr rlim_t kUnreadLimit = 64;

// Room for every share the walk and the apply hold at once, with their
// own descriptors, before any helper thread starts: 32 KiB of table.
constexpr rlim_t kDescriptorTableUpFront = 4096;

rlim_t read_limit() {
  struct rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : kUnreadLimit;
}

}  // namespace

DescriptorReservation::DescriptorReservation(DescriptorReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      units_(std::exchange(other.units_, 0)),
      descriptors_(std::exchange(other.descriptors_, 0)) {}

DescriptorReservation& DescriptorReservation::operator=(DescriptorReservation&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::exchange(other.budget_, nullptr);
    units_ = std::exchange(other.units_, 0);
    descriptors_ = std::exchange(other.descriptors_, 0);
  }
  return *this;
}

void DescriptorReservation::give_back() {
  // A null budget_ marks an empty or moved-from reservation, so descriptors are subtracted once
  // however often this runs.
  if (budget_) budget_->reserved_.fetch_sub(descriptors_, std::memory_order_relaxed);
  budget_ = nullptr;
  units_ = 0;
  descriptors_ = 0;
}

DescriptorBudget& DescriptorBudget::of_process() {
  static DescriptorBudget budget(read_limit());
  return budget;
}

void DescriptorBudget::raise_process_limit() {
  raise_fd_limit();
  rlim_t limit = read_limit();
  // Stored explicitly because the budget may already exist with the lower limit; reservations made
  // before keep their old units.
  of_process().limit_.store(limit, std::memory_order_relaxed);
  grow_descriptor_table(static_cast<int>(std::min<rlim_t>(limit, kDescriptorTableUpFront)));
}

size_t DescriptorBudget::units_of(const DescriptorShare& share) const {
  rlim_t limit = this->limit();
  if (limit < share.fewest_limit) return 0;
  rlim_t left = limit > share.kept ? limit - share.kept : 0;
  // With limit 1024, kept 64, part_of 16 and each 2: 960 / 16 / 2 = 30 units. A zero divisor
  // counts as 1.
  rlim_t units = left / std::max(share.part_of, 1u) / std::max(share.each, 1u);
  // at_least wins even where the division gives 0; it must not exceed at_most, as std::clamp
  // requires.
  return std::clamp<size_t>(static_cast<size_t>(units), share.at_least, share.at_most);
}

DescriptorReservation DescriptorBudget::reserve(const DescriptorShare& share) {
  size_t units = units_of(share);
  if (units == 0) return {};
  size_t descriptors = units * std::max(share.each, 1u);
  reserved_.fetch_add(descriptors, std::memory_order_relaxed);
  return DescriptorReservation(this, units, descriptors);
}

}  // namespace dorvex
