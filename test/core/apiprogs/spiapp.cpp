// A component of the system as the service-provider tests see one: it
// connects with its own local connect options (lpiSPIVKConnect) and works
// through the lpi entries of libqmapi_r alone.
//
//   spiapp <queue manager> <data root> <step>...
//
// Steps, in order (Q a local queue):
//   conn[:options]      lpiSPIVKConnect with the template and these options
//   disc                VKDISC
//   def:Q[:LIKE]        define Q with no attributes (like LIKE)
//   inq:Q               current and maximum depth (two integers asked for
//                       three selectors, the third word a fence) and name
//   set:Q:N             the maximum depth N
//   purge:Q / del:Q / perf:Q / rebuild:Q / record:Q / refresh:Q / realname:Q
//   put:Q:TEXT          VKPUT1 of a message
//   get:Q               VKOPEN, lpiSPIGet, VKCLOSE: the data, its user, and
//                       the extra result word
//   pad:create:N / pad:open:N / pad:update:TEXT / pad:query:L:SEED /
//   pad:close / pad:delete:N / pad:handle:H   a scratch pad's life
//   adopt:USER          take the identity of USER
//   setauth:OBJ:TYPE:USER:AUTH / getauth:OBJ:TYPE:USER
//   spi:vkname / spi:prepare / spi:resolvexa / spi:deliver / spi:resolve /
//   spi:cancel:OPTS / spi:rms:L / spi:enquire:L / spi:xatx:L / spi:loginfo:L
//   every               every connection-based entry once, "every <entry>"
//   one:ENTRY           that entry alone, as every calls it
//   alter:SET:OPTIONS   lpiSPIAlter with identities "IDA"/"IDB", alter 77
//   ident               lpiSPIQueryUuid and lpiSPIQueryOffset
//   status / csstatus   lpiSPIQueryQMStatus / lpiSPIQueryCSStatus
// Every step prints "<step> cc=<n> reason=<n>" and its outputs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lpi.h"
#include "appsupport.h"
#include "zst.h"

namespace {

// What one step leaves to the next within this program is held in these globals alone: main sets
// the two names before the first step, "conn" and "disc" pass hconn by address, and the other
// calls read it as it stands. A step given before "conn" therefore hands the library
// VKHC_UNUSABLE_HCONN.
std::string qmName, dataRoot;
VKHCONN hconn = VKHC_UNUSABLE_HCONN;
// Set by pad:open, passed by address to pad:close, and overwritten at will by pad:handle, so that
// pad:handle:99 followed by pad:close offers the library 99.
VKHOBJ padHandle = VKHO_UNUSABLE_HOBJ;

// The flush makes a finished step visible at once to whoever reads the output through a pipe or
// file, even when the next step blocks. Lines printed after a report wait for the next flush or
// for the normal exit.
void report(const std::string& step, VKLONG cc, VKLONG reason) {
  printf("%s cc=%d reason=%d\n", step.c_str(), cc, reason);
  fflush(stdout);
}

// Names in these structures are blank-padded fields of 48 bytes without a terminating zero, hence
// memcpy of padded() and no string copy. An empty name gives an all-blank field.
LOS los(const std::string& name) {
  LOS l{};
  memcpy(l.StrucId, "LOS ", 4);
  l.Version = lpiLOS_VERSION_1;
  l.ObjectType = lpiOT_LOCAL_Q;
  memcpy(l.ObjectName, padded(name).data(), 48);
  memset(l.UserIdentifier, ' ', sizeof l.UserIdentifier);
  return l;
}

VKOD od(const std::string& name) {
  VKOD d{};
  memcpy(d.StrucId, "OD  ", 4);
  d.Version = VKOD_VERSION_1;
  d.ObjectType = VKOT_Q;
  memcpy(d.ObjectName, padded(name).data(), 48);
  memcpy(d.ObjectQMgrName, padded("").data(), 48);
  memcpy(d.DynamicQName, padded("").data(), 48);
  memset(d.AlternateUserId, ' ', sizeof d.AlternateUserId);
  return d;
}

// Built afresh for each put and get, because the calls write into the descriptor: "get" reads the
// message's user out of it afterwards. Fields not set here stay zero.
VKMD md() {
  VKMD m{};
  memcpy(m.StrucId, "MD  ", 4);
  m.Version = VKMD_VERSION_1;
  m.MsgType = VKMT_DATAGRAM;
  m.Expiry = VKEI_UNLIMITED;
  m.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  m.Encoding = VKENC_NATIVE;
  m.Persistence = VKPER_NOT_PERSISTENT;
  memcpy(m.Format, VKFMT_STRING, 8);
  return m;
}

// The text of an area, zero bytes shown as "_", up to n bytes.
std::string shown(const char* p, size_t n) {
  // The explicit length keeps zero bytes in the string, where a C string would stop at the first.
  // Four bytes "ab" and two zeros come out as "ab__"; a real underscore looks the same.
  std::string t(p, n);
  for (char& c : t) c = c == 0 ? '_' : c;
  return t;
}

// Every connection-based entry with arguments its checks pass, on queue
// KQ.Q1 and scratch pad KQ.EVERY; only the one named, when one is.
void every(const std::string& only = "") {
  LOS l = los("KQ.Q1");
  const std::string name = padded("KQ.Q1"), pad = padded("KQ.EVERY");
  const char component[48] = {};  // the authority calls' component: all zero, every one
  // One integer selector and one character selector, which is why lpiSPIInq1 below is told 2
  // selectors, 1 integer and 48 characters.
  const VKLONG selectors[2] = {3, 2016};
  VKLONG ints[2] = {0, 0}, errors[2] = {0, 0}, w1 = 0, w2 = 0, w3 = 0, l1 = 8, l2 = 8;
  char chars[64] = {};
  // Shared by several rows: the enquiries get it as their 64-byte output area, and
  // lpiSPIUpdateScratchPad later sends its first 16 bytes, so what is stored in the pad can depend
  // on the rows run before.
  u8 buffer[64] = {'L', 'P', 'I', 'P', 1, 0, 0, 0};
  u8 stats[24] = {'L', 'P', 'I', 'P', 1, 0, 0, 0};
  const std::string user = "root";
  ZED e{};
  memcpy(e.EyeCatcher, "ZED ", 4);
  e.Version = 1;
  // The structure keeps a pointer into user, not a copy, so user has to live as long as the rows
  // that pass e.
  e.EntityName = user.c_str();
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  // The order of the rows matters. The pad is created, opened, updated, queried, closed and
  // deleted, and KQ.EVERY is defined before it is purged and deleted. The lambdas capture by
  // reference, so the handle written by the open row reaches the later pad rows. When a single row
  // is picked, nothing has run before it: lpiSPIUpdateScratchPad alone gets the unusable handle.
  const std::pair<const char*, std::function<void(VKLONG*, VKLONG*)>> rows[] = {
      {"lpiSPIInq1", [&](VKLONG* c, VKLONG* r) { lpiSPIInq1(hconn, &l, 2, selectors, 1, ints, 48, chars, c, r); }},
      {"lpiSPIPerf1", [&](VKLONG* c, VKLONG* r) { lpiSPIPerf1(hconn, &l, stats, c, r); }},
      {"lpiSPIRebuildObject", [&](VKLONG* c, VKLONG* r) { lpiSPIRebuildObject(hconn, &l, c, r); }},
      {"lpiSPIRecordImage", [&](VKLONG* c, VKLONG* r) { lpiSPIRecordImage(hconn, &l, c, r); }},
      {"lpiSPIRefreshCache", [&](VKLONG* c, VKLONG* r) { lpiSPIRefreshCache(hconn, &l, name.c_str(), c, r); }},
      {"lpiSPIInqRealName", [&](VKLONG* c, VKLONG* r) {
         // The two halves of chars serve as two output areas, at offsets 0 and 32, each offered
         // with a length of 8. The third area is left out with null pointers; the "realname" step
         // asks for it.
         lpiSPIInqRealName(hconn, &l, chars, &l1, chars + 32, &l2, nullptr, nullptr, c, r);
       }},
      {"lpiSPISet1", [&](VKLONG* c, VKLONG* r) {
         // Selector 15 is the maximum depth, so a successful call leaves KQ.Q1 at 5000 for the
         // steps that follow.
         const VKLONG s[1] = {15};
         const VKLONG v[1] = {5000};
         lpiSPISet1(hconn, &l, 0, 1, s, 1, v, 0, nullptr, errors, c, r);
       }},
      {"lpiSPIEnquireTransactions", [&](VKLONG* c, VKLONG* r) {
         lpiSPIEnquireTransactions(hconn, 64, 0, buffer, &w1, c, r);
       }},
      {"lpiSPIResolveTransaction", [&](VKLONG* c, VKLONG* r) { lpiSPIResolveTransaction(hconn, buffer, 4, c, r); }},
      {"lpiSPIInquireResourceMgrs", [&](VKLONG* c, VKLONG* r) {
         lpiSPIInquireResourceMgrs(hconn, 64, buffer, &w1, &w2, c, r);
       }},
      {"lpiSPIInquireXATransactions", [&](VKLONG* c, VKLONG* r) {
         lpiSPIInquireXATransactions(hconn, 64, buffer, 0, &w1, &w2, c, r);
       }},
      {"lpiSPIDeliverOutcome", [&](VKLONG* c, VKLONG* r) { lpiSPIDeliverOutcome(hconn, 1, 2, 3, c, r); }},
      {"lpiSPIResolveXATransactions", [&](VKLONG* c, VKLONG* r) { lpiSPIResolveXATransactions(hconn, c, r); }},
      {"lpiSPIPrepare", [&](VKLONG* c, VKLONG* r) { lpiSPIPrepare(hconn, c, r); }},
      {"lpiSPIReportLogInfo", [&](VKLONG* c, VKLONG* r) {
         lpiSPIReportLogInfo(hconn, chars, 64, &w1, &w2, &w3, c, r);
       }},
      {"lpiSPIGetObjectAuthority", [&](VKLONG* c, VKLONG* r) {
         lpiSPIGetObjectAuthority(hconn, component, &e, 1, name.c_str(), 1, 0, &w1, c, r);
       }},
      {"lpiSPISetObjectAuthority", [&](VKLONG* c, VKLONG* r) {
         lpiSPISetObjectAuthority(hconn, component, &e, 1, name.c_str(), 1, 0x8, c, r);
       }},
      {"lpiSPICreateScratchPad", [&](VKLONG* c, VKLONG* r) { lpiSPICreateScratchPad(hconn, pad.c_str(), 16, 4, c, r); }},
      {"lpiSPIOpenScratchPad", [&](VKLONG* c, VKLONG* r) { lpiSPIOpenScratchPad(hconn, pad.c_str(), &h, c, r); }},
      {"lpiSPIUpdateScratchPad", [&](VKLONG* c, VKLONG* r) { lpiSPIUpdateScratchPad(hconn, h, 0, 16, buffer, c, r); }},
      {"lpiSPIQueryScratchPad", [&](VKLONG* c, VKLONG* r) {
         // Passed by address, so it starts at 16 on each call and not at what an earlier one wrote
         // back.
         VKLONG length = 16;
         lpiSPIQueryScratchPad(hconn, h, 1, &length, buffer, c, r);
       }},
      {"lpiSPICloseScratchPad", [&](VKLONG* c, VKLONG* r) { lpiSPICloseScratchPad(hconn, &h, c, r); }},
      {"lpiSPIDeleteScratchPad", [&](VKLONG* c, VKLONG* r) { lpiSPIDeleteScratchPad(hconn, pad.c_str(), c, r); }},
      {"lpiSPIDefine", [&](VKLONG* c, VKLONG* r) {
         // KQ.EVERY is made like KQ.Q1. Purge and delete then work on this copy, so that KQ.Q1
         // keeps its messages and stays there for other steps.
         LOS made = los("KQ.EVERY");
         lpiSPIDefine(hconn, 0, &made, name.c_str(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, c, r);
       }},
      {"lpiSPIPurge", [&](VKLONG* c, VKLONG* r) {
         LOS made = los("KQ.EVERY");
         lpiSPIPurge(hconn, &made, c, r);
       }},
      {"lpiSPIDelete", [&](VKLONG* c, VKLONG* r) {
         LOS made = los("KQ.EVERY");
         lpiSPIDelete(hconn, &made, 0, c, r);
       }},
      {"lpiSPIAdoptUser", [&](VKLONG* c, VKLONG* r) {
         // The user name fills the first 12 bytes, blank-padded, and the rest stays zero. The row
         // stands near the end because the connection may carry the adopted identity from here on,
         // into the remaining rows and later steps.
         u8 identity[52] = {};
         memcpy(identity, padded("vkm", 12).data(), 12);
         lpiSPIAdoptUser(hconn, 1, identity, nullptr, 0, nullptr, -1, c, r);
       }},
      {"lpiSPICancelWaiter", [&](VKLONG* c, VKLONG* r) { lpiSPICancelWaiter(hconn, getpid(), 1, 0, c, r); }},
      {"lpiSPIInqVKName", [&](VKLONG* c, VKLONG* r) {
         char object[48];
         lpiSPIInqVKName(hconn, "A", 1, "B", 1, object, &w1, c, r);
       }},
  };
  for (const auto& [entry, run] : rows) {
    // Compares the text, since only is a std::string. A name that matches no row runs nothing and
    // prints nothing.
    if (!only.empty() && only != entry) continue;
    // Reset for each row, so that -7 in a line means this very entry left the word alone, not that
    // an earlier result was carried over.
    VKLONG cc = -7, reason = -7;
    run(&cc, &reason);
    report(std::string("every ") + entry, cc, reason);
  }
}

// Runs one step: the first part picks the branch, and the second is taken as a queue name whether
// or not the branch uses it. With def:KQ.NEW:KQ.Q1, q is "KQ.NEW" and a[2] is "KQ.Q1". A verb that
// matches no branch prints nothing.
void step(const std::string& s) {
  const std::vector<std::string> a = split(s);
  const std::string& v = a[0];
  const std::string q = a.size() > 1 ? a[1] : "";
  // The value -7 marks output words throughout: one still -7 after a call was not written, which a
  // start value of 0 would hide behind a success.
  VKLONG cc = -7, reason = -7;
  LOS l = los(q);
  if (v == "conn") {
    // A copy, so that options set here do not stay in the shared template.
    LCNO lcno = zstLCNOTemplate;
    // Base 0 accepts decimal as well as hexadecimal: conn:64 and conn:0x40 ask for the same
    // options.
    lcno.Options = a.size() > 1 ? static_cast<u32>(strtoul(a[1].c_str(), nullptr, 0)) : 0;
    // A connect that finds the controller's request pipe taken by another
    // connect is refused 2059 (the library does not wait for it yet): the
    // connect is made again a few times, as the repository manager does.
    for (int tries = 0; tries < 10; ++tries) {
      lpiSPIVKConnect(qmName.c_str(), &lcno, nullptr, &hconn, &cc, &reason);
      // Only this reason is worth another try; success and any other refusal leave the loop at
      // once. Ten refusals cost about ten seconds of sleep, and only the last outcome is reported,
      // so a step still prints one result line.
      if (reason != VKRC_Q_MGR_NOT_AVAILABLE) break;
      sleep(1);
    }
    report(s, cc, reason);
  } else if (v == "disc") {
    VKDISC(&hconn, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "def") {
    // Without a third part the name is all blanks, not a null pointer.
    const std::string like = padded(a.size() > 2 ? a[2] : "");
    VKLONG errors[1] = {-7};
    lpiSPIDefine(hconn, 0, &l, like.c_str(), 0, nullptr, 0, nullptr, 0, nullptr, errors, &cc, &reason);
    report(s, cc, reason);
    printf("def err0=%d\n", errors[0]);
  } else if (v == "inq") {
    const VKLONG selectors[3] = {3 /* current depth */, 2016 /* name */, 15 /* maximum depth */};
    // Integers are returned in selector order with the character selector skipped: depth lands in
    // ints[0] and the maximum, though third among the selectors, in ints[1]. Only two are asked
    // for, so ints[2] has to stay -7.
    VKLONG ints[3] = {-7, -7, -7};
    char chars[49];
    // A name that was not written shows as a row of x. The call is offered 48 bytes, and the zero
    // in the 49th ends the string for strcspn, even when the name has no blank.
    memset(chars, 'x', sizeof chars);
    chars[48] = 0;
    lpiSPIInq1(hconn, &l, 3, selectors, 2, ints, 48, chars, &cc, &reason);
    report(s, cc, reason);
    printf("inq depth=%d max=%d fence=%d name=%s\n", ints[0], ints[1], ints[2],
           std::string(chars, strcspn(chars, " ")).c_str());
  } else if (v == "set") {
    const VKLONG selectors[1] = {15};
    const VKLONG ints[1] = {atoi(a[2].c_str())};
    // One selector but two words: err1 still at -7 shows that the call wrote no more than one.
    VKLONG errors[2] = {-7, -7};
    lpiSPISet1(hconn, &l, 0, 1, selectors, 1, ints, 0, nullptr, errors, &cc, &reason);
    report(s, cc, reason);
    printf("set err0=%d err1=%d\n", errors[0], errors[1]);
  } else if (v == "purge") {
    lpiSPIPurge(hconn, &l, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "del") {
    lpiSPIDelete(hconn, &l, 0, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "perf") {
    u8 block[24] = {'L', 'P', 'I', 'P', 1, 0, 0, 0};
    lpiSPIPerf1(hconn, &l, block, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "rebuild") {
    lpiSPIRebuildObject(hconn, &l, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "record") {
    lpiSPIRecordImage(hconn, &l, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "refresh") {
    lpiSPIRefreshCache(hconn, &l, padded(q).c_str(), &cc, &reason);
    report(s, cc, reason);
  } else if (v == "realname") {
    char b1[64], b2[64], b3[16];
    memset(b1, '.', sizeof b1);
    memset(b2, '.', sizeof b2);
    memset(b3, '.', sizeof b3);
    // Each length is smaller than its area (63 of 64, 9 of 16) and is passed by address, so the
    // values printed are those after the call. In the third area an untouched byte prints as "."
    // and a zero byte as "_".
    VKLONG l1 = 63, l2 = 63, l3 = 9;
    lpiSPIInqRealName(hconn, &l, b1, &l1, b2, &l2, b3, &l3, &cc, &reason);
    report(s, cc, reason);
    printf("realname l1=%d l3=%d third=%s\n", l1, l3, shown(b3, 4).c_str());
  } else if (v == "put") {
    VKOD d = od(q);
    VKMD m = md();
    VKPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = VKPMO_VERSION_1;
    pmo.Options = VKPMO_NO_SYNCPOINT;
    // The length is that of the text without a terminating zero: put:KQ.Q1:hello sends 5 bytes.
    // Being outside syncpoint, the message needs no commit before another step can get it.
    VKPUT1(hconn, &d, &m, &pmo, static_cast<VKLONG>(a[2].size()), a[2].data(), &cc, &reason);
    report(s, cc, reason);
  } else if (v == "get") {
    VKOD d = od(q);
    VKHOBJ h = VKHO_UNUSABLE_HOBJ;
    // Open and close have their own codes, so that the step's line tells the outcome of lpiSPIGet
    // alone. A failed open shows only through what the get answers for handle h.
    VKLONG occ = 0, orc = 0;
    VKOPEN(hconn, &d, VKOO_INPUT_SHARED, &h, &occ, &orc);
    VKMD m = md();
    VKGMO gmo = VKGMO_DEFAULT;
    // Assigned and not or-ed, so it replaces whatever options the default holds; no wait is asked
    // for.
    gmo.Options = VKGMO_NO_SYNCPOINT;
    char data[64] = {};
    VKLONG length = -7, extra = -7;
    lpiSPIGet(hconn, h, &m, &gmo, sizeof data, data, &length, &extra, &cc, &reason);
    report(s, cc, reason);
    // The test on length matters because a length still at -7 would turn into a huge size. The
    // user is a 12-byte blank-padded field cut at its first blank; with no blank in it, find gives
    // npos and all 12 characters are kept.
    printf("got data=%s user=%s extra=%d\n", std::string(data, length > 0 ? length : 0).c_str(),
           std::string(m.UserIdentifier, 12).substr(0, std::string(m.UserIdentifier, 12).find(' ')).c_str(),
           extra);
    VKCLOSE(hconn, &h, 0, &occ, &orc);
  } else if (v == "pad") {
    const std::string& what = a[1];
    const std::string name = padded(a.size() > 2 ? a[2] : "");
    if (what == "handle") {
      // Calls nothing and prints nothing; it only changes the handle that later pad steps use.
      padHandle = atoi(a[2].c_str());
      return;
    }
    if (what == "query") {
      VKLONG length = atoi(a[2].c_str());
      // Eight bytes more than the call is told of, all "#". For pad:query:16 the line shows 24
      // characters, and the last eight still being "#" proves that nothing was written past the
      // 16.
      std::vector<char> buffer(static_cast<size_t>(length) + 8, '#');
      // SEED goes to the front of the area, which decides what the call finds there when it
      // starts.
      if (a.size() > 3) memcpy(buffer.data(), a[3].data(), a[3].size());
      lpiSPIQueryScratchPad(hconn, padHandle, 1, &length, buffer.data(), &cc, &reason);
      report(s, cc, reason);
      printf("padquery length=%d data=%s\n", length, shown(buffer.data(), buffer.size()).c_str());
      return;
    }
    if (what == "create") {
      lpiSPICreateScratchPad(hconn, name.c_str(), 16, 4, &cc, &reason);
    } else if (what == "open") {
      lpiSPIOpenScratchPad(hconn, name.c_str(), &padHandle, &cc, &reason);
    } else if (what == "update") {
      std::string data = a.size() > 2 ? a[2] : "";
      // The call takes 16 bytes, the same figure the pad is created with. "abc" is filled up with
      // 13 zeros, and a longer text is cut to 16.
      data.resize(16, '\0');
      lpiSPIUpdateScratchPad(hconn, padHandle, 0, 16, data.data(), &cc, &reason);
    } else if (what == "close") {
      lpiSPICloseScratchPad(hconn, &padHandle, &cc, &reason);
    } else if (what == "delete") {
      lpiSPIDeleteScratchPad(hconn, name.c_str(), &cc, &reason);
    }
    report(s, cc, reason);
    // Printed after each of these actions, which shows the handle an open gave and what a close
    // left in it.
    printf("pad handle=%d\n", padHandle);
  } else if (v == "adopt") {
    u8 identity[52] = {};
    memcpy(identity, padded(a[1], 12).data(), 12);
    lpiSPIAdoptUser(hconn, 1, identity, nullptr, 0, nullptr, -1, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "setauth" || v == "getauth") {
    // The first name is the component (all zero: every component of the
    // authorisation service), the second the object.
    const std::string object = padded(a[1]);
    const char component[48] = {};
    const VKLONG type = static_cast<VKLONG>(strtoul(a[2].c_str(), nullptr, 0));
    // Must outlive the call, as e.EntityName points into it.
    const std::string user = a[3];
    ZED e{};
    memcpy(e.EyeCatcher, "ZED ", 4);
    e.Version = 1;
    e.EntityName = user.c_str();
    // Only getauth passes this word to the library. After setauth it is still -7 and prints as
    // 0xfffffff9.
    VKLONG authorities = -7;
    if (v == "setauth") {
      lpiSPISetObjectAuthority(hconn, component, &e, 1, object.c_str(), type,
                               static_cast<VKLONG>(strtoul(a[4].c_str(), nullptr, 0)), &cc,
                               &reason);
    } else {
      lpiSPIGetObjectAuthority(hconn, component, &e, 1, object.c_str(), type, 0, &authorities,
                               &cc, &reason);
    }
    report(s, cc, reason);
    printf("auth value=%#x\n", static_cast<unsigned>(authorities));
  } else if (v == "spi") {
    const std::string& what = a[1];
    // A length for the entries that fill an area, but the options word for "cancel".
    const VKLONG length = a.size() > 2 ? atoi(a[2].c_str()) : 0;
    // The extra byte gives the call a real address even for length 0. A negative length reaches
    // the library unchanged, together with this one byte.
    std::vector<char> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '#');
    // How many of these are filled depends on the entry: "vkname" passes only count and "rms"
    // count and second, so the rest print as -7.
    VKLONG count = -7, second = -7, third = -7;
    if (what == "vkname") {
      char name[48];
      lpiSPIInqVKName(hconn, "A", 1, "B", 1, name, &count, &cc, &reason);
    } else if (what == "cancel") {
      lpiSPICancelWaiter(hconn, getpid(), 1, length, &cc, &reason);
    } else if (what == "rms") {
      lpiSPIInquireResourceMgrs(hconn, length, buffer.data(), &count, &second, &cc, &reason);
    } else if (what == "enquire") {
      lpiSPIEnquireTransactions(hconn, length, 0, buffer.data(), &count, &cc, &reason);
    } else if (what == "xatx") {
      lpiSPIInquireXATransactions(hconn, length, buffer.data(), 0, &count, &second, &cc, &reason);
    } else if (what == "loginfo") {
      lpiSPIReportLogInfo(hconn, buffer.data(), length, &count, &second, &third, &cc, &reason);
    }
    report(s, cc, reason);
    printf("spiout count=%d second=%d third=%d\n", count, second, third);
  } else if (v == "every") {
    every();
  } else if (v == "one") {
    every(a[1]);
  } else if (v == "alter") {
    LCNO lcno = zstLCNOTemplate;
    lcno.Options = static_cast<u32>(strtoul(a[2].c_str(), nullptr, 0));
    // Both identities are 48-byte blank-padded fields like the object names.
    memcpy(lcno.IdentityA, padded("IDA").data(), 48);
    memcpy(lcno.IdentityB, padded("IDB").data(), 48);
    lcno.AlterWord = 77;
    lpiSPIAlter(hconn, atoi(a[1].c_str()), &lcno, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "ident") {
    char uuid[48];
    // The offset query has its own codes, so the step's line keeps the result of the uuid query.
    VKLONG value = -7, c2 = -7, r2 = -7;
    lpiSPIQueryUuid(hconn, uuid, &cc, &reason);
    lpiSPIQueryOffset(hconn, &value, &c2, &r2);
    report(s, cc, reason);
    printf("ident.value uuid=%s offset=%d\n", std::string(uuid, strcspn(uuid, " ")).substr(0, 48).c_str(),
           value);
  } else if (v == "status" || v == "csstatus") {
    // Both queries take the queue manager's name and data root instead of a connection handle, so
    // these steps need no "conn" before them.
    VKLONG status = -7;
    (v == "status" ? lpiSPIQueryQMStatus : lpiSPIQueryCSStatus)(qmName.c_str(), dataRoot.c_str(),
                                                                &status, &cc, &reason);
    report(s, cc, reason);
    printf("%s.value value=%d\n", v.c_str(), status);
  } else if (v == "hold") {
    printf("holding\n");
    // Flushed before the sleep, so that a reader knows the program is holding while its connection
    // is still open.
    fflush(stdout);
    sleep(static_cast<unsigned>(atoi(a[1].c_str())));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Name and data root are required; with these two alone, no step runs and the program returns 0.
  if (argc < 3) return 2;
  qmName = argv[1];
  dataRoot = argv[2];
  // All steps run in this one process, in the order given, and a refused one does not stop those
  // after it. The exit code stays 0, so outcomes have to be read from the printed lines.
  for (int i = 3; i < argc; ++i) step(argv[i]);
  return 0;
}
