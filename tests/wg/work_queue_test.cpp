// The workers' queue: nothing pushed is lost or handed out twice while consumers keep going to
// sleep and waking, and close releases every waiting consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "wg/pool.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkQueue, EveryItemReachesExactlyOneConsumer) {
  // Bursts with pauses in between send consumers to sleep over and over, where a lost wake-up
  // would strand an item.
  {
    constexpr int kProducers = 3, kConsumers = 4, kPerProducer = 3000;
    wg::WorkQueue<int> q(64);
    std::vector<int> items(kProducers * kPerProducer);
    std::vector<std::atomic<int>> seen(items.size());
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&] {
        while (int* v = q.pop()) seen[size_t(v - items.data())]++;
      });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Full: wait for the consumers, who must be awake to empty it.
          while (!q.push(&items[size_t(p * kPerProducer + i)]))
            if (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            else return;
          if (i % 97 == 0) std::this_thread::sleep_for(200us);
        }
      });
    for (auto& t : producers) t.join();
    while (q.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(q.size(), 0u) << "items left in the queue with consumers waiting";
    q.close();
    for (auto& t : consumers) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

TEST(WorkQueue, CloseReleasesWaitingConsumersAndRefusesPushes) {
  wg::WorkQueue<int> q(4);
  auto waiting = std::async(std::launch::async, [&] { return q.pop(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  q.close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "close left a consumer waiting";
  EXPECT_EQ(waiting.get(), nullptr);
  int x = 0;
  EXPECT_FALSE(q.push(&x));
}

}  // namespace
