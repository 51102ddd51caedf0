// One ledger of the descriptor limit: what each share comes to at a limit,
// the reservations held until they go, a share refused below its floor, and
// the process's limit read once (again only where it is raised).
#include "platform/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <utility>

#include "support/child.h"

namespace dorvex {
namespace {

TEST(DescriptorBudget, ASharesUnitsAtALimit) {
  // Copies ahead: 128 kept, four a job, at most 16 jobs, none below 256.
  const DescriptorShare copies = {.kept = 128, .each = 4, .at_most = 16, .fewest_limit = 256};
  // Levels held open down a walk: an eighth of the limit, within [2, 256].
  const DescriptorShare levels = {.part_of = 4, .each = 2, .at_least = 2, .at_most = 256};
  struct Case {
    const DescriptorShare& share;
    rlim_t limit;
    size_t units;
  } cases[] = {
      {copies, 255, 0},  {copies, 256, 16},   {copies, 1 << 20, 16},  {levels, 8, 2},
      {levels, 100, 12}, {levels, 1024, 128}, {levels, 1 << 20, 256},
  };
  for (const Case& c : cases) {
    DescriptorBudget budget(c.limit);
    DescriptorReservation held = budget.reserve(c.share);
    EXPECT_EQ(held.units(), c.units) << c.limit;
    EXPECT_EQ(held.granted(), c.units > 0) << c.limit;
    EXPECT_EQ(budget.reserved(), c.units * c.share.each) << c.limit;
  }
}

TEST(DescriptorBudget, ReservationsAreHeldUntilTheyGo) {
  DescriptorBudget budget(1024);
  DescriptorReservation slots = budget.reserve({.part_of = 4, .at_most = 100});
  {
    DescriptorReservation pairs = budget.reserve({.each = 2, .at_most = 8});
    EXPECT_EQ(budget.reserved(), 100u + 16u);
    // A share is a part of the limit, not of what is left: the same again.
    EXPECT_EQ(budget.reserve({.part_of = 4, .at_most = 100}).units(), 100u);
    DescriptorReservation moved = std::move(pairs);
    EXPECT_EQ(budget.reserved(), 116u);  // moved, not given back twice
  }
  EXPECT_EQ(budget.reserved(), 100u);
  slots = DescriptorReservation();
  EXPECT_EQ(budget.reserved(), 0u);
  // A refused share holds nothing.
  EXPECT_FALSE(budget.reserve({.fewest_limit = 2048}).granted());
  EXPECT_EQ(budget.reserved(), 0u);
}

TEST(DescriptorBudget, TheProcessLimitIsReadOnceAndAgainWhereItIsRaised) {
  test::ChildResult child = test::in_child([] {
    DescriptorBudget& budget = DescriptorBudget::of_process();
    rlim_t first = budget.limit();
    struct rlimit lowered = {first / 2, first};  // a hard limit left to raise to
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return std::string("setrlimit failed");
    if (budget.limit() != first) return "read again: " + std::to_string(budget.limit());
    DescriptorBudget::raise_process_limit();
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != first) {
      return std::string("not raised");
    }
    lowered = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return std::string("setrlimit failed");
    DescriptorBudget::raise_process_limit();  // as high as it goes
    return budget.limit() == 64 ? std::string()
                                : "after the raise: " + std::to_string(budget.limit());
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "");
}

}  // namespace
}  // namespace dorvex
