// A mutation driver for the command parser that runs as an ordinary test:
// for a fixed few seconds it mutates the golden texts (bytes changed,
// words and punctuation put in, pieces cut, repeated and spliced) and
// checks every result the way the libFuzzer target does: a message whose
// lengths a reader accepts and that nothing is written past, or a parse
// reason with a sane error record, and the same answer twice.  Beyond the
// fuzz target, every accepted message is read by the interface library's
// reader of command messages too, which must take it and make of it the
// items the tests' own reader finds.  The address and undefined-behaviour
// sanitizers see every parse and every read of the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bagread.h"
#include "pcfcheck.h"
#include "vkmtest.h"
#include "vksc_test.h"

namespace {

const char* const kPieces[] = {
    "(", ")", "'", "''", ",", " ", "\n", "*", "A*", "-", "0", "2147483648", "99999999999",
    "DEFINE ", "DISPLAY ", "ALTER ", "QLOCAL", "QMGR", "CHANNEL", "CHANNEL (", "TYPE(",
    "NAMES(", "DESCR(", "LIKE(", "REPLACE(", "FORCE", "SHARE(", "MAXDEPTH(", "CHLTYPE(SDR)",
    "CLUSTER(", "XMITQ(", "ALL", "STGCLASS", "QTYPE(LCL)", "FROMQ(A)", "END", "\xff",
};

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string mutate(std::mt19937& random, const std::vector<std::string>& seeds) {
  std::string t = seeds[random() % seeds.size()];
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t at = t.empty() ? 0 : random() % (t.size() + 1);
    switch (random() % 6) {
      case 0:  // a byte changed
        if (!t.empty()) t[at % t.size()] = static_cast<char>(1 + random() % 255);
        break;
      case 1:  // a piece put in
        t.insert(at, kPieces[random() % std::size(kPieces)]);
        break;
      case 2: {  // a piece cut out
        const size_t n = random() % 8;
        if (at < t.size()) t.erase(at, n);
        break;
      }
      case 3: {  // a piece repeated
        if (at < t.size()) {
          const std::string piece = t.substr(at, 1 + random() % 12);
          for (int k = random() % 40; k >= 0; --k) t.insert(at, piece);
        }
        break;
      }
      case 4: {  // spliced with another text
        const std::string& other = seeds[random() % seeds.size()];
        t = t.substr(0, at) + other.substr(random() % (other.size() + 1));
        break;
      }
      default:  // the case of a letter changed
        if (!t.empty()) t[at % t.size()] ^= 0x20;
        break;
    }
  }
  // Texts stop at their first NUL, as uscParse reads them.
  return t.substr(0, t.find('\0'));
}

// Empty when the interface library's reader takes an accepted message and
// makes of it the header and items the tests' own reader finds.
std::string readsAlike(const vksctest::Outcome& o) {
  const vkscpcf::Read bag = vkscbag::readIntoBag(o.buffer.data(), o.length);
  if (bag.compCode != 0 || bag.reason != 0) {
    return "the interface library's reader refused it: " + std::to_string(bag.compCode) + "/" +
           std::to_string(bag.reason);
  }
  const vkscpcf::Read own = vkscpcf::items(o.buffer.data());
  if (!std::equal(bag.header, bag.header + 6, own.header)) return "another header in the bag";
  if (bag.items != own.items) return "other items in the bag";
  return {};
}

TEST(Mutation, ParserAnswersSoundlyForSeconds) {
  const double seconds = getenv("VKSC_MUTATE_SECONDS") ? atof(getenv("VKSC_MUTATE_SECONDS")) : 3.0;
  const unsigned seed = getenv("VKSC_MUTATE_SEED") ? static_cast<unsigned>(atol(getenv("VKSC_MUTATE_SEED")))
                                                   : std::random_device{}();
  std::mt19937 random(seed);
  const std::vector<std::string>& seeds = vksctest::goldenTexts();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long parses = 0;
  long accepted = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 64; ++batch, ++parses) {
      const std::string text = mutate(random, seeds);
      const vksctest::Outcome o = vksctest::parse(text);
      std::string why;
      if (o.reason == 0) {
        ++accepted;
        why = vkscpcf::malformed(o.buffer.data(), o.length);
        for (size_t i = o.length; why.empty() && i < o.buffer.size(); ++i) {
          if (o.buffer[i] != vksctest::kSentinel) why = "written past the message";
        }
        if (why.empty()) why = readsAlike(o);
      } else {
        why = vkscpcf::badFailure(o.reason, o.error, text.size());
        if (why.empty() && o.length != vksctest::kLengthUnset) why = "length written on failure";
      }
      if (why.empty() && !(vksctest::parse(text) == o)) why = "another answer the second time";
      ASSERT_EQ(why, "") << "seed " << seed << ", text \"" << escaped(text) << "\"";
    }
  }
  printf("%ld parses (%ld accepted) in %.1f s, seed %u\n", parses, accepted, seconds, seed);
  EXPECT_GT(accepted, 0);
}

}  // namespace
