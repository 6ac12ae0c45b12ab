// The scripted component (script.h): initialisation, termination and every
// service function of the name, user identifier and authorisation
// services, each answering from the script entry of its component name.
#include <sys/mman.h>

#include <cstring>

#include "api.h"
#include "gpi.h"
#include "script.h"
#include "zfp.h"

using script::Script;

// Plays back a script held in one exported object and notes in that same object what it was called
// with. VKStart notes the initialisation, finds the component by name and lets that component's
// own instance of Slots put its functions into the vector. Each service function then goes through
// called, which takes the next call record and picks the scripted answer, adds its own arguments
// to the record and hands the answer back through out. Termination keeps a separate list. The
// script must be in place before VKStart runs, since an unknown name gets no functions.
extern "C" __attribute__((visibility("default"))) Script svcScript;
// Keeps the C linkage and default visibility of the declaration above, so the symbol can be looked
// up by its plain name.
Script svcScript;

namespace {

// Writing to a page mapped without access raises SIGSEGV; volatile keeps the store from being
// optimised away.
void trap() {
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

// All 48 bytes must match, so a script entry needs the same padding as the vector's name. The
// result points into svcScript.Components, which VKStart relies on to work out an index.
script::Component* scripted(const char* name) {
  for (u32 i = 0; i < svcScript.ComponentCount; ++i) {
    if (memcmp(svcScript.Components[i].Name, name, 48) == 0) return &svcScript.Components[i];
  }
  return nullptr;
}

// Needs n + 1 bytes at out. It copies exactly n bytes without stopping at a terminator, so callers
// with possibly shorter strings pass a strnlen length.
void text(char* out, const char* in, size_t n) {
  memcpy(out, in, n);
  out[n] = '\0';
}

// Notes the call and gives its scripted answer.
const script::Answer& called(ZFEP* v, u32 slot, script::Call** note) {
  // Static because a reference to it is returned.
  static script::Answer none{1, 2, 2289, 0, 0, false};
  // The count stops at 64: the 64th call uses entry 63, and each later one overwrites that entry.
  script::Call* c = &svcScript.Calls[svcScript.CallCount < 64 ? svcScript.CallCount++ : 63];
  // Clears what an earlier call left in a reused entry; fields that a service function does not
  // fill stay zero.
  memset(c, 0, sizeof *c);
  text(c->Component, v->Name, 48);
  c->Slot = slot;
  c->Data = v->Data;
  *note = c;
  script::Component* s = scripted(v->Name);
  if (s == nullptr) return none;
  // By now the name, slot and data are noted, so a trapping call still leaves a record, though
  // without the arguments its service function would add.
  if (s->Answers[slot].Trap) trap();
  return s->Answers[slot];
}

void out(const script::Answer& a, i32* cont, i32* cc, i32* rs) {
  *cont = a.Continuation;
  *cc = a.CompCode;
  *rs = a.Reason;
}

// The vector of the calling component: the authority calls do not get it,
// so they find it through the block's caller word set by the test... they
// are told apart by a per-component trampoline instead (below).
template <u32 Index>
struct Slots {
  // Set by fill. Apart from term, the functions receive no vector, so this is how they know their
  // component.
  static ZFEP* vector;

  static void lookup(char* qm, const char* queue, char* owner, void*, i32* cont, i32* cc,
                     i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, 2, &c);
    text(c->QMName, qm, 48);
    text(c->Queue, queue, strnlen(queue, 48));
    // The owner is 48 bytes without a terminator, and the caller's buffer is left alone unless the
    // scripted completion code is 0.
    if (a.CompCode == 0) memcpy(owner, svcScript.Owner, 48);
    out(a, cont, cc, rs);
  }
  static void insert(char* qm, const char* queue, const char*, void*, i32* cont, i32* cc,
                     i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, 3, &c);
    text(c->QMName, qm, 48);
    text(c->Queue, queue, strnlen(queue, 48));
    out(a, cont, cc, rs);
  }
  static void remove(char* qm, const char* queue, void*, i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, 4, &c);
    text(c->QMName, qm, 48);
    text(c->Queue, queue, strnlen(queue, 48));
    out(a, cont, cc, rs);
  }
  // Shares slot 2 with lookup; the component name in the record tells the two apart.
  static void find(char* qm, void*, void*, void*, i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, 2, &c);
    text(c->QMName, qm, 48);
    out(a, cont, cc, rs);
  }

  // The vector's version decides how e is read: from 2 on it is a ZED, below that a bare name of
  // 12 characters.
  static void entity(script::Call* c, const void* e, u32 type) {
    c->EntityType = type;
    if (vector->Version >= 2) {
      const auto* z = static_cast<const ZED*>(e);
      c->EntityIsZed = memcmp(z->EyeCatcher, "ZED ", 4) == 0;
      text(c->Entity, z->EntityName, strnlen(z->EntityName, 12));
    } else {
      text(c->Entity, static_cast<const char*>(e), 12);
    }
  }
  // A scripted 0 leaves the caller's ResultCode as it was.
  static void answerBlock(GPIQ* q, const script::Answer& a) {
    if (a.BlockResult != 0) q->ResultCode = a.BlockResult;
  }
  static void check(GPIQ* q, const void* e, u32 et, const char*, u32 type, u32 auth, void*,
                    i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, gpiSLOT_CHECK, &c);
    entity(c, e, et);
    // Noted during the check itself, as the thread's anchor holds it at that moment; without a
    // caller or an anchor the field stays empty.
    if (const ATAB* t = q->Caller != nullptr ? apiThreadAnchor(q->Caller) : nullptr; t != nullptr)
      text(c->ObjectFile, t->CheckedObjectFile, strnlen(t->CheckedObjectFile, 128));
    c->ServiceType = type;
    c->Authority = auth;
    answerBlock(q, a);
    out(a, cont, cc, rs);
  }
  static void set(GPIQ* q, const void* e, u32 et, const char*, u32 type, u32 auth, void*,
                  i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, gpiSLOT_SET, &c);
    entity(c, e, et);
    c->ServiceType = type;
    c->Authority = auth;
    c->Option = q->Option;
    answerBlock(q, a);
    out(a, cont, cc, rs);
  }
  // The function is not told which slot it was called through, so each of the two query slots gets
  // its own instance.
  template <u32 Slot>
  static void get(GPIQ* q, const void* e, u32 et, const char*, u32 type, u32* auth, void*,
                  i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, Slot, &c);
    entity(c, e, et);
    c->ServiceType = type;
    // The incoming value has to be noted before the next step may overwrite it with the answer.
    c->Authority = *auth;
    if (a.CompCode == 0) *auth = a.Authority;
    answerBlock(q, a);
    out(a, cont, cc, rs);
  }
  static void del(GPIQ* q, const char*, u32 type, void*, i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, gpiSLOT_DELETE, &c);
    c->ServiceType = type;
    answerBlock(q, a);
    out(a, cont, cc, rs);
  }
  static void copy(GPIQ* q, const char*, const char*, u32 type, void*, i32* cont, i32* cc,
                   i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, gpiSLOT_COPY, &c);
    c->ServiceType = type;
    c->CopyFlag = q->CopyFlag;
    answerBlock(q, a);
    out(a, cont, cc, rs);
  }
  static void refresh(GPIQ* q, void*, i32* cont, i32* cc, i32* rs) {
    script::Call* c = nullptr;
    const script::Answer& a = called(vector, gpiSLOT_REFRESH, &c);
    answerBlock(q, a);
    out(a, cont, cc, rs);
  }
  static void term(ZFEP* v, u32, char*, void*, i32* cc, i32* rs) {
    script::Component* s = scripted(v->Name);
    // A ring of 16, unlike the call records: the 17th termination overwrites entry 0 while
    // TermCount goes on rising. The name is stored before any trap.
    text(svcScript.Terminated[svcScript.TermCount++ % 16], v->Name, 48);
    if (s != nullptr && s->TermTrap) trap();
    *cc = s != nullptr ? s->TermCompCode : 0;
    *rs = 0;
  }

  static void fill(ZFEP* v, u32 slots) {
    vector = v;
    // Only the leading characters are compared, so padding after the service name does not matter.
    // A name matching neither test gets the authorisation functions.
    const bool ns = memcmp(v->Owner->Name, "NameService", 11) == 0;
    const bool uid = memcmp(v->Owner->Name, "UserIdentifierService", 21) == 0;
    // Numbers without a function stay null, and a script that selects one stores that null in the
    // vector.
    zfpFunction fns[script::kSlots] = {};
    fns[1] = reinterpret_cast<zfpFunction>(term);
    if (ns) {
      fns[2] = reinterpret_cast<zfpFunction>(lookup);
      fns[3] = reinterpret_cast<zfpFunction>(insert);
      fns[4] = reinterpret_cast<zfpFunction>(remove);
    } else if (uid) {
      fns[2] = reinterpret_cast<zfpFunction>(find);
    } else {
      fns[gpiSLOT_CHECK] = reinterpret_cast<zfpFunction>(check);
      fns[gpiSLOT_COPY] = reinterpret_cast<zfpFunction>(copy);
      fns[gpiSLOT_DELETE] = reinterpret_cast<zfpFunction>(del);
      fns[gpiSLOT_SET] = reinterpret_cast<zfpFunction>(set);
      fns[gpiSLOT_GET] = reinterpret_cast<zfpFunction>(get<gpiSLOT_GET>);
      fns[gpiSLOT_GET_EXPLICIT] = reinterpret_cast<zfpFunction>(get<gpiSLOT_GET_EXPLICIT>);
      fns[gpiSLOT_REFRESH] = reinterpret_cast<zfpFunction>(refresh);
    }
    // Only selected slots within the service's entry points are written. With slots 0x6, bits 1
    // and 2, a name service gets term and lookup, and its other slots keep their contents.
    for (u32 i = 0; i < script::kSlots && i < v->Owner->EntryPoints; ++i) {
      if ((slots & (1u << i)) != 0) v->Slot[i] = fns[i];
    }
  }
};
template <u32 Index>
ZFEP* Slots<Index>::vector = nullptr;

// One set of functions per component of the script, so that each knows
// its own vector.
using FillFn = void (*)(ZFEP*, u32);
// Entry i serves Components[i]. If kComponents grows, add entries here, or the new ones are null
// pointers that VKStart would call.
constexpr FillFn kFill[script::kComponents] = {Slots<0>::fill, Slots<1>::fill, Slots<2>::fill,
                                               Slots<3>::fill, Slots<4>::fill, Slots<5>::fill,
                                               Slots<6>::fill, Slots<7>::fill};

}  // namespace

extern "C" __attribute__((visibility("default"))) void VKStart(ZFEP* v, u32 options, char*,
                                                              u32 size, void* data, i32* version,
                                                              i32* cc, i32* rs) {
  // Also a ring of 16, filled before the lookup so that unknown components are noted too.
  script::Init* n = &svcScript.Inits[svcScript.InitCount++ % 16];
  text(n->Component, v->Name, 48);
  n->Options = options;
  // Must be read before the scripted version replaces it below.
  n->OfferedVersion = *version;
  n->DataSize = size;
  n->Data = data;
  script::Component* s = scripted(v->Name);
  if (s == nullptr) {
    *cc = 2;
    *rs = 2289;
    return;
  }
  if (s->InitTrap) trap();
  *cc = s->InitCompCode;
  *rs = s->InitReason;
  // A scripted version of 0 accepts the one offered.
  if (s->Version != 0) *version = s->Version;
  // The distance from the start of the array is the component's index. The vector is filled even
  // when the scripted completion code reports a failure.
  kFill[s - svcScript.Components](v, s->Slots);
}
