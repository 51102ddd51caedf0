// A wake-up is skipped when no thread sleeps on the word; a change made
// just as a thread goes to sleep must still wake it, whichever comes first.
#include "platform/wake_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace dorvex {
namespace {

// Sleeps on the word until `ready`, as a worker waits for work: the word
// read before the look, the sleep only after it.
void sleep_until_ready(WakeWord& word, const std::atomic<bool>& ready) {
  while (!ready.load()) {
    uint32_t seen = word.seen();
    if (ready.load()) return;
    word.sleep(seen);
  }
}

bool finished_within(const std::atomic<bool>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WakeWord, NoWakeUpIsLostWhileTheSleeperIsOnItsWayToSleep) {
  struct Round {
    WakeWord word;
    std::atomic<bool> ready = false;
    std::atomic<bool> done = false;
  };
  for (int round = 0; round < 2000; ++round) {
    auto* shared = new Round;
    std::thread sleeper([shared] {
      sleep_until_ready(shared->word, shared->ready);
      shared->done.store(true);
    });
    // The sleeper further along, or asleep already.
    if (round % 2 == 1) std::this_thread::yield();
    if (round % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared->ready.store(true);
    shared->word.change();
    shared->word.wake(1);
    if (!finished_within(shared->done, std::chrono::seconds(10))) {
      sleeper.detach();  // asleep for good: it and its round are left behind
      FAIL() << "the sleeper missed its wake-up in round " << round;
    }
    sleeper.join();
    delete shared;
  }
}

TEST(WakeWord, WakingWithNoSleeperLeavesALaterSleepToTheWord) {
  WakeWord word;
  word.wake(1);  // no one sleeps: nothing to do
  word.wake_all();
  uint32_t seen = word.seen();
  word.change();
  word.sleep(seen);  // the word changed since: returns at once
  SUCCEED();
}

}  // namespace
}  // namespace dorvex
