// Hostile values in a queue's shared words and in its object entry, set by
// a member of the queue manager's group (a forked child that keeps the
// parent's view of the shared memory; an ordinary user plays it itself):
// every count, index and handle the operation would follow is checked
// first, so the queue is damaged with a first-failure record, nothing
// outside its blocks is read or written (the tests run under the address
// sanitizer in CI), and the queue manager's other queues go on.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "queueops_support.h"

namespace {

using namespace qotest;

constexpr xcsRC kDamaged = lrcE_OBJECT_DAMAGED, kNotFound = lrcE_UNKNOWN_OBJECT_NAME;

using HostileFields = World;

// What the member writes, given the queue's entry and its control block.
using Change = std::function<void(LQH*, AQSC*)>;

// What the operation leaves: the damage marked by the layer itself with a
// record; a record and the damage code, which the facade marks; or an
// entry the look-up does not find (nothing read, nothing to report).
enum Outcome { Marked, Refused, Unseen };

struct Case {
  const char* Field;
  const char* Value;
  Change Write;
  enum Op { Put, Get, Enquire } Do;
  xcsRC Expected;
  Outcome Leaves = Marked;
};

AQLayerBlock* blockOf(LQH* e) { return aqEntryBlock(e); }
u8* tableOf(LQH* e) { return zslBlock<u8>(blockOf(e)->MessageTable); }

TEST_F(HostileFields, EveryIndexCountAndHandleIsCheckedBeforeUse) {
  const Case cases[] = {
      {"IndexDirectory", "null", [](LQH* e, AQSC*) { blockOf(e)->IndexDirectory = NULL_HSHMEMB; },
       Case::Put, kDamaged},
      {"SpaceDirectory", "null", [](LQH* e, AQSC*) { blockOf(e)->SpaceDirectory = NULL_HSHMEMB; },
       Case::Put, kDamaged},
      {"SummaryMap", "null", [](LQH* e, AQSC*) { blockOf(e)->SummaryMap = NULL_HSHMEMB; },
       Case::Put, kDamaged},
      {"MessageTable", "null", [](LQH* e, AQSC*) { blockOf(e)->MessageTable = NULL_HSHMEMB; },
       Case::Get, kDamaged},
      {"ControlBlock eyecatcher", "XXXX", [](LQH*, AQSC* c) { memcpy(c->EyeCatcher, "XXXX", 4); },
       Case::Get, kDamaged},
      {"Control.Granularity", "0", [](LQH*, AQSC* c) { c->Control.Granularity = 0; }, Case::Put,
       kDamaged},
      {"Control.Granularity", "1000", [](LQH*, AQSC* c) { c->Control.Granularity = 1000; },
       Case::Put, kDamaged},
      {"Control.MsgCacheSize", "100000", [](LQH*, AQSC* c) { c->Control.MsgCacheSize = 100000; },
       Case::Get, kDamaged},
      {"Control.MaxFileSize", "0xFFFFFFFF",
       [](LQH*, AQSC* c) { c->Control.MaxFileSize = 0xFFFFFFFF; }, Case::Put, kDamaged},
      {"file range limit", "0x7FFFFFFF",
       [](LQH*, AQSC* c) { aqhFileRange(c)->Limit = 0x7FFFFFFF; }, Case::Put, kDamaged},
      {"buffer range first", "5", [](LQH*, AQSC* c) { aqhBufferRange(c)->First = 5; }, Case::Put,
       kDamaged},
      {"message table Highest", "65535",
       [](LQH* e, AQSC*) { reinterpret_cast<AQHMT*>(tableOf(e))->Highest = 65535; }, Case::Get,
       kDamaged},
      {"message table FreeCount", "1000",
       [](LQH* e, AQSC*) { reinterpret_cast<AQHMT*>(tableOf(e))->FreeCount = 1000; }, Case::Put,
       kDamaged},
      {"message table FreeStack[0]", "60000",
       [](LQH* e, AQSC*) {
         auto* t = reinterpret_cast<AQHMT*>(tableOf(e));
         t->FreeCount = 1;
         t->FreeStack[0] = 60000;
       },
       Case::Put, kDamaged},
      {"Chains[0].Oldest", "0x7FFFFFF0", [](LQH*, AQSC* c) { c->Chains[0].Oldest = 0x7FFFFFF0; },
       Case::Get, kDamaged},
      {"Chains[0].Hint", "123456789", [](LQH*, AQSC* c) { c->Chains[0].Hint = 123456789; },
       Case::Get, kDamaged},
      {"OpIndex", "0xFFFFFFF0", [](LQH*, AQSC* c) { c->OpIndex = 0xFFFFFFF0; }, Case::Put,
       kDamaged},
      // The oldest message's head (written in the loop, which knows it):
      // its priority names its chain.
      {"space entry priority", "15", nullptr, Case::Get, kDamaged, Refused},
      {"entry AttrLength", "5000", [](LQH* e, AQSC*) { e->AttrLength = 5000; }, Case::Enquire,
       kDamaged},
      {"entry NameLength", "1000", [](LQH* e, AQSC*) { e->NameLength = 1000; }, Case::Enquire,
       kNotFound, Unseen},
  };
  const std::string data(300, 'h');
  ready(q_[2]);
  u32 n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Field << " = " << c.Value);
    LQH* e = nullptr;
    ASSERT_EQ(makeLocal(td(), "HOSTILE.Q" + std::to_string(++n), &e), 0u);
    ready(e);
    Header h(1);
    ASSERT_EQ(put(td(), e, h, data), 0u);
    AQSC* ctl = zslBlock<AQSC>(blockOf(e)->ControlBlock);
    ASSERT_NE(ctl, nullptr);
    Change write = c.Write;
    if (!write) {
      const u32 head = ctl->Chains[0].Oldest;
      ASSERT_NE(head, 0u);
      write = [this, head](LQH* q, AQSC*) {
        aqipThread x;
        aqsInitContext(&x, td(), q);
        void* s = nullptr;
        aqtIdxToSpcFn(xihThreadBlock(), &x, head, &s);
        if (s != nullptr) static_cast<AQHSPC*>(s)->Flags |= aqs::Priority;
      };
    }
    const int status = vkmtest::runInChild([&] {
      if (geteuid() == 0 && !vkmtest::becomeGroupMember()) return 120;
      write(e, ctl);
      return 0;
    });
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    const size_t recorded = coretest::recordFileLength(getpid());
    xcsRC rc = 0;
    switch (c.Do) {
      case Case::Put: rc = put(td(), e, h, data); break;
      case Case::Get: rc = get(td(), e).Code; break;
      case Case::Enquire: {
        u8 attributes[aocATTR_MAX + 64] = {};
        LQH* found = nullptr;
        const std::string name = cattest::objName("HOSTILE.Q" + std::to_string(n));
        cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
        rc = aocEnquireObject(td(), name.data(), aocNAME_LEN, aocTYPE_LOCAL_QUEUE, attributes,
                              &found, 0);
        // Nothing past the queue's own record was written.
        for (u32 i = aocATTR_QUEUE; i < sizeof attributes; ++i) EXPECT_EQ(attributes[i], 0) << i;
        break;
      }
    }
    EXPECT_EQ(rc, c.Expected);
    if (c.Leaves == Unseen) EXPECT_EQ(coretest::recordFileLength(getpid()), recorded);
    else EXPECT_GT(coretest::recordFileLength(getpid()), recorded);
    EXPECT_EQ(e->Detail.Flags & aocFLAG_DAMAGED, c.Leaves == Marked ? aocFLAG_DAMAGED : 0u);
    // The queue manager's other queues go on.
    Header other(1);
    ASSERT_EQ(put(td(), q_[2], other, "still here"), 0u);
    const Got g = get(td(), q_[2]);
    EXPECT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, "still here");
  }
}

}  // namespace
