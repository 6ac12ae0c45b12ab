// Pipeline converters: each source character is normalised to a two-byte
// (or, for EUC, four-byte) value, mapped through one table and written in
// the target encoding.  Used whenever one side is UCS-2, UTF-8 or EUC.
//
// The per-character steps are inline parts of the 22 members, which carry
// the function-stack contract; a character that does not fit is given back
// to the input, so the input left over is exactly what was not converted.
#include <cstdio>
#include <cstring>

#include "xcsconvint.h"

namespace {

// Converts text between code pages by joining three steps fixed at compile time: a normaliser
// reads one character into a number, a table step maps it, and a denormaliser writes the result.
// xxxNewCodeConv picks the combination with choose, fetches the table pointer under the shared
// conversion lock and passes a Cursor to pipe or pipeWith, which run the loop in runPipe and
// settle the return code in check_target. xcsPipelineLayout makes the same choice to name the
// table layout, so layoutOf and the switch in xxxNewCodeConv have to agree. Shift state lives in
// step objects built afresh for each call, so a conversion starts in single-byte state.
constexpr u8 SO = 0x0E;
constexpr u8 SI = 0x0F;
// A normaliser that found only shift characters before the end of input.
constexpr xcsRC kEndOfInput = 0xFFFFFFFF;

void traceText(const char* text) { xtr_text(text); }

// The start pointers stay fixed so that check_target can work out the error offset and the number
// of bytes written; runPipe moves only In and Out, and only once its loop is over.
struct Cursor {
  const u8* In;
  const u8* InStart;
  const u8* InEnd;
  u8* Out;
  u8* OutStart;
  u8* OutEnd;
};

// ----- normalisers: next(in, end, ch) --------------------------------------
struct NormaliseByte {
  // Reads without testing the end, because runPipe calls next only while at least one input byte
  // is left. The other normalisers rely on the same rule for their first byte.
  xcsRC next(const u8*& in, const u8*, u32& ch) {
    ch = *in++;
    return 0;
  }
};

// Reads EBCDIC text in which SO opens a double-byte run and SI closes it. Double carries the state
// from one character to the next. The member name matters: runPipe looks for a member called
// Double to decide whether there is shift state to save and restore.
struct NormaliseHost {
  bool Double = false;
  xcsRC next(const u8*& in, const u8* end, u32& ch) {
    for (;;) {
      // Tested on each round, since a shift character may have been the last byte: after the SI in
      // 0E 42 C1 0F there is no character left to return.
      if (in == end) return kEndOfInput;
      u8 b = *in;
      if (Double) {
        if (b == SI) {
          Double = false;
          in++;
          continue;
        }
        // The input pointer stays on the incomplete character, so the error offset reported later
        // points at it.
        if (end - in < 2) {
          traceText("Conversion failed: source character incomplete");
          return xecX_E_DBCS_ERR;
        }
        ch = u32{in[0]} << 8 | in[1];
        in += 2;
        return 0;
      }
      if (b == SO) {
        if (end - in < 2) {
          traceText("Conversion failed: unpaired SO character");
          return xecX_E_DBCS_ERR;
        }
        // SO directly followed by SI opens no run. The SO falls through and is returned as a
        // single-byte character, and the next call, still in single-byte state, returns the SI the
        // same way.
        if (in[1] != SI) {
          Double = true;
          in++;
          continue;
        }
      }
      ch = b;
      in++;
      return 0;
    }
  }
};

// Lead marks the bytes that start a two-byte character. With the table left all false, as
// normalisePC leaves it for a single-byte code page, each byte is a character of its own.
struct NormalisePC {
  bool Lead[256] = {};
  xcsRC next(const u8*& in, const u8* end, u32& ch) {
    u8 b = *in;
    if (!Lead[b]) {
      ch = b;
      in++;
      return 0;
    }
    if (end - in < 2) {
      traceText("Conversion failed: source character incomplete");
      return xecX_E_DBCS_ERR;
    }
    ch = u32{b} << 8 | in[1];
    in += 2;
    return 0;
  }
};

struct NormaliseUCS2 {
  xcsRC next(const u8*& in, const u8* end, u32& ch) {
    if (end - in < 2) return xecX_E_DBCS_ERR;
    // The low byte comes first in the input: AC 20 gives 0x20AC.
    ch = u32{in[1]} << 8 | in[0];
    in += 2;
    return 0;
  }
};

// Accepts sequences of one to three bytes, so the value fits in 16 bits, which the two-byte table
// steps need for their index by high byte. A first byte of 0x80 to 0xBF, or of 0xF0 and above, is
// refused.
struct NormaliseUTF8 {
  xcsRC next(const u8*& in, const u8* end, u32& ch) {
    u8 b = *in;
    if (b < 0x80) {
      ch = b;
      in++;
      return 0;
    }
    size_t n;
    if ((b & 0xE0) == 0xC0) {
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
    } else {
      traceText("Conversion failed: source character too long");
      return xecX_E_DBCS_ERR;
    }
    if (static_cast<size_t>(end - in) < n) {
      traceText("Conversion failed: source character incomplete");
      return xecX_E_DBCS_ERR;
    }
    if (n == 2) {
      ch = (u32{b} & 0x1F) << 6 | (in[1] & 0x3F);
    } else {
      // Four, six and six payload bits are joined: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      ch = (u32{b} & 0x0F) << 12 | (u32{in[1]} & 0x3F) << 6 | (in[2] & 0x3F);
    }
    in += n;
    return 0;
  }
};

// Packs the raw bytes of one EUC character into a number, prefix included, without decoding them;
// Xlt4to2 then looks the bytes up one at a time. E has to be set before next is called, which
// xxxNewCodeConv does after checking the entry for null.
struct NormaliseEuc {
  const xcsEEntry* E = nullptr;
  xcsRC next(const u8*& in, const u8* end, u32& ch) {
    u8 b = *in;
    size_t n;
    if (b < 0x80) {
      n = 1;
    } else if (b == 0x8E) {
      if (E->Count < 3) return fail("Conversion failed: source character too long");
      // The widths of code sets 2 and 3 leave out the prefix byte, hence the extra one; the width
      // of code set 1 below is used as it stands. A width of 2 behind 0x8E makes a three-byte
      // character.
      n = E->Width[2] + 1;
    } else if (b == 0x8F) {
      if (E->Count < 4) return fail("Conversion failed: source character too long");
      n = E->Width[3] + 1;
    } else {
      // An entry without code set 1 gives no width; take that as malformed.
      if (E->Count < 2) return fail("Conversion failed: source character too long");
      n = E->Width[1];
    }
    // Four bytes are the most a u32 holds, and a length of zero would leave the input where it is,
    // so that the loop in runPipe would not move forward.
    if (n > 4 || n == 0) return fail("Conversion failed: source character too long");
    if (static_cast<size_t>(end - in) < n) {
      return fail("Conversion failed: source character incomplete");
    }
    u32 v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | in[i];
    // The first byte ends up highest, and a short character has zeros above it: 8E A1 A2 becomes
    // 0x008EA1A2.
    ch = v;
    in += n;
    return 0;
  }
  static xcsRC fail(const char* text) {
    traceText(text);
    return xecX_E_DBCS_ERR;
  }
};

// ----- table steps ------------------------------------------------------------
struct NoMap {
  // Stands in when there is no table: the normalised value goes to the denormaliser unchanged.
  u32 operator()(u32 ch) const { return ch; }
};
struct Xlt1to2 {
  const u8* T;
  // Entries are two bytes with the high byte first, so 0x41 is read from offsets 130 and 131.
  u32 operator()(u32 b) const { return u32{T[2 * b]} << 8 | T[2 * b + 1]; }
};
struct Xlt2to1 {
  const u8* T;
  // The first 256 bytes give a block number for each high byte. Blocks are counted from the start
  // of the table, so block 0 would be the index itself. With T[0x20] = 3, 0x20AC is read from 768
  // + 172 = 940.
  u32 operator()(u32 ch) const { return T[256 * size_t{T[ch >> 8]} + (ch & 0xFF)]; }
};
struct Xlt2to2 {
  const u8* T;
  u32 operator()(u32 ch) const {
    // As in Xlt2to1, but with two-byte results a block is 512 bytes: with T[0x20] = 3, 0x20AC is
    // read from 1536 + 344 = 1880.
    size_t at = 512 * size_t{T[ch >> 8]} + 2 * (ch & 0xFF);
    return u32{T[at]} << 8 | T[at + 1];
  }
};
inline u32 four(const u8* p) {
  return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
}
struct Xlt2to4a {
  const u8* T;
  u32 operator()(u32 ch) const {
    // Here block 0 starts at 1024, leaving a gap after the 256-byte index. For block 0 and low
    // byte 0x41 the result is at 1024 + 260 = 1284.
    return four(T + 1024 * (size_t{T[(ch >> 8) & 0xFF]} + 1) + 4 * (ch & 0xFF));
  }
};
struct Xlt2to4b {
  const u8* T;
  u32 operator()(u32 ch) const {
    // Same entries as in Xlt2to4a, but the blocks follow the index directly: block 0 and low byte
    // 0x41 give 256 + 260 = 516. The two forms cannot be exchanged, so layoutOf has to name the
    // one that the member uses.
    return four(T + 256 + 1024 * size_t{T[(ch >> 8) & 0xFF]} + 4 * (ch & 0xFF));
  }
};
// Walks three levels of 512-byte blocks, one for each of the first three bytes, and reads a
// two-byte result with the last. A short character passes through the same levels with zero bytes:
// 0x41 looks up 0, 0 and 0, then entry 0x41. The bounds are not tested here; they are checked when
// the table is first used with the FourToTwo layout.
struct Xlt4to2 {
  const u8* T;
  // A block starts with a base number stored as four hexadecimal digits, one to a byte: 01 02 03
  // 04 means 0x1234 = 4660.
  size_t H(size_t p) const { return T[p] * 4096u + T[p + 1] * 256u + T[p + 2] * 16u + T[p + 3]; }
  u32 operator()(u32 v) const {
    u32 b0 = v >> 24, b1 = (v >> 16) & 0xFF, b2 = (v >> 8) & 0xFF, b3 = v & 0xFF;
    // The first level counts blocks from behind the index, so one is added; the numbers found at
    // the later levels already count from the start of the table.
    size_t a = size_t{T[b0]} + 1;
    // The next block is the base in the header plus the one-byte offset stored for this byte,
    // which lets a level reach blocks beyond 255.
    size_t k2 = H(512 * a) + T[512 * a + 4 + b1];
    size_t k3 = H(512 * k2) + T[512 * k2 + 4 + b2];
    return u32{T[512 * k3 + 2 * b3]} << 8 | T[512 * k3 + 2 * b3 + 1];
  }
};

// ----- denormalisers: put(ch, out, end) ------------------------------------
struct DenormaliseByte {
  // Stores without testing for room, because runPipe calls put only while at least one output byte
  // is free.
  xcsRC put(u32 ch, u8*& out, u8*) {
    *out++ = static_cast<u8>(ch);
    return 0;
  }
  void finish(u8*&) {}
};

// Writes EBCDIC with shift characters and keeps one byte back for the SI as long as a run is open.
// That reserve is why finish can store its SI without being given the end of the buffer.
struct DenormaliseHost {
  bool Double = false;
  // In double-byte state at least one byte is always free for the shift-in.
  xcsRC put(u32 ch, u8*& out, u8* end) {
    size_t room = static_cast<size_t>(end - out);
    if ((ch >> 8) == 0) {
      // Leaving a run takes two bytes, SI and the character. When only the reserved one is left,
      // the run stays open and finish closes it.
      if (room < (Double ? 2u : 1u)) return xecX_W_INVALID_LEN;
      if (Double) {
        *out++ = SI;
        Double = false;
      }
      *out++ = static_cast<u8>(ch);
      return 0;
    }
    if (!Double) {
      if (room < 2) return xecX_W_INVALID_LEN;
      *out++ = SO;
      Double = true;
      room--;
    }
    // Three bytes are two for the character and one for the SI to come. The first character of a
    // run therefore needs four: with exactly four free, SO leaves three, the pair leaves one, and
    // finish uses that one. With less room the run is closed at once.
    if (room < 3) {
      *out++ = SI;
      Double = false;
      return xecX_W_INVALID_LEN;
    }
    *out++ = static_cast<u8>(ch >> 8);
    *out++ = static_cast<u8>(ch);
    return 0;
  }
  void finish(u8*& out) {
    if (Double) {
      *out++ = SI;
      Double = false;
    }
  }
};

struct DenormalisePC {
  xcsRC put(u32 ch, u8*& out, u8* end) {
    // A value below 256 needs one byte, which the loop in runPipe has already made sure of; only
    // the two-byte case tests for room.
    if ((ch >> 8) == 0) {
      *out++ = static_cast<u8>(ch);
      return 0;
    }
    if (end - out < 2) return xecX_W_INVALID_LEN;
    *out++ = static_cast<u8>(ch >> 8);
    *out++ = static_cast<u8>(ch);
    return 0;
  }
  void finish(u8*&) {}
};

struct DenormaliseUCS2 {
  xcsRC put(u32 ch, u8*& out, u8* end) {
    if (end - out < 2) return xecX_W_INVALID_LEN;
    // Low byte first, the same order NormaliseUCS2 reads: 0x20AC is stored as AC 20.
    out[0] = static_cast<u8>(ch);
    out[1] = static_cast<u8>(ch >> 8);
    out += 2;
    return 0;
  }
  void finish(u8*&) {}
};

struct DenormaliseUTF8 {
  xcsRC put(u32 ch, u8*& out, u8* end) {
    size_t room = static_cast<size_t>(end - out);
    if (ch < 0x80) {
      *out++ = static_cast<u8>(ch);
    } else if (ch < 0x800) {
      if (room < 2) return xecX_W_INVALID_LEN;
      out[0] = static_cast<u8>(0xC0 | ch >> 6);
      out[1] = static_cast<u8>(0x80 | (ch & 0x3F));
      out += 2;
    } else {
      if (room < 3) return xecX_W_INVALID_LEN;
      // 0x20AC is split into 2, 2 and 0x2C and written as E2 82 AC.
      out[0] = static_cast<u8>(0xE0 | (ch >> 12 & 0x0F));
      out[1] = static_cast<u8>(0x80 | (ch >> 6 & 0x3F));
      out[2] = static_cast<u8>(0x80 | (ch & 0x3F));
      out += 3;
    }
    return 0;
  }
  void finish(u8*&) {}
};

struct DenormaliseEuc {
  xcsRC put(u32 v, u8*& out, u8* end) {
    // The length is taken from the value itself, as the table holds no separate one: 0x41 is
    // written as one byte, 0xA4A2 as two and 0x8EA1A2 as three, highest byte first.
    size_t n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
    if (static_cast<size_t>(end - out) < n) return xecX_W_INVALID_LEN;
    for (size_t i = n; i-- > 0;) *out++ = static_cast<u8>(v >> (8 * i));
    return 0;
  }
  void finish(u8*&) {}
};

// How a member ends: an EBCDIC source that may stop inside a double-byte run.
enum class HostEnd { NotHost, RequireShiftIn, AcceptOpenRun };

// Converts until the input or the output is used up or a step fails. For 0E 42 C1 0F, the first
// call to next steps over the SO and returns 0x42C1, which is mapped and written; the second takes
// the SI, finds no more input and ends the loop without an error.
template <class N, class M, class D>
xcsRC runPipe(N& n, const M& map, D& d, Cursor& k, HostEnd hostEnd) {
  // Locals, not the cursor's fields: byte stores may alias anything, and
  // the compiler would reload the pointers after each of them.
  const u8* in = k.In;
  const u8* const inEnd = k.InEnd;
  u8* out = k.Out;
  u8* const outEnd = k.OutEnd;
  xcsRC rc = 0;
  // Both conditions are preconditions of the steps: normalisers read their first byte and
  // denormalisers store a single byte without checking.
  while (in < inEnd && out < outEnd) {
    // Taken before next, which may also consume shift characters. If put then fails, those are
    // given back with the character, and the saved shift state has to go back with them, or the
    // two would disagree.
    const u8* at = in;
    bool wasDouble = false;
    if constexpr (requires { n.Double; }) wasDouble = n.Double;
    u32 ch = 0;
    rc = n.next(in, inEnd, ch);
    if (rc == kEndOfInput) {
      rc = 0;
      break;
    }
    // A normaliser leaves the input on the character it refuses, so the pointer is right for the
    // error offset without being reset.
    if (rc != 0) break;
    rc = d.put(map(ch), out, outEnd);
    if (rc != 0) {
      // Give the character back: it was not converted.
      in = at;
      if constexpr (requires { n.Double; }) n.Double = wasDouble;
      break;
    }
  }
  // Runs after failures too, so output that stops early still ends with its run closed.
  d.finish(out);
  if constexpr (requires { n.Double; }) {
    // When the output fills up exactly after the last pair, the loop ends with the closing SI
    // unread. Taking it here stops check_target from reporting input left over.
    if (hostEnd != HostEnd::NotHost && rc == 0) {
      // A shift-in is all that is left: it needs no room.
      if (n.Double && in < inEnd && *in == SI) {
        in++;
        n.Double = false;
      }
      // Reached with the whole input converted but the run still open. The converted text is in
      // the output, yet the call fails, and the offset reported is the input length.
      if (hostEnd == HostEnd::RequireShiftIn && n.Double && in == inEnd) {
        traceText("Conversion failed: source ended without SI");
        rc = xecX_E_DBCS_ERR;
      }
    }
  } else {
    (void)hostEnd;
  }
  k.In = in;
  k.Out = out;
  return rc;
}

// Turns the state of the cursor into the final return code. The loop ends with 0 when the output
// is full, so input left over at that point becomes xecX_W_INVALID_LEN. The length is set for
// failures as well and counts the bytes written so far.
xcsRC check_target(xcsRC rc, const Cursor& k, u32* outLength) {
  XTR_FUNCTION(fn23::check_target);
  if (rc == xecX_E_DBCS_ERR) {
    char text[96];
    snprintf(text, sizeof text, "Conversion failed due to DBCS error in input string at byte %d in string",
             static_cast<int>(k.In - k.InStart));
    traceText(text);
  } else if (rc == 0 && k.In < k.InEnd) {
    rc = xecX_W_INVALID_LEN;
  }
  *outLength = static_cast<u32>(k.Out - k.OutStart);
  XTR_RETURN(rc);
}

// The order is tied to the rows of fn23, because xxxNewCodeConv adds the value to the index of the
// first row. NoMember has to stay last, as its value, 22, is also the number of members.
enum Member : u16 {
  HostUCSMM, HostUTFMM, HostEucMM, SBCStoUCS, SBCStoUTF, PCUCSMM, PCUTFMM, PCEucMM,
  UCSHostMM, UCSPCMM, UCStoSBCS, UCSEucMM, UCSUTFMM, UTFHostMM, UTFPCMM, UTFtoSBCS,
  UTFEucMM, UTFUCSMM, EucHostMM, EucPCMM, EucUCSMM, EucUTFMM, NoMember
};

bool isTableKind(u32 k) { return k >= 1 && k <= 3; }
bool isUnicode(u32 k) { return k == xcsKIND_UCS2 || k == xcsKIND_UTF8; }

// Picks the member from the kinds of the two sides. Pairs of two table kinds, of two EUC sides and
// of the same Unicode form on both sides have none.
Member choose(const xcsPipeSide& f, const xcsPipeSide& t) {
  const bool fs = f.Class == xcsCLASS_SBCS, ts = t.Class == xcsCLASS_SBCS;
  if (isTableKind(f.Kind)) {
    const bool host = f.Kind == xcsKIND_EBCDIC;
    // EUC comes before the single-byte test, so a single-byte source also takes the Host or PC
    // member here; normalisePC then supplies an empty lead table.
    if (t.Kind == xcsKIND_EUC) return host ? HostEucMM : PCEucMM;
    if (t.Kind == xcsKIND_UCS2) return fs ? SBCStoUCS : host ? HostUCSMM : PCUCSMM;
    if (t.Kind == xcsKIND_UTF8) return fs ? SBCStoUTF : host ? HostUTFMM : PCUTFMM;
    return NoMember;
  }
  if (isUnicode(f.Kind)) {
    const bool ucs = f.Kind == xcsKIND_UCS2;
    if (isTableKind(t.Kind)) {
      if (ts) return ucs ? UCStoSBCS : UTFtoSBCS;
      if (t.Kind == xcsKIND_EBCDIC) return ucs ? UCSHostMM : UTFHostMM;
      return ucs ? UCSPCMM : UTFPCMM;
    }
    if (t.Kind == xcsKIND_EUC) return ucs ? UCSEucMM : UTFEucMM;
    if (t.Kind == xcsKIND_UTF8 && ucs) return UCSUTFMM;
    if (t.Kind == xcsKIND_UCS2 && !ucs) return UTFUCSMM;
    return NoMember;
  }
  if (f.Kind == xcsKIND_EUC) {
    if (t.Kind == xcsKIND_EBCDIC) return EucHostMM;
    if (t.Kind == xcsKIND_PC || t.Kind == xcsKIND_ISO) return EucPCMM;
    if (t.Kind == xcsKIND_UCS2) return EucUCSMM;
    if (t.Kind == xcsKIND_UTF8) return EucUTFMM;
  }
  return NoMember;
}

// Names the layout of the table that the member's map reads. It has to match the map chosen in
// xxxNewCodeConv, since the bounds of a table are checked for this layout only, and the map steps
// do no checking themselves.
xcsLayout layoutOf(Member m) {
  switch (m) {
    case SBCStoUCS:
    case SBCStoUTF:
      return xcsLayout::OneToTwo;
    case UCStoSBCS:
    case UTFtoSBCS:
      return xcsLayout::TwoToOne;
    case HostEucMM:
    case PCEucMM:
      return xcsLayout::TwoToFourB;
    case UCSEucMM:
    case UTFEucMM:
      return xcsLayout::TwoToFourA;
    case EucHostMM:
    case EucPCMM:
    case EucUCSMM:
    case EucUTFMM:
      return xcsLayout::FourToTwo;
    default:
      return xcsLayout::Double;
  }
}

// The table step of a member, or none when the code pages were equal.
template <class M, class F>
xcsRC withMap(const u8* table, F&& f) {
  if (table == nullptr) return f(NoMap{});
  return f(M{table});
}

// The converter for members with a two-byte to two-byte table. With twoToTwo false no table is
// used at all, as between UCS-2 and UTF-8.
template <class N, class D>
xcsRC pipe(u16 fn, N n, D d, const u8* table, bool twoToTwo, Cursor& k, HostEnd hostEnd,
           u32* outLength) {
  xtr::FunctionScope xtr_scope_{xtrFunctionId(fn23::component, fn)};
  auto run = [&](const auto& map) { return runPipe(n, map, d, k, hostEnd); };
  xcsRC rc = twoToTwo ? withMap<Xlt2to2>(table, run) : run(NoMap{});
  XTR_RETURN(check_target(rc, k, outLength));
}

// Like pipe, for members whose table has another shape; the caller names the map M, and a null
// table still means no mapping.
template <class M, class N, class D>
xcsRC pipeWith(u16 fn, N n, D d, const u8* table, Cursor& k, HostEnd hostEnd, u32* outLength) {
  xtr::FunctionScope xtr_scope_{xtrFunctionId(fn23::component, fn)};
  auto run = [&](const auto& map) { return runPipe(n, map, d, k, hostEnd); };
  xcsRC rc = withMap<M>(table, run);
  XTR_RETURN(check_target(rc, k, outLength));
}

// Builds the lead-byte table from the side's range entry. On a bad entry ok is false and the
// result must not be used.
NormalisePC normalisePC(const xcsPipeSide& side, bool* ok) {
  NormalisePC n;
  *ok = true;
  // A single-byte code page has no lead bytes, whatever its range index.
  if (side.Class == xcsCLASS_SBCS) return n;
  const xcsPEntry* p = xcsPEntryFor(side.Range);
  if (p == nullptr || p->Count == 0 || p->Count > 3) {
    traceText("Conversion failed: RANGE in table.");
    *ok = false;
    return n;
  }
  for (u32 r = 0; r < p->Count; r++) {
    // The ranges include both ends: 0x81 to 0x9F marks 31 lead bytes. The counter is wider than a
    // byte, so a range ending at 0xFF stops instead of wrapping round.
    for (u32 b = p->Range[r][0]; b <= p->Range[r][1] && b < 256; b++) n.Lead[b] = true;
  }
  return n;
}

}  // namespace

// Zero means that no table is needed or that the pair has no member; the result alone does not
// tell the two apart.
u32 xcsPipelineLayout(const xcsPipeSide& from, const xcsPipeSide& to) {
  Member m = choose(from, to);
  if (m == NoMember || m == UCSUTFMM || m == UTFUCSMM) return 0;
  return static_cast<u32>(layoutOf(m));
}

// On entry outLength holds the room in the output; afterwards it holds the bytes written, while
// inLength holds the bytes not converted, and both pointers have moved on. The two early returns,
// for an unsupported pair and for a failed lock, leave the four arguments as they were.
xcsRC xxxNewCodeConv(const xcsPipeSide& from, const xcsPipeSide& to, u32 tableIndex,
                     const u8** in, u32* inLength, u8** out, u32* outLength) {
  XTR_FUNCTION(fn23::xxxNewCodeConv);
  Cursor k{*in, *in, *in + *inLength, *out, *out, *out + *outLength};
  const Member m = choose(from, to);
  if (m == NoMember) XTR_RETURN(xecX_E_CONV_NOT_SUP);
  const u8* table = nullptr;
  if (tableIndex != xcsTABLE_NONE && tableIndex != xcsTABLE_IDENTITY) {
    // The lock protects the list of tables, which may be moved when it grows, so the data pointer
    // is copied out while it is held. The conversion itself runs without the lock.
    xcsRC lrc = xxxGetConvLockShr();
    if (lrc != 0) XTR_RETURN(lrc);
    table = xcsTableData(tableIndex);
    xxxReleaseConvLockShr();
  }
  // The members' rows follow each other in the order of Member.
  static_assert(fn23::EucUTFMM.Index == fn23::HostUCSMM.Index + NoMember - 1);
  const u16 fn = static_cast<u16>(fn23::HostUCSMM.Index + m);
  xcsRC rc = 0;
  bool ok = true;
  switch (m) {
    case HostUCSMM:
      rc = pipe(fn, NormaliseHost{}, DenormaliseUCS2{}, table, true, k, HostEnd::RequireShiftIn,
                outLength);
      break;
    case HostUTFMM:
      rc = pipe(fn, NormaliseHost{}, DenormaliseUTF8{}, table, true, k, HostEnd::RequireShiftIn,
                outLength);
      break;
    case HostEucMM:
      // An open run at the end of the input is accepted for an EUC target, whereas the UCS-2 and
      // UTF-8 members above insist on the closing SI.
      rc = pipeWith<Xlt2to4b>(fn, NormaliseHost{}, DenormaliseEuc{}, table, k,
                              HostEnd::AcceptOpenRun, outLength);
      break;
    case SBCStoUCS:
      rc = pipeWith<Xlt1to2>(fn, NormaliseByte{}, DenormaliseUCS2{}, table, k, HostEnd::NotHost,
                             outLength);
      break;
    case SBCStoUTF:
      rc = pipeWith<Xlt1to2>(fn, NormaliseByte{}, DenormaliseUTF8{}, table, k, HostEnd::NotHost,
                             outLength);
      break;
    case PCUCSMM:
    case PCUTFMM:
    case PCEucMM: {
      NormalisePC n = normalisePC(from, &ok);
      if (!ok) break;
      if (m == PCUCSMM) {
        rc = pipe(fn, n, DenormaliseUCS2{}, table, true, k, HostEnd::NotHost, outLength);
      } else if (m == PCUTFMM) {
        rc = pipe(fn, n, DenormaliseUTF8{}, table, true, k, HostEnd::NotHost, outLength);
      } else {
        rc = pipeWith<Xlt2to4b>(fn, n, DenormaliseEuc{}, table, k, HostEnd::NotHost, outLength);
      }
      break;
    }
    case UCSHostMM:
      rc = pipe(fn, NormaliseUCS2{}, DenormaliseHost{}, table, true, k, HostEnd::NotHost,
                outLength);
      break;
    case UCSPCMM:
      rc = pipe(fn, NormaliseUCS2{}, DenormalisePC{}, table, true, k, HostEnd::NotHost,
                outLength);
      break;
    case UCStoSBCS:
      rc = pipeWith<Xlt2to1>(fn, NormaliseUCS2{}, DenormaliseByte{}, table, k, HostEnd::NotHost,
                             outLength);
      break;
    case UCSEucMM:
      rc = pipeWith<Xlt2to4a>(fn, NormaliseUCS2{}, DenormaliseEuc{}, table, k, HostEnd::NotHost,
                              outLength);
      break;
    case UCSUTFMM:
      rc = pipe(fn, NormaliseUCS2{}, DenormaliseUTF8{}, nullptr, false, k, HostEnd::NotHost,
                outLength);
      break;
    case UTFHostMM:
      rc = pipe(fn, NormaliseUTF8{}, DenormaliseHost{}, table, true, k, HostEnd::NotHost,
                outLength);
      break;
    case UTFPCMM:
      rc = pipe(fn, NormaliseUTF8{}, DenormalisePC{}, table, true, k, HostEnd::NotHost,
                outLength);
      break;
    case UTFtoSBCS:
      rc = pipeWith<Xlt2to1>(fn, NormaliseUTF8{}, DenormaliseByte{}, table, k, HostEnd::NotHost,
                             outLength);
      break;
    case UTFEucMM:
      rc = pipeWith<Xlt2to4a>(fn, NormaliseUTF8{}, DenormaliseEuc{}, table, k, HostEnd::NotHost,
                              outLength);
      break;
    case UTFUCSMM:
      rc = pipe(fn, NormaliseUTF8{}, DenormaliseUCS2{}, nullptr, false, k, HostEnd::NotHost,
                outLength);
      break;
    case EucHostMM:
    case EucPCMM:
    case EucUCSMM:
    case EucUTFMM: {
      NormaliseEuc n;
      n.E = xcsEEntryFor(from.Range);
      if (n.E == nullptr) {
        traceText("Conversion failed: source character too long");
        rc = xecX_E_DBCS_ERR;
        k.Out = k.OutStart;
        *outLength = 0;
        break;
      }
      if (m == EucHostMM) {
        rc = pipeWith<Xlt4to2>(fn, n, DenormaliseHost{}, table, k, HostEnd::NotHost, outLength);
      } else if (m == EucPCMM) {
        rc = pipeWith<Xlt4to2>(fn, n, DenormalisePC{}, table, k, HostEnd::NotHost, outLength);
      } else if (m == EucUCSMM) {
        rc = pipeWith<Xlt4to2>(fn, n, DenormaliseUCS2{}, table, k, HostEnd::NotHost, outLength);
      } else {
        rc = pipeWith<Xlt4to2>(fn, n, DenormaliseUTF8{}, table, k, HostEnd::NotHost, outLength);
      }
      break;
    }
    case NoMember:
      break;
  }
  // The lead-byte table could not be built, so nothing ran: the cursor has not moved and the whole
  // input is handed back.
  if (!ok) {
    rc = xecX_E_DBCS_ERR;
    *outLength = 0;
  }
  *in = k.In;
  *inLength = static_cast<u32>(k.InEnd - k.In);
  *out = k.Out;
  XTR_RETURN(rc);
}
