// Installable services on a real session anchor and PLUGSET with the
// scripted component: the Service and ServiceComponent readers, the global
// and per-process starts (component data, modules that do not load or may
// not be loaded, versions, entry points, traps), the walk, the end, and the
// name-service and user-identifier dispatch tables.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "coretest.h"
#include "plug_support.h"
#include "zfd.h"
#include "zut_support.h"
#include "zutrc.h"

namespace {

using plugtest::addComponent;
using plugtest::configureComponent;
using plugtest::configureService;

// Joins three numbered logs from each of two directories, in a fixed order, so that two readings
// can be compared. Callers note the length of one reading and later take the text behind that
// length as new. Newlines are replaced one for one, which keeps the lengths comparable.
std::string errorLogs() {
  std::string all;
  for (const std::string& dir :
       {vkmtest::dataRoot() + "/errors", vkmtest::dataRoot() + "/qmgrs/ZUTCFG/errors"}) {
    for (int n = 1; n <= 3; ++n) {
      all += vkmtest::readFile(dir + "/KTLERR0" + std::to_string(n) + ".LOG");
    }
  }
  // A message in the log may be broken over lines. With a space for each newline a search for
  // "could not be loaded" still matches when the break falls between two of its words.
  for (char& c : all) {
    if (c == '\n') c = ' ';
  }
  return all;
}

// Does for captured standard error what errorLogs does for the log files: a phrase split by a line
// break can be found again.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The search goes on one character after each hit, not after its end, so overlapping hits count
// too: "aa" is found twice in "aaa". The message texts and numbers counted here cannot overlap
// themselves.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The texts of the two start-up messages on standard error.
constexpr char kNotLoaded[] = "could not be loaded";
// The module tests tell two outcomes apart by these texts: this one means the module was accepted
// and loaded but its component failed afterwards, the other that it never got that far.
constexpr char kNotStarted[] = "could not be started";

// The base session supplies the subpool, the session anchor and the stanza reading context. A test
// configures stanzas, tells the scripted component through script_ how to behave, runs the service
// calls and then reads from script_ what the component was asked.
class Services : public zuttest::Session {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so that whatever the session does while it starts already sees
    // this locale root.
    setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
    zuttest::Session::SetUp();
    script_ = plugtest::script();
    ASSERT_NE(script_, nullptr) << dlerror();
    // Taken last, so that anything logged while the session was set up does not count as the
    // test's own output.
    before_ = errorLogs();
  }
  // The plug set was created in the session's subpool, so it goes first, while the session still
  // stands.
  void TearDown() override {
    plug_.destroy();
    zuttest::Session::TearDown();
  }
  // The text logged since SetUp. The logs must not have become shorter in between: substr throws
  // when before_ is longer than the present text.
  std::string newLogText() { return errorLogs().substr(before_.size()); }
  // The entries the readers built.
  std::vector<ServiceEntry> services() {
    std::vector<ServiceEntry> v;
    // The list is linked by handles, not addresses: the head and each Next have to go through
    // zslBlock, and a handle that gives null ends the walk.
    for (auto* e = zslBlock<ServiceEntry>(labpSessionAnchor->ServiceList); e != nullptr;
         e = zslBlock<ServiceEntry>(e->Next)) {
      // Copied by value, so the result is a snapshot that later changes to the list do not touch.
      // components() hands out pointers to the entries themselves instead.
      v.push_back(*e);
    }
    return v;
  }
  // The pointers lead into the session's own entries and are good only as long as those exist.
  std::vector<ServiceComponentEntry*> components() {
    std::vector<ServiceComponentEntry*> v;
    for (auto* c = zslBlock<ServiceComponentEntry>(labpSessionAnchor->ServiceComponentList);
         c != nullptr; c = zslBlock<ServiceComponentEntry>(c->Next)) {
      v.push_back(c);
    }
    return v;
  }
  // Creates the plug set and starts the service against it. A test that calls this more than once
  // destroys plug_ before the next call. The anchor and the data handle come back through the last
  // two parameters, and the caller ends the service with both.
  xcsRC startGlobal(const char* service, i32 version, ZFSA** anchor, HSHMEMB* data) {
    EXPECT_EQ(plug_.create(subpool_), 0u);
    return zfp_ss_start_service_global(subpool_, labpSessionAnchor->QMgrName, plug_.Set,
                                       plug_.Header, service, version, anchor, data);
  }
  // Gives the component names in chain order. v is the cursor: getfirst sets it and getnext moves
  // it on from where it stands. Any code but 0 ends the loop, so an anchor that is refused gives
  // an empty list just as an empty chain does.
  std::vector<std::string> chain(ZFSA* a) {
    std::vector<std::string> names;
    ZFEP* v = nullptr;
    for (xcsRC rc = zfp_ss_getfirst_component(a, &v); rc == 0;
         rc = zfp_ss_getnext_component(a, &v)) {
      // The length is bounded by 48 because a name that fills its field would have no terminating
      // zero.
      names.emplace_back(v->Name, strnlen(v->Name, 48));
    }
    return names;
  }

  // Memory shared with the scripted component: the test writes the answers here and the component
  // its calls. The records pile up over several starts within a test until a count is set back.
  script::Script* script_ = nullptr;
  plugtest::PlugSet plug_;
  // The log text as SetUp found it; newLogText cuts off its length.
  std::string before_;
};

// ---------------------------------------------------------------------------
// The readers.
// ---------------------------------------------------------------------------

TEST_F(Services, ServiceStanzaReader) {
  // For a case that builds an entry the Name pair has to come first in lines, since the check
  // takes the expected name from lines[0].
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> lines;
    u32 result;
    bool built;
    u32 entryPoints;
    const char* message;  // in the error log, or null
  } cases[] = {
      {"both keys", {{"Name", "AuthorizationService"}, {"EntryPoints", "9"}}, 0, true, 9, nullptr},
      {"policy accepted",
       {{"Name", "NameService"}, {"SecurityPolicy", "x"}, {"EntryPoints", "5"}}, 0, true, 5,
       nullptr},
      {"unknown key warns",
       {{"Name", "S1"}, {"Colour", "red"}, {"EntryPoints", "3"}}, 0, true, 3, "KTL7075"},
      {"empty value warns",
       {{"Name", "S2"}, {"EntryPoints", "3"}, {"SecurityPolicy", nullptr}}, 0, true, 3,
       "KTL7076"},
      {"count missing", {{"Name", "S3"}}, lpiRC_KEY_NOT_FOUND, false, 0, nullptr},
      {"name empty", {{"Name", ""}, {"EntryPoints", "2"}}, lpiRC_KEY_NOT_FOUND, false, 0,
       "KTL7076"},
  };
  // The cases share one session and their entries add up, so each case expects the number built so
  // far, plus one if it builds its own.
  size_t built = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = errorLogs();
    Stanza s("Service", c.lines);
    // The reader asks to keep the stanza even when a key is missing; the failure shows only in
    // ctx_->Result.
    EXPECT_EQ(read(zfpServiceCB, s), zutCB_KEEP);
    EXPECT_EQ(ctx_->Result, c.result);
    const auto v = services();
    ASSERT_EQ(v.size(), built + (c.built ? 1 : 0));
    if (c.built) {
      EXPECT_EQ(v.back().EntryPoints, c.entryPoints);
      EXPECT_EQ(std::string(v.back().Name, strnlen(v.back().Name, 48)), c.lines[0].second);
      ++built;
    }
    const std::string added = errorLogs().substr(before.size());
    if (c.message != nullptr) {
      EXPECT_NE(added.find(c.message), std::string::npos) << added;
    } else {
      // The prefix covers both KTL7075 and KTL7076, so a case without a message must have logged
      // neither.
      EXPECT_EQ(added.find("KTL70"), std::string::npos) << added;
    }
  }
  // Entries keep the file's order.
  const auto v = services();
  EXPECT_EQ(std::string(v[0].Name, 20), "AuthorizationService");
  // The fourth entry built is S2, after AuthorizationService, NameService and S1. The stanzas that
  // failed left no gap in the list.
  EXPECT_EQ(std::string(v[3].Name, 2), "S2");
}

TEST_F(Services, ComponentStanzaReader) {
  // 5001 characters with the slash, more than an entry keeps; the check further down expects 4095
  // of them.
  const std::string longModule = "/" + std::string(5000, 'm');
  Stanza good("ServiceComponent", {{"Service", "AuthorizationService"},
                                   {"Name", "C1"},
                                   {"Shape", "round"},
                                   {"Module", "/opt/x/mod"},
                                   {"ComponentDataSize", "100"}});
  EXPECT_EQ(read(zfpComponentCB, good), zutCB_KEEP);
  EXPECT_EQ(ctx_->Result, 0u);  // an unknown key still builds the entry
  Stanza cut("ServiceComponent", {{"Service", "S"},
                                  {"Name", "C2"},
                                  {"Module", longModule.c_str()},
                                  {"ComponentDataSize", "0"}});
  EXPECT_EQ(read(zfpComponentCB, cut), zutCB_KEEP);
  // Leaves out one key at a time. The value "1" serves for text and for the size alike, so the
  // missing key is the only thing that can make the reader fail.
  for (const char* missing : {"Service", "Name", "Module", "ComponentDataSize"}) {
    SCOPED_TRACE(missing);
    std::vector<std::pair<const char*, const char*>> lines;
    for (const char* k : {"Service", "Name", "Module", "ComponentDataSize"}) {
      if (strcmp(k, missing) != 0) lines.push_back({k, "1"});
    }
    Stanza s("ServiceComponent", lines);
    EXPECT_EQ(read(zfpComponentCB, s), zutCB_KEEP);
    EXPECT_EQ(ctx_->Result, lpiRC_KEY_NOT_FOUND);
  }
  const auto v = components();
  // Only C1 and C2 are there: none of the four incomplete stanzas left an entry behind.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_STREQ(v[0]->Module, "/opt/x/mod");
  EXPECT_EQ(v[0]->DataSize, 100u);
  EXPECT_EQ(strlen(v[1]->Module), 4095u);
  // Comes from the key Shape in the first stanza, which the reader does not know but passes over.
  EXPECT_NE(newLogText().find("KTL7075"), std::string::npos);
  // A reader handed another stanza refuses it.
  Stanza other("Log", {{"LogPath", "/x"}});
  read(zfpComponentCB, other);
  EXPECT_EQ(ctx_->Result, zrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(components().size(), 2u);
}

// ---------------------------------------------------------------------------
// Starting, walking, ending.
// ---------------------------------------------------------------------------

TEST_F(Services, GlobalStartHandsOutTheDataBlockInParts) {
  configureService("NameService", 5);
  // The sizes put an empty component between two that have data, so the offsets show whether the
  // empty one takes up room: A has bytes 0 to 99, B nothing, C starts at 100.
  for (auto [name, size] : {std::pair{"A", 100u}, {"B", 0u}, {"C", 50u}}) {
    addComponent(script_, name);
    configureComponent("NameService", name, plugtest::scriptModule(), size);
  }
  ZFSA* anchor = nullptr;
  HSHMEMB data{};
  ASSERT_EQ(startGlobal("NameService", 1, &anchor, &data), 0u);
  ASSERT_NE(anchor, nullptr);
  u8* base = zslBlock<u8>(data);
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(script_->InitCount, 3u);
  EXPECT_EQ(script_->Inits[0].Data, base);
  // A component of size 0 gets null, not the address where its part would have begun.
  EXPECT_EQ(script_->Inits[1].Data, nullptr);
  EXPECT_EQ(script_->Inits[2].Data, base + 100);
  EXPECT_EQ(script_->Inits[0].Options, zfpOPT_QMGR);
  EXPECT_EQ(script_->Inits[2].DataSize, 50u);
  EXPECT_EQ(script_->Inits[0].OfferedVersion, 1);
  EXPECT_EQ(chain(anchor), (std::vector<std::string>{"A", "B", "C"}));

  // A process finds the same parts.
  ZFSA* mine = nullptr;
  // The handle from the global start is what lets the process find the block. The init records go
  // on from index 3, because InitCount was not set back.
  ASSERT_EQ(zfp_ss_start_service_process(subpool_, labpSessionAnchor->QMgrName, plug_.Header,
                                         "NameService", 1, &mine, data),
            0u);
  EXPECT_EQ(script_->Inits[3].Data, base);
  EXPECT_EQ(script_->Inits[4].Data, nullptr);
  EXPECT_EQ(script_->Inits[5].Data, base + 100);
  EXPECT_EQ(script_->Inits[5].Options, zfpOPT_PROCESS);

  // Ending calls every termination in chain order and frees the block.
  EXPECT_EQ(zfp_ss_delete_service_process(labpSessionAnchor->QMgrName, &mine), 0u);
  // The process is ended before the global service, as the global end frees the block whose parts
  // the process's components were given.
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(zfp_ss_delete_service_global(labpSessionAnchor->QMgrName, plug_.Set, &anchor, &data),
            0u);
  EXPECT_EQ(anchor, nullptr);
  EXPECT_TRUE(xcsIsNullHSHMEMB(data));
  ASSERT_EQ(script_->TermCount, 6u);
  // The first three are the process's components, the last three those of the global service.
  const char* order[] = {"A", "B", "C", "A", "B", "C"};
  for (u32 i = 0; i < 6; ++i) EXPECT_STREQ(script_->Terminated[i], order[i]);
}

TEST_F(Services, AServiceWithoutStanzaStartsAsNothing) {
  // Starts out as a value that is not null, so that finding null afterwards proves the call
  // cleared it.
  ZFSA* anchor = reinterpret_cast<ZFSA*>(1);
  HSHMEMB data{};
  EXPECT_EQ(startGlobal("UserIdentifierService", 1, &anchor, &data), 0u);
  EXPECT_EQ(anchor, nullptr);
  EXPECT_TRUE(xcsIsNullHSHMEMB(data));
  // One entry point is too few for a service, so the count is refused before there is any chain.
  EXPECT_EQ(zfp_ss_create_service("X", 1, &anchor), zrcF_BAD_PARAMETER);
}

// Components that do not start: the global start fails the service, a
// process goes on without them (but for a trap, whose code it returns).
TEST_F(Services, ComponentsThatDoNotStart) {
  struct Case {
    const char* what;
    std::string module;
    i32 initCompCode;
    // The version the scripted component answers with. The starts below ask for 3, so 4 is too
    // high, while the 0 of the other rows is accepted.
    i32 version;
    bool trap;
    u32 entryPoints;
    xcsRC global;
    xcsRC process;
    const char* message;
    const char* number = nullptr;
  } cases[] = {
      {"module missing", "/nonexistent/dir/mod.so", 0, 0, false, 9, 0, 0, kNotLoaded, "KTL5520"},
      {"higher version", plugtest::scriptModule(), 0, 4, false, 9, zrcF_SERVICE_START_FAILED, 0,
       kNotStarted, "KTL5511"},
      {"failed initialisation", plugtest::scriptModule(), 2, 0, false, 9,
       zrcF_SERVICE_START_FAILED, 0, kNotStarted, "KTL5511"},
      {"trap in initialisation", plugtest::scriptModule(), 0, 0, true, 9,
       zrcF_SERVICE_START_FAILED, zrcF_UNEXPECTED, nullptr},
      {"one entry point", plugtest::scriptModule(), 0, 0, false, 1, zrcF_SERVICE_START_FAILED,
       zrcF_BAD_PARAMETER, nullptr},
  };
  // Makes a new service name for each case: the stanzas of earlier cases stay in the session and
  // would otherwise add their components to this one.
  u32 n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string service = "Svc" + std::to_string(n++);
    configureService(service.c_str(), c.entryPoints);
    // Bad is configured ahead of Good, so finding Good in the process's chain shows that the start
    // went on past the failure.
    script::Component& bad = addComponent(script_, "Bad");
    bad.InitCompCode = c.initCompCode;
    bad.Version = c.version;
    bad.InitTrap = c.trap;
    addComponent(script_, "Good");
    configureComponent(service.c_str(), "Bad", c.module, 0);
    configureComponent(service.c_str(), "Good", plugtest::scriptModule(), 0);
    // startGlobal creates the plug set anew, so the one from the case before has to go first.
    plug_.destroy();
    const std::string before = errorLogs();
    testing::internal::CaptureStderr();
    ZFSA* anchor = nullptr;
    HSHMEMB data{};
    EXPECT_EQ(startGlobal(service.c_str(), 3, &anchor, &data), c.global);
    ZFSA* mine = nullptr;
    // Runs even when the global start failed. Both components have a data size of 0, so this start
    // needs nothing from the data handle.
    EXPECT_EQ(zfp_ss_start_service_process(subpool_, labpSessionAnchor->QMgrName, plug_.Header,
                                           service.c_str(), 3, &mine, data),
              c.process);
    const std::string err = oneLine(testing::internal::GetCapturedStderr());
    if (c.process == 0) {
      EXPECT_EQ(chain(mine), std::vector<std::string>{"Good"});
    }
    if (c.message != nullptr) {
      EXPECT_EQ(count(err, c.message), 2u) << err;  // one per start
      EXPECT_EQ(count(errorLogs().substr(before.size()), c.message), 2u);
      EXPECT_EQ(count(errorLogs().substr(before.size()), c.number), 2u);
    }
    // Whether an anchor came back depends on the case, so each of the two is ended only if it is
    // there.
    if (anchor != nullptr) {
      zfp_ss_delete_service_global(labpSessionAnchor->QMgrName, plug_.Set, &anchor, &data);
    }
    if (mine != nullptr) zfp_ss_delete_service_process(labpSessionAnchor->QMgrName, &mine);
    // Forgets this case's Bad and Good, so that the next case's scripts take their places rather
    // than follow them.
    script_->ComponentCount = 0;
  }
}

// A module is loaded only from a place nobody but the installation can
// change: the refused ones give the load message, the ones allowed load
// (and fail to start, without their queue manager's files).
TEST_F(Services, ModulesAreLoadedOnlyFromTrustedPlaces) {
  const std::string dir = vkmtest::dataRoot() + "/mods";
  mkdir(dir.c_str(), 0755);
  chmod(dir.c_str(), 0755);
  const std::string open = dir + "/open";
  mkdir(open.c_str(), 0777);
  // The mode given to mkdir is reduced by the umask: with 022 the directory would come out as 0755
  // and no longer be open to everybody. chmod sets the exact bits.
  chmod(open.c_str(), 0777);
  // Copies of the authorisation module: it keeps no global that another
  // copy could clash with.
  auto copyTo = [](const std::string& to, mode_t mode) {
    std::ifstream in(VKM_TEST_KTLZFU, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    // Done after the copy is closed, as the stream creates the file with its own default mode cut
    // by the umask.
    chmod(to.c_str(), mode);
  };
  copyTo(dir + "/good.so", 0755);
  copyTo(dir + "/writable.so", 0777);
  copyTo(open + "/inopen.so", 0755);
  copyTo(dir + "/foreign.so", 0755);
  // Only root gives the copy to another user; an ordinary user's own copy
  // is trusted like any of the caller's files.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((dir + "/foreign.so").c_str(), 65534, 65534), 0);
  }
  // The link leads to the copy that is accepted under its own path, so a refusal can only be due
  // to the link.
  symlink((dir + "/good.so").c_str(), (dir + "/link.so").c_str());
  struct Case {
    std::string module;
    const char* message;
  } cases[] = {
      {dir + "/good.so", kNotStarted},
      {"mods/good.so", kNotLoaded},
      {dir + "/writable.so", kNotLoaded},
      {open + "/inopen.so", kNotLoaded},
      {dir + "/foreign.so", root ? kNotLoaded : kNotStarted},
      {dir + "/link.so", kNotLoaded},
      {dir + "/../mods/good.so", kNotLoaded},
      {"..", kNotLoaded},
      // Bare names: the authorisation module from the installation's
      // library directory (it loads, and fails to start without its queue
      // manager's files), anything else from the data root's exits.
      {"ktlzfu", kNotStarted},
      {"scriptcomp.so", kNotLoaded},
  };
  // The root under which the bare name ktlzfu is looked up. It is needed only for the loop and
  // taken away after it, because the environment outlives the test.
  setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
  ZFSA* anchor = nullptr;
  ASSERT_EQ(zfp_ss_create_service("AuthorizationService", 9, &anchor), 0u);
  for (auto& c : cases) {
    SCOPED_TRACE(c.module);
    testing::internal::CaptureStderr();
    // The call answers 0 for a component that was left out as well, so only the message and the
    // chain tell what happened.
    EXPECT_EQ(zfp_ss_add_component(subpool_, anchor, labpSessionAnchor->QMgrName, 3,
                                   c.module.c_str(), "C", 0, nullptr, zfpOPT_PROCESS),
              0u);
    const std::string err = oneLine(testing::internal::GetCapturedStderr());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Neither a refused module nor one that loaded and failed to start may stay in the chain; the
    // next case relies on finding it empty.
    EXPECT_EQ(anchor->First, nullptr);
  }
  unsetenv("VKM_INSTALL_ROOT");
  zfp_ss_delete_service_process(labpSessionAnchor->QMgrName, &anchor);
}

TEST_F(Services, EndingReportsFailedAndTrappedTerminations) {
  configureService("NameService", 5);
  for (const char* name : {"A", "B", "C"}) {
    addComponent(script_, name);
    configureComponent("NameService", name, plugtest::scriptModule(), 0);
  }
  // A's termination fails, B's traps and C's is plain. The start still succeeds, since only the
  // terminations are scripted to go wrong.
  script_->Components[0].TermCompCode = 2;
  script_->Components[1].TermTrap = true;
  ZFSA* anchor = nullptr;
  HSHMEMB data{};
  ASSERT_EQ(startGlobal("NameService", 1, &anchor, &data), 0u);
  // The trap decides the code returned, though A failed before it. The anchor is cleared all the
  // same, so the service cannot be ended twice.
  EXPECT_EQ(zfp_ss_delete_service_global(labpSessionAnchor->QMgrName, plug_.Set, &anchor, &data),
            zrcF_UNEXPECTED);
  EXPECT_EQ(anchor, nullptr);
  ASSERT_EQ(script_->TermCount, 3u);  // the trap does not keep C from its end
  EXPECT_STREQ(script_->Terminated[2], "C");
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn28::zfpEndService, 3), 1);
  // The walk refuses what is not an anchor.
  ZFSA fake{};
  ZFEP* v = nullptr;
  EXPECT_EQ(zfp_ss_getfirst_component(&fake, &v), zrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(zfp_ss_getnext_component(&fake, &v), zrcE_UNEXPECTED_ERROR);
  // The anchor is null by now, and ending it again is answered with a code of its own.
  EXPECT_EQ(zfp_ss_delete_service_process(labpSessionAnchor->QMgrName, &anchor),
            zrcF_BAD_SERVICE_HANDLE);
}

// ---------------------------------------------------------------------------
// Name-service and user-identifier dispatch.
// ---------------------------------------------------------------------------

enum class Ask { Lookup, Insert, Delete, Find };

// One component's scripted answer. Continuation 0 lets the dispatcher go on to the next component
// where the reason allows it, 1 makes the answer final. With Offered false the component does not
// supply the function at all.
struct Reply {
  i32 Continuation;
  i32 Reason;  // 0: success
  bool Offered = true;
};

// asked holds the one-letter names of the components called, joined: "AB" means A and then B, and
// an empty string that nobody was called.
struct DispatchCase {
  const char* what;
  Ask ask;
  std::vector<Reply> replies;  // one component each, A, B, C, ...
  const char* named;           // component name or null
  xcsRC result;
  const char* asked;  // the components called, in order
};

// Builds a chain straight from a table row, without stanzas or a global start, and makes one
// dispatch call on it.
class Dispatch : public Services {
 protected:
  xcsRC run(const DispatchCase& c) {
    const char* service = c.ask == Ask::Find ? "UserIdentifierService" : "NameService";
    // The index of the function in a component's entry points. Lookup and Find can share 2 because
    // they belong to different services; the highest, 4, fits the 5 entry points the service is
    // created with.
    const u32 slot = c.ask == Ask::Insert ? 3 : c.ask == Ask::Delete ? 4 : 2;
    // All rows run in one test, so the components and calls of the row before have to be dropped
    // first.
    script_->ComponentCount = 0;
    script_->CallCount = 0;
    ZFSA* anchor = nullptr;
    EXPECT_EQ(zfp_ss_create_service(service, 5, &anchor), 0u);
    for (size_t i = 0; i < c.replies.size(); ++i) {
      const std::string name(1, static_cast<char>('A' + i));
      script::Component& comp = addComponent(script_, name.c_str());
      // Clears the one bit of the function asked for: for slot 2 the mask is 1 << 2 = 4. The
      // component still starts and joins the chain, but must be passed over.
      if (!c.replies[i].Offered) comp.Slots &= ~(1u << slot);
      script::Answer& a = comp.Answers[slot];
      a.Continuation = c.replies[i].Continuation;
      // Any reason but 0 goes with completion code 2, so a row needs to give only the reason.
      a.CompCode = c.replies[i].Reason == 0 ? 0 : 2;
      a.Reason = c.replies[i].Reason;
      EXPECT_EQ(zfp_ss_add_component(subpool_, anchor, labpSessionAnchor->QMgrName, 1,
                                     plugtest::scriptModule().c_str(), name.c_str(), 0, nullptr,
                                     zfpOPT_PROCESS),
                0u);
    }
    // Five bytes without a terminating zero, which is why the answer is compared with memcmp over
    // the same five.
    memcpy(script_->Owner, "OWNER", 5);
    char owner[48] = {};
    xcsRC rc = 0;
    const char* qm = labpSessionAnchor->QMgrName;
    switch (c.ask) {
      case Ask::Lookup:
        rc = zfd_ns_pubq_lookup(anchor, qm, c.named, "Q1", owner);
        // The owner is looked at only after success; the rows that fail say nothing about what the
        // buffer then holds.
        if (rc == 0) {
          EXPECT_EQ(memcmp(owner, "OWNER", 5), 0);
        }
        break;
      case Ask::Insert:
        rc = zfd_ns_pubq_insert(anchor, qm, c.named, "Q1", "QMR");
        break;
      case Ask::Delete:
        rc = zfd_ns_pubq_delete(anchor, qm, c.named, "Q1");
        break;
      case Ask::Find:
        rc = zfr_userid_find(anchor, qm, c.named, nullptr, nullptr);
        break;
    }
    std::string asked;
    for (u32 i = 0; i < script_->CallCount; ++i) {
      // Calls are recorded in the order they came, so this checks the order as well as which
      // components were called.
      asked += script_->Calls[i].Component;
      EXPECT_EQ(std::string(script_->Calls[i].QMName, 3), "QMR");
    }
    EXPECT_EQ(asked, c.asked);
    zfp_ss_delete_service_process(qm, &anchor);
    return rc;
  }
};

// Reasons a component may give. Their meaning depends on the function: kUnknownQ is an ordinary
// answer to a lookup or delete but an unexpected one to an insert or find, and kExists is ordinary
// for an insert only.
constexpr i32 kNotAvailable = 0x8ed, kUnknownQ = 0x8f0, kError = 0x8f1, kExists = 0x8f2,
              kNoUser = 0x8f3;

// In "insert exists then error" A's kExists lets the search go on, B's kError ends it, and C is
// never called. If the others lack the function, A's answer stands as zrcF_ENTRY_EXISTS. A chain
// where nobody answers gives zrcF_NOT_FOUND for a lookup, but zrcF_SERVICE_ERROR for an insert or
// delete. A named component is asked alone, whatever its continuation says.
TEST_F(Dispatch, ReasonTable) {
  const DispatchCase cases[] = {
      {"lookup found", Ask::Lookup, {{0, kUnknownQ}, {0, 0}}, nullptr, 0, "AB"},
      {"lookup nobody knows it", Ask::Lookup, {{0, kUnknownQ}, {0, kUnknownQ}}, nullptr,
       zrcF_NOT_FOUND, "AB"},
      {"lookup final unknown", Ask::Lookup, {{1, kUnknownQ}, {0, 0}}, nullptr, zrcF_NOT_FOUND,
       "A"},
      {"lookup not available", Ask::Lookup, {{0, kNotAvailable}, {0, 0}}, nullptr,
       zrcF_SERVICE_NOT_AVAILABLE, "A"},
      {"lookup error", Ask::Lookup, {{0, kError}, {0, 0}}, nullptr, zrcF_SERVICE_ERROR, "A"},
      {"lookup odd reason", Ask::Lookup, {{0, kExists}}, nullptr, zrcF_UNEXPECTED, "A"},
      {"lookup empty", Ask::Lookup, {}, nullptr, zrcF_NOT_FOUND, ""},
      {"lookup without the function", Ask::Lookup, {{0, 0, false}, {0, 0}}, nullptr, 0, "B"},
      {"delete nobody knows it", Ask::Delete, {{0, kUnknownQ}, {0, kUnknownQ}}, nullptr,
       zrcF_SERVICE_ERROR, "AB"},
      {"delete empty", Ask::Delete, {}, nullptr, zrcF_SERVICE_ERROR, ""},
      {"insert exists then error", Ask::Insert, {{0, kExists}, {0, kError}, {0, kError}}, nullptr,
       zrcF_SERVICE_ERROR, "AB"},
      {"insert exists, others lack it", Ask::Insert,
       {{0, kExists}, {0, 0, false}, {0, 0, false}}, nullptr, zrcF_ENTRY_EXISTS, "A"},
      {"insert final exists", Ask::Insert, {{1, kExists}, {0, 0}}, nullptr, zrcF_ENTRY_EXISTS,
       "A"},
      {"insert unknown queue is odd", Ask::Insert, {{0, kUnknownQ}}, nullptr, zrcF_UNEXPECTED,
       "A"},
      {"insert empty", Ask::Insert, {}, nullptr, zrcF_SERVICE_ERROR, ""},
      {"find error is not available", Ask::Find, {{0, kError}}, nullptr,
       zrcF_SERVICE_NOT_AVAILABLE, "A"},
      {"find nobody", Ask::Find, {{0, kNoUser}, {0, kNoUser}}, nullptr, zrcF_NOT_FOUND, "AB"},
      {"find unknown queue is odd", Ask::Find, {{0, kUnknownQ}}, nullptr, zrcF_UNEXPECTED, "A"},
      {"named asks only it", Ask::Lookup, {{0, 0}, {0, kUnknownQ}}, "B", zrcF_NOT_FOUND, "B"},
      {"named ignores continuation", Ask::Insert, {{0, kExists}, {0, 0}}, "A", zrcF_ENTRY_EXISTS,
       "A"},
      {"named without the function", Ask::Insert, {{0, 0, false}}, "A", zrcF_NOT_FOUND, ""},
      {"named not in the chain", Ask::Delete, {{0, 0}}, "Z", zrcF_SERVICE_ERROR, ""},
      {"named not in the chain, lookup", Ask::Lookup, {{0, 0}}, "Z", zrcF_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c), c.result);
  }
}

TEST_F(Dispatch, ATrapInAComponentComesBack) {
  ZFSA* anchor = nullptr;
  ASSERT_EQ(zfp_ss_create_service("NameService", 5, &anchor), 0u);
  // Index 2 is the lookup function, so the component starts normally and traps only when it is
  // asked.
  addComponent(script_, "A").Answers[2].Trap = true;
  ASSERT_EQ(zfp_ss_add_component(subpool_, anchor, labpSessionAnchor->QMgrName, 1,
                                 plugtest::scriptModule().c_str(), "A", 0, nullptr,
                                 zfpOPT_PROCESS),
            0u);
  char owner[48];
  EXPECT_EQ(zfd_ns_pubq_lookup(anchor, labpSessionAnchor->QMgrName, nullptr, "Q", owner),
            zrcE_UNEXPECTED_ERROR);
  // The thread's recovery points are in order again: a second call works.
  script_->Components[0].Answers[2] = script::Answer{};
  // The component stayed in the chain after its trap, and the default answer it now gives counts
  // as success.
  EXPECT_EQ(zfd_ns_pubq_lookup(anchor, labpSessionAnchor->QMgrName, nullptr, "Q", owner), 0u);
  ZFSA fake{};
  // The dispatchers answer a zeroed anchor with this code, while the walk functions give
  // zrcE_UNEXPECTED_ERROR for the same block.
  EXPECT_EQ(zfd_ns_pubq_delete(&fake, labpSessionAnchor->QMgrName, nullptr, "Q"),
            zrcF_BAD_SERVICE_HANDLE);
  zfp_ss_delete_service_process(labpSessionAnchor->QMgrName, &anchor);
}

}  // namespace
