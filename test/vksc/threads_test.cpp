// Parses on several threads at once: each parse keeps its state to itself,
// so eight threads parsing the golden texts over and over get exactly what
// one thread gets (and the thread sanitizer build sees no shared state).
#include <atomic>
#include <thread>
#include <vector>

#include "vkmtest.h"
#include "vksc_test.h"

namespace {

TEST(Threads, EightThreadsParseAtOnce) {
  const std::vector<std::string>& texts = vksctest::goldenTexts();
  std::vector<vksctest::Outcome> reference;
  for (const std::string& t : texts) reference.push_back(vksctest::parse(t));

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      // Start together, and each thread in another place of the table, so
      // that different commands overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          const size_t k = (i + n * texts.size() / kThreads) % texts.size();
          if (!(vksctest::parse(texts[k]) == reference[k])) mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
