// The pipe messages: every layout built through its header and read back
// at the offsets its protocol fixes (a table per layout), the reply codes,
// and the arithmetic of segments and lengths.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "vkmtest.h"
// The kernel's return codes first: the reason codes that vkapi.h would
// define are then taken from them, once.
#include "zutrc.h"
#include "zimsg.h"
#include "zsl.h"
#include "zst.h"

namespace {

// A field at an offset, read back from the message's bytes.
struct Field {
  // Counted from the first byte of the message, so the odd lead byte that checkLayout puts in
  // front of it is not included.
  u64 Offset;
  // Compared as a whole 32-bit word. A field narrower than that is checked together with its
  // neighbouring bytes, which must hold what the row expects.
  u32 Value;
};

// Copies with memcpy because callers pass odd addresses, where reading through a u32 pointer would
// be undefined. The word comes back in the machine's own byte order, and the expected text words
// are little-endian: "QMNM" is the bytes 51 4D 4E 4D and reads as 0x4D4E4D51.
u32 wordAt(const unsigned char* m, u64 offset) {
  u32 v;
  memcpy(&v, m + offset, 4);
  return v;
}

// Builds a message of a fixed layout with distinct values in its fields and
// checks each at its offset.
template <typename T, typename Fill>
void checkLayout(const char* eye, u32 code, size_t size, Fill fill, std::vector<Field> fields) {
  SCOPED_TRACE(eye);
  // ASSERT leaves only this function, so a layout of the wrong size is reported once and the
  // caller goes on to the next one. Nothing after this line runs with a size that disagrees with
  // the table.
  ASSERT_EQ(sizeof(T), size);
  // One byte more than the message, so that it can start one past the vector's aligned storage and
  // lie at an odd address.
  std::vector<unsigned char> bytes(sizeof(T) + 1, 0xEE);
  unsigned char* m = bytes.data() + 1;  // an unaligned message is fine too
  T t;
  // Clears the padding and every field that the fill leaves alone. Rows that expect 0 for an unset
  // field, and words of which only one byte is set, depend on this.
  memset(&t, 0, sizeof t);
  // The header is written before the fill runs, so a fill must not touch the first twelve bytes:
  // eye-catcher, code and the word at 8 are all compared below. The eye string needs at least four
  // characters.
  zimSetHeader(reinterpret_cast<IPCCMessage*>(&t), zimKind{{eye[0], eye[1], eye[2], eye[3]}, code});
  fill(t);
  memcpy(m, &t, sizeof t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 4), std::string(eye, 4));
  EXPECT_EQ(wordAt(m, 4), code);
  EXPECT_EQ(wordAt(m, 8), 0u);
  // EXPECT rather than ASSERT, so one run lists every misplaced field of a layout, each with its
  // offset.
  for (const Field& f : fields) EXPECT_EQ(wordAt(m, f.Offset), f.Value) << "offset " << f.Offset;
}

// Each call gives the eye-catcher, the code, the exact size, a fill and the rows of offset and
// expected word. A change to a structure must keep all of them, since the offsets are written as
// numbers and do not follow the compiler's layout.
TEST(Messages, FixedLayouts) {
  // The two token bytes pin both ends of the array. It starts at 36, so element 43 is byte 79, the
  // top byte of the little-endian word at 76, which gives 0x55000000. The row for offset 24
  // expects 0 in a word the fill never sets.
  checkLayout<ZMSA>(
      "ZMSA", 1018, 80,
      [](ZMSA& m) {
        m.ProcessId = 11;
        m.ThreadId = 12;
        m.Threaded = 1;
        m.ConnectOptions = 0x8000;
        m.AgentClass = 2;
        m.RecoveryToken[0] = 0x44;
        m.RecoveryToken[43] = 0x55;
      },
      {{12, 11}, {16, 12}, {20, 1}, {24, 0}, {28, 0x8000}, {32, 2}, {36, 0x44}, {76, 0x55000000}});
  // The two ZCP1 structures start at 20 and 88, and the fields inside them are found by offsetof
  // from there. Several later fields hold their own offset as their value, so a failure shows
  // which field was read instead. "CFG!" reads as 0x21474643.
  checkLayout<ZRSA>("ZRSA", 2018, 312,
                    [](ZRSA& m) {
                      m.Reply.CompCode = 2;
                      m.Reply.Reason = 2059;
                      m.AgentPipe.PipeSet.Offset = 21;
                      m.ConnectionPipe.ControlBlock.Offset = 22;
                      m.ControllerPid = 156;
                      m.AgentPid = 160;
                      memcpy(m.QMgrName, "QMNM", 4);
                      m.ConnectionBlock.Offset = 212;
                      m.StartConnection = 1;
                      m.UseCount = 252;
                      m.IdHandle = 256;
                      m.SuspendEvent.QCNumber = 260;
                      m.XAConfigLength = 304;
                      memcpy(m.XAConfig, "CFG!", 4);
                    },
                    {{12, 2},
                     {16, 2059},
                     {20 + offsetof(ZCP1, PipeSet) + offsetof(HSHMEMS, Offset), 21},
                     {88 + offsetof(ZCP1, ControlBlock), 22},
                     {156, 156},
                     {160, 160},
                     {164, 0x4D4E4D51},
                     {212, 212},
                     {248, 1},
                     {252, 252},
                     {256, 256},
                     {260, 260},
                     {304, 304},
                     {308, 0x21474643}});
  // The configuration's length is added to the full 312 bytes, although XAConfig begins at 308 and
  // its first four bytes are already part of that size: 312 + 100 = 412.
  EXPECT_EQ(zimZRSALength(0), 312u);
  EXPECT_EQ(zimZRSALength(100), 412u);
  checkLayout<ZREN>("ZREN", 2011, 20,
                    [](ZREN& m) {
                      m.CompCode = 2;
                      m.Reason = 2195;
                    },
                    {{12, 2}, {16, 2195}});
  checkLayout<ZMSH>("ZMSH", 1020, 16, [](ZMSH& m) { m.EndType = 2; }, {{12, 2}});
  checkLayout<ZRSH>("ZRSH", 2020, 24,
                    [](ZRSH& m) {
                      m.Reply.Reason = 2162;
                      m.ControllerPid = 99;
                    },
                    {{16, 2162}, {20, 99}});
  checkLayout<ZMST>("ZMST", 1021, 48, [](ZMST& m) { m.ConnectionBlock.Offset = 7; }, {{12, 7}});
  checkLayout<ZRST>("ZRST", 2021, 24,
                    [](ZRST& m) {
                      m.Reply.Reason = 2102;
                      m.IdHandle = 0;
                    },
                    {{16, 2102}, {20, 0}});
  // The fill gives the text fields only their first four bytes, which is what one row can compare:
  // "APPL" reads as 0x4C505041 and "USER" as 0x52455355.
  checkLayout<ZMCO>("ZMCO", 1005, 160,
                    [](ZMCO& m) {
                      m.UserNumber = 1001;
                      m.Group = 1002;
                      m.One = 1;
                      m.ProcessId = 24;
                      m.ThreadId = 28;
                      memcpy(m.ApplName, "APPL", 4);
                      m.AccountingToken[0] = 4;
                      m.ConnectionFlags = 15;
                      m.ConnectOptions = 0x80;
                      m.BindingFlags = 1;
                      m.ReuseCount = 104;
                      memcpy(m.UserIdentifier, "USER", 4);
                      m.ProcessValue[0] = 0x78;
                    },
                    {{12, 1001},
                     {16, 1002},
                     {20, 1},
                     {24, 24},
                     {28, 28},
                     {32, 0x4C505041},
                     {60, 4},
                     {92, 15},
                     {96, 0x80},
                     {100, 1},
                     {104, 104},
                     {108, 0x52455355},
                     {120, 0x78}});
  checkLayout<ZRCO>("ZRCO", 2006, 40,
                    [](ZRCO& m) {
                      m.AgentHconn = 5;
                      m.QMgrCCSID = 850;
                      m.MaxMsgLength = 4194304;
                      m.MaxSegmentLength = 1033424;
                      m.ConnectResult = 36;
                    },
                    {{20, 5}, {24, 850}, {28, 4194304}, {32, 1033424}, {36, 36}});
  // The two flags are set together and must read as 3, so they have to stay two distinct bits
  // within the lowest two.
  checkLayout<ZMDI>("ZMDI", 1008, 24,
                    [](ZMDI& m) {
                      m.Request.Hconn = 77;
                      m.Flags = zimDISC_COMMIT | zimDISC_REUSABLE;
                      m.LeaveOpen = 1;
                    },
                    {{12, 77}, {16, 3}, {20, 1}});
  checkLayout<ZRDI>("ZRDI", 2008, 24, [](ZRDI& m) { m.UowLeftActive = 1; }, {{20, 1}});
  checkLayout<ZMCL>("ZMCL", 1003, 24,
                    [](ZMCL& m) {
                      m.Hobj = 16;
                      m.Options = 2;
                    },
                    {{16, 16}, {20, 2}});
  // A handle of -1 is signed in the structure but is read back as an unsigned word, hence
  // 0xFFFFFFFF.
  checkLayout<ZRCL>("ZRCL", 2004, 24, [](ZRCL& m) { m.Hobj = -1; }, {{20, 0xFFFFFFFF}});
  checkLayout<ZMIN>("ZMIN", 1014, 32,
                    [](ZMIN& m) {
                      m.Hobj = 16;
                      m.SelectorCount = 3;
                      m.IntAttrCount = 2;
                      m.CharAttrLength = 48;
                    },
                    {{16, 16}, {20, 3}, {24, 2}, {28, 48}});
  checkLayout<ZMBG>("ZMBG", 1023, 20, [](ZMBG& m) { m.Count = 3; }, {{16, 3}});
  checkLayout<ZRBG>("ZRBG", 2023, 164,
                    [](ZRBG& m) {
                      m.Xid[0] = 9;
                      m.Count = 2;
                    },
                    {{20, 9}, {160, 2}});
  checkLayout<ZMXF>("ZMXF", 1024, 24,
                    [](ZMXF& m) {
                      m.Flags = 1;
                      m.Count = 1;
                    },
                    {{16, 1}, {20, 1}});
  checkLayout<ZMCP>("ZMCP", 1022, 16, [](ZMCP& m) { m.Size = 786600; }, {{12, 786600}});
  // The numbers are those of the second of two segments for a message of 1033425 bytes: 516713
  // went in the first and 516712 are left. TotalLength is that of the whole message, not of this
  // segment.
  checkLayout<ZMSX>("ZMSX", 1025, 32,
                    [](ZMSX& m) {
                      m.SegmentFlag = zimSEGMENT_LAST;
                      m.DataLength = 516712;
                      m.TotalLength = 1033425;
                    },
                    {{12, 0}, {16, 0}, {20, 2}, {24, 516712}, {28, 1033425}});
  // One structure serves several replies that carry only a completion and a reason code, so the
  // eye-catcher and code are arguments and not tied to the type.
  checkLayout<VKIReply>("ZZ01", 9001, 20,
                        [](VKIReply& m) {
                          m.CompCode = 2;
                          m.Reason = 2071;
                        },
                        {{12, 2}, {16, 2071}});
  checkLayout<VKIReply>("ZZZZ", 9999, 20,
                        [](VKIReply& m) {
                          m.CompCode = 2;
                          m.Reason = 2162;
                        },
                        {{12, 2}, {16, 2162}});
  checkLayout<VKIReply>("ZRSX", 2025, 20, [](VKIReply&) {}, {{12, 0}, {16, 0}});
  // ZXAP is checked by its size and two offsets only; it is not built behind a message header
  // here.
  EXPECT_EQ(sizeof(ZXAP), 96u);
  EXPECT_EQ(offsetof(ZXAP, AgentAnchor), 32u);
  EXPECT_EQ(offsetof(ZXAP, SessionSet), 68u);
  EXPECT_EQ(zimZMET_LENGTH, 12u);
  EXPECT_EQ(sizeof(VKIRequest), 16u);  // "ZMCM", "ZMBA"
}

TEST(Messages, VariableLengthsFollowTheCounts) {
  // The fixed part counted here is 36 bytes, four more than the 32 of the ZMIN structure itself.
  // Each selector adds four: 36 + 3 * 4 = 48.
  EXPECT_EQ(zimZMINLength(0), 36u);
  EXPECT_EQ(zimZMINLength(3), 48u);
  // Integer attributes take four bytes each and character attributes their plain length: 24 + 2 *
  // 4 + 48 = 80.
  EXPECT_EQ(zimZRINLength(2, 48), 24u + 8 + 48);
  EXPECT_EQ(zimZMSELength(3, 2, 48), 36u + 12 + 8 + 48);
  EXPECT_EQ(zimZMBGLength(2), 28u);
  EXPECT_EQ(zimZRBGLength(2), 172u);
  EXPECT_EQ(zimZMXFLength(1), 28u);
  // Counts from a caller never wrap and never go negative.
  EXPECT_EQ(zimZMSELength(INT_MAX, INT_MAX, INT_MAX), 36u + 8ull * INT_MAX + INT_MAX);
  // A negative count is taken as none. Used as it stands, -5 would give 36 - 20 = 16, less than
  // the fixed part.
  EXPECT_EQ(zimZMINLength(-5), 36u);
}

// The layouts that embed public structures: offsets from their native
// sizes (OD 344, MD 364, GMO 100, PMO 160), one row per field.
struct EmbeddedCase {
  const char* Name;
  u64 Offset;
  u64 Expected;
};

// Each offset follows from the one before plus the size of what lies there. For ZMP1, OD at 124 +
// 344 gives MD at 468, + 364 gives PMO at 832, + 160 gives Records at 992. Growing an embedded
// structure therefore moves everything behind it and breaks the rows that follow.
const EmbeddedCase kEmbedded[] = {
    {"ZMOP.ConnectOptions", zmop::kConnectOptions, 16},
    {"ZMOP.Options", zmop::kOptions, 20},
    {"ZMOP.OD", zmop::kOD, 24},
    {"ZMOP.ObjectRecords", zmop::kObjectRecords, 368},
    {"ZROP.Hobj", zrop::kHobj, 20},
    {"ZROP.OD", zrop::kOD, 24},
    {"ZROP.ResponseRecords", zrop::kResponseRecords, 368},
    {"ZMGE.Hobj", zmge::kHobj, 20},
    {"ZMGE.MD", zmge::kMD, 24},
    {"ZMGE.GMO", zmge::kGMO, 388},
    {"ZMGE.BufferLength", zmge::kBufferLength, 488},
    {"ZMGE.Length", zmge::kLength, 492},
    {"ZRGE.MD", zrge::kMD, 20},
    {"ZRGE.GMO", zrge::kGMO, 384},
    {"ZRGE.DataLength", zrge::kDataLength, 484},
    {"ZRGE.ResultWord", zrge::kResultWord, 488},
    {"ZRGE.Data", zrge::kData, 492},
    {"ZMPU.Hobj", zmpu::kHobj, 20},
    {"ZMPU.BufferLength", zmpu::kBufferLength, 24},
    {"ZMPU.MD", zmpu::kMD, 28},
    {"ZMPU.PMO", zmpu::kPMO, 392},
    {"ZMPU.Records", zmpu::kRecords, 552},
    {"ZRPU.MD", zrpu::kMD, 20},
    {"ZRPU.PMO", zrpu::kPMO, 384},
    {"ZRPU.Records", zrpu::kRecords, 544},
    {"ZMP1.State1", zmp1::kState1, 20},
    {"ZMP1.State2", zmp1::kState2, 68},
    {"ZMP1.StateWord", zmp1::kStateWord, 116},
    {"ZMP1.BufferLength", zmp1::kBufferLength, 120},
    {"ZMP1.OD", zmp1::kOD, 124},
    {"ZMP1.MD", zmp1::kMD, 468},
    {"ZMP1.PMO", zmp1::kPMO, 832},
    {"ZMP1.Records", zmp1::kRecords, 992},
    {"ZRP1.OD", zrp1::kOD, 20},
    {"ZRP1.MD", zrp1::kMD, 364},
    {"ZRP1.PMO", zrp1::kPMO, 728},
    {"ZRP1.State1", zrp1::kState1, 888},
    {"ZRP1.StateWord", zrp1::kStateWord, 936},
    {"ZRP1.Records", zrp1::kRecords, 940},
    {"ZMBU.Hobj", zmbu::kHobj, 16},
    {"ZMBU.GMO", zmbu::kGMO, 20},
    {"ZMBU.Length", zmbu::kLength, 120},
};

TEST(Messages, EmbeddedLayoutOffsets) {
  for (const EmbeddedCase& c : kEmbedded) EXPECT_EQ(c.Offset, c.Expected) << c.Name;
  // The request grows by 96 bytes for each object record, the reply by only 8 for each response
  // record: 2 * 96 = 192 against 2 * 8 = 16.
  EXPECT_EQ(zimZMOPLength(2), 368u + 192);
  EXPECT_EQ(zimZROPLength(2), 368u + 16);
  EXPECT_EQ(zimZMPULength(48, 1000), 552u + 48 + 1000);
  EXPECT_EQ(zimZRPULength(48, 3), 544u + 48 + 24);
  // Arguments are the record bytes, the number of objects and the data length: 992 + 24 + 2 * 96 +
  // 10 = 1218.
  EXPECT_EQ(zimZMP1Length(24, 2, 10), 992u + 24 + 192 + 10);
  EXPECT_EQ(zimZRP1Length(24, 2), 940u + 24 + 16);
}

// A put request built through the offsets and read back field by field,
// in a buffer that is not aligned for the structures' pointers.
TEST(Messages, EmbeddedStructuresRoundTripUnaligned) {
  VKMD md{};
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = 2;
  md.Persistence = 1;
  md.OriginalLength = 12345;
  VKPMO pmo{};
  memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = 2;
  pmo.RecsPresent = 2;
  pmo.PutMsgRecFields = VKPMRF_MSG_ID;
  pmo.PutMsgRecPtr = &md;  // an address in this process; meaningless beyond
  const VKLONG length = 5;
  // The sizing takes 48 bytes of put records and 5 of data, and one byte more makes the message
  // start at an odd address.
  std::vector<unsigned char> bytes(1 + zimZMPULength(48, length));
  unsigned char* m = bytes.data() + 1;
  // Takes the put request by its position in zimRequests. The zimIs check below fails if the table
  // is reordered and another request lands at index 10.
  zimSetHeader(reinterpret_cast<IPCCMessage*>(m), zimRequests[10]);
  zimPut<VKHCONN>(m, 12, 0x00050003);
  zimPut<VKLONG>(m, zmpu::kConnectOptions, 0x80);
  zimPut<VKHOBJ>(m, zmpu::kHobj, 9);
  zimPut<VKLONG>(m, zmpu::kBufferLength, length);
  zimPut(m, zmpu::kMD, md);
  zimPut(m, zmpu::kPMO, pmo);
  memset(m + zmpu::kRecords, 0x11, 48);
  memcpy(m + zmpu::kRecords + 48, "HELLO", 5);
  EXPECT_TRUE(zimIs(m, zimKind{{'Z', 'M', 'P', 'U'}, zimPUT}));
  // From here the offsets are plain numbers instead of the zmpu constants used for writing, so a
  // constant that is wrong shows up instead of cancelling itself out.
  EXPECT_EQ(wordAt(m, 24), 5u);
  EXPECT_EQ(wordAt(m, 28 + offsetof(VKMD, Persistence)), 1u);
  EXPECT_EQ(wordAt(m, 28 + offsetof(VKMD, OriginalLength)), 12345u);
  EXPECT_EQ(wordAt(m, 392 + offsetof(VKPMO, RecsPresent)), 2u);
  // zimGet returns a copy in an aligned variable. Pointing a VKMD at these bytes would not do, as
  // the message starts at an odd address.
  const VKMD md2 = zimGet<VKMD>(m, zmpu::kMD);
  const VKPMO pmo2 = zimGet<VKPMO>(m, zmpu::kPMO);
  EXPECT_EQ(memcmp(&md2, &md, sizeof md), 0);
  EXPECT_EQ(pmo2.PutMsgRecFields, VKPMRF_MSG_ID);
  // The data follows the records directly: 552 + 48 = 600.
  EXPECT_EQ(memcmp(m + 600, "HELLO", 5), 0);
}

// Replies: "ZR" and the request's last letters; the request's code plus
// 1000 but for close, commit and connect.
TEST(Messages, EveryRequestsReply) {
  for (const zimKind& r : zimRequests) {
    const zimKind reply = zimReplyKind(r);
    // The length is given because the four characters of an eye-catcher have no terminating null.
    const std::string eye(r.EyeCatcher, 4);
    EXPECT_EQ(std::string(reply.EyeCatcher, 2), "ZR") << eye;
    EXPECT_EQ(std::string(reply.EyeCatcher + 2, 2), eye.substr(2)) << eye;
    // The three exceptions are one higher than the general rule would make them: 1003 gives 2004
    // and not 2003, while 1008 gives 2008.
    const u32 expected = r.Code == 1003   ? 2004
                         : r.Code == 1004 ? 2005
                         : r.Code == 1005 ? 2006
                                          : r.Code + 1000;
    EXPECT_EQ(reply.Code, expected) << eye;
  }
  EXPECT_EQ(zimReplyCode(1001), 2001u);
  EXPECT_EQ(zimReplyCode(1003), 2004u);
  EXPECT_EQ(zimReplyCode(1004), 2005u);
  EXPECT_EQ(zimReplyCode(1005), 2006u);
  EXPECT_EQ(zimReplyCode(1008), 2008u);
  EXPECT_EQ(zimReplyCode(1025), 2025u);
  // Pins the size of the table, so adding or removing a request means changing this number too.
  EXPECT_EQ(std::size(zimRequests), 20u);
  EXPECT_EQ(VKRC_UNEXPECTED_ERROR, 2195u);
}

// Segments.  M from the default tuning: IPCCExtensionSize 1,098,960 is
// nineteen granules of the normalised IPCCInitSetSize (six of 9,216 + 424).
constexpr i32 kDefaultExtensionSize = 19 * (6 * (9216 + 424));
// The default extension size less 65,536: 1,098,960 - 65,536 = 1,033,424. It is the most a request
// may carry before it is split.
constexpr u64 kM = 1033424;
constexpr VKLONG kMaxMsgLength = 4194304;

struct SegmentCase {
  const char* Name;
  // Selects the planner: zimReplySegments when true, zimRequestSegments when false. The two split
  // a long message differently.
  bool Reply;
  u64 Length;
  // For a request this is the number of segments sent. For a reply it is the length divided by M
  // and rounded up, which is not the number of pieces, since those carry at most 65,536 bytes.
  u64 Count;
  u64 DataLength;
  // The data plus a 32-byte segment header when the message is split; the bare length when it goes
  // whole.
  u64 MessageSize;
  u64 LastSegment;
};

// A request is divided evenly: M + 1 = 1033425 over 2 segments is 516713 rounded up, leaving
// 516712. A reply is cut at 65,536: a get of 4 MiB needs 4194796 bytes, which is 64 full pieces
// and one of 492, though its Count is 5.
const SegmentCase kSegments[] = {
    {"RequestOfExactlyM", false, kM, 1, kM, kM, kM},
    {"RequestOfMPlus1", false, kM + 1, 2, 516713, 516713 + 32, 516712},
    {"PutOf3MiB", false, zimZMPULength(0, 3145728), 4, 786570, 786602, 3146280 - 3 * 786570},
    {"ShortRequest", false, 492, 1, 492, 492, 492},
    {"GetOf4MiB", true, zimGetReplyLength(4194304, kMaxMsgLength), 5, 65536, 65568,
     4194796 - 64 * 65536},
    {"GetOfNothing", true, zimGetReplyLength(0, kMaxMsgLength), 1, 492, 492, 492},
    {"GetJustAboveC", true, kM + 1, 2, 65536, 65568, kM + 1 - 15 * 65536},
};

TEST(Segments, FromTheDefaultTuning) {
  EXPECT_EQ(kDefaultExtensionSize, 1098960);
  EXPECT_EQ(zimSegmentLimit(kDefaultExtensionSize), kM);
  // The limit is the extension size less 65,536 but never under 65,536 in these cases: here the
  // subtraction would leave 0, and the next line is where it gives exactly 65,536.
  EXPECT_EQ(zimSegmentLimit(65536), 65536u);
  EXPECT_EQ(zimSegmentLimit(131072), 65536u);
  EXPECT_EQ(zimSegmentLimit(4500000), 4500000u - 65536);
  EXPECT_EQ(zimZMPULength(0, 3145728), 3146280u);
  EXPECT_EQ(zimGetReplyLength(4194304, kMaxMsgLength), 4194796u);
  for (const SegmentCase& c : kSegments) {
    SCOPED_TRACE(c.Name);
    const zimSegmentPlan p =
        c.Reply ? zimReplySegments(c.Length, kM) : zimRequestSegments(c.Length, kM);
    EXPECT_EQ(p.Count, c.Count);
    EXPECT_EQ(p.DataLength, c.DataLength);
    EXPECT_EQ(p.MessageSize, c.MessageSize);
    EXPECT_EQ(p.segmented(), c.Count > 1);
    // The segments carry the message whole and in order; the last what is left.
    u64 carried = 0, k = 0, last = 0;
    // Runs until all bytes are carried and not up to p.Count, because a reply takes more pieces
    // than its Count.
    for (; carried < c.Length; ++k) {
      last = zimSegmentBytes(p, c.Length, k);
      // Must be an ASSERT: a piece of 0 bytes would leave carried unchanged and the loop would
      // never end.
      ASSERT_GT(last, 0u);
      ASSERT_LE(last, p.DataLength);
      carried += last;
    }
    EXPECT_EQ(carried, c.Length);
    EXPECT_EQ(last, c.LastSegment);
    // Replies are left out because their number of pieces differs from Count, for example 65
    // against 5 for the get of 4 MiB.
    if (p.segmented() && !c.Reply) {
      EXPECT_EQ(k, p.Count);
    }
  }
  // The index starts at 0, so of four segments number 3 is the last. With two there is no middle
  // one: index 1 is already the last.
  EXPECT_EQ(zimSegmentFlag(0, 4), zimSEGMENT_FIRST);
  EXPECT_EQ(zimSegmentFlag(1, 4), zimSEGMENT_MIDDLE);
  EXPECT_EQ(zimSegmentFlag(3, 4), zimSEGMENT_LAST);
  EXPECT_EQ(zimSegmentFlag(1, 2), zimSEGMENT_LAST);
}

// A get buffer of 0x7FFFFFFF with the complete-message option: the binding
// is asked for the whole buffer, but the reply is sized for the longest
// message there can be, in 64 bits.
TEST(Segments, TheLargestGetBufferIsSizedWithoutOverflow) {
  constexpr VKLONG kLargest = 0x7FFFFFFF;
  EXPECT_EQ(zimGetTransferLength(kLargest, kMaxMsgLength, VKGMO_COMPLETE_MSG), u64{0x7FFFFFFF});
  // Without the option the transfer is cut to the longest message allowed, whatever the size of
  // the buffer.
  EXPECT_EQ(zimGetTransferLength(kLargest, kMaxMsgLength, 0), u64(kMaxMsgLength));
  // Adding 492 to 0x7FFFFFFF would overflow a signed 32-bit length. Capped first, the sum is
  // 4194304 + 492 = 4194796.
  EXPECT_EQ(zimGetReplyLength(kLargest, kMaxMsgLength), u64(kMaxMsgLength) + 492);
  // A negative buffer length counts as no data, which leaves the 492 bytes that come before the
  // data in the reply.
  EXPECT_EQ(zimGetReplyLength(-1, kMaxMsgLength), 492u);
  const zimSegmentPlan p = zimReplySegments(zimGetReplyLength(kLargest, kMaxMsgLength), kM);
  // The same plan as for a get of 4 MiB, since both lengths are capped to the same value.
  EXPECT_EQ(p.Count, 5u);
  EXPECT_EQ(p.MessageSize, 65568u);
}

}  // namespace
