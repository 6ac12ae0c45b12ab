// Media recovery on a started queue manager with a real linear log (the
// logger's programs, ktlharmx among them, from the build tree): the media
// images of every kind of object in the log with their record types and
// piece boundaries, the media-LSN lists a checkpoint ends with and the log
// extents reported from them, a queue whose file was lost while the queue
// manager was down rebuilt with every committed message, and the index
// file rebuilt by the catalogue load.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "aomint.h"
#include "atm.h"
#include "coretest.h"
#include "datalayer_support.h"
#include "facade_support.h"
#include "logimage.h"
#include "queueops_support.h"

namespace {

using cattest::objName;
using daptest::Record;

constexpr xcsRC kDamaged = arcE_OBJECT_DAMAGED, kWounded = arcW_OBJECT_WOUNDED,
                kNoMessage = lrcE_NO_MSG_AVAILABLE;

void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint64_t value(const LSN& l) { return logmgrtest::lsnValue(l); }
std::uint64_t value(const u8 b[8]) { return value(aom::lsnOf(b)); }

class MediaRecovery : public facadetest::Running {
 protected:
  void beforeConfigure() override {
    LogStanzaValuesBlock* v = logmgrtest::stanzaValues(labpSessionAnchor);
    v->Log.LogType = alnLOGTYPE_LINEAR;
    v->LogPresent[alnFLAG_LOG_TYPE] = 1;
    v->Log.FilePages = kExtentPages;
    v->LogPresent[alnFLAG_FILE_PAGES] = 1;
  }
  void SetUp() override {
    Running::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(asab().StateFlags & asabSTATE_LINEAR_LOG, 0u);
    settle();
  }
  // The tests take their checkpoints themselves.
  void settle() {
    ASSERT_EQ(almStopCheckPoint(td()), 0u);
    td()->ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
  }

  static LQH* entry(const QHandle& h) { return zslBlock<LQH>(h); }
  QHandle define(u32 type, const std::string& name) {
    std::string names;
    std::vector<u8> a = type == aocTYPE_NAMELIST ? daptest::namelist(name, {"ONE", "TWO"}, &names)
                                                 : daptest::attributes(type, name);
    if (type == aocTYPE_LOCAL_QUEUE) aocSetAttrWord(a.data(), qotest::kMaxDepth, 1000);
    const AOCCreator c = daptest::creator();
    QHandle h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(td(), a.data(), type, &c, &h), 0u) << name;
    EXPECT_EQ(apiUnlockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    return h;
  }
  xcsRC find(const std::string& name, u32 type, QHandle* h) {
    return apiEnquireObject(td(), objName(name).data(), type, nullptr, h, 0);
  }
  // The facade's record-image call with the entry's mutex held, as the
  // kernel makes it.
  xcsRC image(const QHandle& h, u32 type) {
    if (xcsIsNullHSHMEMB(h)) return apiRecordMediaImage(td(), h, type);
    const xcsRC l = apiLockQHandle(td(), h, apiLOCK_ENTRY);
    if (l != 0) return l;
    const xcsRC rc = apiRecordMediaImage(td(), h, type);
    return zutWorse(rc, apiUnlockQHandle(td(), h, apiLOCK_ENTRY));
  }
  xcsRC load(const QHandle& h) {
    xcsRC rc = apiLockQHandle(td(), h, apiLOCK_ENTRY);
    if (rc != 0 && rc != kWounded) return rc;
    rc = apiLoadQueue(td(), h);
    return zutWorse(rc, apiUnlockQHandle(td(), h, apiLOCK_ENTRY));
  }
  // One persistent put through the facade, inside the thread's unit of
  // work when syncpoint.
  xcsRC put(const QHandle& h, const std::string& text, bool syncpoint) {
    qotest::Header header(1);
    const void* part = text.data();
    const u32 length = static_cast<u32>(text.size());
    xcsRC rc = syncpoint ? apiSyncPointCheck(td()) : 0;
    if (rc == 0) rc = apiLockQHandle(td(), h, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    if (syncpoint) rc = atmStartOp(td());
    if (rc == 0) {
      rc = apiPutMessage(td(), h, syncpoint ? aqhPUT_SYNCPOINT : 0, header.Bytes.data(),
                         static_cast<u32>(header.Bytes.size()), 1, &part, &length, 0);
    }
    if (syncpoint) rc = zutWorse(rc, atmCompleteOp(td()));
    return zutWorse(rc, apiUnlockQHandle(td(), h, apiLOCK_ENTRY));
  }
  xcsRC syncpoint(u32 action) { return apiSyncPoint(td(), nullptr, atmRMID_OWN, 0, action); }
  // The texts of the messages a browse sees, in order.
  std::vector<std::string> browse(const QHandle& h) {
    std::vector<std::string> texts;
    LQH* e = entry(h);
    HQC cursor{};
    EXPECT_EQ(apiLockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    EXPECT_EQ(apiBrowseCreate(td(), h, &cursor), 0u);
    EXPECT_EQ(apiUnlockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    for (u32 options = aqgo::BrowseFirst;; options = aqgo::BrowseNext) {
      const qotest::Got g = qotest::get(td(), e, options, cursor);
      if (g.Code != 0) {
        EXPECT_EQ(g.Code, kNoMessage);
        break;
      }
      texts.push_back(g.Data);
    }
    EXPECT_EQ(apiLockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    apiBrowseDelete(td(), h, cursor);
    EXPECT_EQ(apiUnlockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    return texts;
  }
  xcsRC checkpoint() { return aocPerformCheckpoint(td()); }
  // A clean restart: shut down, started again, the thread attached.
  xcsRC restart(const std::function<void()>& whileDown = {}) {
    apiTerminate(td());
    xcsRC rc = apiShutdown(td(), 0);
    apiTerminate(td());
    if (rc == 0 && whileDown) whileDown();
    if (rc == 0) rc = startup();
    // The checkpoint program is stopped by an attached thread: the start
    // leaves the thread detached, and a detached stop finds no log manager
    // and leaves the program running.
    if (rc == 0) rc = apiInitialise(td());
    if (rc == 0) rc = almStopCheckPoint(td());
    td()->ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
    return rc;
  }

  // The log's records from an LSN on.
  std::vector<Record> from(const LSN& start) { return daptest::logRecords(td(), 0, &start); }
  std::vector<Record> from(const u8 start[8]) { return from(aom::lsnOf(start)); }
  std::string file(const std::string& rel) { return vkmtest::readFile(path(rel)); }

  static constexpr u16 kExtentPages = 64;  // the smallest log files
};

// The records of one image, from its first LSN: the definition image (but
// for the authority file), the pieces that follow it, chained through
// their previous-LSN field, and the one-entry media-LSN list that records
// the first LSN for the object.
struct Image {
  std::vector<Record> Records;  // the image's own records
  std::string Bytes;            // what its pieces hold, in order
  bool Listed = false;          // the list names the object with the first LSN
};
Image imageAt(const std::vector<Record>& log, const QID& qid) {
  Image image;
  if (log.empty()) return image;
  const std::uint64_t first = value(log.front().At);
  LSN previous{};
  for (const Record& r : log) {
    const ALRH* h = r.header();
    if (h->Owner == almOWNER_CATALOGUE && h->Type == aocREC_MEDIA_LSNS) {
      u32 head[2];
      memcpy(head, r.Bytes.data() + sizeof(ALRH), sizeof head);
      aom::ListEntry e{};
      memcpy(&e, r.Bytes.data() + sizeof(ALRH) + 8, sizeof e);
      image.Listed = head[0] == 2 && head[1] == 1 && aom::sameQid(e.Object, qid) &&
                     value(e.Media) == first && e.Flags == 0;
      break;
    }
    if (h->Owner != almOWNER_MEDIA || !aom::sameQid(h->Object, qid)) continue;
    EXPECT_EQ(value(h->PreviousLsn), value(previous)) << h->Type;
    previous = r.At;
    image.Records.push_back(r);
    if (h->Type == aom::kTypePiece) {
      const aom::PieceBody b = r.body<aom::PieceBody>();
      EXPECT_EQ(b.Position, image.Bytes.size());
      EXPECT_EQ(h->Length, sizeof(ALRH) + sizeof b + b.Length);
      image.Bytes.append(reinterpret_cast<const char*>(r.Bytes.data()) + sizeof(ALRH) + sizeof b,
                         b.Length);
    }
  }
  return image;
}
std::vector<u32> types(const Image& image) {
  std::vector<u32> t;
  for (const Record& r : image.Records) t.push_back(r.type());
  return t;
}

// The used slots of an index file's first segment, in slot order.
std::vector<std::string> indexEntries(const std::string& index) {
  std::vector<std::string> entries;
  for (u32 slot = 0; slot < aoiSLOTS; ++slot) {
    const size_t used = aoiSegmentOffset(0) + 4 + slot;
    if (used < index.size() && index[used] == 'I')
      entries.push_back(index.substr(aoiEntryOffset(slot), aoiENTRY_SIZE));
  }
  return entries;
}

// Every kind of object is imaged with its own records: a definition image
// (1285) holding the object's create record, then its file in pieces
// (1281), and a media-LSN list naming the image's first LSN; the
// authority file has no definition, the catalogue's image is its index
// entries (1284).  The first LSN becomes the object's media-recovery LSN.
TEST_F(MediaRecovery, EveryKindOfObjectIsImagedWithItsRecordTypes) {
  const QHandle queue = define(aocTYPE_LOCAL_QUEUE, "MEDIA.Q");
  const QHandle process = define(aocTYPE_PROCESS, "MEDIA.PROC");
  const QHandle namelist = define(aocTYPE_NAMELIST, "MEDIA.NL");
  const QHandle qmgr = asab().QMgrEntry;
  ASSERT_EQ(load(queue), 0u);
  struct Case {
    const char* Name;
    QHandle Handle;
    u32 Type;
    u32 Size;  // of the image's bytes
  };
  const Case cases[] = {
      {"a local queue", queue, aocTYPE_LOCAL_QUEUE, aqqHEADER_LEN},
      {"a process definition", process, aocTYPE_PROCESS, 656},
      {"a namelist", namelist, aocTYPE_NAMELIST, 152 + 2 * aocNAME_LEN},
      {"the queue manager object", qmgr, aocTYPE_QMGR, 816},
      {"the authority file", NULL_HSHMEMB, aocTYPE_AUTH_FILE, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const LQH* e = xcsIsNullHSHMEMB(c.Handle) ? nullptr : entry(c.Handle);
    const u8* media = e != nullptr ? e->MediaLSN : asab().AdminMediaLSN;
    const std::uint64_t before = value(media);
    ASSERT_EQ(image(c.Handle, c.Type), 0u);
    EXPECT_GT(value(media), before);
    const QID qid = e != nullptr ? e->Detail.Qid : aom::kAdminQid;
    const Image got = imageAt(from(media), qid);
    const std::vector<u32> want = e != nullptr
                                      ? std::vector<u32>{aom::kTypeDefinition, aom::kTypePiece}
                                      : std::vector<u32>{aom::kTypePiece};
    EXPECT_EQ(types(got), want);
    EXPECT_TRUE(got.Listed);
    std::string rel;
    if (e != nullptr) {
      rel = e->Detail.RealName;
    } else {
      char name[adhNAME_LEN] = {};
      ASSERT_EQ(aouObtainRealName(td(), "", 0, aocTYPE_AUTH_FILE, aom::kAdminQid.Hash,
                                  aom::kAdminQid.Uid, name, sizeof name),
                0u);
      rel = name;
    }
    EXPECT_EQ(got.Bytes, file(rel).substr(0, c.Size));
    EXPECT_EQ(got.Bytes.size(), c.Size);
    if (e == nullptr) continue;
    // The definition image holds the create record of the object as its
    // entry has it.
    const auto d = got.Records.front().body<aom::DefinitionBody>();
    EXPECT_EQ(d.Version, 1u);
    EXPECT_EQ(d.Create.Owner, almOWNER_CATALOGUE);
    EXPECT_EQ(d.Create.Type, aocREC_CREATE);
    EXPECT_TRUE(aom::sameQid(d.Create.Object, qid));
    EXPECT_EQ(d.Body.Version, 2u);
    EXPECT_EQ(std::string(d.Body.ObjName, aocNAME_LEN), std::string(e->ObjName, aocNAME_LEN));
    EXPECT_EQ(d.Body.ObjType, e->ObjType);
    EXPECT_EQ(d.Body.AttrLength, e->AttrLength);
    EXPECT_EQ(std::string(d.Body.UserId, 12), "QVKM        ");
    EXPECT_STREQ(d.Body.RealName, e->Detail.RealName);
    EXPECT_EQ(d.Body.IndexSlot, e->Detail.IndexSlot);
  }
}

// The catalogue's image is its index entries, 123 to a record, exactly as
// the index file holds them: 124 entries make a record of 123 and one of 1.
TEST_F(MediaRecovery, TheCatalogueImageHoldsTheIndexEntries123ToARecord) {
  for (u32 n = 0; n < 123 - 1; ++n) define(aocTYPE_PROCESS, "MEDIA.P" + std::to_string(n));
  // With the queue manager object and the queue: 124 entries.
  define(aocTYPE_LOCAL_QUEUE, "MEDIA.Q");
  ASSERT_EQ(image(NULL_HSHMEMB, aocTYPE_CATALOGUE), 0u);
  std::vector<Record> log = from(asab().CatalogMediaLSN);
  std::vector<u32> counts;
  std::string entries;
  for (const Record& r : log) {
    if (r.header()->Owner != almOWNER_MEDIA || r.type() != aom::kTypeCatalogue) continue;
    EXPECT_TRUE(aom::sameQid(r.qid(), aom::kCatalogQid));
    u32 head[2];
    memcpy(head, r.Bytes.data() + sizeof(ALRH), sizeof head);
    counts.push_back(head[1]);
    entries.append(reinterpret_cast<const char*>(r.Bytes.data()) + sizeof(ALRH) + 8,
                   head[1] * aoiENTRY_SIZE);
  }
  EXPECT_EQ(counts, (std::vector<u32>{123, 1}));
  std::string want;
  for (const std::string& e : indexEntries(file("qmanager/QVKMOBJCAT"))) want += e;
  EXPECT_EQ(entries, want);
}

// An object file is written in pieces of at most 15796 bytes, each a
// record of at most 16000 bytes: an empty file gives the definition image
// alone, one byte past a boundary a last piece of 1 byte.
TEST_F(MediaRecovery, AnImageIsCutIntoPiecesOfAtMost15796Bytes) {
  const QHandle process = define(aocTYPE_PROCESS, "MEDIA.PROC");
  LQH* e = entry(process);
  const std::string name = path(e->Detail.RealName);
  const std::string definition = file(e->Detail.RealName);
  struct Case {
    u32 Size;
    std::vector<u32> Pieces;
  };
  const Case cases[] = {
      {0, {}},
      {15796, {15796}},
      {15797, {15796, 1}},
      {31592, {15796, 15796}},
      {31593, {15796, 15796, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    std::string bytes = definition;
    for (u32 i = static_cast<u32>(bytes.size()); i < c.Size; ++i)
      bytes += static_cast<char>('a' + i % 26);
    bytes.resize(c.Size);
    writeFile(name, bytes);
    ASSERT_EQ(apiLockQHandle(td(), process, apiLOCK_ENTRY), 0u);
    EXPECT_EQ(aomRecordMediaImage(td(), e, aocTYPE_PROCESS, c.Size), 0u);
    ASSERT_EQ(apiUnlockQHandle(td(), process, apiLOCK_ENTRY), 0u);
    const Image got = imageAt(from(e->MediaLSN), e->Detail.Qid);
    ASSERT_FALSE(got.Records.empty());
    EXPECT_EQ(got.Records.front().type(), aom::kTypeDefinition);
    std::vector<u32> pieces;
    for (size_t i = 1; i < got.Records.size(); ++i) {
      EXPECT_EQ(got.Records[i].type(), aom::kTypePiece);
      pieces.push_back(got.Records[i].body<aom::PieceBody>().Length);
      EXPECT_LE(got.Records[i].header()->Length, almMAX_RECORD);
    }
    EXPECT_EQ(pieces, c.Pieces);
    EXPECT_EQ(got.Bytes, bytes);
    EXPECT_TRUE(got.Listed);
  }
  writeFile(name, definition);
}

// A queue whose file was lost while the queue manager was down is found
// damaged (KTL7472) by the restart, and its rebuild (KTL7081) brings
// back every committed message, in order, and none that was backed out:
// from its creation record when it was never imaged, from the image of
// its last shutdown (taken while it was empty) otherwise.  The rebuilt
// queue stays whole across the next restart.
TEST_F(MediaRecovery, AQueueFileLostWhileDownIsDamagedAndRebuiltWithEveryCommittedMessage) {
  for (const bool imaged : {false, true}) {
    SCOPED_TRACE(imaged ? "imaged at its last shutdown" : "never imaged");
    const std::string name = imaged ? "MEDIA.IMAGED" : "MEDIA.FRESH";
    QHandle q = define(aocTYPE_LOCAL_QUEUE, name);
    ASSERT_EQ(load(q), 0u);
    if (imaged) {
      ASSERT_EQ(restart(), 0u);
      ASSERT_EQ(find(name, aocTYPE_LOCAL_QUEUE, &q), 0u);
      ASSERT_EQ(load(q), 0u);
    }
    const std::uint64_t media = value(entry(q)->MediaLSN);
    const std::vector<Record> since = from(entry(q)->MediaLSN);
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(since.front().type(), imaged ? aom::kTypeDefinition : aocREC_CREATE);
    ASSERT_EQ(put(q, "one", false), 0u);
    ASSERT_EQ(put(q, "two", true), 0u);
    ASSERT_EQ(put(q, "three", true), 0u);
    ASSERT_EQ(syncpoint(atmSP_COMMIT), 0u);
    ASSERT_EQ(put(q, "backed out", true), 0u);
    ASSERT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
    ASSERT_EQ(checkpoint(), 0u) << vkmtest::readFile(coretest::recordFile(getpid()));
    ASSERT_EQ(put(q, "four", false), 0u);
    const std::string rel = entry(q)->Detail.RealName;
    const int damaged = cattest::errorLogCount("Object " + name + " of type queue is damaged");
    const std::string rebuilt = "Object " + name + " of type queue has been rebuilt";
    const int rebuilds = cattest::errorLogCount(rebuilt);
    ASSERT_EQ(restart([&] { ASSERT_TRUE(std::filesystem::remove(path(rel))); }), 0u);

    // The redo pass met the put after the checkpoint: the queue is damaged
    // from the start on.
    ASSERT_EQ(find(name, aocTYPE_LOCAL_QUEUE, &q), kWounded);
    EXPECT_EQ(value(entry(q)->MediaLSN), media) << "the lists carry it";
    EXPECT_NE(entry(q)->Detail.Flags & aocFLAG_DAMAGED, 0u);
    EXPECT_EQ(cattest::errorLogCount("Object " + name + " of type queue is damaged"), damaged + 1);
    ASSERT_EQ(apiLockQHandle(td(), q, apiLOCK_ENTRY), kWounded);
    EXPECT_EQ(apiRebuildObject(td(), q, aocTYPE_LOCAL_QUEUE), 0u);
    ASSERT_EQ(apiUnlockQHandle(td(), q, apiLOCK_ENTRY), 0u);
    EXPECT_EQ(cattest::errorLogCount(rebuilt), rebuilds + 1);
    EXPECT_EQ(entry(q)->Detail.Flags & (aocFLAG_DAMAGED | aocFLAG_MEDIA), 0u);
    ASSERT_TRUE(std::filesystem::exists(path(rel)));
    // The next look-up reads the rebuilt queue's file, as an open would.
    ASSERT_EQ(find(name, aocTYPE_LOCAL_QUEUE, &q), 0u);
    ASSERT_EQ(load(q), 0u);
    const std::vector<std::string> want = {"one", "two", "three", "four"};
    EXPECT_EQ(browse(q), want);
    EXPECT_EQ(aqWord(aqEntryAttrs(entry(q)), aqa::CurrentDepth), 4u);

    ASSERT_EQ(restart(), 0u);
    ASSERT_EQ(find(name, aocTYPE_LOCAL_QUEUE, &q), 0u);
    ASSERT_EQ(load(q), 0u);
    EXPECT_EQ(browse(q), want);
  }
}

// An index file lost while the queue manager was down is made again by
// the catalogue load from the catalogue image of the last checkpoint
// (KTL7081 names the queue manager), with every entry it held: the
// objects are found, and a queue's messages are still there.
TEST_F(MediaRecovery, ALostIndexFileIsRebuiltByTheCatalogueLoad) {
  QHandle q = define(aocTYPE_LOCAL_QUEUE, "MEDIA.Q");
  define(aocTYPE_PROCESS, "MEDIA.PROC");
  define(aocTYPE_NAMELIST, "MEDIA.NL");
  ASSERT_EQ(load(q), 0u);
  ASSERT_EQ(put(q, "kept", false), 0u);
  const std::string index = "qmanager/QVKMOBJCAT";
  const std::vector<std::string> before = indexEntries(file(index));
  ASSERT_EQ(before.size(), 4u);  // with the queue manager object
  const std::string rebuilt = "of type catalogue has been rebuilt";
  const int rebuilds = cattest::errorLogCount(rebuilt);
  ASSERT_EQ(restart([&] { ASSERT_TRUE(std::filesystem::remove(path(index))); }), 0u);
  EXPECT_EQ(cattest::errorLogCount(std::string("Object ") + labpSessionAnchor->QMgrNameString +
                                   " " + rebuilt),
            rebuilds + 1);
  EXPECT_EQ(indexEntries(file(index)), before);
  QHandle h = NULL_HSHMEMB;
  EXPECT_EQ(find("MEDIA.PROC", aocTYPE_PROCESS, &h), 0u);
  EXPECT_EQ(find("MEDIA.NL", aocTYPE_NAMELIST, &h), 0u);
  ASSERT_EQ(find("MEDIA.Q", aocTYPE_LOCAL_QUEUE, &q), 0u);
  ASSERT_EQ(load(q), 0u);
  EXPECT_EQ(browse(q), std::vector<std::string>{"kept"});
}

// The media-LSN list records a checkpoint writes just before its end
// record (from the log's restart point, which is that checkpoint's
// begin), and the end record's media LSN.  The list begins with the
// catalogue's entry; the one-entry list of the catalogue's image, just
// before, is not part of it.
struct CheckpointLists {
  std::vector<u32> Counts;              // entries of each list record
  std::vector<aom::ListEntry> Entries;  // all of them, in order
  std::uint64_t Media = 0;              // of the end record
};
CheckpointLists listsOf(const std::vector<Record>& log) {
  CheckpointLists got;
  std::vector<const Record*> run;
  for (const Record& r : log) {
    const ALRH* h = r.header();
    if (h->Owner == almOWNER_CATALOGUE && h->Type == aocREC_MEDIA_LSNS) {
      aom::ListEntry first{};
      memcpy(&first, r.Bytes.data() + sizeof(ALRH) + 8, sizeof first);
      if (aom::sameQid(first.Object, aom::kCatalogQid)) run.clear();
      run.push_back(&r);
      continue;
    }
    if (h->Owner == almOWNER_LOG_MANAGER && h->Type == almTYPE_END_CHECKPOINT) {
      ALMCheckpointBody b{};
      memcpy(&b, r.Bytes.data() + sizeof(ALRH), sizeof b);
      got.Media = value(b.Media);
      for (const Record* l : run) {
        u32 head[2];
        memcpy(head, l->Bytes.data() + sizeof(ALRH), sizeof head);
        EXPECT_EQ(head[0], 2u);
        EXPECT_TRUE(aom::sameQid(l->qid(), QID{0xFFFFFFFF, 0xFFFFFFFF}));
        EXPECT_EQ(l->header()->Length, sizeof(ALRH) + 8 + head[1] * sizeof(aom::ListEntry));
        got.Counts.push_back(head[1]);
        for (u32 i = 0; i < head[1]; ++i) {
          aom::ListEntry e{};
          memcpy(&e, l->Bytes.data() + sizeof(ALRH) + 8 + i * sizeof e, sizeof e);
          got.Entries.push_back(e);
        }
      }
      break;
    }
    run.clear();
  }
  return got;
}

// Every checkpoint ends with the media-recovery LSNs of the catalogue and
// of every object that has one, in lists of at most 790 entries, and its
// end record holds the oldest of them.  An object whose LSN is null is
// left out; the authority file has none until it is imaged.
TEST_F(MediaRecovery, ACheckpointEndsWithTheMediaRecoveryLSNsOfEveryObject) {
  const QHandle q = define(aocTYPE_LOCAL_QUEUE, "MEDIA.Q");
  const QHandle unimaged = define(aocTYPE_PROCESS, "MEDIA.NONE");
  memset(entry(unimaged)->MediaLSN, 0, 8);
  struct Case {
    const char* Name;
    u32 More;  // process definitions defined first
    std::vector<u32> Counts;
  };
  // The catalogue, the queue manager object and the queue; then 787 more
  // objects fill one list record, and one more starts a second.
  const Case cases[] = {
      {"three objects", 0, {3}},
      {"790 entries", 787, {790}},
      {"791 entries", 1, {790, 1}},
  };
  u32 defined = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (u32 n = 0; n < c.More; ++n) define(aocTYPE_PROCESS, "MEDIA.P" + std::to_string(defined++));
    ASSERT_EQ(checkpoint(), 0u);
    const CheckpointLists got = listsOf(daptest::logRecords(td(), 0));
    EXPECT_EQ(got.Counts, c.Counts);
    ASSERT_FALSE(got.Entries.empty());
    // The catalogue first, then the objects; the oldest is the end's.
    EXPECT_TRUE(aom::sameQid(got.Entries.front().Object, aom::kCatalogQid));
    EXPECT_EQ(value(got.Entries.front().Media), value(asab().CatalogMediaLSN));
    std::uint64_t oldest = ~std::uint64_t{0};
    bool queueListed = false;
    for (const aom::ListEntry& e : got.Entries) {
      EXPECT_NE(value(e.Media), 0u);
      EXPECT_EQ(e.Flags, 0u);
      EXPECT_FALSE(aom::sameQid(e.Object, entry(unimaged)->Detail.Qid));
      EXPECT_FALSE(aom::sameQid(e.Object, aom::kAdminQid));
      if (aom::sameQid(e.Object, entry(q)->Detail.Qid)) {
        queueListed = true;
        EXPECT_EQ(value(e.Media), value(entry(q)->MediaLSN));
      }
      oldest = std::min(oldest, value(e.Media));
    }
    EXPECT_TRUE(queueListed);
    EXPECT_EQ(got.Media, oldest);
  }
}

// The oldest media-recovery LSN, written at a checkpoint's end or asked
// for by the report of the log extents, is the oldest of all the
// objects' when the catalogue has an image, and null when it has none,
// whatever the objects hold.
TEST_F(MediaRecovery, TheOldestMediaRecoveryLSNIsNullWhileTheCatalogueHasNoImage) {
  const QHandle q = define(aocTYPE_LOCAL_QUEUE, "MEDIA.Q");
  ASSERT_EQ(image(NULL_HSHMEMB, aocTYPE_CATALOGUE), 0u);
  ASSERT_EQ(image(NULL_HSHMEMB, aocTYPE_AUTH_FILE), 0u);
  ASSERT_LT(value(entry(q)->MediaLSN), value(asab().CatalogMediaLSN));
  const u8* qmgr = entry(asab().QMgrEntry)->MediaLSN;
  const std::uint64_t objects = std::min(value(entry(q)->MediaLSN), value(qmgr));
  u8 catalogue[8];
  memcpy(catalogue, asab().CatalogMediaLSN, 8);
  for (const bool imaged : {true, false}) {
    SCOPED_TRACE(imaged ? "the catalogue imaged" : "no catalogue image");
    if (!imaged) memset(asab().CatalogMediaLSN, 0, 8);
    const std::uint64_t want = imaged ? std::min(objects, value(catalogue)) : 0;
    LSN queried{}, recorded{};
    EXPECT_EQ(aomQueryOldestMediaLSN(td(), &queried), 0u);
    EXPECT_EQ(aomRecordMediaLSNs(td(), &recorded), 0u);
    EXPECT_EQ(value(queried), want);
    EXPECT_EQ(value(recorded), want);
  }
  memcpy(asab().CatalogMediaLSN, catalogue, 8);
}

// The report of the log extents names, in its text and in KTL7467 and
// KTL7468, the extent of the restart point and the extent of the oldest
// media-recovery LSN: while the queue's media LSN is its creation record,
// media recovery needs the log's first extent, however far the restart
// point has gone; imaged again, every object needs only the newer ones.
TEST_F(MediaRecovery, TheReportNamesTheExtentsRestartAndMediaRecoveryNeed) {
  const QHandle q = define(aocTYPE_LOCAL_QUEUE, "MEDIA.Q");
  ASSERT_EQ(load(q), 0u);
  LoggerLocalAnchor* logger = almThread(td())->Logger;
  const auto extentOf = [&](const LSN& lsn) {
    char name[16] = {};
    EXPECT_EQ(hlgLSNToExtentName(logger, lsn, name), 0u);
    return std::string(name);
  };
  struct Report {
    std::string Restart, Media;
  };
  const auto report = [&] {
    char text[almLOG_INFO_TEXT_LEN] = {};
    u32 first = 0, second = 0, used = 0;
    EXPECT_EQ(apiReportLogInfo(td(), text, 0, &first, &second, &used), 0u);
    EXPECT_EQ(first, 29799u);
    EXPECT_EQ(second, 29800u);
    // "<qm>\0<extent>\0\0<qm>\0<extent>\0\0"
    const std::string qm = labpSessionAnchor->QMgrNameString;
    const std::string all(text, used);
    Report r;
    r.Restart = std::string(all.c_str() + qm.size() + 1);
    r.Media = std::string(all.c_str() + 2 * qm.size() + r.Restart.size() + 4);
    return r;
  };
  const auto messages = [&](const char* number, const std::string& extent) {
    return cattest::errorLogCount(std::string("KTL") + number + ": Queue manager " +
                                  labpSessionAnchor->QMgrNameString + " needs log file " + extent);
  };
  const std::string oldestExtent = extentOf(aom::lsnOf(entry(q)->MediaLSN));
  const std::string data(3000, 'm');
  for (u32 i = 0; i < 240; ++i) {
    ASSERT_EQ(put(q, data, false), 0u);
    ASSERT_EQ(qotest::get(td(), entry(q)).Code, 0u);
    if (i % 20 == 19) {
      ASSERT_EQ(checkpoint(), 0u);
    }
  }
  LSN restart{};
  const xcsRC qrc = hlgQueryLogRestartLSN(logger, hlgRESTART_BASE, &restart);
  ASSERT_TRUE(qrc == 0 || qrc == hrcW_LOG_GETTING_FULL) << std::hex << qrc;
  const Report far = report();
  EXPECT_EQ(far.Restart, extentOf(restart));
  EXPECT_EQ(far.Media, oldestExtent);
  EXPECT_LT(far.Media, far.Restart);
  EXPECT_GE(messages("7467", far.Restart), 1);
  EXPECT_GE(messages("7468", far.Media), 1);

  ASSERT_EQ(image(q, aocTYPE_LOCAL_QUEUE), 0u);
  ASSERT_EQ(checkpoint(), 0u);
  LSN oldest{};
  ASSERT_EQ(aomQueryOldestMediaLSN(td(), &oldest), 0u);
  EXPECT_GE(value(oldest), value(entry(q)->MediaLSN));
  const Report near = report();
  EXPECT_EQ(near.Media, extentOf(oldest));
  EXPECT_GT(near.Media, far.Media);
  EXPECT_GE(messages("7468", near.Media), 1);
}

// A queue file larger than half a log extent is imaged in chunks of log
// space, the queue's mutex released while each further chunk is
// reserved: the image still holds the whole file, the entry is no longer
// marked, and the queue is rebuilt from that image with every message.
TEST_F(MediaRecovery, AQueueLargerThanHalfALogExtentIsImagedInChunksAndRebuiltFromIt) {
  QHandle q = define(aocTYPE_LOCAL_QUEUE, "MEDIA.BIG");
  ASSERT_EQ(load(q), 0u);
  std::vector<std::string> texts;
  for (u32 i = 0; i < 60; ++i) {
    texts.push_back(std::to_string(i) + std::string(3000, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(put(q, texts.back(), false), 0u);
  }
  ASSERT_EQ(image(q, aocTYPE_LOCAL_QUEUE), 0u);
  LQH* e = entry(q);
  EXPECT_EQ(e->Detail.Flags & aocFLAG_BUSY, 0u);
  const Image got = imageAt(from(e->MediaLSN), e->Detail.Qid);
  const u32 half = asab().LogFileSize / 2;
  ASSERT_GT(got.Bytes.size(), half);
  EXPECT_EQ(got.Records.front().type(), aom::kTypeDefinition);
  EXPECT_EQ(got.Records.size(), 1 + (got.Bytes.size() + aom::kMaxPiece - 1) / aom::kMaxPiece);
  EXPECT_TRUE(got.Listed);
  const std::string rel = e->Detail.RealName;
  EXPECT_EQ(got.Bytes, file(rel).substr(0, got.Bytes.size()));

  ASSERT_EQ(restart([&] { ASSERT_TRUE(std::filesystem::remove(path(rel))); }), 0u);
  const xcsRC found = find("MEDIA.BIG", aocTYPE_LOCAL_QUEUE, &q);
  ASSERT_TRUE(found == 0 || found == kWounded) << std::hex << found;
  if (found == 0) {
    EXPECT_EQ(load(q), kDamaged);  // no record after the checkpoint met it
  }
  ASSERT_NE(entry(q)->Detail.Flags & aocFLAG_DAMAGED, 0u);
  ASSERT_EQ(apiLockQHandle(td(), q, apiLOCK_ENTRY), kWounded);
  EXPECT_EQ(apiRebuildObject(td(), q, aocTYPE_LOCAL_QUEUE), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), q, apiLOCK_ENTRY), 0u);
  ASSERT_EQ(find("MEDIA.BIG", aocTYPE_LOCAL_QUEUE, &q), 0u);
  ASSERT_EQ(load(q), 0u);
  EXPECT_EQ(browse(q), texts);
}

// A process definition or namelist whose object file was lost while the
// queue manager was down is found damaged when it is looked up, and is
// rebuilt from its image (the definition image makes its entry again, the
// pieces its file, which the rebuild reads back) with the attributes it
// had.
TEST_F(MediaRecovery, ADefinitionWhoseFileWasLostIsRebuiltWithItsAttributes) {
  for (const u32 type : {aocTYPE_PROCESS, aocTYPE_NAMELIST}) {
    SCOPED_TRACE(type);
    const std::string name = type == aocTYPE_PROCESS ? "MEDIA.PROC" : "MEDIA.NL";
    QHandle h = define(type, name);
    ASSERT_EQ(image(h, type), 0u);
    const std::string rel = entry(h)->Detail.RealName;
    const std::string attributes(reinterpret_cast<const char*>(entry(h)->Attributes),
                                 entry(h)->AttrLength);
    const std::string bytes = file(rel);
    ASSERT_EQ(restart([&] { ASSERT_TRUE(std::filesystem::remove(path(rel))); }), 0u);
    ASSERT_EQ(find(name, type, &h), kWounded);
    ASSERT_EQ(apiLockQHandle(td(), h, apiLOCK_ENTRY), kWounded);
    EXPECT_EQ(apiRebuildObject(td(), h, type), 0u);
    ASSERT_EQ(apiUnlockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    EXPECT_EQ(file(rel), bytes);
    ASSERT_EQ(find(name, type, &h), 0u);
    const LQH* e = entry(h);
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_DAMAGED | aocFLAG_MEDIA), 0u);
    // A namelist's names block handle is the entry's own.
    const size_t compared = type == aocTYPE_NAMELIST ? aocATTR_NAMES_HANDLE : attributes.size();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->Attributes), compared),
              attributes.substr(0, compared));
  }
}

}  // namespace
