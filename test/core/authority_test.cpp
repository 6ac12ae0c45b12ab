// The object authority door with the scripted component: the judging of
// answers in all and named mode, as tables; entity forms by interface
// version; the initial authority; the catalogue passed without a call; a
// trap in a component; and the refusals when the configured service
// cannot be asked, against the open door of a queue manager configured
// without it.
#include <cstring>
#include <string>
#include <vector>

#include "coretest.h"
#include "gpi.h"
#include "plug_support.h"
#include "zut_support.h"
#include "zutrc.h"

namespace {

using plugtest::addComponent;

// Each value picks one slot in slotOf() and one kernel call in call(). Get and GetExplicit share
// gpiGetObjectAuthority and differ only in its flag, yet must reach the component through
// different slots.
enum class Op { Check, Set, Get, GetExplicit, Delete, Copy, Refresh };

// One scripted component's behaviour, written in the tables as a positional list, so the order of
// the fields matters. {0, kNotAuth} is a refusal that lets the chain go on and {1, kNotAuth} a
// final one, because Failed defaults to true; {0, 0, false, 0, 1} is a success from a version 1
// component.
struct Reply {
  i32 Continuation;
  i32 Reason;  // 0 with Failed false: success
  bool Failed = true;
  // Kernel code the component leaves in the block beside its reason; the tables expect it as the
  // result of some kError answers, depending on operation and continuation.
  u32 BlockResult = 0;
  i32 Version = 3;
  // False makes start() clear the slot under test from the component's slots, so it is in the
  // chain but lacks that entry.
  bool Offered = true;
};
Reply ok() { return Reply{0, 0, false}; }

// One table row. asked holds the letters of the components called, in call order: "AB" means the
// first and then the second, "" that none was called. A null named means all mode, otherwise only
// the component of that name is meant.
struct Case {
  const char* what;
  Op op;
  std::vector<Reply> replies;
  xcsRC result;
  const char* asked;
  const char* named = nullptr;
};

u32 slotOf(Op op) {
  switch (op) {
    case Op::Check:
      return gpiSLOT_CHECK;
    case Op::Set:
      return gpiSLOT_SET;
    case Op::Get:
      return gpiSLOT_GET;
    case Op::GetExplicit:
      return gpiSLOT_GET_EXPLICIT;
    case Op::Delete:
      return gpiSLOT_DELETE;
    case Op::Copy:
      return gpiSLOT_COPY;
    case Op::Refresh:
      return gpiSLOT_REFRESH;
  }
  return 0;
}

char kObject[49] = "Q1                                              ";

// Fixture that drives the kernel's authority calls against components whose answers and recorded
// calls both live in script_. A test runs start(), may adjust the script, runs call(), and then
// reads the result, authority_ and script_->Calls.
class Authority : public zuttest::Session {
 protected:
  void SetUp() override {
    zuttest::Session::SetUp();
    script_ = plugtest::script();
    // start() and the tests write through this pointer unchecked; a fatal failure here keeps the
    // test body from running.
    ASSERT_NE(script_, nullptr);
    memset(&td_, 0, sizeof td_);
    zed_ = entity("alice");
  }
  void TearDown() override {
    // The service goes before the session it was started in, the reverse of SetUp.
    plugtest::stopAuthorization();
    zuttest::Session::TearDown();
  }
  // The ZED keeps the pointer, not a copy of the name, so the string must outlive it.
  static ZED entity(const char* name) {
    ZED z{};
    memcpy(z.EyeCatcher, "ZED ", 4);
    z.Version = 1;
    z.EntityName = name;
    return z;
  }
  // The service of this process, with one scripted component per reply.
  void start(const std::vector<Reply>& replies, u32 slot) {
    // Stopping first lets one test call start() repeatedly. An ASSERT that fails in here returns
    // only from start(); the calling test carries on.
    plugtest::stopAuthorization();
    // Components are filled from the front again, so Components[0] is the one for the first reply.
    script_->ComponentCount = 0;
    ZFSA* anchor = nullptr;
    ASSERT_EQ(zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, 9, &anchor), 0u);
    for (size_t i = 0; i < replies.size(); ++i) {
      // Names follow the position, "A" for the first reply and "B" for the second, and asked()
      // spells them out again.
      const std::string name(1, static_cast<char>('A' + i));
      script::Component& c = addComponent(script_, name.c_str());
      c.Version = replies[i].Version;
      if (!replies[i].Offered) c.Slots &= ~(1u << slot);
      script::Answer& a = c.Answers[slot];
      a.Continuation = replies[i].Continuation;
      a.CompCode = replies[i].Failed ? 2 : 0;
      a.Reason = replies[i].Reason;
      a.BlockResult = replies[i].BlockResult;
      // Set for failing replies too, so a test can see that a failed get does not hand this value
      // out.
      a.Authority = 0x123;
      ASSERT_EQ(zfp_ss_add_component(subpool_, anchor, labpSessionAnchor->QMgrName, 3,
                                     plugtest::scriptModule().c_str(), name.c_str(), 0, nullptr,
                                     zfpOPT_PROCESS),
                0u);
    }
    zfpPlugProcess.AuthorizationService = anchor;
    // Counting begins once the components are in place, so Calls[0] is the first call the test
    // itself causes.
    script_->CallCount = 0;
  }
  xcsRC call(Op op, const char* named, u32 type = aocTYPE_LOCAL_QUEUE) {
    // A marker set before every operation: 7 afterwards means the kernel left the caller's value
    // alone, and a component that records 7 was given it as input.
    authority_ = 7;
    switch (op) {
      case Op::Check:
        return gpiCheckObjectAuthority(&td_, named, &zed_, kObject, type, 0x20);
      case Op::Set:
        return gpiSetObjectAuthority(&td_, named, &zed_, 1, kObject, type, 0x30, 5);
      case Op::Get:
      case Op::GetExplicit:
        return gpiGetObjectAuthority(&td_, named, &zed_, 1, kObject, type,
                                     op == Op::GetExplicit ? 1 : 0, &authority_);
      case Op::Delete:
        return gpiDeleteObjectAuthority(&td_, named, kObject, type);
      case Op::Copy:
        return gpiCopyAllObjectAuthority(&td_, named, kObject, "Q2", type, 9);
      case Op::Refresh:
        return gpiRefreshCache(&td_, named);
    }
    return 0;
  }
  std::string asked() {
    std::string s;
    for (u32 i = 0; i < script_->CallCount; ++i) s += script_->Calls[i].Component;
    return s;
  }
  // Every row restarts the service with its own components, so no answer or call count carries
  // over. The expectations are not fatal, so the remaining rows still run, and the trace names the
  // row that failed.
  void runTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      start(c.replies, slotOf(c.op));
      EXPECT_EQ(call(c.op, c.named), c.result);
      EXPECT_EQ(asked(), c.asked);
    }
  }

  script::Script* script_ = nullptr;
  ThreadData td_{};
  ZED zed_{};
  u32 authority_ = 0;
};

// Reasons as the components report them; the tables show which lrcE_ code each becomes, which
// depends on the operation.
constexpr i32 kNotAuth = 2035, kUnknownObject = 2085, kUnknownEntity = 2292,
              kNotAvailable = 2285, kError = 2289;

// A success beats an earlier refusal that let the chain go on. Without a success, a refusal
// outranks an unknown object in either order, and an unknown entity counts as a refusal.
// Continuation 1 ends the chain even when the next component would grant.
TEST_F(Authority, CheckJudgingInAllMode) {
  // "refused then granted": A answers continuation 0, so B is asked and its success is the result,
  // with "AB" recorded. kError ends the chain even with continuation 0, but its BlockResult is
  // taken only with continuation 1; otherwise the result is lrcE_SECURITY_ERROR.
  runTable({
      {"refused then granted", Op::Check, {{0, kNotAuth}, ok()}, 0, "AB"},
      {"refused twice", Op::Check, {{0, kNotAuth}, {0, kNotAuth}}, lrcE_NOT_AUTHORIZED, "AB"},
      {"unknown then refused", Op::Check, {{0, kUnknownObject}, {0, kNotAuth}},
       lrcE_NOT_AUTHORIZED, "AB"},
      {"refused then unknown", Op::Check, {{0, kNotAuth}, {0, kUnknownObject}},
       lrcE_NOT_AUTHORIZED, "AB"},
      {"unknown only", Op::Check, {{0, kUnknownObject}}, lrcE_UNKNOWN_OBJECT_NAME, "A"},
      {"final unknown", Op::Check, {{1, kUnknownObject}, ok()}, lrcE_UNKNOWN_OBJECT_NAME, "A"},
      {"final refusal", Op::Check, {{1, kNotAuth}, ok()}, lrcE_NOT_AUTHORIZED, "A"},
      {"unknown entity", Op::Check, {{1, kUnknownEntity}, ok()}, lrcE_NOT_AUTHORIZED, "A"},
      {"unknown entity goes on", Op::Check, {{0, kUnknownEntity}}, lrcE_NOT_AUTHORIZED, "A"},
      {"error with kernel code", Op::Check, {{1, kError, true, lrcE_Q_MGR_STOPPING}, ok()},
       lrcE_Q_MGR_STOPPING, "A"},
      {"not available", Op::Check, {{1, kNotAvailable}, ok()}, lrcE_SECURITY_ERROR, "A"},
      {"error going on ends", Op::Check, {{0, kError, true, lrcE_Q_MGR_STOPPING}, ok()},
       lrcE_SECURITY_ERROR, "A"},
      {"failed without reason", Op::Check, {{0, 0}, ok()}, lrcE_NOT_AUTHORIZED, "A"},
      {"failed with a foreign reason", Op::Check, {{1, 1234}, ok()}, lrcE_NOT_AUTHORIZED, "A"},
      {"kernel code as reason", Op::Check, {{1, static_cast<i32>(lrcE_UNEXPECTED_ERROR)}},
       lrcE_UNEXPECTED_ERROR, "A"},
      {"nobody offers a check", Op::Check, {{0, 0, false, 0, 3, false}}, lrcE_NOT_AUTHORIZED,
       ""},
      {"no component", Op::Check, {}, lrcE_NOT_AUTHORIZED, ""},
  });
}

// Here the operation decides what a reason means. Set reports an unknown entity as such, unless
// another component refused, while delete treats it as foreign and gives lrcE_SECURITY_ERROR. A
// failure without a reason is a security error for set, where check calls it a refusal.
TEST_F(Authority, OtherOperationsJudging) {
  // Set and copy stop at the first success, so B is not asked. Refresh goes on after a success
  // unless the continuation is 1, passes over a version 2 component, and takes the kernel code of
  // a kError even with continuation 0.
  runTable({
      {"set unknown entity twice", Op::Set, {{0, kUnknownEntity}, {0, kUnknownEntity}},
       lrcE_UNKNOWN_ENTITY, "AB"},
      {"set refused then unknown entity", Op::Set, {{0, kNotAuth}, {0, kUnknownEntity}},
       lrcE_NOT_AUTHORIZED, "AB"},
      {"set final unknown entity", Op::Set, {{1, kUnknownEntity}, ok()}, lrcE_UNKNOWN_ENTITY,
       "A"},
      {"set failed without reason", Op::Set, {{1, 0}}, lrcE_SECURITY_ERROR, "A"},
      {"set succeeds", Op::Set, {ok(), ok()}, 0, "A"},
      {"get unknown object", Op::Get, {{0, kUnknownObject}, ok()}, 0, "AB"},
      {"delete unknown entity is foreign", Op::Delete, {{1, kUnknownEntity}},
       lrcE_SECURITY_ERROR, "A"},
      {"delete refused", Op::Delete, {{1, kNotAuth}}, lrcE_NOT_AUTHORIZED, "A"},
      {"copy succeeds", Op::Copy, {ok(), ok()}, 0, "A"},
      {"refresh asks everyone", Op::Refresh, {ok(), ok()}, 0, "AB"},
      {"refresh stops at a final answer", Op::Refresh, {{1, 0, false}, ok()}, 0, "A"},
      {"refresh skips version 2", Op::Refresh, {{0, 0, false, 0, 2}, ok()}, 0, "B"},
      {"refresh error takes the kernel code", Op::Refresh,
       {{0, kError, true, lrcE_Q_MGR_STOPPING}, ok()}, lrcE_Q_MGR_STOPPING, "A"},
      {"refresh refusal is foreign", Op::Refresh, {{0, kNotAuth}, ok()}, lrcE_SECURITY_ERROR,
       "A"},
  });
}

// The name selects one component and its answer stands alone: in "named success" A would refuse
// but is not asked, and B's success is the result. When the named one is absent or lacks the
// entry, check refuses, while delete and copy return 0 without a call.
TEST_F(Authority, NamedMode) {
  runTable({
      {"only the named one", Op::Check, {ok(), {0, kNotAuth}}, lrcE_NOT_AUTHORIZED, "B", "B"},
      {"named success", Op::Set, {{0, kNotAuth}, ok()}, 0, "B", "B"},
      {"named final whatever its continuation", Op::Get, {{0, kUnknownEntity}}, lrcE_UNKNOWN_ENTITY,
       "A", "A"},
      {"named not in the chain: check", Op::Check, {ok()}, lrcE_NOT_AUTHORIZED, "", "Z"},
      {"named not in the chain: delete", Op::Delete, {ok()}, 0, "", "Z"},
      {"named without the entry: check", Op::Check, {{0, 0, false, 0, 3, false}},
       lrcE_NOT_AUTHORIZED, "", "A"},
      {"named without the entry: copy", Op::Copy, {{0, 0, false, 0, 3, false}}, 0, "", "A"},
  });
}

TEST_F(Authority, WhatTheComponentsReceive) {
  // Get passes the caller's value in and hands the component's back only on
  // success; explicit asks take their own slot.
  start({ok()}, gpiSLOT_GET);
  EXPECT_EQ(call(Op::Get, nullptr), 0u);
  EXPECT_EQ(authority_, 0x123u);
  // The 7 that call() stored beforehand.
  EXPECT_EQ(script_->Calls[0].Authority, 7u);
  EXPECT_EQ(script_->Calls[0].Slot, gpiSLOT_GET);
  EXPECT_EQ(script_->Calls[0].ServiceType, gpiTYPE_LOCAL_QUEUE);
  start({{1, kNotAuth}}, gpiSLOT_GET_EXPLICIT);
  EXPECT_EQ(call(Op::GetExplicit, nullptr), lrcE_NOT_AUTHORIZED);
  // The failing component still answered with 0x123, so 7 shows that its value was dropped.
  EXPECT_EQ(authority_, 7u);
  EXPECT_EQ(script_->Calls[0].Slot, gpiSLOT_GET_EXPLICIT);
  // Set's option and copy's flag travel in the block.
  start({ok()}, gpiSLOT_SET);
  call(Op::Set, nullptr);
  EXPECT_EQ(script_->Calls[0].Option, 5u);
  EXPECT_EQ(script_->Calls[0].Authority, 0x30u);
  start({ok()}, gpiSLOT_COPY);
  call(Op::Copy, nullptr);
  // call() passes 9 as the flag; the component sees 1.
  EXPECT_EQ(script_->Calls[0].CopyFlag, 1u);
  // The catalogue is passed without a call; types without a service type fail.
  start({{1, kNotAuth}}, gpiSLOT_CHECK);
  // The component would give a final refusal, so 0 can only come from not asking it.
  EXPECT_EQ(call(Op::Check, nullptr, aocTYPE_CATALOGUE), 0u);
  EXPECT_EQ(call(Op::Check, nullptr, aocTYPE_AUTH_FILE), zrcF_UNEXPECTED);
  EXPECT_EQ(call(Op::Check, nullptr, aocTYPE_SCRATCHPAD), zrcF_UNEXPECTED);
  // Covers all three calls above, as start() last reset the count.
  EXPECT_EQ(script_->CallCount, 0u);
  // Every kernel type maps.
  for (auto [kernel, service] : {std::pair{aocTYPE_ANY_QUEUE, 1u}, {aocTYPE_NAMELIST, 2u},
                                 {aocTYPE_PROCESS, 3u}, {aocTYPE_QMGR, 5u},
                                 {aocTYPE_ALIAS_QUEUE, 1002u}, {aocTYPE_MODEL_QUEUE, 1003u},
                                 {aocTYPE_LOCAL_QUEUE, 1004u}, {aocTYPE_REMOTE_QUEUE, 1005u}}) {
    // No expected service type is 0, so a mapping that leaves the output unset is caught.
    u32 t = 0;
    EXPECT_EQ(gpiMapObjectType(kernel, &t), 0u);
    EXPECT_EQ(t, service);
  }
}

// A version 1 component gets the bare name, blank-padded to 12 characters, and a version 3 one
// gets the ZED itself.
TEST_F(Authority, EntityFormFollowsTheVersion) {
  start({{0, 0, false, 0, 1}}, gpiSLOT_CHECK);
  // The x bytes behind the terminator would show up in the padded name if the conversion copied 12
  // bytes instead of stopping at the end of the string.
  const char name[] = "bob\0xxxxxxx";
  ZED bob = entity(name);
  EXPECT_EQ(gpiCheckObjectAuthority(&td_, nullptr, &bob, kObject, aocTYPE_LOCAL_QUEUE, 1), 0u);
  EXPECT_FALSE(script_->Calls[0].EntityIsZed);
  EXPECT_STREQ(script_->Calls[0].Entity, "bob         ");
  EXPECT_EQ(script_->Calls[0].EntityType, gpiENTITY_USER);
  start({ok()}, gpiSLOT_CHECK);
  EXPECT_EQ(gpiCheckObjectAuthority(&td_, nullptr, &bob, kObject, aocTYPE_LOCAL_QUEUE, 1), 0u);
  EXPECT_TRUE(script_->Calls[0].EntityIsZed);
  EXPECT_STREQ(script_->Calls[0].Entity, "bob");
}

TEST_F(Authority, InitialAuthority) {
  // Version 1 components: the group grant carries "vkm" and nine blanks.
  start({{0, 0, false, 0, 1}}, gpiSLOT_SET);
  // start() scripts only the slot it is given, so the answer to the explicit get that comes first
  // is set by hand, after start().
  script_->Components[0].Answers[gpiSLOT_GET_EXPLICIT] = script::Answer{0, 0, 0, 0x40, 0, false};
  EXPECT_EQ(gpiSetInitAuthority(&td_, nullptr, &zed_, 1, kObject, aocTYPE_LOCAL_QUEUE), 0u);
  ASSERT_EQ(script_->CallCount, 3u);
  EXPECT_EQ(script_->Calls[0].Slot, gpiSLOT_GET_EXPLICIT);
  EXPECT_EQ(script_->Calls[0].Authority, 0x10000u);
  EXPECT_EQ(script_->Calls[1].Slot, gpiSLOT_SET);
  // The 0x40 from the explicit get is merged into the creator's grant; the 0x10000 passed into
  // that get has been replaced by it.
  EXPECT_EQ(script_->Calls[1].Authority, gpiINIT_CREATOR | 0x40);
  EXPECT_STREQ(script_->Calls[1].Entity, "alice       ");
  EXPECT_EQ(script_->Calls[2].Authority, gpiINIT_GROUP);
  EXPECT_EQ(script_->Calls[2].EntityType, gpiENTITY_GROUP);
  EXPECT_STREQ(script_->Calls[2].Entity, "vkm         ");
  // The queue manager object takes no get; a failed get sets nothing.
  start({ok()}, gpiSLOT_SET);
  EXPECT_EQ(gpiSetInitAuthority(&td_, nullptr, &zed_, 1, kObject, aocTYPE_QMGR), 0u);
  ASSERT_EQ(script_->CallCount, 2u);
  // With no get to replace it, the starting value 0x10000 itself goes into the creator's grant.
  EXPECT_EQ(script_->Calls[0].Authority, gpiINIT_CREATOR | 0x10000);
  start({ok()}, gpiSLOT_GET_EXPLICIT);
  script_->Components[0].Answers[gpiSLOT_GET_EXPLICIT] = script::Answer{1, 2, kUnknownEntity, 0, 0, false};
  EXPECT_EQ(gpiSetInitAuthority(&td_, nullptr, &zed_, 1, kObject, aocTYPE_LOCAL_QUEUE),
            lrcE_UNKNOWN_ENTITY);
  // Only the get was made; neither the creator's nor the group's grant followed.
  EXPECT_EQ(script_->CallCount, 1u);
  // Files and the catalogue get nothing.
  for (u32 type : {aocTYPE_AUTH_FILE, aocTYPE_CATALOGUE, aocTYPE_SCRATCHPAD}) {
    EXPECT_EQ(gpiSetInitAuthority(&td_, nullptr, &zed_, 1, kObject, type), 0u);
  }
  // Still the one call of the failed get above, so none of the three types reached the component.
  EXPECT_EQ(script_->CallCount, 1u);
}

TEST_F(Authority, ATrapInAComponentIsAnUnexpectedError) {
  start({ok(), ok()}, gpiSLOT_CHECK);
  script_->Components[0].Answers[gpiSLOT_CHECK].Trap = true;
  EXPECT_EQ(call(Op::Check, nullptr), lrcE_UNEXPECTED_ERROR);
  // B would have granted, but a trap ends the chain.
  EXPECT_EQ(asked(), "A");
  script_->Components[0].Answers[gpiSLOT_CHECK].Trap = false;
  script_->CallCount = 0;
  // The same service answers normally once the trap is gone, so the trap has not disabled it.
  EXPECT_EQ(call(Op::Check, nullptr), 0u);
  // A zero-filled anchor is rejected as a handle before any component is looked for.
  ZFSA fake{};
  zfpPlugProcess.AuthorizationService = &fake;
  EXPECT_EQ(call(Op::Check, nullptr), zrcF_BAD_SERVICE_HANDLE);
  // fake is a local, and TearDown stops the service after it has gone out of scope, so the pointer
  // must be cleared here.
  zfpPlugProcess.AuthorizationService = nullptr;
}

// A queue manager whose configuration names the service refuses while this
// process has not started it or it has no component; one configured
// without it lets everything through.
TEST_F(Authority, RefusedUnlessTheConfiguredServiceAnswers) {
  // closed is the result when the configured service cannot be asked: check and both gets refuse,
  // while changes and refresh report a security error.
  struct Expect {
    Op op;
    xcsRC closed;
  } ops[] = {{Op::Check, lrcE_NOT_AUTHORIZED}, {Op::Get, lrcE_NOT_AUTHORIZED},
             {Op::GetExplicit, lrcE_NOT_AUTHORIZED}, {Op::Set, lrcE_SECURITY_ERROR},
             {Op::Delete, lrcE_SECURITY_ERROR}, {Op::Copy, lrcE_SECURITY_ERROR},
             {Op::Refresh, lrcE_SECURITY_ERROR}};
  // Not configured, not started: the open door.
  for (const auto& e : ops) {
    // Nothing has called start() in this test yet, so no service is set up at this point.
    EXPECT_EQ(call(e.op, nullptr), 0u);
    if (e.op == Op::Get) {
      // The open door grants every bit, overwriting the 7 from call().
      EXPECT_EQ(authority_, 0xFFFFFFFFu);
    }
  }
  EXPECT_EQ(gpiSetInitAuthority(&td_, nullptr, &zed_, 1, kObject, aocTYPE_LOCAL_QUEUE), 0u);
  // Without its session anchor a process cannot know: it refuses.
  LSAB* session = labpSessionAnchor;
  labpSessionAnchor = nullptr;
  EXPECT_EQ(call(Op::Check, nullptr), lrcE_NOT_AUTHORIZED);
  EXPECT_EQ(call(Op::Set, nullptr), lrcE_SECURITY_ERROR);
  // Must be put back before start() runs below, since it reads QMgrName through this anchor.
  // EXPECT does not return, so this line is reached even after a mismatch.
  labpSessionAnchor = session;
  plugtest::configureService(zfpAUTHORIZATION_SERVICE, 9);
  // The order matters: start() leaves an anchor behind, so the "not started" round has to come
  // first.
  for (bool emptyAnchor : {false, true}) {
    SCOPED_TRACE(emptyAnchor ? "started without components" : "not started");
    // With no replies the slot is unused; the result is an anchor without components.
    if (emptyAnchor) start({}, gpiSLOT_CHECK);
    for (const auto& e : ops) {
      EXPECT_EQ(call(e.op, nullptr), e.closed);
      if (e.op == Op::Get) {
        // A closed get clears the caller's value instead of leaving the 7.
        EXPECT_EQ(authority_, 0u);
      }
    }
    // The initial authority of a queue begins with an explicit get, but the result is the security
    // error, not the refusal that get gives on its own.
    EXPECT_EQ(gpiSetInitAuthority(&td_, nullptr, &zed_, 1, kObject, aocTYPE_LOCAL_QUEUE),
              lrcE_SECURITY_ERROR);
  }
}

}  // namespace
