/*
 * Drives the meeting point between downloads that hand over chunks and the file writers that wait
 * for them. A chunk arrives either with its bytes, through a memory store with a cap, or by name
 * alone. A wait then gives arrived, ended or an error, depending on the arrivals, on how the
 * downloads ended and on the cancel. The later tests block in real threads to check the wake-ups
 * as well.
 */
#include <gtest/gtest.h>

#include <future>

#include "install/control.hpp"
#include "install/ready.hpp"

namespace cv::install {
namespace {

using namespace std::chrono_literals;

SharedBytes bytes(std::uint64_t n) { return std::make_shared<const Bytes>(std::string(n, 'x')); }

std::string outcome(const Result<bool>& r) { return r ? (*r ? "arrived" : "ended") : r.error().render(); }

// Chunks named by a word for reading's sake.
Sha256Digest id(std::string_view name) { return Sha256Digest::of(name); }

// Ready and control are captured by reference, so both must be declared before the future. The
// future's destructor joins the thread, and a wait that nothing releases would hang the test.
std::future<Result<bool>> wait_in_thread(Ready& ready, Sha256Digest hash, const Control& control) {
  return std::async(std::launch::async, [&ready, hash, &control] { return ready.wait(hash, control); });
}

TEST(Ready, MemoryCapIsInclusiveAndRefusalChangesNothing) {
  Ready ready;
  Control control;
  const SharedBytes full = bytes(kReadyMemoryCap);
  EXPECT_TRUE(ready.put_mem(id("big"), full));
  EXPECT_EQ(ready.get_mem(id("big")), full);  // shared, not copied
  EXPECT_FALSE(ready.put_mem(id("one"), bytes(1)));
  EXPECT_EQ(ready.get_mem(id("one")), nullptr);

  ready.take_mem(id("unknown"));  // nothing in memory under it: no room is freed
  EXPECT_FALSE(ready.put_mem(id("one"), bytes(1)));

  ready.take_mem(id("big"));
  EXPECT_EQ(ready.get_mem(id("big")), nullptr);
  // A buffer of the full cap fits only if taking the first one gave back all its bytes.
  EXPECT_TRUE(ready.put_mem(id("big2"), bytes(kReadyMemoryCap)));

  ready.end(false);
  EXPECT_EQ(outcome(ready.wait(id("big"), control)), "arrived");  // arrival outlives the buffer
  EXPECT_EQ(outcome(ready.wait(id("one"), control)), "ended");    // the refused chunk never arrived
}

TEST(Ready, SecondHandOverOfAChunkIsNotCountedTwice) {
  Ready ready;
  EXPECT_TRUE(ready.put_mem(id("a"), bytes(kReadyMemoryCap / 2)));
  EXPECT_TRUE(ready.put_mem(id("a"), bytes(kReadyMemoryCap / 2)));
  // Two halves just fit under the cap. Had the repeated chunk been counted twice, the store would
  // be full already and this one refused.
  EXPECT_TRUE(ready.put_mem(id("b"), bytes(kReadyMemoryCap / 2)));
}

TEST(Ready, WaitOutcomesInOrder) {
  Control control;
  Ready ready;
  ready.add(id("staged"));
  EXPECT_EQ(outcome(ready.wait(id("staged"), control)), "arrived");
  EXPECT_EQ(ready.get_mem(id("staged")), nullptr);

  ready.end(false);
  EXPECT_EQ(outcome(ready.wait(id("never"), control)), "ended");

  Ready failed;
  failed.add(id("staged"));
  failed.end(true);
  failed.end(false);  // failure never reverts
  // Failure comes before arrival: even a chunk that was added earlier now gives the error.
  EXPECT_EQ(outcome(failed.wait(id("staged"), control)), "download failed");
  EXPECT_EQ(outcome(failed.wait(id("never"), control)), "download failed");

  Control cancelled;
  cancelled.cancel();
  Ready open;
  open.add(id("staged"));
  EXPECT_EQ(outcome(open.wait(id("staged"), cancelled)), "arrived");  // arrival is checked before the cancel
  const auto error = open.wait(id("never"), cancelled);
  EXPECT_EQ(outcome(error), "cancelled");
  EXPECT_EQ(error.error().code(), "cancelled");
}

TEST(Ready, WaitersWakeOnArrivalAndOnEnd) {
  Control control;
  Ready ready;
  auto staged = wait_in_thread(ready, id("s"), control);
  auto staged_too = wait_in_thread(ready, id("s"), control);  // two files that share a chunk
  auto in_memory = wait_in_thread(ready, id("m"), control);
  auto missing = wait_in_thread(ready, id("x"), control);
  EXPECT_EQ(staged.wait_for(20ms), std::future_status::timeout);  // nothing has arrived yet
  ready.add(id("s"));
  EXPECT_EQ(outcome(staged.get()), "arrived");
  EXPECT_EQ(outcome(staged_too.get()), "arrived");
  ready.put_mem(id("m"), bytes(3));
  EXPECT_EQ(outcome(in_memory.get()), "arrived");
  ready.end(false);
  EXPECT_EQ(outcome(missing.get()), "ended");
}

TEST(Ready, CancelFromAnotherThreadReleasesEveryWait) {
  Control control;
  Ready ready;
  std::vector<std::future<Result<bool>>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(wait_in_thread(ready, id("h" + std::to_string(i)), control));
  // The cancel may come before a thread has entered its wait or while it sleeps there; both must
  // end as cancelled.
  control.cancel();
  for (auto& w : waiters) EXPECT_EQ(outcome(w.get()), "cancelled");
}

}  // namespace
}  // namespace cv::install
