// The gate of the texts held at once: shares within the bound pass together, a request beyond it
// waits (it does not fail) until enough is given back, a text longer than the bound passes alone,
// and turns go in the order the requests came.
#include "query_text_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kmx::qry::TextGate;

// Waits (at most a minute) until check holds.
template <typename Check>
bool eventually(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TextGate, SharesWithinTheBoundPassTogether) {
  TextGate gate(100);
  TextGate::Pass a = gate.enter(60);
  TextGate::Pass b = gate.enter(40);
  EXPECT_EQ(gate.held(), 100u);
  EXPECT_EQ(a.bytes(), 60u);
  TextGate::Pass moved = std::move(a);
  EXPECT_EQ(a.bytes(), 0u);
  EXPECT_EQ(gate.held(), 100u);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(gate.held(), 40u);
  b = TextGate::Pass();
  EXPECT_EQ(gate.held(), 0u);
}

// A request beyond the bound waits for room, a longer text than the bound for an empty gate; each
// passes once what it waits for is given back, and then holds its bytes.
TEST(TextGate, RequestsBeyondTheBoundWaitForRoom) {
  TextGate gate(100);
  const struct { size_t held, asked; } cases[] = {{70, 50}, {10, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    TextGate::Pass held = gate.enter(c.held);
    std::atomic<bool> passed{false};
    size_t heldThen = 0;
    std::thread asking([&] {
      TextGate::Pass p = gate.enter(c.asked);
      passed = true;
      heldThen = gate.held();
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    EXPECT_FALSE(passed.load());
    held.release();
    asking.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(heldThen, c.asked);
    EXPECT_EQ(gate.held(), 0u);
  }
}

// A long text that waits for room is not passed by shorter ones that came after it and would fit.
TEST(TextGate, TurnsGoInTheOrderRequestsCame) {
  TextGate gate(100);
  TextGate::Pass held = gate.enter(60);
  std::vector<int> order;
  std::mutex orderLock;
  auto note = [&](int who) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(who);
  };
  std::thread longer([&] {
    TextGate::Pass p = gate.enter(80);
    note(1);
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  std::thread shorter([&] {
    TextGate::Pass p = gate.enter(30);  // fits beside the 60 held, but its turn is later
    note(2);
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  held.release();
  longer.join();
  shorter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(gate.held(), 0u);
}

}  // namespace
