// Media images: an object's file copied into the log (its definition image
// 1285, then its bytes as image pieces 1281 of at most 15796 bytes), and
// the catalogue's index entries as catalogue images 1284.  The first LSN
// of an image becomes the object's media-recovery LSN, written at once as
// a one-entry media-LSN list (ktlaom.cpp).
//
// The caller holds the object's entry mutex.  Log space for the pieces is
// reserved in chunks of at most half a log extent, so that a large image
// cannot take the whole log at once; while a queue waits for the next
// chunk its mutex is released (the entry marked 0x40 meanwhile), and the
// queue may change size or be deleted before the image goes on.  An image
// taken inside a queue operation's bracket keeps the mutex: the bracket's
// state must not be seen by another thread half-way.
#include <cstring>

#include "adh.h"
#include "aomint.h"
#include "aq.h"
#include "aqm.h"

using namespace aoc;
using namespace aom;

namespace {

constexpr char kCreatorUser[] = "QVKM        ";
static_assert(sizeof kCreatorUser - 1 == 12);

u32 spaceFor(u32 size) {
  u32 bytes = 0;
  aomCalculateReserveSpace(nullptr, size, &bytes);
  return bytes;
}

// The record buffer of one image (the body of the record being written).
struct Buffer {
  u8* Bytes = nullptr;
  xcsRC allocate(fn03::Row fn) {
    void* at = nullptr;
    const xcsRC rc = xcsGetMem(fn, almMAX_RECORD, 0, &at);
    if (rc != 0) return storage(fn, 1, rc);
    Bytes = static_cast<u8*>(at);
    return 0;
  }
  ~Buffer() {
    if (Bytes != nullptr) xcsFreeMem(fn03::component, Bytes);
  }
};

// The first LSN of an image as the object's media-recovery LSN, and the
// one-entry list that carries it.
xcsRC storeFirstLSN(ThreadData* td, LQH* entry, u32 type, const LSN& first) {
  return underMediaLock(td, [&] {
    ASAB* sa = session();
    u32 options = kStartList | kEndList;
    if (type == aocTYPE_CATALOGUE) {
      memcpy(sa->CatalogMediaLSN, first.Byte, sizeof sa->CatalogMediaLSN);
      options |= kAddCatalogue;
    } else if (type == aocTYPE_AUTH_FILE) {
      memcpy(sa->AdminMediaLSN, first.Byte, sizeof sa->AdminMediaLSN);
      options |= kAddAdmin;
    } else {
      memcpy(entry->MediaLSN, first.Byte, sizeof entry->MediaLSN);
      options |= kAddEntry;
    }
    return aomAddMediaLSN(td, entry, options);
  });
}

// One object's image being written.
class Image {
 public:
  Image(ThreadData* td, LQH* entry, u32 type, u32 size, bool inQOp)
      : td_(td),
        entry_(entry),
        type_(type),
        size_(size),
        releasesMutex_(!inQOp && isQueue(type)),
        inQOp_(inQOp) {}
  ~Image() {
    if (open_) adhClose(td_, &file_, 0);
    if (!xcsIsNullHQC(space_)) almReleaseSpaceHdl(td_, space_);
  }

  xcsRC write() {
    xcsRC rc = buffer_.allocate(fn03::aomRecordMediaImage);
    if (rc == 0) rc = reserveFirst();
    if (rc == 0) rc = checkpointFirst();
    if (rc == 0) rc = locate();
    if (rc == 0 && type_ != aocTYPE_AUTH_FILE) rc = writeDefinition();
    if (rc == 0) rc = openFile();
    while (rc == 0 && written_ < size_) rc = writePiece();
    if (open_) {
      rc = zutWorse(rc, adhClose(td_, &file_, 0));
      open_ = false;
    }
    if (rc == 0 && haveFirst_) rc = storeFirstLSN(td_, entry_, type_, first_);
    return rc;
  }

 private:
  u32 half() const {
    const u32 extent = session()->LogFileSize / 2;
    return extent != 0 ? extent : 0xFFFFFFFF;
  }
  xcsRC reserve() {
    const u32 chunk = toReserve_ < half() ? toReserve_ : half();
    if (chunk == 0) return 0;
    const xcsRC rc = almReserveSpace(td_, space_, chunk, 0);
    if (rc != 0) return rc;
    reserved_ += chunk;
    toReserve_ -= chunk;
    return 0;
  }
  xcsRC reserveFirst() {
    const xcsRC rc = almAllocateSpaceHdl(td_, &space_);
    if (rc != 0) return rc;
    toReserve_ = spaceFor(size_);
    return reserve();
  }

  // A queue whose file is behind its image in memory is checkpointed so
  // that the file is current.
  xcsRC checkpointFirst() {
    if (inQOp_ || entry_ == nullptr) return 0;
    if (!isQueue(type_) && type_ != aocTYPE_SCRATCHPAD) return 0;
    if ((entry_->QueueBlock.Flags & aqf::Dirty) == 0) return 0;
    const xcsRC rc = aqmCheckPointQueue(td_, entry_);
    if (rc == lrcE_Q_SPACE_NOT_AVAILABLE) return lrcE_RESOURCE_PROBLEM;
    if (rc == 0 || rc == lrcE_OBJECT_DAMAGED || rc == lrcE_RESOURCE_PROBLEM || passes(rc))
      return rc;
    record(fn03::aomRecordMediaImage, 4, rc, entry_);
    return lrcE_UNEXPECTED_ERROR;
  }

  xcsRC locate() {
    if (type_ == aocTYPE_AUTH_FILE) {
      xcsRC rc = 0;
      file_ = authFileAddress(td_, &rc);
      qid_ = kAdminQid;
      return rc;
    }
    file_ = objectFileAddress(entry_);
    qid_ = entry_->Detail.Qid;
    return 0;
  }

  void header(ALRH* h, u32 type) const {
    almSessionHeader(h, almOWNER_MEDIA, type);
    h->Object = qid_;
    h->PreviousLsn = previous_;
  }
  void recorded(const LSN& lsn) {
    if (!haveFirst_) first_ = lsn;
    haveFirst_ = true;
    previous_ = lsn;
  }

  // The definition image: the object's create record as its creation
  // would have written it, from the entry.
  xcsRC writeDefinition() {
    DefinitionBody d{};
    d.Version = 1;
    almSessionHeader(&d.Create, almOWNER_CATALOGUE, aocREC_CREATE);
    d.Create.Object = qid_;
    d.Create.Length = kHeader + sizeof d.Body;
    d.Create.PreviousLsn = previous_;
    AOCCreateBody& b = d.Body;
    b.Version = 2;
    memcpy(b.ObjName, entry_->ObjName, aocNAME_LEN);
    b.NameLength = entry_->NameLength;
    b.ObjType = entry_->ObjType;
    b.AttrLength = entry_->AttrLength;
    b.Flags = entry_->Detail.Flags & aocFLAG_TEMPORARY;
    memcpy(b.UserId, kCreatorUser, sizeof b.UserId);
    memcpy(b.RealName, entry_->Detail.RealName,
           strnlen(entry_->Detail.RealName, sizeof b.RealName - 1));
    b.IndexSlot = entry_->Detail.IndexSlot;
    ALRH h;
    header(&h, kTypeDefinition);
    const void* parts[] = {&d};
    const u32 lengths[] = {sizeof d};
    LSN lsn{};
    const xcsRC rc = almLogIt(td_, &h, 0, 1, parts, lengths, 0, NULL_HQC, &lsn);
    if (rc == 0) recorded(lsn);
    return rc;
  }

  xcsRC openFile() {
    xcsRC rc = adhOpen(td_, &file_);
    if (rc == arcE_OBJECT_MISSING && type_ == aocTYPE_AUTH_FILE) {
      // The authority data file is made again as its creation makes it.
      rc = adhCreate(td_, &file_, 0, 0);
      const struct {
        char EyeCatcher[4];
        u32 Version;
      } first{{'L', 'A', 'D', 'M'}, 1};
      if (rc == 0) rc = adhWrite(td_, &file_, 0, &first, 0, sizeof first);
    }
    open_ = rc == 0;
    return rc;
  }

  // The queue's mutex released while the next chunk is reserved, then
  // taken again: the queue may have been deleted, damaged or resized.
  xcsRC reserveReleased() {
    if (!releasesMutex_) return reserve();
    if (open_) {
      adhClose(td_, &file_, 0);
      open_ = false;
    }
    entry_->Detail.Flags |= aocFLAG_BUSY;
    if (aouUnlockQHandle(td_, entry_) != 0) return lost();
    xcsRC rc = reserve();
    if (aouLockQHandle(td_, entry_) != 0) return lost();
    if ((entry_->Detail.Flags & aocFLAG_ZOMBIE) != 0) {
      // Deleted meanwhile: 0x40 kept the entry; it is cleared under the
      // catalogue lock, which comes before the entry's mutex.  The mutex
      // is held again when the image ends, as the caller holds it.
      if (aouUnlockQHandle(td_, entry_) != 0) return lost();
      xcsRC r = aouLockObjectCatalogue(td_, aocLOCK_CHANGE);
      if (aouLockQHandle(td_, entry_) != 0) return lost();
      entry_->Detail.Flags &= ~aocFLAG_BUSY;
      if (r == 0) r = aouUnlockObjectCatalogue(td_, aocLOCK_CHANGE);
      return r != 0 ? r : lrcE_Q_DELETED;
    }
    entry_->Detail.Flags &= ~aocFLAG_BUSY;
    if (rc != 0) return rc;
    if ((entry_->Detail.Flags & aocFLAG_DAMAGED) != 0) return lrcE_OBJECT_DAMAGED;
    u32 now = size_;
    rc = aqmImageSize(td_, entry_, &now);
    if (rc != 0) return rc;
    if (now != size_) {
      if (now <= written_) {
        toReserve_ = 0;
        size_ = written_;
        return 0;
      }
      const u32 was = spaceFor(size_), will = spaceFor(now);
      toReserve_ = will >= was ? toReserve_ + (will - was)
                               : (toReserve_ > was - will ? toReserve_ - (was - will) : 0);
      size_ = now;
    }
    return 0;
  }
  xcsRC lost() {
    record(fn03::aomRecordMediaImage, 5, xecSTOP_ALL, entry_);
    return xecSTOP_ALL;
  }

  xcsRC writePiece() {
    u32 piece = size_ - written_ < kMaxPiece ? size_ - written_ : kMaxPiece;
    if (reserved_ < piece + kPieceOverhead && toReserve_ > 0) {
      xcsRC rc = reserveReleased();
      if (rc != 0) return rc;
      if (written_ >= size_) return 0;
      piece = size_ - written_ < kMaxPiece ? size_ - written_ : kMaxPiece;
      if (!open_) {
        rc = adhOpen(td_, &file_);
        if (rc != 0) return rc;
        open_ = true;
      }
    }
    PieceBody* body = reinterpret_cast<PieceBody*>(buffer_.Bytes);
    body->Version = 1;
    body->Position = written_;
    body->Length = piece;
    xcsRC rc = adhRead(td_, &file_, 0, buffer_.Bytes + sizeof *body, written_, piece, nullptr);
    if (rc != 0) return rc;
    ALRH h;
    header(&h, kTypePiece);
    const void* parts[] = {buffer_.Bytes};
    const u32 lengths[] = {static_cast<u32>(sizeof *body) + piece};
    LSN lsn{};
    rc = almLogIt(td_, &h, almLOG_CHARGE, 1, parts, lengths, 0, space_, &lsn);
    if (rc != 0) return rc;
    const u32 used = piece + kPieceOverhead;
    reserved_ = reserved_ > used ? reserved_ - used : 0;
    written_ += piece;
    recorded(lsn);
    return 0;
  }

  ThreadData* td_;
  LQH* entry_;
  u32 type_;
  u32 size_;
  bool releasesMutex_;
  bool inQOp_;
  Buffer buffer_;
  HQC space_ = NULL_HQC;
  u32 reserved_ = 0, toReserve_ = 0, written_ = 0;
  QID qid_{};
  ADHA file_{};
  bool open_ = false;
  bool haveFirst_ = false;
  LSN first_{}, previous_{};
};

xcsRC recordImage(ThreadData* td, LQH* entry, u32 type, u32 size, bool inQOp) {
  const ASAB* sa = session();
  if (sa == nullptr || (sa->StateFlags & asabSTATE_LOG_STARTED) == 0) return 0;
  if (type == aocTYPE_CATALOGUE) return aomRecordCatalogue(td);
  if (entry == nullptr && type != aocTYPE_AUTH_FILE) {
    record(fn03::aomRecordMediaImage, 1, arcE_BAD_PARAMETER);
    return lrcE_UNEXPECTED_ERROR;
  }
  Image image(td, entry, type, size, inQOp);
  const xcsRC rc = image.write();
  if (rc == 0 || rc == lrcE_Q_DELETED || rc == lrcE_OBJECT_DAMAGED || rc == lrcE_RESOURCE_PROBLEM ||
      passes(rc))
    return rc;
  record(fn03::aomRecordMediaImage, 6, rc, entry);
  return lrcE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC aomRecordMediaImage(ThreadData* td, LQH* entry, u32 objType, u32 size) {
  XTR_FUNCTION(fn03::aomRecordMediaImage);
  XTR_PARMS("type(%x) size(%u)", objType, size);
  XTR_RETURN(recordImage(td, entry, objType, size, false));
}

xcsRC aomRecordImageInQOp(KernelCallerContext* caller, LQH* entry, u32 objType, u32 size) {
  XTR_FUNCTION(fn03::aomRecordImageInQOp);
  XTR_PARMS("type(%x) size(%u)", objType, size);
  XTR_RETURN(recordImage(caller, entry, objType, size, true));
}

XCS_API xcsRC aomRecordCatalogue(ThreadData* td) {
  XTR_FUNCTION(fn03::aomRecordCatalogue);
  Buffer buffer;
  xcsRC rc = buffer.allocate(fn03::aomRecordCatalogue);
  if (rc != 0) XTR_RETURN(rc);
  u32* head = reinterpret_cast<u32*>(buffer.Bytes);
  head[0] = 1;
  head[1] = 0;
  LSN first{}, previous{};
  bool any = false;
  const auto flush = [&]() -> xcsRC {
    ALRH h;
    almSessionHeader(&h, almOWNER_MEDIA, kTypeCatalogue);
    h.Object = kCatalogQid;
    h.PreviousLsn = previous;
    const void* parts[] = {buffer.Bytes};
    const u32 lengths[] = {8 + head[1] * aoiENTRY_SIZE};
    LSN lsn{};
    const xcsRC r = almLogIt(td, &h, 0, 1, parts, lengths, 0, NULL_HQC, &lsn);
    if (r != 0) return r;
    if (!any) first = lsn;
    any = true;
    previous = lsn;
    head[1] = 0;
    return 0;
  };
  u32 firstCall = 1;
  AOIE e{};
  for (;;) {
    rc = aoiGetNextEntry(td, &firstCall, &e);
    if (rc != 0) break;
    memcpy(buffer.Bytes + 8 + head[1] * aoiENTRY_SIZE, &e, sizeof e);
    if (++head[1] == kCatalogueEntries) {
      rc = flush();
      if (rc != 0) break;
    }
  }
  if (rc == arcW_END_OF_LIST) rc = head[1] > 0 ? flush() : 0;
  // An index that yields no entry writes no image: the catalogue keeps the
  // media-recovery LSN it had.
  if (rc == 0 && any) rc = storeFirstLSN(td, nullptr, aocTYPE_CATALOGUE, first);
  XTR_RETURN(unexpected(fn03::aomRecordCatalogue, 2, rc));
}
