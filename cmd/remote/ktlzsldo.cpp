// The default and system objects of a queue manager (zslqm.h), made
// through an open connection: the queues, the process and the namelist
// through the service-provider define, the channels through the channel
// definition file and the client channel table.  One failing object never
// stops the run: it is counted and reported in the queue manager's error
// log, and the next one is tried; the counts reach the operator as 0x8048.
//
// Every selector names its object blank-padded to 48 characters, as the
// kernel keeps names.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "lpi.h"
#include "xcsfault.h"
#include "zslqm.h"
#include "zst.h"

namespace {

// A first define answers this when the name is already taken. zslDefine then either defines again
// with replace or leaves the object as it is.
constexpr VKLONG kObjectExists = 4001;
// The read of a channel definition can answer this as well as 0, and channelState takes both to
// mean that the channel is there.
constexpr xcsRC kChannelExists = 0x10809902;
constexpr xcsRC kChannelMissing = 0x20009519;
// Only codes with this bit are reported when a file is closed. For example, 0x10809902 does not
// have it and 0x20009519 does.
constexpr u32 kErrorBit = 0x20000000;
constexpr u32 kNameLen = 48;
constexpr u32 kChannelNameLen = 20;

// Selectors.
enum : VKLONG {
  // The integer attributes have the numbers below 2001 and the character attributes those from
  // 2001 up. A Kind keeps the two groups in separate lists, because their values travel in
  // separate buffers.
  APPLTYPE = 1, DEFSOPT = 4, DEFPSIST = 5, DEFPRTY = 6, DEFTYPE = 7, HARDENBO = 8, GET = 9,
  PUT = 10, USAGE = 12, MAXMSGL = 13, MAXDEPTH = 15, MSGDLVSQ = 16, RETINTVL = 21,
  BOTHRESH = 22, SHARE = 23, TRIGGER = 24, TRIGMPRI = 26, TRIGTYPE = 28, TRIGDPTH = 29,
  DISTL = 34, QDEPTHHI = 40, QDEPTHLO = 41, QDPMAXEV = 42, QDPHIEV = 43, QDPLOEV = 44,
  SCOPE = 45, QSVCIEV = 46, QSVCINT = 54, DEFBIND = 61,
  APPLICID = 2001, TARGQ = 2002, ENVRDATA = 2007, INITQ = 2008, NLDESCR = 2009,
  PRDESCR = 2011, PROCESS = 2012, QDESCR = 2013, RQMNAME = 2017, RNAME = 2018,
  BOQNAME = 2019, NAMES = 2020, USERDATA = 2021, TRIGDATA = 2023, XMITQ = 2024,
  CLUSTER = 2029, CLUSNL = 2030,
};

// Length is the attribute's size in bytes within the one character buffer that defineRow builds.
// No value is kept here, because every area starts blank.
struct CharAttr {
  VKLONG Selector;
  u32 Length;
};
// Serves both for the defaults of a kind and for the changes of a single row, which are matched by
// Selector.
struct IntAttr {
  VKLONG Selector;
  VKLONG Value;
};

// The attributes of one kind of object, with the values of its default
// object: character attributes first (blank), then the integers.
struct Kind {
  i32 Type;
  // The order is the layout of the character buffer. The description must stay first, because
  // defineRow copies it to offset 0 without looking up its selector.
  std::vector<CharAttr> Chars;
  std::vector<IntAttr> Ints;
};

// Built at the first call and shared from then on, so callers must take a copy before changing a
// value. The seven character areas add up to 368 bytes, and 27 integers follow. modelKind derives
// from these lists, so an attribute added here reaches the model queue too unless it is filtered
// out there.
const Kind& localKind() {
  static const Kind k{lpiOT_LOCAL_Q,
                      {{QDESCR, 64}, {PROCESS, 48}, {BOQNAME, 48}, {INITQ, 48}, {TRIGDATA, 64},
                       {CLUSTER, 48}, {CLUSNL, 48}},
                      {{GET, 0}, {PUT, 0}, {DEFPRTY, 0}, {DEFPSIST, 0}, {MAXDEPTH, 5000},
                       {MAXMSGL, 4194304}, {BOTHRESH, 0}, {SHARE, 1}, {DEFSOPT, 2},
                       {HARDENBO, 1}, {MSGDLVSQ, 0}, {RETINTVL, 999999999}, {USAGE, 0},
                       {TRIGGER, 0}, {TRIGTYPE, 1}, {TRIGDPTH, 1}, {TRIGMPRI, 0},
                       {QDEPTHHI, 80}, {QDEPTHLO, 20}, {QDPMAXEV, 1}, {QDPHIEV, 0},
                       {QDPLOEV, 0}, {QSVCINT, 999999999}, {QSVCIEV, 0}, {DISTL, 0},
                       {SCOPE, 1}, {DEFBIND, 0}}};
  return k;
}
// The local queue's attributes without the cluster ones, SCOPE and
// DEFBIND, and DEFTYPE 3 (temporary dynamic) at the end.
const Kind& modelKind() {
  static const Kind k = [] {
    Kind m{lpiOT_MODEL_Q, {}, {}};
    for (const CharAttr& c : localKind().Chars)
      if (c.Selector != CLUSTER && c.Selector != CLUSNL) m.Chars.push_back(c);
    // The loop variable is a copy, so the changes to SHARE and DEFSOPT below do not reach the
    // local queue's shared list.
    for (IntAttr i : localKind().Ints) {
      if (i.Selector == SCOPE || i.Selector == DEFBIND) continue;
      if (i.Selector == SHARE) i.Value = 0;
      if (i.Selector == DEFSOPT) i.Value = 4;
      m.Ints.push_back(i);
    }
    // Two of the 27 local integers are dropped and this one is added, so a model queue is defined
    // with 26.
    m.Ints.push_back({DEFTYPE, 3});
    return m;
  }();
  return k;
}
const Kind& aliasKind() {
  static const Kind k{lpiOT_ALIAS_Q,
                      {{QDESCR, 64}, {TARGQ, 48}, {CLUSTER, 48}, {CLUSNL, 48}},
                      {{GET, 0}, {PUT, 0}, {DEFPRTY, 0}, {DEFPSIST, 0}, {SCOPE, 1}, {DEFBIND, 0}}};
  return k;
}
const Kind& remoteKind() {
  static const Kind k{lpiOT_REMOTE_Q,
                      {{QDESCR, 64}, {RNAME, 48}, {RQMNAME, 48}, {XMITQ, 48}, {CLUSTER, 48},
                       {CLUSNL, 48}},
                      {{PUT, 0}, {DEFPRTY, 0}, {DEFPSIST, 0}, {SCOPE, 1}, {DEFBIND, 0}}};
  return k;
}
const Kind& processKind() {
  static const Kind k{lpiOT_PROCESS,
                      {{PRDESCR, 64}, {APPLICID, 256}, {USERDATA, 128}, {ENVRDATA, 128}},
                      {{APPLTYPE, 6}}};
  return k;
}
// The name area has room for 256 names and goes empty: the namelist gets
// no names.
const Kind& namelistKind() {
  // The character buffer takes 64 + 256 * 48 = 12352 bytes. There are no integers, so a change in
  // a namelist's row would have no effect.
  static const Kind k{lpiOT_NAMELIST, {{NLDESCR, 64}, {NAMES, 256 * 48}}, {}};
  return k;
}

// One object of the table: its kind, description and the integers that
// differ from its kind's default.
struct ObjectRow {
  const char* Name;
  // A function and not a reference, so that a kind is built when a row is first defined and the
  // table does not depend on the order in which static objects are initialised.
  const Kind& (*KindOf)();
  // Null leaves the description blank. A text may have at most 64 characters, the size of the
  // first character area, since its whole length is copied.
  const char* Descr;
  // A change takes effect only when its selector is in the kind's integer list; any other is
  // passed over without a report.
  std::initializer_list<IntAttr> Changes;
};

// Objects 1 to 19 (objects 20 to 29 are the channels below).
const ObjectRow kObjects[] = {
    {"SYSTEM.DEFAULT.LOCAL.QUEUE", localKind, nullptr, {}},
    {"SYSTEM.DEFAULT.MODEL.QUEUE", modelKind, nullptr, {}},
    {"SYSTEM.DEFAULT.ALIAS.QUEUE", aliasKind, nullptr, {}},
    {"SYSTEM.DEFAULT.REMOTE.QUEUE", remoteKind, nullptr, {}},
    {"SYSTEM.DEFAULT.INITIATION.QUEUE", localKind, "Halvoren Default Initiation Queue",
     {{MAXDEPTH, 1000}, {MAXMSGL, 1000}, {TRIGTYPE, 0}}},
    {"SYSTEM.ADMIN.COMMAND.QUEUE", localKind, "Halvoren Administration Command Queue",
     {{MAXDEPTH, 3000}, {MAXMSGL, 9000}, {SHARE, 0}, {DEFSOPT, 4}, {TRIGTYPE, 0}}},
    {"SYSTEM.TXPK.INITIATION.QUEUE", localKind, "Halvoren Default TXPK Initiation queue",
     {{MAXDEPTH, 1000}, {MAXMSGL, 1000}, {TRIGTYPE, 0}}},
    {"SYSTEM.VKSC.REPLY.QUEUE", modelKind, "Halvoren VKSC Reply Queue",
     {{MAXDEPTH, 3000}, {MAXMSGL, 9000}, {TRIGTYPE, 0}}},
    {"SYSTEM.DEAD.LETTER.QUEUE", localKind, "Halvoren Default Dead Letter Queue",
     {{MAXDEPTH, 640000}, {TRIGTYPE, 0}}},
    {"SYSTEM.DEFAULT.PROCESS", processKind, nullptr, {}},
    {"SYSTEM.CHANNEL.INITQ", localKind, "Halvoren Channel Initiation Queue",
     {{MAXDEPTH, 1000}, {MAXMSGL, 2000}, {SHARE, 0}, {DEFSOPT, 4}, {TRIGTYPE, 0}}},
    {"SYSTEM.CHANNEL.SYNCQ", localKind, "Halvoren Channel Sync Queue",
     {{DEFPSIST, 1}, {MAXDEPTH, 20000}, {MAXMSGL, 20000}, {TRIGTYPE, 0}, {QDEPTHLO, 40}}},
    {"SYSTEM.ADMIN.QMGR.EVENT", localKind, "Halvoren Queue Manager Related Event Queue",
     {{MAXDEPTH, 3000}, {MAXMSGL, 9000}, {SHARE, 0}, {DEFSOPT, 4}, {TRIGTYPE, 0}}},
    {"SYSTEM.ADMIN.PERFM.EVENT", localKind, "Halvoren Performance Related Event Queue",
     {{MAXDEPTH, 3000}, {MAXMSGL, 9000}, {SHARE, 0}, {DEFSOPT, 4}, {TRIGTYPE, 0}}},
    {"SYSTEM.ADMIN.CHANNEL.EVENT", localKind, "Halvoren Channel Related Event Queue",
     {{MAXDEPTH, 3000}, {MAXMSGL, 9000}, {SHARE, 0}, {DEFSOPT, 4}, {TRIGTYPE, 0}}},
    {"SYSTEM.CLUSTER.TRANSMIT.QUEUE", localKind, "Halvoren Cluster Transmission Queue",
     {{MAXDEPTH, 640000}, {USAGE, 1}}},
    {"SYSTEM.CLUSTER.COMMAND.QUEUE", localKind, "Halvoren Cluster Command Queue",
     {{MAXDEPTH, 640000}}},
    {"SYSTEM.CLUSTER.REPOSITORY.QUEUE", localKind, "Halvoren Cluster Repository Queue",
     {{MAXDEPTH, 640000}}},
    {"SYSTEM.DEFAULT.NAMELIST", namelistKind, nullptr, {}},
};
// The repository manager's objects, by their numbers in the table.
constexpr u32 kReposObjects[] = {12, 11, 16, 17, 18, 19};

struct Channel {
  const char* Name;
  i32 Type;
};
// The position matters: zslCreateDefaultObjects treats entries 0 to 3, 4 to 6 and 7 onward
// differently, and zslCreateReposObjects starts at 7. An entry put in the middle shifts these
// ranges, so the loop bounds must change with it.
constexpr Channel kFileChannels[] = {
    {"SYSTEM.DEF.SENDER", 1},    {"SYSTEM.DEF.SERVER", 2},    {"SYSTEM.DEF.RECEIVER", 3},
    {"SYSTEM.DEF.REQUESTER", 4}, {"SYSTEM.DEF.SVRCONN", 7},   {"SYSTEM.AUTO.RECEIVER", 3},
    {"SYSTEM.AUTO.SVRCONN", 7},  {"SYSTEM.DEF.CLUSSDR", 9},   {"SYSTEM.DEF.CLUSRCVR", 8},
};
constexpr u32 kFileChannelCount = sizeof kFileChannels / sizeof kFileChannels[0];
// Kept out of the table above because it is written through a separate open, the one that passes
// "*".
constexpr Channel kClientChannel = {"SYSTEM.DEF.CLNTCONN", 6};
constexpr char kAutoDescr[] = "Auto-defined by";

// The replace flag of the run.
u32 gReplace = 0;

// An object that exists already and is not to be replaced raises none of the three, so their sum
// can be smaller than the number of objects tried.
struct Counts {
  u32 Created = 0, Replaced = 0, Failed = 0;
};

// The selector of a queue, process or namelist.
LOS selectorOf(i32 type, const char* name) {
  LOS los{};
  memcpy(los.StrucId, "LOS ", 4);
  los.Version = lpiLOS_VERSION_1;
  los.ObjectType = type;
  // The blanks go in first and the name over them. "SYSTEM.DEFAULT.PROCESS" has 22 characters, so
  // 26 blanks remain; a name of 48 would fill the field with no terminator.
  memset(los.ObjectName, ' ', sizeof los.ObjectName);
  memcpy(los.ObjectName, name, strnlen(name, kNameLen));
  memset(los.UserIdentifier, ' ', sizeof los.UserIdentifier);
  return los;
}

// One object of the table through zslDefine.
void defineRow(VKHCONN hconn, HSUBPOOL subpool, const char* qmName, u32 quiet, Counts& n,
               const ObjectRow& row) {
  const Kind& kind = row.KindOf();
  std::vector<VKLONG> selectors;
  std::vector<VKLONG> ints;
  size_t charLength = 0;
  // The character selectors come first and the integer ones after them. The value buffers hold no
  // selectors of their own, so their contents are matched to this list by order alone.
  for (const CharAttr& c : kind.Chars) {
    selectors.push_back(c.Selector);
    charLength += c.Length;
  }
  // Blank is the default of every character attribute, so only the description and the name area
  // need any further work.
  std::vector<char> chars(charLength, ' ');
  if (row.Descr != nullptr) memcpy(chars.data(), row.Descr, strlen(row.Descr));
  // The name area of a namelist goes without content: zeros, which the
  // kernel's define reads as no names (a count of 0).
  size_t at = 0;
  for (const CharAttr& c : kind.Chars) {
    if (c.Selector == NAMES) memset(chars.data() + at, 0, c.Length);
    at += c.Length;
  }
  for (IntAttr i : kind.Ints) {
    // Every change is compared, with no early end, so if a row named a selector twice the later
    // value would win. For the initiation queue, MAXDEPTH goes from 5000 to 1000 here.
    for (const IntAttr& change : row.Changes)
      if (change.Selector == i.Selector) i.Value = change.Value;
    // Selector and value are added in the same turn to keep the two lists in step: for a local
    // queue, selectors[7] is GET and its value is ints[0].
    selectors.push_back(i.Selector);
    ints.push_back(i.Value);
  }
  LOS los = selectorOf(kind.Type, row.Name);
  // The return value is not looked at, because zslDefine gives xcsOK whatever happens. The outcome
  // is in the three counts, which it raises through these pointers.
  zslDefine(hconn, subpool, qmName, quiet, &n.Created, &n.Replaced, &n.Failed, &los,
            static_cast<VKLONG>(selectors.size()), selectors.data(),
            static_cast<VKLONG>(ints.size()), ints.data(), static_cast<VKLONG>(charLength),
            chars.data());
}

// The start of every new channel definition.
ChannelDefinition channelTemplate() {
  ChannelDefinition d;
  // Fields that are not set below stay zero. The character fields need blanks instead, which is
  // why they are filled one by one afterwards.
  memset(&d, 0, sizeof d);
  // Every character field of the public part blank.
  for (auto [field, length] : std::initializer_list<std::pair<char*, size_t>>{
           {d.Desc, sizeof d.Desc}, {d.QMgrName, sizeof d.QMgrName},
           {d.XmitQName, sizeof d.XmitQName}, {d.ShortConnectionName, sizeof d.ShortConnectionName},
           {d.MCAName, sizeof d.MCAName}, {d.ModeName, sizeof d.ModeName},
           {d.TpName, sizeof d.TpName}, {d.SecurityExit, sizeof d.SecurityExit},
           {d.MsgExit, sizeof d.MsgExit}, {d.SendExit, sizeof d.SendExit},
           {d.ReceiveExit, sizeof d.ReceiveExit}, {d.SecurityUserData, sizeof d.SecurityUserData},
           {d.MsgUserData, sizeof d.MsgUserData}, {d.SendUserData, sizeof d.SendUserData},
           {d.ReceiveUserData, sizeof d.ReceiveUserData},
           {d.UserIdentifier, sizeof d.UserIdentifier}, {d.Password, sizeof d.Password},
           {d.MCAUserIdentifier, sizeof d.MCAUserIdentifier},
           {d.ConnectionName, sizeof d.ConnectionName},
           {d.RemoteUserIdentifier, sizeof d.RemoteUserIdentifier},
           {d.RemotePassword, sizeof d.RemotePassword}, {d.MsgRetryExit, sizeof d.MsgRetryExit},
           {d.MsgRetryUserData, sizeof d.MsgRetryUserData}})
    memset(field, ' ', length);
  // Only the first byte is made blank and the rest of the name stays zero, so nameChannel has to
  // run before the definition is written.
  d.ChannelName[0] = ' ';
  d.Version = 6;
  d.TransportType = 2;
  d.BatchSize = 50;
  d.DiscInterval = 6000;
  d.ShortRetryCount = 10;
  d.ShortRetryInterval = 60;
  d.LongRetryCount = 999999999;
  d.LongRetryInterval = 1200;
  d.SeqNumberWrap = 999999999;
  // 4 * 1024 * 1024 bytes, the same limit as MAXMSGL in the local queue's defaults.
  d.MaxMsgLength = 4194304;
  d.PutAuthority = 1;
  d.MCAType = 1;
  d.MsgRetryCount = 10;
  d.MsgRetryInterval = 1000;
  d.HeartbeatInterval = 300;
  d.NonPersistentMsgSpeed = 2;
  d.StrucLength = static_cast<i32>(rrxCHANNEL_PUBLIC_LENGTH);
  d.ExitNameLength = 128;
  d.ExitDataLength = 32;
  d.ExitListsLen = 6;
  memset(d.LongMCAUserId, ' ', sizeof d.LongMCAUserId);
  memset(d.ExitLists, 0x01, 6);
  return d;
}

void nameChannel(ChannelDefinition& d, const char* name, i32 type) {
  // Blanking the whole field matters when one definition is used for several channels.
  // "SYSTEM.AUTO.RECEIVER" fills all 20 characters and "SYSTEM.AUTO.SVRCONN" has 19, so without
  // this the second name would keep the final R of the first.
  memset(d.ChannelName, ' ', sizeof d.ChannelName);
  memcpy(d.ChannelName, name, strnlen(name, kChannelNameLen));
  d.ChannelType = type;
  // The value is set for types 8 and 9 and not put back for others. These two types are therefore
  // given a fresh template through zslDefineChl and do not share a definition with other channels.
  if (type == 8 || type == 9) d.MCAType = 2;
}

// Whether a channel is in the file: 1 it is, 0 it is not, -1 the read
// failed (counted and reported).
int channelState(HSUBPOOL subpool, const char* qmName, Counts& n, RCHN* file, RWRK* work,
                 const char* name) {
  // Exactly 20 characters padded with blanks and no terminator, so it must not be used as a C
  // string. Messages take name instead.
  char key[kChannelNameLen];
  memset(key, ' ', sizeof key);
  memcpy(key, name, strnlen(name, sizeof key));
  // The record that is read is dropped on return; only the return code is of interest.
  alignas(8) u8 buffer[rrxCHANNEL_RECORD_LENGTH];
  u16 length = sizeof buffer;
  const xcsRC rc = rrxReadChannelDef(file, key, 0, &length, buffer, work);
  if (rc == 0 || rc == kChannelExists) return 1;
  if (rc == kChannelMissing) return 0;
  // The failure is counted here, so a caller that gets -1 only has to skip the channel. Counting
  // it again would make one channel look like two failures.
  ++n.Failed;
  zslCrDefObjsErrHandler(subpool, qmName, rc, name);
  return -1;
}

void writeChannel(HSUBPOOL subpool, const char* qmName, Counts& n, RCHN* file, RWRK* work,
                  const ChannelDefinition& d, const char* name, bool existed) {
  const xcsRC rc = rrxWriteChannelDef(file, &d, work);
  if (rc == 0) {
    // existed is what channelState found before the write. It chooses the counter only and has no
    // influence on the write itself.
    ++(existed ? n.Replaced : n.Created);
  } else {
    ++n.Failed;
    zslCrDefObjsErrHandler(subpool, qmName, rc, name);
  }
}

void defineChannel(HSUBPOOL subpool, const char* qmName, Counts& n, RCHN* file, RWRK* work,
                   const Channel& c) {
  zslDefineChl(subpool, qmName, &n.Created, &n.Replaced, &n.Failed, file, work, c.Name, c.Type);
}

// A failed close is recorded but not added to the failed count, since the channels written before
// it have been counted already.
void closeFile(RCHN* file, RWRK* work) {
  const xcsRC rc = rrxCloseChannelDef(file, work);
  if ((rc & kErrorBit) != 0)
    xcsPDCR(fn32::zslCreateDefaultObjects, 1, rc, xcsMakeInserts(rc), nullptr, 0);
}

// The work structure of the run's channel calls: the connection, its
// subpool and the calling thread.
RWRK* channelWork(VKHCONN hconn, HSUBPOOL subpool, RERR* error) {
  RWRK* work = nullptr;
  // The block is cleared and marked before the allocation, because openFile reads its ReturnCode
  // when there is no work structure.
  memset(error, 0, sizeof *error);
  memcpy(error->StrucId, "RERR", 4);
  // Null does not end the run. The callers pass it on to openFile, which reports the recorded
  // error and returns no handle.
  if (cccAllocWork(error, &work) != 0) return nullptr;
  work->Hconn = hconn;
  HSUBPOOL pool = subpool;
  VKLONG cc = 0, reason = 0;
  // Asks for the subpool that belongs to the connection. If the query fails, the caller's own
  // subpool is used.
  lpiQueryHpool(hconn, &pool, &cc, &reason);
  work->Subpool = cc == 0 ? pool : subpool;
  return work;
}

// The open of a definition file, its failure reported (the error the open
// recorded, then the object named): the handle, or null.
RCHN* openFile(HSUBPOOL subpool, const char* qmName, RWRK* work, RERR* error, const char* which,
               const char* objectName) {
  RCHN* file = nullptr;
  // Without a work structure no open is tried, and the code recorded by the failed allocation
  // stands in for the result of the open.
  xcsRC rc = work != nullptr ? rrxOpenChannelDef(rrxOPEN_UPDATE, 0, which, &file, work)
                             : error->ReturnCode;
  if (rc == 0 && file != nullptr) return file;
  // Reached when the code says success but there is no handle, so that the failure is not reported
  // with reason 0.
  if (rc == 0) rc = rrcE_BAD_PARAMETER;
  rrxReportError(subpool, work != nullptr ? &work->Error : error, 0);
  zslCrDefObjsErrHandler(subpool, qmName, rc, objectName);
  return nullptr;
}

void showCounts(HSUBPOOL subpool, u32 quiet, const Counts& n) {
  char failed[16];
  // The third count goes into the message as text, after two numeric inserts. An unsigned 32-bit
  // number has at most 10 digits, so 16 bytes are enough.
  snprintf(failed, sizeof failed, "%u", n.Failed);
  const XMSA inserts = xcsMakeInserts(n.Created, n.Replaced, failed);
  // quiet suppresses only the display; the counts are written to the error log in either case.
  if (!quiet) oooDisplayMessage(0x8048, inserts);
  oooStoreMsgInErrLog(subpool, 0x8048, inserts);
}

}  // namespace

// Tries a plain define first and repeats it with replace only when the name is taken and the run
// allows it. This is how created and replaced objects are told apart. The counts are raised in
// place, and the result is xcsOK even when the define failed.
XCS_API xcsRC zslDefine(VKHCONN hconn, HSUBPOOL subpool, const char* qmName, u32 quiet,
                        u32* created, u32* replaced, u32* failed, LOS* selector,
                        VKLONG selectorCount, const VKLONG* selectors, VKLONG intCount,
                        const VKLONG* ints, VKLONG charLength, const char* chars) {
  XTR_FUNCTION(fn32::zslDefine);
  (void)quiet;
  XCS_FAULT("zsl.define");
  char name[kNameLen + 1];
  memcpy(name, selector->ObjectName, kNameLen);
  name[kNameLen] = '\0';
  // Cuts the padding off from the end so that a report shows the bare name. The selector itself
  // keeps its blanks for the define.
  for (u32 i = kNameLen; i > 0 && name[i - 1] == ' '; --i) name[i - 1] = '\0';
  // One entry for each selector, and at least one, so that data() points to real storage even for
  // a count of 0.
  std::vector<VKLONG> errors(static_cast<size_t>(selectorCount > 0 ? selectorCount : 1));
  VKLONG cc = 0, reason = 0;
  lpiSPIDefine(hconn, 0, selector, selector->ObjectName, selectorCount, selectors, intCount, ints,
                 charLength, chars, errors.data(), &cc, &reason);
  if (reason == 0) {
    ++*created;
  } else if (reason == kObjectExists) {
    // Without replace, an existing object is left untouched and is neither counted nor reported,
    // so a repeated run shows no failures for it.
    if (gReplace) {
      // The same call with 1 in place of 0 as its second argument. It overwrites reason, so the
      // test below judges the second attempt only.
      lpiSPIDefine(hconn, 1, selector, selector->ObjectName, selectorCount, selectors, intCount,
                   ints, charLength, chars, errors.data(), &cc, &reason);
      if (reason == 0) {
        ++*replaced;
      } else {
        ++*failed;
        zslCrDefObjsErrHandler(subpool, qmName, static_cast<xcsRC>(reason), name);
      }
    }
  } else {
    ++*failed;
    zslCrDefObjsErrHandler(subpool, qmName, static_cast<xcsRC>(reason), name);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zslDefineChl(HSUBPOOL subpool, const char* qmName, u32* created, u32* replaced,
                           u32* failed, RCHN* file, RWRK* work, const char* channelName,
                           i32 channelType) {
  XTR_FUNCTION(fn32::zslDefineChl);
  XTR_PARMS("Channel(%s) Type(%d)", channelName, channelType);
  // Works on a copy of the caller's counts, because the helpers take a Counts. The copy must be
  // written back before the return, including when the read failed and nothing was written.
  Counts n{*created, *replaced, *failed};
  const int state = channelState(subpool, qmName, n, file, work, channelName);
  // A state of -1 fits neither case, so a channel whose read failed is not written over.
  if (state == 0 || (state == 1 && gReplace)) {
    ChannelDefinition d = channelTemplate();
    nameChannel(d, channelName, channelType);
    writeChannel(subpool, qmName, n, file, work, d, channelName, state == 1);
  }
  *created = n.Created;
  *replaced = n.Replaced;
  *failed = n.Failed;
  XTR_RETURN(xcsOK);
}

XCS_API void zslCrDefObjsErrHandler(HSUBPOOL subpool, const char* qmName, xcsRC reason,
                                    const char* objectName) {
  XTR_FUNCTION(fn32::zslCrDefObjsErrHandler);
  XTR_PARMS("Reason(%#x) Object(%s)", reason, objectName);
  // Used for any reason without a message of its own. The reason is among the inserts, so it is
  // not lost when this general message is chosen.
  u32 message = 0x20008059;
  switch (reason) {
    case 2009: message = 0x20008053; break;
    case 2035: message = 0x20008049; break;
    case 2071: message = 0x20008054; break;
    case 2101: message = 0x20008055; break;
    case rrcE_FILE_ERROR: message = 0x20008056; break;
    case 0x20009517: message = 0x20008057; break;
    case rrcE_FILE_NOT_FOUND: message = 0x20008058; break;
    default: break;
  }
  oooStoreMsgInErrLog(subpool, message, xcsMakeInserts(reason, reason, nullptr, objectName, qmName));
}

XCS_API void zslCreateDefaultObjects(VKHCONN hconn, HSUBPOOL subpool, const char* qmName,
                                     u32 quiet, u32 replace) {
  XTR_FUNCTION(fn32::zslCreateDefaultObjects);
  XTR_PARMS("QMgr(%s) Quiet(%u) Replace(%u)", qmName, quiet, replace);
  // zslDefine and zslDefineChl take no replace argument and read this variable, so it must be set
  // before the first object. It is shared by the whole process, so two runs with different values
  // must not overlap.
  gReplace = replace;
  if (!quiet) oooDisplayMessage(0x8050, xcsMakeInserts(0, 0, qmName));
  Counts n;
  for (const ObjectRow& row : kObjects) defineRow(hconn, subpool, qmName, quiet, n, row);

  // Used by both opens below when no work structure could be allocated, so it has to last until
  // the second one is done.
  RERR error;
  RWRK* work = channelWork(hconn, subpool, &error);
  if (RCHN* file = openFile(subpool, qmName, work, &error, nullptr, kFileChannels[0].Name)) {
    for (u32 i = 0; i < 4; ++i) defineChannel(subpool, qmName, n, file, work, kFileChannels[i]);
    // The server-connection default and the two auto-definition templates
    // from one buffer that keeps the changes of the writes before.
    ChannelDefinition d = channelTemplate();
    for (u32 i = 4; i < 7; ++i) {
      const Channel& c = kFileChannels[i];
      const int state = channelState(subpool, qmName, n, file, work, c.Name);
      // The same test as in zslDefineChl, repeated here because that function starts from a new
      // template for each channel and these three share one.
      if (state == 0 || (state == 1 && gReplace)) {
        nameChannel(d, c.Name, c.Type);
        // Entry 4, the plain default, keeps its blank description; entries 5 and 6 are given the
        // text.
        if (i != 4) {
          memset(d.Desc, ' ', sizeof d.Desc);
          // Copies 15 characters without the terminator, so the field stays padded with blanks to
          // its end.
          memcpy(d.Desc, kAutoDescr, sizeof kAutoDescr - 1);
        }
        if (c.Type == 7) memset(d.MCAUserIdentifier, ' ', sizeof d.MCAUserIdentifier);
        writeChannel(subpool, qmName, n, file, work, d, c.Name, state == 1);
        if (i != 4) memset(d.Desc, ' ', sizeof d.Desc);
      }
    }
    for (u32 i = 7; i < kFileChannelCount; ++i)
      defineChannel(subpool, qmName, n, file, work, kFileChannels[i]);
    closeFile(file, work);
  } else {
    // None of the nine channels could be tried, so all are counted as failed, although openFile
    // reports the problem under the first one's name only.
    n.Failed += kFileChannelCount;
  }
  // openFile reports the error held in the work structure. Clearing it keeps an error of the first
  // file out of a report about the client table.
  if (work != nullptr) memset(&work->Error, 0, sizeof work->Error);
  if (RCHN* table = openFile(subpool, qmName, work, &error, "*", kClientChannel.Name)) {
    defineChannel(subpool, qmName, n, table, work, kClientChannel);
    closeFile(table, work);
  } else {
    ++n.Failed;
  }
  // Comes after both files so that the totals are complete. At most 29 objects are counted: 19
  // from the table, nine channels and the client channel.
  showCounts(subpool, quiet, n);
  if (!quiet) {
    if (n.Failed != 0) oooDisplayMessage(0x8051, xcsMakeInserts());
    oooDisplayMessage(0x8052, xcsMakeInserts());
  }
  if (work != nullptr) {
    // The status table is released through the work structure, so this has to come before the
    // structure is freed.
    rrxReleaseStatusTable(work);
    cccFreeWork(&work);
  }
}

// Makes the smaller set of objects by the same steps as the full run: six rows of the table, then
// the last two channels of the file. The client table is not opened.
XCS_API void zslCreateReposObjects(VKHCONN hconn, HSUBPOOL subpool, const char* qmName,
                                   u32 quiet, u32 replace) {
  XTR_FUNCTION(fn32::zslCreateReposObjects);
  XTR_PARMS("QMgr(%s) Quiet(%u) Replace(%u)", qmName, quiet, replace);
  gReplace = replace;
  if (!quiet) oooDisplayMessage(0x8050, xcsMakeInserts(0, 0, qmName));
  Counts n;
  // The numbers start at 1 and the array at 0: 12 selects kObjects[11], the channel sync queue. A
  // row inserted in the table shifts these numbers.
  for (u32 number : kReposObjects) defineRow(hconn, subpool, qmName, quiet, n, kObjects[number - 1]);
  RERR error;
  RWRK* work = channelWork(hconn, subpool, &error);
  // A file that cannot be opened skips the channels without counting them.
  if (RCHN* file = openFile(subpool, qmName, work, &error, nullptr, kFileChannels[7].Name)) {
    // Starts at entry 7, so only the types 9 and 8 are defined, each from its own template.
    for (u32 i = 7; i < kFileChannelCount; ++i)
      defineChannel(subpool, qmName, n, file, work, kFileChannels[i]);
    closeFile(file, work);
  }
  showCounts(subpool, quiet, n);
  if (!quiet && n.Failed != 0) oooDisplayMessage(0x8051, xcsMakeInserts());
  if (work != nullptr) {
    rrxReleaseStatusTable(work);
    cccFreeWork(&work);
  }
}
