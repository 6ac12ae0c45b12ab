// An application of the agent-binding tests: it fills the standard
// binding's table and drives its slots on one descriptor, as the verb
// layer will, against a queue manager that qmexecctl runs.
//
//   qmapp <data root> <dir> <step>...
//
// Steps, in order:
//   conn[:flags]        connect (connection flags word, 7 by default)
//   claim:USER          connect with the user identifier USER
//   reuse               allow the agent to keep the connection at disconnect
//   open:Q:options      open queue Q (the handle is kept)
//   badhandle           the next verb uses a handle of nobody's
//   put:P:S:length[:bad]  put length bytes (P 1 persistent, S 1 syncpoint),
//                       from an unreadable buffer with bad
//   put1:Q:P:S:length   put one to queue Q
//   get:wait:buffer[:options]  get (wait in ms, -1 unlimited; options
//                       added to the get options), checks the data
//   browse / unlock     get with browse-first and lock / browse unlock
//   inq[:bad] / set     inquire (into an unwritable area with bad) / set
//                       the queue's depth and name
//   cmit / back / close / disc[:commit[:keep]]
//   cleanup             the thread clean-up of the descriptor
//   hold:N              sleep N seconds
//   pid                 print the agent's and the controller's pids
// The service-provider slots (objects by selector; Q a local queue):
//   spidef:Q[:LIKE]     define Q with no attributes (like LIKE)
//   spiinq:Q            inquire current and maximum depth and the name
//   spiset:Q:N          set the maximum depth to N
//   spipurge:Q / spidel:Q / spiperf:Q / rebuild:Q / record:Q / refresh:Q /
//   realname:Q
//   pad:create:N / pad:open:N / pad:update:TEXT / pad:query:L:TEXT /
//   pad:close / pad:delete:N   a scratch pad's life (the handle is kept;
//   pad:handle:H sets it)
//   adopt:USER          take the identity USER
//   getauth:Q:USER / setauth:Q:USER:AUTH   the authority of USER on Q
//   spi:vkname / spi:prepare / spi:resolvexa / spi:deliver / spi:resolve /
//   spi:cancel:OPTS / spi:rms:L / spi:enquire:L / spi:xatx:L / spi:loginfo:L
// The XA slots (XIDs of format 7 with gtrid length G and bqual length B,
// data bytes 0x41, 0x42, ...):
//   xaopen:RMID:FLAGS / xaclose:RMID / xastart[:G:B] (none: a null XID) /
//   xaend:G:B / xaprepare:G:B / xacommit[:G:B] / xarollback[:G:B] (none:
//   the null XTranid, rmid 0x7FFFFFFF, flags 0) / xarecover:COUNT:FLAGS /
//   axreg:RMID / axunreg:RMID / xaremove:RMID / xatidy:FAILED /
//   xainstead
// each printing "<step> rc=<hex>" (xainstead cc and reason too).
// Every verb prints "<step> rc=<hex> cc=<n> reason=<n>" and its outputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xcsmutex.h"
#include "xcsos.h"
#include "xihsubpool.h"
#include "lpi.h"
#include "appsupport.h"
#include "zii.h"


namespace {

constexpr VKLONG kEntityUser = 1;

PCD* pcd = nullptr;
VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
bool badHandle = false;
std::string queueName;

void pad(char* field, size_t size, const std::string& text) {
  memset(field, ' ', size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

VKOD od(const std::string& name) {
  VKOD d{};
  memcpy(d.StrucId, "OD  ", 4);
  d.Version = 1;
  d.ObjectType = 1;
  pad(d.ObjectName, sizeof d.ObjectName, name);
  pad(d.ObjectQMgrName, sizeof d.ObjectQMgrName, "");
  pad(d.DynamicQName, sizeof d.DynamicQName, "AMQ.*");
  pad(d.AlternateUserId, sizeof d.AlternateUserId, "");
  return d;
}

VKMD md() {
  VKMD m{};
  // The newest versions, as the verb layer widens them.
  memcpy(m.StrucId, "MD  ", 4);
  m.Version = 2;
  m.MsgSeqNumber = 1;
  m.OriginalLength = -1;
  m.Encoding = 546;
  m.MsgType = 8;  // datagram
  m.Expiry = -1;
  m.Priority = -1;
  m.Persistence = 2;
  memcpy(m.Format, "        ", 8);
  pad(m.ReplyToQ, sizeof m.ReplyToQ, "");
  pad(m.ReplyToQMgr, sizeof m.ReplyToQMgr, "");
  pad(m.UserIdentifier, sizeof m.UserIdentifier, "");
  pad(m.PutApplName, sizeof m.PutApplName, "");
  return m;
}

VKPMO pmo(VKLONG options) {
  VKPMO p{};
  memcpy(p.StrucId, "PMO ", 4);
  p.Version = 2;
  p.Options = options;
  p.Context = VKHO_UNUSABLE_HOBJ;
  return p;
}

VKGMO gmo(VKLONG options, VKLONG wait) {
  VKGMO g{};
  memcpy(g.StrucId, "GMO ", 4);
  g.Version = 3;
  g.GroupStatus = ' ';
  g.SegmentStatus = ' ';
  g.Segmentation = ' ';
  g.Options = options;
  g.WaitInterval = wait;
  return g;
}

// The data of a message of the given length: a pattern the get checks.
std::vector<u8> pattern(u64 length) {
  std::vector<u8> d(length);
  for (u64 i = 0; i < length; ++i) d[i] = static_cast<u8>((i * 7 + i / 251) & 0xff);
  return d;
}

void report(const std::string& step, xcsRC rc, VKLONG cc, VKLONG reason) {
  printf("%s rc=%08x cc=%d reason=%d\n", step.c_str(), rc, cc, reason);
  fflush(stdout);
}

VKHOBJ handle() { return badHandle ? 0x12345 : hobj; }

LOS los(i32 type, const std::string& name) {
  LOS l{};
  memcpy(l.StrucId, "LOS ", 4);
  l.Version = lpiLOS_VERSION_1;
  l.ObjectType = type;
  pad(l.ObjectName, sizeof l.ObjectName, name);
  pad(l.UserIdentifier, sizeof l.UserIdentifier, "");
  return l;
}

VKHOBJ padHandle = VKHO_UNUSABLE_HOBJ;

tmsXAXid xid(const std::vector<std::string>& a, size_t at) {
  tmsXAXid x{};
  x.formatID = 7;
  x.gtrid_length = atol(a[at].c_str());
  x.bqual_length = atol(a[at + 1].c_str());
  for (long i = 0; i < 128; ++i) x.data[i] = static_cast<char>(0x41 + i % 26);
  return x;
}

// The XA steps; false when the step is none of them.
bool xaStep(BindingFunctionTable& t, const std::string& s, const std::vector<std::string>& a) {
  const std::string& v = a[0];
  const auto arg = [&](size_t i, long otherwise) {
    return a.size() > i ? static_cast<i32>(strtol(a[i].c_str(), nullptr, 0)) : otherwise;
  };
  xcsRC rc = 0;
  tmsXAXid x{};
  const bool withXid = a.size() > 2;
  if (withXid) x = xid(a, 1);
  if (v == "xaopen") {
    int connected = 0;
    rc = ziiSlot<&ziiXAOpen>(t.XAOpen)("", arg(1, 1), arg(2, 0), 0, nullptr, 0, pcd->QMgrName,
                                       "", "", &CLIASAnchor, pcd, &connected);
  } else if (v == "xaclose") {
    rc = ziiSlot<&ziiXAClose>(t.XAClose)(pcd, "", arg(1, 1), 0, &CLIASAnchor);
  } else if (v == "xastart") {
    rc = ziiSlot<&ziiXAStart>(t.XAStart)(pcd, withXid ? &x : nullptr, 1, 0, 0);
  } else if (v == "xaend") {
    rc = ziiSlot<&ziiXAEnd>(t.XAEnd)(pcd, &x, 1, 0);
  } else if (v == "xaprepare") {
    rc = ziiSlot<&ziiXAPrepare>(t.XAPrepare)(pcd, &x, 1, 0);
  } else if (v == "xacommit" || v == "xarollback") {
    // With an XID the XTranid carries it; without, the one-phase call's
    // null identity, rmid 0x7FFFFFFF and flags 0.
    XTranid tranid{};
    tranid.Leading = 2;
    i32 rmid = 0x7FFFFFFF;
    if (withXid) {
      tranid.Kind = 2;
      const i32 head[3] = {7, static_cast<i32>(x.gtrid_length), static_cast<i32>(x.bqual_length)};
      memcpy(tranid.Key, head, sizeof head);
      memcpy(tranid.Key + 12, x.data, 128);
      rmid = 1;
    }
    rc = v == "xacommit" ? ziiSlot<&ziiXACommit>(t.XACommit)(pcd, &tranid, rmid, 0)
                         : ziiSlot<&ziiXARollback>(t.XARollback)(pcd, &tranid, rmid, 0);
  } else if (v == "xarecover") {
    std::vector<tmsXAXid> xids(static_cast<size_t>(arg(1, 0)) + 1);
    i32 returned = -1;
    rc = ziiSlot<&ziiXARecover>(t.XARecover)(pcd, xids.data(), arg(1, 0), 1, arg(2, 0), &returned);
    printf("xarecover returned=%d\n", returned);
    for (i32 i = 0; i < returned && i < arg(1, 0); ++i) {
      const tmsXAXid& r = xids[static_cast<size_t>(i)];
      printf("xid format=%ld gtrid=%ld bqual=%ld data=", r.formatID, r.gtrid_length, r.bqual_length);
      for (long k = 0; k < 128; ++k) printf("%02x", static_cast<unsigned char>(r.data[k]));
      printf("\n");
    }
  } else if (v == "axreg") {
    tmsXAXid got{};
    got.formatID = 12345;
    rc = ziiSlot<&ziiAXReg>(t.AXReg)(pcd, arg(1, 1), 0, &got);
    printf("axreg format=%ld\n", got.formatID);
  } else if (v == "axunreg") {
    rc = ziiSlot<&ziiAXUnreg>(t.AXUnreg)(pcd, arg(1, 1), 0);
  } else if (v == "xaremove") {
    rc = ziiSlot<&ziiRemoveParticipant>(t.RemoveParticipant)(pcd, arg(1, 1));
  } else if (v == "xatidy") {
    rc = ziiSlot<&ziiBeginTidyUp>(t.BeginTidyUp)(pcd, static_cast<u32>(arg(1, 0)));
  } else if (v == "xainstead") {
    VKLONG cc = -1, reason = -1;
    rc = ziiSlot<&ziiRollbackInstead>(t.RollbackInstead)(pcd, &cc, &reason);
    report(s, rc, cc, reason);
    return true;
  } else {
    return false;
  }
  printf("%s rc=%08x\n", s.c_str(), rc);
  fflush(stdout);
  return true;
}

// The service-provider steps; false when the step is none of them.
bool spiStep(BindingFunctionTable& t, const std::string& s, const std::vector<std::string>& a) {
  const std::string& v = a[0];
  VKLONG cc = -1, reason = -1;
  xcsRC rc = 0;
  const std::string q = a.size() > 1 ? a[1] : "";
  LOS l = los(lpiOT_LOCAL_Q, q);
  if (v == "spidef") {
    const std::string like = padded(a.size() > 2 ? a[2] : "", 48);
    VKLONG errors[1] = {-7};
    rc = t.SPIDefine(pcd, 0, &l, like.c_str(), 0, nullptr, 0, nullptr, 0, nullptr, errors, &cc,
                     &reason);
    report(s, rc, cc, reason);
    printf("spidef err0=%d\n", errors[0]);
  } else if (v == "spiinq") {
    const VKLONG selectors[3] = {3 /* current depth */, 2016 /* name */, 15 /* maximum depth */};
    VKLONG ints[3] = {-7, -7, -7};
    char chars[49];
    memset(chars, 'x', sizeof chars);
    chars[48] = 0;
    rc = t.SPIInq1(pcd, &l, 3, selectors, 2, ints, 48, chars, &cc, &reason);
    report(s, rc, cc, reason);
    printf("spiinq depth=%d max=%d fence=%d name=%.48s\n", ints[0], ints[1], ints[2], chars);
  } else if (v == "spiset") {
    const VKLONG selectors[1] = {15};
    const VKLONG ints[1] = {atoi(a[2].c_str())};
    VKLONG errors[2] = {-7, -7};
    rc = t.SPISet1(pcd, &l, 0, 1, selectors, 1, ints, 0, nullptr, errors, &cc, &reason);
    report(s, rc, cc, reason);
    printf("spiset err0=%d err1=%d\n", errors[0], errors[1]);
  } else if (v == "spipurge") {
    rc = t.SPIPurge(pcd, &l, &cc, &reason);
    report(s, rc, cc, reason);
  } else if (v == "spidel") {
    rc = t.SPIDelete(pcd, &l, 0, &cc, &reason);
    report(s, rc, cc, reason);
  } else if (v == "spiperf") {
    u8 block[24] = {'L', 'P', 'I', 'P', 1, 0, 0, 0};
    rc = t.SPIPerf1(pcd, &l, block, &cc, &reason);
    report(s, rc, cc, reason);
    printf("spiperf eye=%.4s\n", reinterpret_cast<const char*>(block));
  } else if (v == "rebuild") {
    rc = t.SPIRebuildObject(pcd, &l, &cc, &reason);
    report(s, rc, cc, reason);
  } else if (v == "record") {
    rc = t.SPIRecordImage(pcd, &l, &cc, &reason);
    report(s, rc, cc, reason);
  } else if (v == "refresh") {
    const std::string name = padded(q, 48);
    rc = t.SPIRefreshCache(pcd, &l, name.c_str(), &cc, &reason);
    report(s, rc, cc, reason);
  } else if (v == "realname") {
    char b1[64], b2[64], b3[16];
    memset(b1, '.', sizeof b1);
    memset(b2, '.', sizeof b2);
    VKLONG l1 = 63, l2 = 63, l3 = 9;
    rc = t.SPIInqRealName(pcd, &l, b1, &l1, b2, &l2, b3, &l3, &cc, &reason);
    report(s, rc, cc, reason);
    printf("realname l1=%d l2=%d l3=%d\n", l1, l2, l3);
  } else if (v == "pad") {
    const std::string& what = a[1];
    const std::string name = padded(a.size() > 2 ? a[2] : "", 48);
    if (what == "handle") {
      padHandle = atoi(a[2].c_str());
      return true;
    }
    if (what == "create") {
      rc = t.SPICreateScratchPad(pcd, name.c_str(), 16, 4, &cc, &reason);
    } else if (what == "open") {
      rc = t.SPIOpenScratchPad(pcd, name.c_str(), &padHandle, &cc, &reason);
    } else if (what == "update") {
      std::string data = a.size() > 2 ? a[2] : "";
      data.resize(16, '\0');
      rc = t.SPIUpdateScratchPad(pcd, padHandle, 0, 16, data.data(), &cc, &reason);
    } else if (what == "query") {
      // The caller's bytes travel; the answer comes back into them.
      VKLONG length = atoi(a[2].c_str());
      std::vector<char> buffer(static_cast<size_t>(length) + 8, '#');
      if (a.size() > 3) memcpy(buffer.data(), a[3].data(), a[3].size());
      rc = t.SPIQueryScratchPad(pcd, padHandle, 1, &length, buffer.data(), &cc, &reason);
      report(s, rc, cc, reason);
      std::string text(buffer.data(), buffer.size());
      for (char& c : text) c = c == 0 ? '_' : c;
      printf("padquery length=%d data=%s\n", length, text.c_str());
      return true;
    } else if (what == "close") {
      rc = t.SPICloseScratchPad(pcd, &padHandle, &cc, &reason);
    } else if (what == "delete") {
      rc = t.SPIDeleteScratchPad(pcd, name.c_str(), &cc, &reason);
    }
    report(s, rc, cc, reason);
    printf("pad handle=%d\n", padHandle);
  } else if (v == "adopt") {
    u8 identity[52] = {};
    memcpy(identity, padded(a[1], 12).data(), 12);
    rc = t.SPIAdoptUser(pcd, 1, identity, nullptr, 0, nullptr, 0, &cc, &reason);
    report(s, rc, cc, reason);
  } else if (v == "getauth" || v == "setauth") {
    // The first name is the component (all zero: every component), the
    // second the object.
    const std::string object = padded(q, 48);
    const char component[48] = {};
    ZED e{};
    memcpy(e.EyeCatcher, "ZED ", 4);
    e.Version = 1;
    const std::string user = a[2];
    e.EntityName = user.c_str();
    VKLONG authorities = -7;
    if (v == "getauth") {
      rc = t.SPIGetObjectAuthority(pcd, component, &e, kEntityUser, object.c_str(), 1, 0,
                                   &authorities, &cc, &reason);
    } else {
      rc = t.SPISetObjectAuthority(pcd, component, &e, kEntityUser, object.c_str(), 1,
                                   static_cast<VKLONG>(strtoul(a[3].c_str(), nullptr, 0)), &cc,
                                   &reason);
    }
    report(s, rc, cc, reason);
    printf("auth value=%d\n", authorities);
  } else if (v == "spi") {
    const std::string& what = a[1];
    const VKLONG length = a.size() > 2 ? atoi(a[2].c_str()) : 0;
    std::vector<char> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '#');
    VKLONG count = -7, second = -7, third = -7;
    if (what == "vkname") {
      char name[48];
      rc = t.SPIInqVKName(pcd, "A", 1, "B", 1, name, &count, &cc, &reason);
    } else if (what == "prepare") {
      rc = t.SPIPrepare(pcd, &cc, &reason);
    } else if (what == "resolvexa") {
      rc = t.SPIResolveXATransactions(pcd, &cc, &reason);
    } else if (what == "deliver") {
      rc = t.SPIDeliverOutcome(pcd, 1, 2, 3, &cc, &reason);
    } else if (what == "resolve") {
      const u8 xid[20] = {};
      rc = t.SPIResolveTransaction(pcd, xid, 1, &cc, &reason);
    } else if (what == "cancel") {
      rc = t.SPICancelWaiter(pcd, getpid(), 1, length, &cc, &reason);
    } else if (what == "rms") {
      rc = t.SPIInquireResourceMgrs(pcd, length, buffer.data(), &count, &second, &cc, &reason);
    } else if (what == "enquire") {
      rc = t.SPIEnquireTransactions(pcd, length, 0, buffer.data(), &count, &cc, &reason);
    } else if (what == "xatx") {
      rc = t.SPIInquireXATransactions(pcd, length, buffer.data(), 0, &count, &second, &cc, &reason);
    } else if (what == "loginfo") {
      rc = t.SPIReportLogInfo(pcd, buffer.data(), length, &count, &second, &third, &cc, &reason);
    }
    report(s, rc, cc, reason);
    printf("spiout count=%d second=%d third=%d\n", count, second, third);
  } else {
    return false;
  }
  return true;
}

int run(const char* dataRoot, const char* dir, const std::vector<std::string>& steps) {
  HSUBPOOL subpool{};
  xcsRC rc = zstInitCS(dir, dataRoot, &subpool, &CLIASAnchor);
  xihSubpoolCtl* sp = nullptr;
  HEV event = NULL_HEV;
  if (rc == 0) rc = xihHANDLEtoSUBPOOLFn(subpool, &sp);
  if (rc == 0) rc = xlsThreadInitialization(sp);
  if (rc == 0) rc = xcsCreateTypedEventSem(subpool, xcsEVENT_SEMSET, 0, &event);
  if (rc == 0) rc = xlsSetSuspendEvent(subpool, event);
  if (rc == 0) rc = ziiInitialise(&IPCCFunctionArray);
  if (rc == 0) rc = zstInsertPCD(dir, &pcd, subpool, nullptr);
  printf("init rc=%08x\n", rc);
  if (rc != 0) return 3;
  pcd->Subpool = subpool;
  // The queue manager runs in create mode: its connections say so.
  pcd->ConnectOptions = 0x20000;
  BindingFunctionTable& t = IPCCFunctionArray;
  for (const std::string& s : steps) {
    const std::vector<std::string> a = split(s);
    // As the verb layer does around every verb: the library's own signal
    // handling, which turns a fault under a recovery point into a jump.
    int saved = 0;
    xehSaveSigActionsF(&saved);
    struct Restore {
      ~Restore() { xehRestoreSigActionsF(); }
    } restore;
    const std::string& v = a[0];
    VKLONG cc = -1, reason = -1;
    if (v == "conn") {
      u32 locked = 0;
      int underWay = 0;
      VKLONG ccsid = 0, maxLength = 0, result = 0;
      VKHCONN agent = VKHC_UNUSABLE_HCONN;
      const VKLONG flags = a.size() > 1 ? atoi(a[1].c_str()) : 7;
      rc = t.VKCONN(dir, &locked, &underWay, &CLIASAnchor, pcd, dir, dataRoot, &ccsid, &agent,
                    &maxLength, flags, 0, &result, &cc, &reason);
      if (cc < 2) {
        pcd->AgentHconn = agent;
        pcd->MaxMsgLength = maxLength;
        pcd->State |= zstPCD_CONNECTED;
      }
      report(s, rc, cc, reason);
      printf("connected ccsid=%d maxmsg=%d segment=%d start=%u reuse=%u agentpid=%d\n", ccsid,
             maxLength, pcd->MaxSegmentLength, pcd->StartConnection, pcd->AgentGeneration,
             pcd->AgentPid);
    } else if (v == "reuse") {
      pcd->State |= zstPCD_REUSABLE;
      continue;
    } else if (v == "claim") {
      // The connect claims another user identifier than its own.
      pad(pcd->Identity.UserIdentifier, sizeof pcd->Identity.UserIdentifier, a[1]);
      continue;
    } else if (v == "badhandle") {
      badHandle = true;
      continue;
    } else if (v == "pid") {
      printf("pids agent=%d controller=%d\n", pcd->AgentPid, pcd->ControllerPid);
      fflush(stdout);
    } else if (v == "open") {
      queueName = a[1];
      VKOD d = od(a[1]);
      rc = t.VKOPEN(pcd, &d, nullptr, nullptr, atoi(a[2].c_str()), &hobj, &cc, &reason);
      report(s, rc, cc, reason);
      printf("opened name=%.48s\n", d.ObjectName);
    } else if (v == "put" || v == "put1") {
      const size_t o = v == "put1" ? 2 : 1;
      const bool persistent = atoi(a[o].c_str()) != 0, syncpoint = atoi(a[o + 1].c_str()) != 0;
      const u64 length = strtoull(a[o + 2].c_str(), nullptr, 10);
      const std::vector<u8> data = pattern(length);
      // put:P:S:length:bad puts from a buffer that cannot be read.
      const bool bad = a.size() > o + 3 && a[o + 3] == "bad";
      void* unreadable = bad ? mmap(nullptr, length > 0 ? length : 1, PROT_NONE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : nullptr;
      const void* from = bad ? unreadable : data.data();
      VKMD m = md();
      m.Persistence = persistent ? 1 : 0;
      VKPMO p = pmo(syncpoint ? VKPMO_SYNCPOINT : 0x4 /* no syncpoint */);
      if (v == "put") {
        rc = t.VKPUT(pcd, handle(), &m, &p, nullptr, nullptr, static_cast<VKLONG>(length), from, &cc,
                     &reason);
      } else {
        VKOD d = od(a[1]);
        rc = t.VKPUT1(pcd, &d, &m, &p, nullptr, nullptr, nullptr, static_cast<VKLONG>(length), from,
                      &cc, &reason);
      }
      if (bad) munmap(unreadable, length > 0 ? length : 1);
      report(s, rc, cc, reason);
      u64 id = 0;
      memcpy(&id, m.MsgId, sizeof id);
      printf("put md.persistence=%d md.msgid=%016llx pmo.resolved=%.20s\n", m.Persistence,
             static_cast<unsigned long long>(id), p.ResolvedQName);
    } else if (v == "get" || v == "browse") {
      const VKLONG wait = v == "get" ? atoi(a[1].c_str()) : 0;
      const u64 buffer = v == "get" ? strtoull(a[2].c_str(), nullptr, 10) : 65536;
      VKLONG options = (wait != 0 ? VKGMO_WAIT : 0) | 0x4 /* no syncpoint */;
      if (v == "browse") options = VKGMO_BROWSE_FIRST | VKGMO_LOCK;
      if (a.size() > 3) options |= atoi(a[3].c_str());
      std::vector<u8> data(buffer + 16, 0xEE);
      VKMD m = md();
      VKGMO g = gmo(options, wait);
      VKLONG length = -1, result = -1;
      rc = t.VKGET(pcd, handle(), &m, &g, static_cast<VKLONG>(buffer), data.data(), &length, &result, &cc,
                   &reason);
      report(s, rc, cc, reason);
      const u64 got = length > 0 ? (u64(length) < buffer ? u64(length) : buffer) : 0;
      const std::vector<u8> want = pattern(got);
      const bool same = got == 0 || memcmp(data.data(), want.data(), got) == 0;
      bool fence = true;
      for (u64 i = buffer; i < buffer + 16; ++i) fence = fence && data[i] == 0xEE;
      printf("got length=%d result=%d same=%d fence=%d md.persistence=%d md.user=%.12s gmo.returned=%d\n",
             length, result, same ? 1 : 0, fence ? 1 : 0, m.Persistence, m.UserIdentifier,
             g.ReturnedLength);
    } else if (v == "unlock") {
      VKGMO g = gmo(0, 0);
      rc = t.BrowseUnlock(pcd, handle(), &g, &cc, &reason);
      report(s, rc, cc, reason);
    } else if (v == "inq") {
      const VKLONG selectors[2] = {3 /* current depth */, 2016 /* queue name */};
      VKLONG ints[1] = {-1};
      char chars[49] = {};
      // inq:bad gives a character area that cannot be written.
      void* unwritable = a.size() > 1 ? mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                      : nullptr;
      rc = t.VKINQ(pcd, handle(), 2, selectors, 1, ints, 48,
                   unwritable != nullptr ? static_cast<char*>(unwritable) : chars, &cc, &reason);
      if (unwritable != nullptr) munmap(unwritable, 4096);
      report(s, rc, cc, reason);
      printf("inq depth=%d name=%.48s\n", ints[0], chars);
    } else if (v == "set") {
      const VKLONG selectors[1] = {24 /* inhibit get */};
      const VKLONG ints[1] = {0};
      rc = t.VKSET(pcd, handle(), 1, selectors, 1, ints, 0, nullptr, &cc, &reason);
      report(s, rc, cc, reason);
    } else if (v == "cmit") {
      rc = t.VKCMIT(pcd, &cc, &reason);
      report(s, rc, cc, reason);
    } else if (v == "back") {
      rc = t.VKBACK(pcd, &cc, &reason);
      report(s, rc, cc, reason);
    } else if (v == "close") {
      VKHOBJ h = handle();
      rc = t.VKCLOSE(pcd, &h, 0, &cc, &reason);
      report(s, rc, cc, reason);
      printf("closed handle=%d\n", h);
    } else if (v == "disc") {
      VKLONG left = -1;
      rc = t.VKDISC(pcd, a.size() > 1 ? atoi(a[1].c_str()) : 0, a.size() > 2 ? atoi(a[2].c_str()) : 0,
                    &left, &cc, &reason);
      report(s, rc, cc, reason);
      printf("disconnected handle=%d left=%d\n", pcd->AgentHconn, left);
      PCD* p = pcd;
      t.ClearUpAgent(&p, &CLIASAnchor);
    } else if (v == "cleanup") {
      rc = t.ThreadCleanup(pcd, &CLIASAnchor);
      report(s, rc, 0, 0);
      printf("cleaned handle=%d\n", pcd->AgentHconn);
    } else if (spiStep(t, s, a) || xaStep(t, s, a)) {
      continue;
    } else if (v == "hold") {
      printf("holding\n");
      fflush(stdout);
      sleep(static_cast<unsigned>(atoi(a[1].c_str())));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  return run(argv[1], argv[2], std::vector<std::string>(argv + 3, argv + argc));
}
