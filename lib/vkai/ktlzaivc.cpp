// The growable vector "ZVEC" that holds a bag's items: one block of slot
// pointers and slots, doubled when full and never shrunk.  Every operation
// but create first checks the header's eyecatcher, and remove and set the
// index, with a first-failure record when either is wrong.  Sizes are
// computed in 64 bits: a vector that would need more than a block can
// hold reports no storage instead of wrapping.
#include <cstring>

#include "zai.h"
#include "zutrc.h"

namespace {

unsigned char* slotArea(void** slots, u32 capacity) {
  return reinterpret_cast<unsigned char*>(slots + capacity);
}

void pointSlots(void** slots, u32 capacity, u32 slotSize) {
  unsigned char* area = slotArea(slots, capacity);
  for (u32 i = 0; i < capacity; ++i) slots[i] = area + std::uint64_t{i} * slotSize;
}

// The block for a capacity, or 0 when it would not fit one allocation.
u32 blockLength(std::uint64_t capacity, u32 slotSize) {
  const std::uint64_t n = capacity * (std::uint64_t{slotSize} + sizeof(void*));
  return n == 0 || n > 0xFFFFFFF0u ? 0 : static_cast<u32>(n);
}

void record(fn25::Row function, u32 probe, xcsRC rc, const char* dumpName, const zaiVECTOR* vector,
            u32 index) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, dumpName, vector, sizeof *vector);
  xcsPDCR(function, probe, rc, xcsMakeInserts(index), chain, 0);
}

bool validVector(const zaiVECTOR* vector, fn25::Row function) {
  if (vector != nullptr && memcmp(vector->EyeCatcher, "ZVEC", 4) == 0) return true;
  if (vector != nullptr) {
    record(function, 1, zrcAI_E_INVALID_VECTOR, "Invalid zaiVECTOR", vector, 0);
  } else {
    xcsPDCR(function, 1, zrcAI_E_INVALID_VECTOR, xcsMakeInserts(), nullptr, 0);
  }
  return false;
}

bool validIndex(const zaiVECTOR* vector, u32 index, fn25::Row function) {
  if (index < vector->Count) return true;
  record(function, 2, zrcAI_E_INVALID_INDEX, "Invalid index", vector, index);
  return false;
}

}  // namespace

XCS_API xcsRC zaiVectorCreate(u32 capacity, u32 elementSize, zaiVECTOR** vector) {
  XTR_FUNCTION(fn25::zaiVectorCreate);
  *vector = nullptr;
  if (capacity == 0) capacity = 1;
  const std::uint64_t rounded = (std::uint64_t{elementSize} + 3) & ~std::uint64_t{3};
  const u32 length = rounded > 0xFFFFFFF0u ? 0 : blockLength(capacity, static_cast<u32>(rounded));
  if (length == 0) XTR_RETURN(zrcAI_E_INSUFFICENT_STORAGE);
  void* header = nullptr;
  void* block = nullptr;
  if (xcsGetMem(fn25::zaiVectorCreate, sizeof(zaiVECTOR), 0, &header) != 0) {
    XTR_RETURN(zrcAI_E_INSUFFICENT_STORAGE);
  }
  if (xcsGetMem(fn25::zaiVectorCreate, length, 0, &block) != 0) {
    xcsFreeMem(fn25::component, header);
    XTR_RETURN(zrcAI_E_INSUFFICENT_STORAGE);
  }
  auto* v = static_cast<zaiVECTOR*>(header);
  memcpy(v->EyeCatcher, "ZVEC", 4);
  v->HeaderLength = sizeof(zaiVECTOR);
  v->Capacity = capacity;
  v->Count = 0;
  v->ElementSize = elementSize;
  v->SlotSize = static_cast<u32>(rounded);
  v->Slots = static_cast<void**>(block);
  pointSlots(v->Slots, capacity, v->SlotSize);
  *vector = v;
  XTR_RETURN(0);
}

XCS_API xcsRC zaiVectorDestroy(zaiVECTOR* vector) {
  XTR_FUNCTION(fn25::zaiVectorDestroy);
  if (!validVector(vector, fn25::zaiVectorDestroy)) XTR_RETURN(zrcAI_E_INVALID_VECTOR);
  xcsFreeMem(fn25::component, vector->Slots);
  vector->EyeCatcher[0] = '?';
  xcsFreeMem(fn25::component, vector);
  XTR_RETURN(0);
}

XCS_API xcsRC zaiVectorAdd(zaiVECTOR* vector, const void* element) {
  XTR_FUNCTION(fn25::zaiVectorAdd);
  if (!validVector(vector, fn25::zaiVectorAdd)) XTR_RETURN(zrcAI_E_INVALID_VECTOR);
  if (vector->Count == vector->Capacity) {
    const std::uint64_t capacity = std::uint64_t{vector->Capacity} * 2;
    const u32 length = capacity > 0xFFFFFFFFu ? 0 : blockLength(capacity, vector->SlotSize);
    void* block = nullptr;
    if (length == 0 || xcsGetMem(fn25::zaiVectorAdd, length, 0, &block) != 0) {
      XTR_RETURN(zrcAI_E_INSUFFICENT_STORAGE);
    }
    auto** slots = static_cast<void**>(block);
    memcpy(slotArea(slots, static_cast<u32>(capacity)), slotArea(vector->Slots, vector->Capacity),
           std::uint64_t{vector->Capacity} * vector->SlotSize);
    xcsFreeMem(fn25::component, vector->Slots);
    vector->Slots = slots;
    vector->Capacity = static_cast<u32>(capacity);
    pointSlots(slots, vector->Capacity, vector->SlotSize);
  }
  memcpy(vector->Slots[vector->Count], element, vector->ElementSize);
  vector->Count++;
  XTR_RETURN(0);
}

XCS_API xcsRC zaiVectorRemoveAt(zaiVECTOR* vector, u32 index) {
  XTR_FUNCTION(fn25::zaiVectorRemoveAt);
  if (!validVector(vector, fn25::zaiVectorRemoveAt)) XTR_RETURN(zrcAI_E_INVALID_VECTOR);
  if (!validIndex(vector, index, fn25::zaiVectorRemoveAt)) XTR_RETURN(zrcAI_E_INVALID_INDEX);
  const u32 after = vector->Count - index - 1;
  if (after > 0) {
    memmove(vector->Slots[index], vector->Slots[index + 1],
            std::uint64_t{after} * vector->SlotSize);
  }
  vector->Count--;
  XTR_RETURN(0);
}

XCS_API xcsRC zaiVectorSetAt(zaiVECTOR* vector, const void* element, u32 index) {
  XTR_FUNCTION(fn25::zaiVectorSetAt);
  if (!validVector(vector, fn25::zaiVectorSetAt)) XTR_RETURN(zrcAI_E_INVALID_VECTOR);
  if (!validIndex(vector, index, fn25::zaiVectorSetAt)) XTR_RETURN(zrcAI_E_INVALID_INDEX);
  memcpy(vector->Slots[index], element, vector->ElementSize);
  XTR_RETURN(0);
}
