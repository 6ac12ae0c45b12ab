// xcsConvertString: chooses a conversion from the two CCSID records, runs
// the table-driven converters for EBCDIC and ASCII single-byte, double-byte
// and mixed data (the pipeline converters are in ktlxcvpl), and applies the
// padding and truncation options.
//
// Converters never write beyond the capacity they are given; every write is
// preceded by a room check, including the shift characters around a
// double-byte run.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "xcsconvint.h"

namespace {

constexpr u8 SO = 0x0E;
constexpr u8 SI = 0x0F;

// Bits of the conversion type word.
constexpr u32 kSrcEbcdic = 1, kSrcPC = 2, kSrcIso = 4, kNewline = 8, kTgtEbcdic = 16,
              kTgtPC = 32, kTgtIso = 64;

// Filled by OpenConversion and read by xcsConvertString. When None is false, a nonzero Type
// selects the table converters and zero selects the pipeline. A table conversion cannot end up
// with zero, since targetCode contributes at least 16. Sb and Db are table handles for
// xcsTableData, but Db may instead be xcsTABLE_NONE or xcsTABLE_SUBSTITUTE, which pick a
// converter.
struct Choice {
  bool None = false;  // the bytes pass unchanged
  u32 Type = 0;
  u32 Sb = 0;
  u32 Db = 0;
  xcsPipeSide From{};
  xcsPipeSide To{};
};

const CcsidNode* treeRoot() { return static_cast<const CcsidNode*>(CSCtrl->CodeSetTree); }

void traceText(const char* text) { xtr_text(text); }

// The ConvEBCDICNewline setting: the subpool's copy when the process holds
// one, else the product ini file's value, read once per process.
bool newlineRuleApplies(u32 targetKind) {
  XTR_FUNCTION(fn23::newlineRuleApplies);
  char setting[21];
  if (CSCtrl->NewlineConversionPresent) {
    memcpy(setting, CSCtrl->NewlineConversion, 20);
    setting[20] = '\0';
  } else {
    xcsConversionState& cs = CSCtrl->Conversion;
    std::atomic_ref<u32> read(cs.NewlineRead);
    // The acquire load pairs with the release store below: a thread that sees 1 also sees the
    // finished Newline text and may read it without the lock.
    if (read.load(std::memory_order_acquire) == 0) {
      char value[4096];
      value[0] = '\0';
      // The ini file is read before the lock is taken, so no thread waits on file access. Several
      // threads may read it at once, but the first to get the lock stores its value.
      xcsRC rc = xcsReadVKSini("ALLQUEUEMANAGERS:", "CONVEBCDICNEWLINE", value);
      xxxGetConvLockEx();
      // Checked again under the lock, because another thread may have stored the setting
      // meanwhile. Relaxed order is enough here, as the lock does the ordering.
      if (read.load(std::memory_order_relaxed) == 0) {
        // A value too long for the setting's field is no setting at all:
        // cut, it could read as another one.
        const bool fits = rc == 0 && strlen(value) < sizeof cs.Newline;
        snprintf(cs.Newline, sizeof cs.Newline, "%.*s", static_cast<int>(sizeof cs.Newline - 1),
                 fits ? value : "NL_TO_LF");
        read.store(1, std::memory_order_release);
      }
      xxxReleaseConvLockEx();
    }
    memcpy(setting, cs.Newline, sizeof cs.Newline);
    setting[20] = '\0';
  }
  // TABLE turns the rule off for every target, and ISO turns it off for ISO targets alone. Other
  // text, NL_TO_LF included, leaves it on.
  if (strcmp(setting, "TABLE") == 0) return false;
  if (strcmp(setting, "ISO") == 0 && targetKind == xcsKIND_ISO) return false;
  return true;
}

// The final branch takes every kind other than 1 and 2 as ISO, so callers must first limit the
// kind to at most 3, as OpenConversion does.
u32 sourceCode(u32 kind) { return kind == 1 ? kSrcEbcdic : kind == 2 ? kSrcPC : kSrcIso; }
u32 targetCode(u32 kind) { return kind == 1 ? kTgtEbcdic : kind == 2 ? kTgtPC : kTgtIso; }

xcsRC OpenConversion(i32 from, i32 to, u32 options, Choice* c);

// Fallback for a pair without a conversion of its own: each side is replaced by the default CCSID
// of its family and opened again. On success the Choice describes the defaults, not the CCSIDs the
// caller asked for.
xcsRC OpenDefaultConversion(const CcsidNode* nf, const CcsidNode* nt, u32 options, Choice* c) {
  XTR_FUNCTION(fn23::OpenDefaultConversion);
  auto ebcdic = [](u32 k) { return k == xcsKIND_EBCDIC; };
  auto asciiLike = [](u32 k) { return k == 2 || k == 3 || k == 5 || k == 6; };
  u32 fk = nf->EncodingKind, tk = nt->EncodingKind;
  // Both sides in one family would get the same default, so the bytes are passed unchanged.
  if ((ebcdic(fk) && ebcdic(tk)) || (fk == xcsKIND_UCS2 && tk == xcsKIND_UCS2) ||
      (asciiLike(fk) && asciiLike(tk))) {
    c->None = true;
    XTR_RETURN(0);
  }
  const xcsConversionState& cs = CSCtrl->Conversion;
  const bool builtin = (options & xcsCONV_BUILTIN_DEFAULTS) != 0;
  i32 defE = builtin ? 500 : cs.DefaultEbcdicCCSID;
  i32 defA = builtin ? 819 : cs.DefaultAsciiCCSID;
  // UCS-2 has no default and gives 0, so a pair with UCS-2 on just one side ends in
  // xecX_E_DEFAULT_CONV_NOT_SUP.
  auto substitute = [&](u32 k) { return ebcdic(k) ? defE : asciiLike(k) ? defA : 0; };
  i32 from = substitute(fk), to = substitute(tk);
  // Options are passed as 0 so that the nested OpenConversion cannot come back here: the defaults
  // are tried once and the recursion ends.
  if (from != 0 && to != 0 && OpenConversion(from, to, 0, c) == 0) XTR_RETURN(0);
  char text[96];
  snprintf(text, sizeof text, "No default for conversion from ccsid %d to %d.", nf->CCSID,
           nt->CCSID);
  traceText(text);
  XTR_RETURN(xecX_E_DEFAULT_CONV_NOT_SUP);
}

xcsRC OpenConversion(i32 from, i32 to, u32 options, Choice* c) {
  XTR_FUNCTION(fn23::OpenConversion);
  *c = Choice{};
  // Tested before the tree lookups, so equal CCSIDs succeed even when the tree has no node for
  // them.
  if (from == to) {
    c->None = true;
    XTR_RETURN(0);
  }
  const CcsidNode* nf = xxxFindNode(treeRoot(), from);
  if (nf == nullptr) XTR_RETURN(xecX_E_FROM_CCSID);
  const CcsidNode* nt = xxxFindNode(treeRoot(), to);
  if (nt == nullptr) XTR_RETURN(xecX_E_TO_CCSID);
  if (nf->SingleBytePage == nt->SingleBytePage && nf->DoubleBytePage == nt->DoubleBytePage &&
      nf->EncodingKind == nt->EncodingKind) {
    c->None = true;
    XTR_RETURN(0);
  }
  const u32 fk = nf->EncodingKind, tk = nt->EncodingKind;
  c->From = {fk, nf->WidthClass, nf->RangeIndex};
  c->To = {tk, nt->WidthClass, nt->RangeIndex};
  u32 fromDb = nf->DoubleBytePage, toDb = nt->DoubleBytePage;
  // Also for an ISO side: a mixed source must reach a single-byte ISO page
  // with its double-byte characters substituted, like a PC page.
  if (fk <= 3 && tk <= 3) {
    // A single-byte source holds no double-byte characters, so the target's double-byte page is
    // dropped and no table is asked for it. If the single-byte pages also agree, there is nothing
    // to convert.
    if (nf->WidthClass == xcsCLASS_SBCS && nt->WidthClass == xcsCLASS_MIXED) {
      toDb = 0;
      if (nf->SingleBytePage == nt->SingleBytePage) {
        c->None = true;
        XTR_RETURN(0);
      }
    } else if (nf->WidthClass == xcsCLASS_MIXED && nt->WidthClass == xcsCLASS_SBCS) {
      fromDb = 0;
    }
  }
  xcsRC rc = 0;
  if (fk <= 3 && tk <= 3) {
    // The codes are separate bits, so adding them works like an OR. Kind 1 to kind 3 gives 64 + 1
    // = 65, or 73 with the newline bit.
    c->Type = targetCode(tk) + sourceCode(fk);
    if (fk == xcsKIND_EBCDIC && tk != xcsKIND_EBCDIC && newlineRuleApplies(tk)) {
      c->Type += kNewline;
    }
    rc = xxxOpenConv(nt->SingleBytePage, toDb, nf->SingleBytePage, fromDb, &c->Sb, &c->Db,
                     xcsLayout::Single, xcsLayout::Double, fk);
    // Without this a mixed source would reach TranSBCS, which would map the shift characters and
    // both halves of each double-byte character as separate single bytes. The marker sends it to
    // HostPCMS or PCHostMS instead.
    if (rc == 0 && c->Db == xcsTABLE_NONE && nf->WidthClass == xcsCLASS_MIXED) {
      c->Db = xcsTABLE_SUBSTITUTE;
    }
  } else if (!((fk == 4 || fk == 5) && (tk == 4 || tk == 5))) {
    u32 layout = xcsPipelineLayout(c->From, c->To);
    if (layout == 0) {
      rc = xecX_E_CONV_NOT_SUP;
    } else {
      u32 unused = 0;
      rc = xxxOpenConv(nt->BaseCodePage, 0, nf->BaseCodePage, 0, &c->Sb, &unused,
                       static_cast<xcsLayout>(layout), xcsLayout::Single, fk);
    }
  }
  // Only an unsupported pair falls back to defaults; an unknown CCSID has already returned. The
  // configured defaults count only when both are set, while the built-in option needs no
  // configuration.
  if (rc == xecX_E_CONV_NOT_SUP) {
    const xcsConversionState& cs = CSCtrl->Conversion;
    if (((options & xcsCONV_USE_DEFAULTS) && cs.DefaultAsciiCCSID != 0 &&
         cs.DefaultEbcdicCCSID != 0) ||
        (options & xcsCONV_BUILTIN_DEFAULTS)) {
      rc = OpenDefaultConversion(nf, nt, options, c);
    }
  }
  // CCSIDs with the same low 12 bits, such as 37 and 4133 (0x025 and 0x1025), fail without this
  // text.
  if (rc != 0 && (from & 0xFFF) != (to & 0xFFF)) {
    char text[160];
    snprintf(text, sizeof text,
             "No  conversion from ccsid %d to %d, (codepages %d,:%d and %d,:%d)", from, to,
             nf->SingleBytePage, nf->DoubleBytePage, nt->SingleBytePage, nt->DoubleBytePage);
    traceText(text);
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Table-driven converters.
// ---------------------------------------------------------------------------
struct TableCtx {
  u8 Map[256];        // the single-byte table with the NL rule applied
  const u8* Db;       // double-byte table, null to copy
  u32 Type;
  const xcsPEntry* Range;
};

// Works on the caller's own copy, so the newline rule never alters the shared table. A null table
// gives the identity map.
void buildMap(TableCtx* c, const u8* sb, u32 type) {
  if (sb != nullptr) {
    memcpy(c->Map, sb, 256);
  } else {
    for (u32 i = 0; i < 256; i++) c->Map[i] = static_cast<u8>(i);
  }
  // An EBCDIC new line becomes what the table gives for the line feed.
  if (type & kNewline) c->Map[0x15] = c->Map[0x25];
}

inline void XltDBCS(const u8* db, const u8* in, u8* out) {
  if (db == nullptr) {
    out[0] = in[0];
    out[1] = in[1];
    return;
  }
  // The first 256 bytes give a row number for each lead byte, and a row is 256 entries of two
  // bytes. If db[0x42] is 3, the character 42 C1 is found at 512 * 3 + 2 * 193 = 1922. Row 0 would
  // lie over the index itself, and the highest byte reachable is 131071.
  size_t at = 512 * size_t{db[in[0]]} + 2 * size_t{in[1]};
  out[0] = db[at];
  out[1] = db[at + 1];
}

// The result is already a target byte and must not go through the map.
inline u8 XltSUB(u32 type) {
  return (type & kTgtEbcdic) ? 0x3F : (type & kTgtIso) ? 0x1A : 0x7F;
}

struct Cursor {
  const u8* In;
  const u8* InEnd;
  u8* Out;
  u8* OutStart;
  u8* OutEnd;
  // On entry *outLength is the capacity; finish replaces it with the bytes written, and *inLength
  // with the bytes left unread. Both pointers move on, so the caller can look at the unread input.
  Cursor(const u8** in, u32* inLength, u8** out, u32* outLength)
      : In(*in), InEnd(*in + *inLength), Out(*out), OutStart(*out), OutEnd(*out + *outLength) {}
  size_t room() const { return static_cast<size_t>(OutEnd - Out); }
  size_t left() const { return static_cast<size_t>(InEnd - In); }
  void finish(const u8** in, u32* inLength, u8** out, u32* outLength) const {
    *in = In;
    *inLength = static_cast<u32>(left());
    *out = Out;
    *outLength = static_cast<u32>(Out - OutStart);
  }
};

// One double-byte character through the table, a byte kept for the
// closing shift-in when the target shifts; false, with the text traced,
// when the output has no room for it.
bool copyDbcs(const TableCtx& c, Cursor& k, bool shifts, const char* noRoom) {
  // Leaving one byte free after each pair is what lets the callers write the closing SI without a
  // check. With 6 bytes of room, SO takes 1 and the first pair 2; the second pair finds 3 and
  // fits, and SI takes the last byte. The caller must have made sure that two input bytes remain.
  if (k.room() < (shifts ? 3u : 2u)) {
    traceText(noRoom);
    return false;
  }
  XltDBCS(c.Db, k.In, k.Out);
  k.In += 2;
  k.Out += 2;
  return true;
}

xcsRC TranSBCS(const TableCtx& c, const u8** in, u32* inLength, u8** out, u32* outLength) {
  XTR_FUNCTION(fn23::TranSBCS);
  Cursor k(in, inLength, out, outLength);
  // One byte in gives one byte out, so the shorter side sets the count. Input left over is
  // reported as xecX_W_INVALID_LEN.
  size_t n = k.left() < k.room() ? k.left() : k.room();
  // A copy of the table on the stack and local pointers: the byte stores
  // cannot then alias what the loop reads.
  u8 map[256];
  memcpy(map, c.Map, sizeof map);
  const u8* src = k.In;
  u8* dst = k.Out;
  for (size_t i = 0; i < n; i++) dst[i] = map[src[i]];
  k.In += n;
  k.Out += n;
  k.finish(in, inLength, out, outLength);
  XTR_RETURN(*inLength > 0 ? xecX_W_INVALID_LEN : 0);
}

// Mixed EBCDIC source.  kSubstitute: each double-byte character becomes one
// substitute and the shift characters are dropped (single-byte target).
template <bool kSubstitute>
xcsRC hostSource(const TableCtx& c, Cursor& k) {
  const bool tgtEbcdic = (c.Type & kTgtEbcdic) != 0;
  const u8 sub = XltSUB(c.Type);
  while (k.In < k.InEnd && k.Out < k.OutEnd) {
    u8 b = *k.In;
    if (b != SO) {
      *k.Out++ = c.Map[b];
      k.In++;
      continue;
    }
    if (k.left() == 1) {
      traceText("Conversion failed: source ended without SI");
      return xecX_E_DBCS_ERR;
    }
    // An empty run is mapped as two ordinary bytes, in the substituting form too. Leaving the loop
    // for lack of room returns xecX_W_INVALID_LEN, since input remains.
    if (k.In[1] == SI) {
      if (k.room() < 2) break;
      *k.Out++ = c.Map[SO];
      *k.Out++ = c.Map[SI];
      k.In += 2;
      continue;
    }
    // Only an EBCDIC target marks runs with shifts; in an ASCII target the lead bytes do that.
    const bool shifts = !kSubstitute && tgtEbcdic;
    if (shifts) {
      // No room for a shift-out and its shift-in: stop before the run.
      if (k.room() < 2) break;
      *k.Out++ = SO;
    }
    // From here the SO counts as read. If the run stops early, the unread input starts inside
    // double-byte data with no SO before it.
    k.In++;
    xcsRC rc = 0;
    for (;;) {
      if (k.In == k.InEnd) {
        traceText("Conversion failed: source ended without SI");
        rc = xecX_E_DBCS_ERR;
        break;
      }
      // SI ends the run only where a character would start. As a second byte it means an odd
      // number of bytes: in SO 42 C1 43 SI the 43 has no partner and the run fails below.
      if (*k.In == SI) {
        k.In++;
        break;
      }
      if (k.left() == 1) {
        traceText("Conversion failed: source ended without SI");
        rc = xecX_E_DBCS_ERR;
        break;
      }
      if (k.In[1] == SI) {
        traceText("Conversion failed: half DBCS character found");
        rc = xecX_E_DBCS_ERR;
        break;
      }
      if (kSubstitute) {
        // The outer loop checked for room only before the run, so each substitute needs its own
        // check.
        if (k.room() < 1) {
          traceText("Conversion warning: no room in output for SBCS substitute characters");
          rc = xecX_W_INVALID_LEN;
          break;
        }
        *k.Out++ = sub;
        k.In += 2;
        continue;
      }
      if (!copyDbcs(c, k, shifts, "Conversion warning: no room in output for DBCS characters")) {
        rc = xecX_W_INVALID_LEN;
        break;
      }
    }
    if (shifts) *k.Out++ = SI;  // room was kept for it
    // Returned only after the SI is written, so the output has balanced shifts even when the run
    // failed.
    if (rc != 0) return rc;
  }
  return k.In < k.InEnd ? xecX_W_INVALID_LEN : 0;
}

// Mixed ASCII source: double-byte characters start with a lead byte of the
// source's ranges.
template <bool kSubstitute>
xcsRC pcSource(const TableCtx& c, Cursor& k) {
  if (c.Range == nullptr || c.Range->Count == 0 || c.Range->Count > 3) {
    traceText("Conversion failed: RANGE in table.");
    return xecX_E_DBCS_ERR;
  }
  bool lead[256] = {};
  for (u32 r = 0; r < c.Range->Count; r++) {
    // Both ends of a range are included: 0x81 to 0x9F marks 31 bytes. The counter is wider than a
    // byte, so a range ending at 0xFF stops at 256 instead of wrapping round.
    for (u32 b = c.Range->Range[r][0]; b <= c.Range->Range[r][1] && b < 256; b++) lead[b] = true;
  }
  const bool tgtEbcdic = (c.Type & kTgtEbcdic) != 0;
  const u8 sub = XltSUB(c.Type);
  while (k.In < k.InEnd && k.Out < k.OutEnd) {
    u8 b = *k.In;
    if (!lead[b]) {
      *k.Out++ = c.Map[b];
      k.In++;
      continue;
    }
    if (kSubstitute) {
      if (k.left() == 1) {
        traceText("Conversion failed: MBCS characters in source incomplete.");
        return xecX_E_DBCS_ERR;
      }
      *k.Out++ = sub;
      k.In += 2;
      continue;
    }
    const bool shifts = tgtEbcdic;
    if (shifts) {
      // With exactly two bytes left the output gets an empty SO SI pair: copyDbcs then finds one
      // byte of room and refuses.
      if (k.room() < 2) {
        traceText("Conversion warning: no room in output for SO & SI characters");
        return xecX_W_INVALID_LEN;
      }
      *k.Out++ = SO;
    }
    xcsRC rc = 0;
    // Adjacent double-byte characters share one pair of shifts. One single-byte character, two
    // double-byte ones and another single-byte one take 1 + 1 + 4 + 1 + 1 = 8 bytes in EBCDIC.
    while (k.In < k.InEnd && lead[*k.In]) {
      if (k.left() == 1) {
        traceText("Conversion failed: MBCS characters in source incomplete.");
        rc = xecX_E_DBCS_ERR;
        break;
      }
      if (!copyDbcs(c, k, shifts,
                    "Conversion warning: no room in output for DBCS & SI characters")) {
        rc = xecX_W_INVALID_LEN;
        break;
      }
    }
    if (shifts) *k.Out++ = SI;
    if (rc != 0) return rc;
  }
  return k.In < k.InEnd ? xecX_W_INVALID_LEN : 0;
}

// Gives each template instance its own trace name. finish runs on failure as well, so the caller
// always learns how far the conversion got.
#define XCS_TABLE_CONVERTER(name, body)                                                 \
  xcsRC name(const TableCtx& c, const u8** in, u32* inLength, u8** out, u32* outLength) { \
    XTR_FUNCTION(fn23::name);                                                           \
    Cursor k(in, inLength, out, outLength);                                             \
    xcsRC rc = body(c, k);                                                              \
    k.finish(in, inLength, out, outLength);                                             \
    XTR_RETURN(rc);                                                                     \
  }
XCS_TABLE_CONVERTER(HostPCMM, hostSource<false>)
XCS_TABLE_CONVERTER(HostPCMS, hostSource<true>)
XCS_TABLE_CONVERTER(PCHostMM, pcSource<false>)
XCS_TABLE_CONVERTER(PCHostMS, pcSource<true>)
#undef XCS_TABLE_CONVERTER

xcsRC xxxCodeConv(const Choice& ch, const u8** in, u32* inLength, u8** out, u32* outLength) {
  XTR_FUNCTION(fn23::xxxCodeConv);
  // The shared lock is held from fetching the table pointers until the last byte is converted. A
  // return added in between would have to release it.
  xcsRC rc = xxxGetConvLockShr();
  if (rc != 0) XTR_RETURN(rc);
  TableCtx c;
  buildMap(&c, xcsTableData(ch.Sb), ch.Type);
  c.Db = xcsTableData(ch.Db);
  c.Type = ch.Type;
  c.Range = xcsPEntryFor(ch.From.Range);
  const bool hostSrc = (ch.Type & kSrcEbcdic) != 0;
  // The Db markers must be tested before the table is used: a null c.Db means copy the pairs
  // unchanged, not that there are no double-byte characters.
  if (ch.Db == xcsTABLE_NONE) {
    rc = TranSBCS(c, in, inLength, out, outLength);
  } else if (ch.Db == xcsTABLE_SUBSTITUTE) {
    rc = hostSrc ? HostPCMS(c, in, inLength, out, outLength)
                 : PCHostMS(c, in, inLength, out, outLength);
  } else {
    rc = hostSrc ? HostPCMM(c, in, inLength, out, outLength)
                 : PCHostMM(c, in, inLength, out, outLength);
  }
  xxxReleaseConvLockShr();
  XTR_RETURN(rc);
}

// Pad byte(s) of a kind; false for a kind outside 1 to 6.
bool padFor(u32 kind, u8* pad, u32* width) {
  switch (kind) {
    case 1:
      *pad = 0x40;
      *width = 1;
      return true;
    case 2:
    case 3:
    case 5:
    case 6:
      *pad = 0x20;
      *width = 1;
      return true;
    // For UCS-2 only the first byte is handed back; padAndCheck writes the pair 20 00 itself.
    case 4:
      *pad = 0x20;
      *width = 2;
      return true;
    default:
      return false;
  }
}

void recordKind(u32 probe, u32 kind) {
  xcsPDCR(fn23::xcsConvertString, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(kind), nullptr,
          0);
}

// Option 2 after the conversion: pad, and forgive a truncation that lost only
// blanks or what followed a NUL.
xcsRC padAndCheck(const Choice& ch, xcsRC rc, u8* work, u32 written, u32 capacity,
                  const u8* rest, u32 restLength, u32* outLength) {
  u8 pad = 0;
  u32 width = 0;
  // Padding comes first and raises *outLength to the capacity, even if the truncation check below
  // then fails. written keeps its value, so the search for a NUL sees converted data and not the
  // padding.
  if (written < capacity) {
    if (!padFor(ch.To.Kind, &pad, &width)) {
      recordKind(1, ch.To.Kind);
      return xecX_S_REQUEST_FAILED;
    }
    u32 count = capacity - written;
    if (width == 2) {
      // Whole two-byte blanks must fill the gap exactly: capacity 11 with 8 written leaves 3
      // bytes, which is an error.
      if (count % 2 != 0) return xecX_E_TARGET_LEN_ERR;
      for (u32 i = 0; i < count; i += 2) {
        work[written + i] = 0x20;
        work[written + i + 1] = 0x00;
      }
    } else {
      memset(work + written, pad, count);
    }
    *outLength = capacity;
  }
  if (rc != xecX_W_INVALID_LEN && rc != xecX_E_DBCS_ERR) return rc;
  if (ch.To.Kind == xcsKIND_UCS2) {
    // Steps by whole characters, so the zero bytes in 41 00 00 42, which belong to two different
    // characters, are not taken for a NUL.
    for (u32 i = 0; i + 1 < written; i += 2) {
      if (work[i] == 0 && work[i + 1] == 0) return 0;
    }
  } else if (memchr(work, 0, written) != nullptr) {
    return 0;
  }
  if (!padFor(ch.From.Kind, &pad, &width)) {
    recordKind(2, ch.From.Kind);
    return xecX_S_REQUEST_FAILED;
  }
  // The rest is unconverted input, so it is compared with the source's blank. Five bytes "AB" and
  // three blanks into a capacity of 2 give 0, while "ABC" gives xecX_W_TRUNCATION_FAILED.
  u8 blank = ch.From.Kind == xcsKIND_EBCDIC ? 0x40 : 0x20;
  if (width == 2) {
    if (restLength % 2 != 0) return xecX_W_TRUNCATION_FAILED;
    for (u32 i = 0; i < restLength; i += 2) {
      if (rest[i] != 0x20 || rest[i + 1] != 0x00) return xecX_W_TRUNCATION_FAILED;
    }
    return 0;
  }
  for (u32 i = 0; i < restLength; i++) {
    if (rest[i] != blank) return xecX_W_TRUNCATION_FAILED;
  }
  return 0;
}

// Ranges exclude their end, so buffers that merely touch do not overlap: 10 bytes at 1000 and a
// buffer at 1010 give false.
bool overlaps(const u8* a, size_t al, const u8* b, size_t bl) {
  return a < b + bl && b < a + al;
}

}  // namespace

XCS_API xcsRC xcsConvertString(i32 fromCCSID, i32 toCCSID, const void* in, u32 inLength,
                               void* out, u32* outLength, u32 options) {
  XTR_FUNCTION(fn23::xcsConvertString);
  XTR_PARMS("fromCCSID:%d toCCSID:%d, in length:%d, out length:%d options: %8.8X", fromCCSID,
            toCCSID, static_cast<int>(inLength), static_cast<int>(*outLength), options);
  if (CSCtrl == nullptr || CSCtrl->CodeSetTree == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  if (toCCSID == 0) {
    toCCSID = fromCCSID;
    XTR_PARMS("toCCSID was NULL. Setting to %d.", toCCSID);
  }
  const u32 capacity = *outLength;
  // Returns before the CCSIDs are looked up and before any padding: empty input gives length 0
  // whatever the options are.
  if (inLength == 0) {
    *outLength = 0;
    XTR_RETURN(0);
  }
  Choice ch;
  xcsRC rc = OpenConversion(fromCCSID, toCCSID, options, &ch);
  if (rc != 0) XTR_RETURN(rc);
  const u8* src = static_cast<const u8*>(in);
  u8* dst = static_cast<u8*>(out);
  // This path returns before the padding step, so xcsCONV_PAD has no effect on it. memmove is
  // needed because the buffers may overlap.
  if (ch.None) {
    u32 n = inLength < capacity ? inLength : capacity;
    if (src != dst) memmove(dst, src, n);
    *outLength = n;
    XTR_RETURN(inLength > capacity ? xecX_W_INVALID_LEN : 0);
  }

  // Overlapping input and output: convert into a buffer of our own.
  u8 local[200];
  void* heap = nullptr;
  u8* work = dst;
  // Converting in place could overwrite input not yet read, for instance when shift characters
  // make the output longer than the input.
  if (overlaps(src, inLength, dst, capacity)) {
    // Capacities up to 200 avoid an allocation. Larger ones round up to a multiple of 16, so 201
    // asks for 208. Above 0xFFFFFFF0 adding 15 would wrap round to a tiny size, so that case fails
    // before allocating.
    if (capacity <= sizeof local) {
      work = local;
    } else {
      // Rounded up: the allocator's tail tag must stay aligned.
      rc = capacity > 0xFFFFFFF0u
               ? xecS_E_NONE
               : xcsGetMem(fn23::xcsConvertString, (capacity + 15) & ~15u, 0, &heap);
      if (rc != 0) {
        // These codes reach the caller unchanged; other failures are recorded and reported as
        // xecX_S_REQUEST_FAILED.
        if (rc == xecS_E_NONE || xcsIsStopCode(rc)) XTR_RETURN(rc);
        xcsPDCR(fn23::xcsConvertString, 3, xecX_S_REQUEST_FAILED, xcsMakeInserts(rc), nullptr,
                0);
        XTR_RETURN(xecX_S_REQUEST_FAILED);
      }
      work = static_cast<u8*>(heap);
    }
  }

  const u8* ip = src;
  u32 il = inLength;
  u8* op = work;
  u32 written = capacity;
  if (ch.Type != 0) {
    rc = xxxCodeConv(ch, &ip, &il, &op, &written);
  } else {
    rc = xxxNewCodeConv(ch.From, ch.To, ch.Sb, &ip, &il, &op, &written);
  }
  *outLength = written;
  // Clears the tail the converter left unused, for example when a double-byte character did not
  // fit. With xcsCONV_PAD the padding then overwrites these zeros.
  if (rc == xecX_W_INVALID_LEN) memset(work + written, 0, capacity - written);
  if ((options & xcsCONV_PAD) &&
      (rc == 0 || rc == xecX_W_INVALID_LEN || rc == xecX_E_DBCS_ERR)) {
    // Must run before the copy to dst: ip still points into the caller's input, which that copy
    // may overwrite.
    rc = padAndCheck(ch, rc, work, written, capacity, ip, il, outLength);
  }
  if (work != dst) {
    // The zeroed or padded tail is part of the result.
    u32 n = rc == xecX_W_INVALID_LEN ? capacity : *outLength;
    memcpy(dst, work, n);
    if (heap != nullptr) {
      xcsRC frc = xcsFreeMem(fn23::component, heap);
      // A stop code from the free replaces the conversion's result. Other failures to free are
      // only recorded, as the output is already in place.
      if (xcsIsStopCode(frc)) {
        rc = frc;
      } else if (frc != 0) {
        xcsPDCR(fn23::xcsConvertString, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(frc),
                nullptr, 0);
      }
    }
  }
  XTR_PARMS("translated out length:%d ", static_cast<int>(*outLength));
  XTR_RETURN(rc);
}
