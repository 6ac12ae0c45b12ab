// Queue files: the header a creation writes, byte for byte; access of every
// older header form and the validation checks; the byte functions' growth,
// buffers and codes; purge, reuse, destroy and depth writes; a creation
// cut short by SIGKILL or a torn write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "queueworld.h"

namespace {

using namespace qftest;


// ---------------------------------------------------------------------------
// Creation.
// ---------------------------------------------------------------------------

TEST_F(QueueWorld, CreationWritesTheHeaderByteForByte) {
  struct Case {
    const char* what;
    i32 granularity, cache, buffer, fileSize;  // -1: default
    AQQCTL control;
  } cases[] = {
      {"defaults", -1, -1, -1, -1, {1, 512, 0, 512, 2147483647, 65536}},
      {"tuned", 1024, 1000, 131072, 30000000, {1, 1024, 0, 1000, 30000000, 131072}},
  };
  u32 i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (aqipGData != nullptr) {
      aqipThread x;
      aqsInitContext(&x, ctx(), nullptr);
      aqsReleaseGlobalHeap(&x);
    }
    tuning(aqtune::DefaultQGranularity) = c.granularity;
    tuning(aqtune::DefaultMsgCacheSize) = c.cache;
    tuning(aqtune::DefaultQBufferSize) = c.buffer;
    tuning(aqtune::DefaultQFileSize) = c.fileSize;
    startHeap();
    u8* attrs = aqEntryAttrs(entry(i));
    memset(attrs + 300, 0xAB, 4);  // a word the file layer does not interpret
    ASSERT_EQ(create(ctx(), entry(i)), 0u);
    const std::string bytes = fileBytes(path(i));
    ASSERT_EQ(bytes.size(), aqqHEADER_LEN);
    AQQF h;
    memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(std::string(h.EyeCatcher, 4), "AQQF");
    const u32 words[] = {h.Version, h.Length, h.Encoding, h.DataOffset, h.ChainOffset,
                         h.AttrOffset, h.ControlOffset};
    const u32 want[] = {3, 956, 546, 2048, 36, 116, 932};
    for (u32 k = 0; k < 7; ++k) EXPECT_EQ(words[k], want[k]) << "word " << k;
    for (const AQQLINK& l : h.Chains) {
      EXPECT_EQ(l.Low, aqqLINK_NONE);
      EXPECT_EQ(l.High, aqqLINK_NONE);
    }
    EXPECT_EQ(memcmp(&h.Control, &c.control, sizeof h.Control), 0);
    // The attribute record as passed, with the creation's changes, also in
    // the caller's record; zeros behind it up to the control words.
    EXPECT_EQ(memcmp(h.Attributes, attrs, 576), 0);
    EXPECT_EQ(aqWord(h.Attributes, aqa::Scope), 1u);
    EXPECT_EQ(aqWord(h.Attributes, aqa::CurrentDepth), 0u);
    EXPECT_EQ(aqWord(h.Attributes, 300), 0xABABABABu);
    for (u32 k = 576; k < aqqATTR_AREA; ++k) ASSERT_EQ(h.Attributes[k], 0) << k;
    char date[12], time[8];
    ASSERT_EQ(xcsQueryDateTime(xcsDATETIME_LOCAL, date, time), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h.Attributes) + aqa::CreationDate, 10),
              std::string(date, 10));
    EXPECT_EQ(h.Attributes[aqa::CreationDate + 10], ' ');
    EXPECT_EQ(h.Attributes[aqa::CreationTime + 2], '.');
    EXPECT_EQ(memcmp(h.Attributes + aqa::AlterationDate, h.Attributes + aqa::CreationDate, 12), 0);
    EXPECT_EQ(memcmp(h.Attributes + aqa::AlterationTime, h.Attributes + aqa::CreationTime, 8), 0);
    // Nobody but the owner and the group may touch a queue file.
    struct stat st;
    ASSERT_EQ(stat(path(i).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    ++i;
  }
}

TEST_F(QueueWorld, AScopeAlreadySetIsKept) {
  startHeap();
  aqSetWord(aqEntryAttrs(entry(0)), aqa::Scope, 2);
  ASSERT_EQ(create(ctx(), entry(0)), 0u);
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::Scope), 2u);
}

TEST_F(QueueWorld, ACreationCutShortLeavesADamagedFile) {
  startHeap();
  struct Case {
    const char* faults;
    bool killed;
  } cases[] = {
      {"aqqCreateQueue.afterHeader=kill", true},
      {"aqqCreateQueue.beforeEyecatcher=kill", true},
      {"adiWriteFile.short=short", false},  // the header write torn
  };
  u32 i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    const int status = victim("create", i, c.faults);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(vkmtest::exitedWith(status, 0));
      EXPECT_EQ(w_->Result[i], lrcE_Q_SPACE_NOT_AVAILABLE);
    }
    const std::string bytes = fileBytes(path(i));
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], '?');
    EXPECT_EQ(access(ctx(), entry(i)), lrcE_OBJECT_DAMAGED);
    EXPECT_EQ(block(i)->Flags & aqf::ControlBlock, 0u);  // freed again
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Access: conversion of the older forms, validation.
// ---------------------------------------------------------------------------

class QueueAccess : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    if (HasFatalFailure()) return;
    startHeap();
  }
  // A current header as a creation writes it, for entry 0.
  AQQF current() {
    EXPECT_EQ(create(ctx(), entry(0)), 0u);
    return header(0);
  }
};

TEST_F(QueueAccess, AccessFillsTheEntryAndControlBlock) {
  AQQF h = current();
  h.Chains[3] = AQQLINK{4096, 0};
  aqSetWord(h.Attributes, aqa::Uncommitted, 5);
  aqSetWord(h.Attributes, aqa::HighDepth, 9);
  writeFile(0, &h, sizeof h);
  qm_.asab().CatalogueLoadTime[0] = 0x194;
  qm_.asab().CatalogueLoadTime[1] = 0xC0FFEE;
  ASSERT_EQ(access(ctx(), entry(0)), 0u);
  const u8* a = aqEntryAttrs(entry(0));
  // The statistics reset time: the catalogue's load time, high word first.
  EXPECT_EQ(aqWord(a, aqa::ResetTimeHigh), 0x194u);
  EXPECT_EQ(aqWord(a, aqa::ResetTimeLow), 0xC0FFEEu);
  EXPECT_EQ(aqWord(a, aqa::Uncommitted), 0u);
  EXPECT_EQ(aqWord(a, aqa::AboveThreshold), 0xFFFFFFFFu);
  EXPECT_EQ(aqWord(a, aqa::HighDepth), 0u);
  AQSC* c = control(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->EyeCatcher, 4), "AQSC");
  EXPECT_EQ(c->Chains[3].FileHead, 4096u);
  EXPECT_EQ(c->Chains[3].FileHead2, 0xFFFFFFFFu);
  EXPECT_EQ(c->Chains[0].FileHead, aqqLINK_NONE);
  EXPECT_EQ(c->HighWater, aqqHEADER_LEN);
  EXPECT_EQ(c->Control.BufferSize, 65536u);
  // The run-time words are reset in memory only.
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::Uncommitted), 5u);
}

// Every older form: converted, written back once, then read unchanged.
TEST_F(QueueAccess, OlderHeaderFormsAreConvertedOnce) {
  const AQQF v3 = current();
  const u8* attrs = v3.Attributes;
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  };
  std::vector<Case> cases;
  {  // version 1, short form: 32-bit links, attribute bytes 0-139 and 220-543
    std::vector<u8> b(748, 0);
    memcpy(b.data(), "AQQF", 4);
    aqSetWord(b.data(), 4, 1);
    aqSetWord(b.data(), 8, 1024);
    for (u32 p = 0; p < 10; ++p) aqSetWord(b.data(), 12 + 4 * p, p == 2 ? 8192 : 0xFFFFFFFF);
    memcpy(b.data() + 92, attrs, 140);
    memcpy(b.data() + 232, attrs + 220, 324);
    aqSetWord(b.data(), 92 + aqa::Version, 2);
    cases.push_back({"v1 short", b});
  }
  {  // version 1, long form: the whole record and the control words
    std::vector<u8> b(932, 0);
    memcpy(b.data(), "AQQF", 4);
    aqSetWord(b.data(), 4, 1);
    aqSetWord(b.data(), 8, 0xFFFFFFFF);
    for (u32 p = 0; p < 10; ++p) aqSetWord(b.data(), 12 + 4 * p, p == 2 ? 8192 : 0xFFFFFFFF);
    memcpy(b.data() + 92, attrs, 816);
    memcpy(b.data() + 908, &v3.Control, 24);
    cases.push_back({"v1 long", b});
  }
  {  // version 2, length word 0xFFFFFFFF, parts where its offset words say
    std::vector<u8> b(956, 0);
    memcpy(b.data(), &v3, 36);
    aqSetWord(b.data(), 4, 2);
    aqSetWord(b.data(), 8, 0xFFFFFFFF);
    aqSetWord(b.data(), 24, 60);
    aqSetWord(b.data(), 28, 140);
    aqSetWord(b.data(), 32, 36);
    AQQLINK links[10];
    memcpy(links, v3.Chains, sizeof links);
    links[2] = AQQLINK{8192, 0};
    memcpy(b.data() + 36, &v3.Control, 24);
    memcpy(b.data() + 60, links, 80);
    memcpy(b.data() + 140, attrs, 816);
    cases.push_back({"v2 moved", b});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    aqEntryBlock(entry(0))->Flags = 0;
    aqEntryBlock(entry(0))->FileAddress.Version = 0;
    writeFile(0, c.bytes.data(), c.bytes.size());
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    const AQQF h = header(0);
    EXPECT_EQ(h.Version, 3u);
    EXPECT_EQ(h.Length, 956u);
    EXPECT_EQ(h.ChainOffset, 36u);
    EXPECT_EQ(h.AttrOffset, 116u);
    EXPECT_EQ(h.ControlOffset, 932u);
    EXPECT_EQ(h.Chains[2].Low, 8192u);
    EXPECT_EQ(h.Chains[2].High, 0u);
    EXPECT_EQ(h.Chains[0].Low, aqqLINK_NONE);
    EXPECT_EQ(h.Chains[0].High, aqqLINK_NONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.Attributes), 4), "LLQA");
    EXPECT_EQ(aqWord(h.Attributes, aqa::Version), 4u);
    EXPECT_EQ(aqWord(h.Attributes, aqa::Scope), 1u);
    if (std::string(c.what) == "v1 short") {
      const AQQCTL want{1, 1024, 0, 512, 2147483647, 65536};
      EXPECT_EQ(memcmp(&h.Control, &want, sizeof want), 0);
      EXPECT_EQ(aqWord(h.Attributes, aqa::Word516), 80u);
      EXPECT_EQ(aqWord(h.Attributes, 536), 999999999u);
    }
    // Read again: unchanged, nothing written.
    const std::string before = fileBytes(path(0));
    aqipThread x;
    aqsInitContext(&x, ctx(), entry(0));
    AQQF again;
    ASSERT_EQ(aqqAccessQHeader(&x, entry(0), &again), 0u);
    aqpClose(&x, entry(0));
    EXPECT_EQ(fileBytes(path(0)), before);
    aqsReleaseQCtl(&x, entry(0));
  }
}

TEST_F(QueueAccess, AttributeRecordsBelowTheirVersionAreWidened) {
  const AQQF v3 = current();
  struct Case {
    const char* what;
    u32 qtype;
    const char* eye;
    u32 version, wantVersion;
    u32 wantWord544;
  } cases[] = {
      {"local v3", aqqQTYPE_LOCAL, "LLQA", 3, 4, 77},
      {"local v2", aqqQTYPE_LOCAL, "LLQA", 2, 4, 0},
      {"alias v2", aqqQTYPE_ALIAS, "LAQA", 2, 3, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AQQF h = v3;
    u8* a = h.Attributes;
    memcpy(a, c.eye, 4);
    aqSetWord(a, aqa::QType, c.qtype);
    aqSetWord(a, aqa::Version, c.version);
    for (u32 k = 144; k < 500; ++k) a[k] = static_cast<u8>(k);
    // What lands on the checked words after the move must pass the checks.
    for (u32 w : {aqa::Word268, aqa::Word272, aqa::Word336, aqa::Word340})
      aqSetWord(a, w - 76, 0);
    aqSetWord(a, aqa::DefinitionType - 76, 1);
    aqSetWord(a, 544 - 76, 77);  // lands on 544
    u8 before[aqqATTR_AREA];
    memcpy(before, a, sizeof before);
    writeFile(0, &h, sizeof h);
    aqEntryBlock(entry(0))->Flags = 0;
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    const AQQF got = header(0);
    const u8* g = got.Attributes;
    for (u32 k = 144; k < 500; ++k) {
      if (k + 76 < 544 || k + 76 >= 548) {
        ASSERT_EQ(g[k + 76], before[k]) << k;
      }
    }
    for (u32 k = 144; k < 192; ++k) ASSERT_EQ(g[k], ' ');
    EXPECT_EQ(aqWord(g, 192), 0u);
    EXPECT_EQ(aqWord(g, 196), 0u);
    EXPECT_EQ(g[aqa::CreationTime + 2], '.');
    EXPECT_EQ(aqWord(g, aqa::Version), c.wantVersion);
    EXPECT_EQ(aqWord(g, aqa::Word544), c.wantWord544);
    aqipThread x;
    aqsInitContext(&x, ctx(), entry(0));
    aqsReleaseQCtl(&x, entry(0));
  }
}

TEST_F(QueueAccess, SetMsgCacheSizeReplacesTheHeadersValue) {
  AQQF h = current();
  h.Version = 2;  // so the header is written back
  writeFile(0, &h, sizeof h);
  tuning(aqtune::SetMsgCacheSize) = 1000;
  ASSERT_EQ(access(ctx(), entry(0)), 0u);
  EXPECT_EQ(control(0)->Control.MsgCacheSize, 1000u);
  EXPECT_EQ(header(0).Control.MsgCacheSize, 1000u);
}

TEST_F(QueueAccess, EachValidationCheckFailsWithDamageAndItsProbe) {
  const AQQF good = current();
  struct Case {
    u32 probe;
    void (*spoil)(AQQF*);
  } cases[] = {
      {12, [](AQQF* h) { h->Control.Version = 2; }},
      {15, [](AQQF* h) { h->Control.Granularity = 1000; }},
      {15, [](AQQF* h) { h->Control.Granularity = 0; }},
      {13, [](AQQF* h) { h->Control.MsgCacheSize = 0; }},
      {13, [](AQQF* h) { h->Control.MsgCacheSize = 65536; }},
      {14, [](AQQF* h) { h->Control.HeapPlacement = 2; }},
      {16, [](AQQF* h) { h->Chains[4] = AQQLINK{aqqLINK_NONE, 0}; }},
      {17, [](AQQF* h) { h->Chains[9] = AQQLINK{4096, aqqLINK_NONE}; }},
      {1, [](AQQF* h) { h->Chains[0] = AQQLINK{2047, 0}; }},
      {1, [](AQQF* h) { h->Chains[0] = AQQLINK{h->Control.MaxFileSize, 0}; }},
      {2, [](AQQF* h) { memcpy(h->Attributes, "LMQA", 4); }},
      {2, [](AQQF* h) { aqSetWord(h->Attributes, aqa::Version, 5); }},
      {3, [](AQQF* h) { aqSetWord(h->Attributes, aqa::QType, 4); }},
      {4, [](AQQF* h) { aqSetWord(h->Attributes, aqa::Word336, 2); }},
      {5, [](AQQF* h) { aqSetWord(h->Attributes, aqa::Word340, 2); }},
      {6, [](AQQF* h) { aqSetWord(h->Attributes, aqa::DefinitionType, 4); }},
      {6, [](AQQF* h) {
         memcpy(h->Attributes, aqqEYE_MODEL, 4);
         aqSetWord(h->Attributes, aqa::QType, aqqQTYPE_MODEL);
       }},
      {7, [](AQQF* h) { aqSetWord(h->Attributes, aqa::Word268, 0x80000000); }},
      {8, [](AQQF* h) { aqSetWord(h->Attributes, aqa::Word272, 0x80000000); }},
      {8, [](AQQF* h) { aqSetWord(h->Attributes, aqa::Word272, h->Control.MaxFileSize + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    AQQF h = good;
    c.spoil(&h);
    writeFile(0, &h, sizeof h);
    const int before = records(fn04::aqqValidateQHeader, c.probe);
    EXPECT_EQ(access(ctx(), entry(0)), lrcE_OBJECT_DAMAGED);
    EXPECT_EQ(records(fn04::aqqValidateQHeader, c.probe), before + 1);
    EXPECT_EQ(fileBytes(path(0)), std::string(reinterpret_cast<char*>(&h), sizeof h));
  }
  // The model queue's record is "LVKA", and it is valid as such.
  AQQF model = good;
  memcpy(model.Attributes, aqqEYE_MODEL, 4);
  aqSetWord(model.Attributes, aqa::QType, aqqQTYPE_MODEL);
  aqSetWord(model.Attributes, aqa::DefinitionType, 2);
  writeFile(0, &model, sizeof model);
  EXPECT_EQ(access(ctx(), entry(0)), 0u);
}

TEST_F(QueueAccess, AHeaderThatIsNoQueueFileIsDamage) {
  AQQF good = current();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"destroyed", std::string("?QQF") + std::string(reinterpret_cast<char*>(&good) + 4, 952)},
      {"version 4", [&] { AQQF h = good; h.Version = 4; return std::string(reinterpret_cast<char*>(&h), 956); }()},
      {"v3 length", [&] { AQQF h = good; h.Length = 900; return std::string(reinterpret_cast<char*>(&h), 956); }()},
      {"v1 length", [&] { AQQF h = good; h.Version = 1; h.Length = 956; return std::string(reinterpret_cast<char*>(&h), 956); }()},
      {"short file", std::string(reinterpret_cast<char*>(&good), 500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(0, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(access(ctx(), entry(0)), lrcE_OBJECT_DAMAGED);
    EXPECT_EQ(fileBytes(path(0)), c.bytes);
  }
}

TEST_F(QueueAccess, AMissingFileIsDamageWithARecord) {
  ASSERT_EQ(create(ctx(), entry(0)), 0u);
  ASSERT_EQ(unlink(path(0).c_str()), 0);
  const int before = records(fn04::aqpReadData, 1);
  EXPECT_EQ(access(ctx(), entry(0)), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(records(fn04::aqpReadData, 1), before + 1);
  // A destroy in progress keeps the queue layer's record out.
  conn().DestroyInProgress = 1;
  aqipThread x;
  aqsInitContext(&x, ctx(), entry(0));
  u8 b[4];
  EXPECT_EQ(aqpReadData(&x, entry(0), aqpFILE, b, 0, 4), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(records(fn04::aqpReadData, 1), before + 1);
}

// ---------------------------------------------------------------------------
// The byte functions.
// ---------------------------------------------------------------------------

class QueueBytes : public QueueAccess {
 protected:
  void SetUp() override {
    QueueAccess::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    aqsInitContext(&x_, ctx(), entry(0));
  }
  aqipThread x_;
};

TEST_F(QueueBytes, GrowthIsInWholeStepsOnceAccessed) {
  struct Case {
    u32 offset, length;
    long size;
  } cases[] = {
      {2048, 512, 16384},           // first write past the header
      {16384 - 100, 100, 16384},    // ends exactly on the boundary
      {16384 - 100, 101, 32768},    // one byte past it
      {40000, 1, 49152},
  };
  const std::string data(1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset + c.length);
    ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, data.data(), c.offset, c.length), 0u);
    EXPECT_EQ(fileSize(path(0)), c.size);
    EXPECT_EQ(x_.Ctl->HighWater, static_cast<u32>(c.size));
  }
  EXPECT_EQ(x_.Ctl->WriteCount, 4u);
  EXPECT_NE(block(0)->Flags & aqf::Dirty, 0u);
  ASSERT_EQ(aqpCheckPointQ(&x_, entry(0), 0), 0u);
  EXPECT_EQ(block(0)->Flags & aqf::Dirty, 0u);
}

TEST_F(QueueBytes, NoGrowthBeforeAccess) {
  block(0)->Flags &= ~aqf::Accessed;
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "abc", 5000, 3), 0u);
  EXPECT_EQ(fileSize(path(0)), 5003);
}

// The high-water position is only what this run has seen of the file:
// growing past it must not cut records that lie further on.
TEST_F(QueueBytes, GrowthNeverCutsTheFileShort) {
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "far", 100000, 3), 0u);
  ASSERT_EQ(aqpResizeQueue(&x_, entry(0), 200000), 0u);  // also closes
  x_.Ctl->HighWater = aqqHEADER_LEN;
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "near", 3000, 4), 0u);
  EXPECT_EQ(fileSize(path(0)), 200000);
  char got[3];
  ASSERT_EQ(aqpReadData(&x_, entry(0), aqpFILE, got, 100000, 3), 0u);
  EXPECT_EQ(std::string(got, 3), "far");
}

TEST_F(QueueBytes, BuffersAndFlags) {
  std::vector<u8> buffer(4096, 0);
  x_.MsgBuffer = buffer.data();
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpBUFFER, "buf", 1024, 3), 0u);
  const void* parts[] = {"one", "two", "three"};
  const u32 lengths[] = {3, 3, 5};
  ASSERT_EQ(aqpCopyDataBuffers(&x_, 2000, 3, parts, lengths), 0u);
  char got[11];
  ASSERT_EQ(aqpReadData(&x_, entry(0), aqpBUFFER, got, 2000, 11), 0u);
  EXPECT_EQ(std::string(got, 11), "onetwothree");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 1024, 3), "buf");
  EXPECT_EQ(fileSize(path(0)), 956);  // the file is untouched
  // The list write goes to the file in one call, forced.
  ASSERT_EQ(aqpWriteDataBuffers(&x_, entry(0), aqpFILE | aqpFORCE, 3000, 3, parts, lengths), 0u);
  EXPECT_EQ(fileBytes(path(0)).substr(3000, 11), "onetwothree");
  EXPECT_EQ(block(0)->Flags & aqf::Dirty, 0u);
  // Non-persistent bytes leave the file clean; the deferred mark keeps it
  // dirty through a force.
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE | aqpNOT_DIRTY, "np", 3100, 2), 0u);
  EXPECT_EQ(block(0)->Flags & aqf::Dirty, 0u);
  block(0)->Flags |= aqf::DeferredRecords;
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE | aqpFORCE, "dd", 3200, 2), 0u);
  EXPECT_NE(block(0)->Flags & aqf::Dirty, 0u);
  // A call that names neither the file nor the buffer is refused.
  EXPECT_EQ(aqpReadData(&x_, entry(0), 0, got, 0, 1), arcE_BAD_PARAMETER);
  EXPECT_EQ(aqpWriteData(&x_, entry(0), aqpFORCE, "x", 0, 1), arcE_BAD_PARAMETER);
  EXPECT_EQ(aqpWriteDataBuffers(&x_, entry(0), aqpBUFFER, 0, 1, parts, lengths),
            arcE_BAD_PARAMETER);
}

// Bytes read ahead serve the reads of the same call that lie inside them,
// until the call writes the file; another call reads the file itself.
TEST_F(QueueBytes, ReadAheadServesOnlyItsCallUntilItWrites) {
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "0123456789", 3000, 10), 0u);
  aqpReadAhead(&x_, entry(0), aqpFILE, 3000, 10);
  // The file changed behind the window (as nothing may while the call
  // holds the queue): the window still answers, reads outside it do not.
  const int fd = open(path(0).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "abcdefghij", 10, 3000), 10);
  close(fd);
  char got[8] = {};
  ASSERT_EQ(aqpReadData(&x_, entry(0), aqpFILE, got, 3002, 4), 0u);
  EXPECT_EQ(std::string(got, 4), "2345");
  ASSERT_EQ(aqpReadData(&x_, entry(0), aqpFILE, got, 3008, 4), 0u);
  EXPECT_EQ(std::string(got, 2), "ij");
  aqipThread other;
  aqsInitContext(&other, ctx(), entry(0));
  ASSERT_EQ(aqpReadData(&other, entry(0), aqpFILE, got, 3002, 4), 0u);
  EXPECT_EQ(std::string(got, 4), "cdef");
  // The call's own write ends the window.
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "XY", 3000, 2), 0u);
  ASSERT_EQ(aqpReadData(&x_, entry(0), aqpFILE, got, 3000, 4), 0u);
  EXPECT_EQ(std::string(got, 4), "XYcd");
  // A window read up to the file's end holds what there is, and a read
  // past it is refused as ever.
  const long size = fileSize(path(0));
  aqpReadAhead(&x_, entry(0), aqpFILE, static_cast<u32>(size - 4), 100);
  ASSERT_EQ(aqpReadData(&x_, entry(0), aqpFILE, got, static_cast<u32>(size - 4), 4), 0u);
  EXPECT_EQ(aqpReadData(&x_, entry(0), aqpFILE, got, static_cast<u32>(size - 4), 5),
            lrcE_OBJECT_DAMAGED);
}

TEST_F(QueueBytes, AFileCorruptedUnderneathIsDamage) {
  aqpClose(&x_, entry(0));
  ASSERT_EQ(truncate(path(0).c_str(), 100), 0);
  u8 h[aqqHEADER_LEN];
  EXPECT_EQ(aqpReadData(&x_, entry(0), aqpFILE, h, 0, sizeof h), lrcE_OBJECT_DAMAGED);
  // Another file in its place: a directory.
  aqpClose(&x_, entry(0));
  ASSERT_EQ(unlink(path(0).c_str()), 0);
  ASSERT_EQ(mkdir(path(0).c_str(), 0770), 0);
  EXPECT_NE(aqpReadData(&x_, entry(0), aqpFILE, h, 0, sizeof h), 0u);
  rmdir(path(0).c_str());
}

TEST_F(QueueBytes, AFullFileSystemGivesItsCodeAndKeepsTheHeader) {
  const int status = victim("tmpfs", 1);
  if (vkmtest::exitedWith(status, 77)) GTEST_SKIP() << "mounts not allowed here";
  ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_TRUE(w_->Result[1] == lrcE_Q_SPACE_NOT_AVAILABLE || w_->Result[1] == lrcE_RESOURCE_PROBLEM)
      << std::hex << w_->Result[1];
}

// ---------------------------------------------------------------------------
// Attributes, depth, purge, reuse, destroy.
// ---------------------------------------------------------------------------

TEST_F(QueueBytes, AttributeUpdateReachesFileAndEntry) {
  u8 changed[aqqATTR_AREA];
  memcpy(changed, aqEntryAttrs(entry(0)), sizeof changed);
  memcpy(changed + 400, "NEWVALUE", 8);
  aqSetWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth, 12);
  ASSERT_EQ(aqqUpdateQAttrs(&x_, entry(0), changed), 0u);
  const AQQF h = header(0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.Attributes) + 400, 8), "NEWVALUE");
  EXPECT_EQ(aqWord(h.Attributes, aqa::CurrentDepth), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(aqEntryAttrs(entry(0))) + 400, 8), "NEWVALUE");
  EXPECT_EQ(aqWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth), 12u);
  EXPECT_EQ(block(0)->OperationState, 0u);
  EXPECT_EQ(block(0)->RecoveryFlags, 0u);
  // A loaded queue stores "to be counted".
  block(0)->Flags |= aqf::Image;
  ASSERT_EQ(aqqUpdateQAttrs(&x_, entry(0), changed), 0u);
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::CurrentDepth), 0xFFFFFFFFu);
  EXPECT_EQ(aqWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth), 12u);
}

TEST_F(QueueBytes, DepthPurgeReuseAndDestroy) {
  ASSERT_EQ(aqqResetQDepth(&x_, entry(0), 42), 0u);
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::CurrentDepth), 42u);
  // Purge: every chain empty, depth to be counted, the file cut back.
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "msg", 4096, 3), 0u);
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "\0\x10\0\0\0\0\0\0", 36 + 8, 8), 0u);
  ASSERT_EQ(aqqPurgeQueue(&x_, entry(0)), 0u);
  AQQF h = header(0);
  EXPECT_EQ(fileSize(path(0)), 956);
  for (const AQQLINK& l : h.Chains) EXPECT_EQ(l.Low & l.High, aqqLINK_NONE);
  EXPECT_EQ(aqWord(h.Attributes, aqa::CurrentDepth), 0xFFFFFFFFu);
  EXPECT_EQ(block(0)->RecoveryFlags, aqr::ResetImage);  // the image is reset next
  EXPECT_EQ(block(0)->OperationState, aqsSTATE_CHANGING);
  block(0)->RecoveryFlags = 0;
  block(0)->OperationState = 0;
  // Reuse: chains empty in file and control block, depth 0.
  aqSetWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth, 3);
  x_.Ctl->Chains[5] = AQSCCHAIN{8192, 1, 2, 3, 4};
  ASSERT_EQ(aqpWriteData(&x_, entry(0), aqpFILE, "msg", 4096, 3), 0u);
  ASSERT_EQ(aqqReuseQueue(&x_, entry(0)), 0u);
  EXPECT_EQ(x_.Ctl->Chains[5].FileHead, 0xFFFFFFFFu);
  EXPECT_EQ(x_.Ctl->Chains[5].Newest, 0u);
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::CurrentDepth), 0u);
  EXPECT_EQ(fileSize(path(0)), 956);
  // Destroy marks the file; a damaged object's file is left alone.
  entry(0)->Detail.Flags |= 0x1;
  ASSERT_EQ(aqqDestroyQueue(&x_, entry(0)), 0u);
  EXPECT_EQ(fileBytes(path(0))[0], 'A');
  entry(0)->Detail.Flags &= ~0x1u;
  ASSERT_EQ(aqqDestroyQueue(&x_, entry(0)), 0u);
  EXPECT_EQ(fileBytes(path(0))[0], '?');
  aqpClose(&x_, entry(0));
  block(0)->Flags = 0;
  EXPECT_EQ(access(ctx(), entry(0)), lrcE_OBJECT_DAMAGED);
}

}  // namespace
