// The inquiries of queues, the queue manager, processes and namelists
// against a small kernel of the tests' own behind the frame's verb table:
// it keeps objects by type and name, makes the connection's object list
// (names in ascending order), answers each inquiry in the order of its
// selectors (character values one after the other at their widths,
// namelist names packed), and can fail one object, drop one between the
// listing and its inquiry, or fail the list's own calls.  Every response
// put is read back parameter by parameter.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "bagread.h"
#include "pcm_support.h"
#include "pcminq.h"

namespace pcmtest {
namespace {

// The low half is 1 for every kind of queue and the high half tells the kind: 1 local, 8 model, 4
// alias, 2 remote. The kernel below relies on this split.
constexpr int32_t kLocal = 0x10001, kModel = 0x80001, kAlias = 0x40001, kRemote = 0x20001;

// The widths of the character attributes as the responses carry them.
int32_t widthOf(int32_t id) {
  // The kernel lays the character values one behind the other without lengths, so a width that
  // differs from what the inquiry code assumes would shift the values after it. Ids without a case
  // of their own get 48.
  switch (id) {
    case 2009: case 2011: case 2013: case 2014: case 2023:
      return 64;
    case 2001:
      return 256;
    case 2007: case 2021: case 2026: case 2033:
      return 128;
    case 2034:
      return 32;
    case 2004: case 2027: case 2037:
      return 12;
    case 2005: case 2028: case 2038:
      return 8;
    default:
      return 48;
  }
}

// An object of the kernel. Attributes need not be set: an integer missing here is answered as ten
// times its id, and a character value as "V" and the id, so 3 gives 30 and 2009 gives "V2009".
struct Object {
  int32_t Type = kLocal;  // the selector's type: queues 0x?0001, 2, 1024, 4
  std::map<int32_t, int32_t> Ints;
  std::map<int32_t, std::string> Chars;
  std::vector<std::string> Names;  // a namelist's
  int32_t Fail = 0;                // the reason of its inquiry, 0 for none
  int32_t NameCount = -1;          // a namelist's NAMCOUNT as answered, -1: Names.size()
};

// The state behind the verbs: the objects, the one list of the connection, counters of the calls,
// and the failures a test asks for. Defines and Deletes count attempts, refused ones included, so
// equal counts alone do not prove that a list was made.
struct Kernel {
  std::map<std::string, Object> Objects;
  // The list: its type and the name it was defined with.
  bool Listed = false;
  int32_t ListType = 0;
  std::string ListName, ListObject;
  int32_t Defines = 0, Deletes = 0;
  int32_t DefineCompCode = 0, DefineReason = 0, DeleteCompCode = 0, DeleteReason = 0;
  int32_t CountOverride = -1;
  std::set<std::string> DropAfterListing;
  std::function<void()> DuringInquiry;  // called at the first object inquiry
  // The names of the object inquiries in order, including those that fail; inquiries of the list
  // itself are not recorded.
  std::vector<std::string> Inquired;

  // 0x10001 and 0x80001 both leave 1 in the low half; a process, 2, or a namelist, 1024, does not.
  static bool queue(int32_t t) { return (t & 0xffff) == 1; }
  // A list of type 1 takes all kinds of queue, any other type must be equal. The pattern ends at
  // its first blank. With an asterisk the part before it is compared, so "A*" takes A1 and "*"
  // takes every name; without one the whole name must match.
  bool listed(const std::string& key, const Object& o) const {
    const bool typeOk = ListType == 1 ? queue(o.Type) : o.Type == ListType;
    std::string pattern = ListObject.substr(0, ListObject.find(' '));
    const size_t star = pattern.find('*');
    if (star != std::string::npos) return typeOk && key.compare(0, star, pattern, 0, star) == 0;
    return typeOk && key == pattern;
  }
  // Worked out afresh from the objects at each call, so a change between the inquiry of the count
  // and that of the names would show.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [k, o] : Objects) {
      if (listed(k, o)) out.push_back(k);
    }
    return out;  // std::map: ascending
  }
};
// The verbs are plain functions without a place for state of their own, so they reach the running
// test's kernel through this pointer. The fixture sets it and clears it again.
Kernel* kernel = nullptr;

Object failing(int32_t reason) {
  Object o;
  o.Fail = reason;
  return o;
}

std::string field(const char* p, size_t n) { return std::string(p, n); }
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Makes the list from one integer, its type, and one character value of 48, its name pattern. The
// checks hold the caller to exactly that shape.
void kDefine(VKHCONN, VKLONG options, LOS* los, const char* like, VKLONG count,
             const VKLONG* selectors, VKLONG intCount, const VKLONG* ints, VKLONG charLength,
             const VKCHAR* chars, VKLONG*, VKLONG* cc, VKLONG* rc) {
  EXPECT_EQ(los->ObjectType, 64);
  EXPECT_EQ(options, 0);
  EXPECT_EQ(std::string(like), std::string(48, ' '));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(selectors[0], 1);
  EXPECT_EQ(selectors[1], 2001);
  EXPECT_EQ(intCount, 1);
  EXPECT_EQ(charLength, 48);
  ++kernel->Defines;
  *cc = kernel->DefineCompCode;
  *rc = kernel->DefineReason;
  // A refused definition leaves no list behind. A warning, 1, goes on and makes it.
  if (*cc == 2) return;
  EXPECT_FALSE(kernel->Listed) << "one list per connection";
  kernel->Listed = true;
  kernel->ListType = ints[0];
  // The name may fill all 48 characters without a NUL, hence the bounded length.
  kernel->ListName = std::string(los->ObjectName, strnlen(los->ObjectName, 48));
  kernel->ListObject = field(chars, 48);
}

void kDelete(VKHCONN, LOS* los, VKLONG, VKLONG* cc, VKLONG* rc) {
  EXPECT_EQ(los->ObjectType, 64);
  ++kernel->Deletes;
  // Cleared even when the delete is told to fail, so that the next command in the same test can
  // define its list.
  kernel->Listed = false;
  *cc = kernel->DeleteCompCode;
  *rc = kernel->DeleteReason;
}

// Answers two kinds of inquiry: for type 64 the list's count or its names, for other types the
// attributes of one object. A failure asked for by the test comes back in the two codes.
void kInq1(VKHCONN, LOS* los, VKLONG count, const VKLONG* selectors, VKLONG intCount,
           VKLONG* ints, VKLONG charLength, VKCHAR* chars, VKLONG* cc, VKLONG* rc) {
  *cc = 0;
  *rc = 0;
  if (los->ObjectType == 64) {
    EXPECT_TRUE(kernel->Listed);
    const std::vector<std::string> names = kernel->names();
    // The count is asked for first, with selector 2, since the caller needs it to size the area
    // for the names.
    if (selectors[0] == 2) {
      EXPECT_EQ(intCount, 1);
      ints[0] = kernel->CountOverride >= 0 ? kernel->CountOverride
                                           : static_cast<int32_t>(names.size());
      return;
    }
    EXPECT_EQ(selectors[0], 2001);
    EXPECT_EQ(charLength, static_cast<VKLONG>(names.size() * 48));
    // The failed check above does not stop the function, so the loop is bounded by the given area
    // as well as by the names.
    for (size_t i = 0; i < names.size() && (i + 1) * 48 <= static_cast<size_t>(charLength); ++i) {
      std::string n = names[i];
      n.resize(48, ' ');
      memcpy(chars + i * 48, n.data(), 48);
    }
    // The names are already copied out, so the caller now holds one that its own inquiry will not
    // find.
    for (const std::string& gone : kernel->DropAfterListing) kernel->Objects.erase(gone);
    return;
  }
  if (kernel->DuringInquiry) {
    // Taken out of the kernel before it runs, because the function may inquire again itself and
    // would otherwise start itself anew.
    auto f = std::move(kernel->DuringInquiry);
    kernel->DuringInquiry = nullptr;
    f();
  }
  const std::string name = trim(field(los->ObjectName, 48));
  // The queue manager, type 4, is found as QM1 whatever name the caller gives.
  auto it = kernel->Objects.find(los->ObjectType == 4 ? std::string("QM1") : name);
  const bool typeOk = it != kernel->Objects.end() &&
                      (los->ObjectType == 1 ? Kernel::queue(it->second.Type)
                                            : it->second.Type == los->ObjectType);
  // Recorded before the checks, so an inquiry of a deleted or damaged object counts too.
  kernel->Inquired.push_back(name);
  // An object of the right name but another type is as unknown as a missing one.
  if (!typeOk) {
    *cc = 2;
    *rc = 2085;
    return;
  }
  const Object& o = it->second;
  if (o.Fail != 0) {
    *cc = 2;
    *rc = o.Fail;
    return;
  }
  // Integers and character values go to separate areas, each filled in the order of its own
  // selectors, so the two positions advance independently.
  int32_t n = 0;
  VKCHAR* at = chars;
  for (VKLONG i = 0; i < count; ++i) {
    const int32_t id = selectors[i];
    // Ids up to 2000 are integers, the ones above are character values.
    if (id <= 2000) {
      if (n < intCount) {
        auto v = o.Ints.find(id);
        int32_t value = v != o.Ints.end() ? v->second : id * 10;
        // The queue type follows from the high half of the object's type and overrides a set
        // value: local 1, model 2, alias 3, and 6 for the rest, the remote queue.
        if (id == 20) value = (o.Type >> 16) == 1 ? 1 : (o.Type >> 16) == 8 ? 2 : (o.Type >> 16) == 4 ? 3 : 6;
        // The count can be made to differ from the names held, which is how a namelist with too
        // many names is presented.
        if (id == 19) value = o.NameCount >= 0 ? o.NameCount : static_cast<int32_t>(o.Names.size());
        ints[n++] = value;
      }
      continue;
    }
    std::string value;
    int32_t width = widthOf(id);
    // The names take just the room they need: three names are 144 bytes, and the next attribute
    // begins right behind them.
    if (id == 2020) {
      for (std::string nm : o.Names) {
        nm.resize(48, ' ');
        value += nm;
      }
      width = static_cast<int32_t>(value.size());  // packed: the names in use only
    } else if (id == 2016 || id == 2012 || id == 2010 || id == 2015) {
      value = it->first;
    } else {
      auto v = o.Chars.find(id);
      value = v != o.Chars.end() ? v->second : "V" + std::to_string(id);
    }
    value.resize(static_cast<size_t>(width), ' ');
    // The write is left out and the test marked as failed, as copying on would run past the
    // caller's area.
    if (at + width > chars + charLength) {
      ADD_FAILURE() << "character area too short for " << id;
      return;
    }
    memcpy(at, value.data(), static_cast<size_t>(width));
    at += width;
  }
}

// A response as the fake put saw it, read back.
struct Item {
  int32_t Type, Id, Value;
  std::string Text;                // a string's value
  std::vector<std::string> List;   // a string list's items
};
struct Response {
  PcfHeader H;
  std::vector<Item> Items;
  std::vector<int32_t> ids() const {
    std::vector<int32_t> v;
    for (const Item& i : Items) v.push_back(i.Id);
    return v;
  }
  // Gives null when the response lacks the parameter, so tests that use the result directly depend
  // on its being there. Of several with the same id the first is given.
  const Item* find(int32_t id) const {
    for (const Item& i : Items) {
      if (i.Id == id) return &i;
    }
    return nullptr;
  }
};

// Reads a response by its own lengths: the parameters named by the count must end exactly at the
// end of the message. The pointers of the result are its own copies, so it outlives the puts.
Response parse(const Sent& s) {
  Response r;
  memcpy(&r.H, s.bytes.data(), sizeof r.H);
  size_t at = 36;
  for (int32_t k = 0; k < r.H.ParameterCount; ++k) {
    EXPECT_LE(at + 16, s.bytes.size());
    // The check before does not end the loop, and reading on would go past the message.
    if (at + 16 > s.bytes.size()) break;
    const unsigned char* p = s.bytes.data() + at;
    Item i{get32(p), get32(p + 8), 0, {}, {}};
    // Steps to the next parameter come from the structure length, not from the text length, so
    // that padding behind a string is passed over.
    const int32_t sl = get32(p + 4);
    if (i.Type == VKCFT_INTEGER) {
      i.Value = get32(p + 12);
    } else if (i.Type == VKCFT_STRING) {
      i.Text = std::string(reinterpret_cast<const char*>(p + 20), static_cast<size_t>(get32(p + 16)));
    } else if (i.Type == VKCFT_STRING_LIST) {
      // A string list has its count at 16, the width of its items at 20 and the items from 24 on.
      const int32_t n = get32(p + 16), w = get32(p + 20);
      for (int32_t j = 0; j < n; ++j)
        i.List.push_back(std::string(reinterpret_cast<const char*>(p + 24 + j * w), static_cast<size_t>(w)));
    }
    r.Items.push_back(i);
    at += static_cast<size_t>(sl);
  }
  EXPECT_EQ(at, s.bytes.size());
  // The interface library's reader takes every response whole.
  const vkscpcf::Read bag = vkscbag::readIntoBag(s.bytes.data(), static_cast<int32_t>(s.bytes.size()));
  EXPECT_EQ(bag.compCode, 0) << bag.reason;
  EXPECT_EQ(bag.header[1], r.H.Command);
  EXPECT_EQ(bag.header[3], r.H.Control);
  return r;
}

// The ids a local queue answers without a selector list. The order is part of the expectation,
// since the tests compare the whole vector.
const std::vector<int32_t> kLocalTable = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004,
                                          2005, 2027, 2028, 9,    10,   6,    5,    15,   13,
                                          22,   23,   4,    8,    16,   21,   12,   24,   28,
                                          29,   26,   40,   41,   42,   43,   44,   54,   46,
                                          34,   7,    20,   45,   61,   17,   18,   3};
const std::vector<int32_t> kAliasTable = {2013, 2002, 2029, 2030, 2016, 2027, 2028,
                                          9,    10,   6,    5,    45,   61,   20};

// Puts the kernel's three verbs in the frame's table, so that a command runs through the real code
// from its message to its responses.
class Inquiry : public PcmFixture {
 protected:
  void SetUp() override {
    PcmFixture::SetUp();
    kernel = &k_;
    pcm::pcmVerbs.Inq1 = kInq1;
    pcm::pcmVerbs.Define = kDefine;
    pcm::pcmVerbs.Delete = kDelete;
    ctx_.Command = 13;
  }
  void TearDown() override {
    kernel = nullptr;
    // A fault asked for by one test must not reach the next. The reset goes with each change of
    // the variable in these tests.
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    PcmFixture::TearDown();
  }
  // The type given here replaces the one in the object, and an object of the same name is replaced
  // as a whole.
  void add(const std::string& name, int32_t type, Object o = {}) {
    o.Type = type;
    k_.Objects[name] = o;
  }
  // The message run by the dispatcher: its result, and every response.
  std::vector<Response> runAll(const Msg& m) {
    result_ = run(m);
    // The puts are not cleared first, so a test that runs a second command clears them itself or
    // gets the earlier responses as well.
    std::vector<Response> out;
    for (const Sent& s : f_.puts) out.push_back(parse(s));
    return out;
  }
  int32_t lastCompCode() {
    return result_;
  }
  Kernel k_;
  int32_t result_ = 0;
};

// Direct processor calls: the outputs.
struct Outcome {
  int32_t Result, CompCode, Reason;
};

TEST_F(Inquiry, AnExactNameOfAllQueuesListsThatQueueAloneWithItsOwnTable) {
  add("ABC", kLocal);
  // Begins with the wanted name but is longer, so it would appear if an exact name were taken as a
  // prefix.
  add("ABCD", kAlias);
  const auto r = runAll(Msg(13).string(2016, "ABC"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(k_.ListName, "pcmInquireQNames");
  EXPECT_EQ(k_.ListType, 1);
  EXPECT_EQ(trim(k_.ListObject), "ABC");
  EXPECT_EQ(r[0].H.Type, 2);
  EXPECT_EQ(r[0].H.Command, 13);
  EXPECT_EQ(r[0].H.Control, 1);
  EXPECT_EQ(r[0].H.CompCode, 0);
  EXPECT_EQ(r[0].ids(), kLocalTable);
  EXPECT_EQ(trim(r[0].find(2016)->Text), "ABC");
  // The kernel derives this from the high half of kLocal, 0x10001.
  EXPECT_EQ(r[0].find(20)->Value, 1);
  EXPECT_EQ(k_.Deletes, 1);
  EXPECT_EQ(result_, 0);  // the data response closed the command
}

TEST_F(Inquiry, NothingMatchingIsUnknownWithTheNameAsInsert) {
  scriptMode();
  // The nearest object does not match, so the list is made and is empty; it still has to be
  // deleted.
  add("ABCD", kLocal);
  run(Msg(13).string(2016, "ABC"));
  const std::string text = report();
  EXPECT_NE(text.find("KTL8147"), std::string::npos) << text;
  EXPECT_NE(text.find("ABC was not found"), std::string::npos) << text;
  EXPECT_EQ(k_.Deletes, 1);
}

TEST_F(Inquiry, AGenericNameWithASelectorListGivesTheNameAndTheSelectedAttributesInTableOrder) {
  add("A1", kLocal);
  add("A2", kAlias);
  add("A3", kRemote);
  add("A4", kModel);
  // Outside the pattern: it must neither answer nor be inquired.
  add("B1", kLocal);
  ctx_.ReplySeqNumber = 5;
  // Of these types the local queue alone has attribute 3. The others are not refused for it but
  // answer with their name, which comes without being asked for.
  const auto r = runAll(Msg(13).string(2016, "A*").intList(1002, {3}));
  ASSERT_EQ(r.size(), 4u);
  const std::vector<int32_t> controls = {0, 0, 0, 1};
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].H.Control, controls[i]);
    // Four responses take the numbers 5 to 8 from the context.
    EXPECT_EQ(r[i].H.MsgSeqNumber, 5 + static_cast<int32_t>(i));
    EXPECT_EQ(trim(r[i].find(2016)->Text), "A" + std::to_string(i + 1));
  }
  EXPECT_EQ(r[0].ids(), (std::vector<int32_t>{2016, 3}));
  EXPECT_EQ(r[1].ids(), (std::vector<int32_t>{2016}));
  EXPECT_EQ(r[2].ids(), (std::vector<int32_t>{2016}));
  EXPECT_EQ(r[3].ids(), (std::vector<int32_t>{2016}));
  // The kernel's value for an integer that was not set, ten times 3.
  EXPECT_EQ(r[0].find(3)->Value, 30);
  // One inquiry of the type and one of the table per queue.
  EXPECT_EQ(k_.Inquired.size(), 8u);
}

TEST_F(Inquiry, AQueueDeletedBetweenListingAndInquiry) {
  // What happens depends on whether the command named its attributes: with a selector list the
  // missing queue is passed over in silence, without one it draws a 2085. Either way two queues
  // answer.
  struct Row {
    bool list;
    size_t responses;
    size_t errors;
  } rows[] = {{true, 2, 0}, {false, 2, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    f_.puts.clear();
    // Starts the row afresh. The verbs still see it, as their pointer leads to k_ itself.
    k_ = Kernel{};
    add("A1", kLocal);
    add("A2", kLocal);
    add("A3", kLocal);
    k_.DropAfterListing = {"A2"};
    Msg m = Msg(13).string(2016, "A*");
    if (row.list) m.intList(1002, {3});
    const auto r = runAll(m);
    size_t data = 0, errors = 0;
    for (const Response& x : r) {
      if (x.H.CompCode == 2) {
        ++errors;
        EXPECT_EQ(x.H.Reason, 2085);
        EXPECT_EQ(x.H.Control, 0);
      } else {
        ++data;
      }
    }
    EXPECT_EQ(data, row.responses);
    EXPECT_EQ(errors, row.errors);
    // The end mark stays right although a queue in the middle is missing.
    EXPECT_EQ(r.back().H.Control, 1);
    EXPECT_EQ(trim(r.back().find(2016)->Text), "A3");
  }
}

TEST_F(Inquiry, ADamagedQueueIsAnsweredWithItsNameAndTheOthersStillAnswer) {
  add("A1", kLocal);
  add("A2", kLocal, failing(2101));
  add("A3", kLocal);
  int32_t cc = -1, rc = -1;
  // The processor is called directly, so its own codes can be seen and no closing response from
  // the dispatcher is mixed in.
  const Msg m = Msg(13).string(2016, "A*").intList(1002, {3});
  memcpy(command_.data(), m.bytes().data(), m.bytes().size());
  ctx_.Command = 13;
  // The return value is 1 although the command failed; the failure is told by the two codes.
  EXPECT_EQ(pcmInquireQ(&ctx_, m.length(), reinterpret_cast<PcfHeader*>(command_.data()), &cc, &rc), 1);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rc, 3008);
  ASSERT_EQ(f_.puts.size(), 3u);
  // A1's response is held while A2 fails, so A2's error goes first.
  const Response e = parse(f_.puts[0]);
  EXPECT_EQ(e.H.Reason, 2101);
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].Type, VKCFT_STRING);
  EXPECT_EQ(e.Items[0].Id, 2016);
  // The insert is the name at its full width of 48, two characters and 46 blanks.
  EXPECT_EQ(e.Items[0].Text, std::string("A2") + std::string(46, ' '));
  const Response a1 = parse(f_.puts[1]), a3 = parse(f_.puts[2]);
  EXPECT_EQ(trim(a1.find(2016)->Text), "A1");
  EXPECT_EQ(a1.H.Control, 0);
  EXPECT_EQ(trim(a3.find(2016)->Text), "A3");
  EXPECT_EQ(a3.H.Control, 1);
  // Sequence numbers rise in the order of the puts, across the error.
  EXPECT_LT(e.H.MsgSeqNumber, a1.H.MsgSeqNumber);
  EXPECT_LT(a1.H.MsgSeqNumber, a3.H.MsgSeqNumber);
}

// When the last queue cannot be read the response held for the one before
// goes as not the last, and the command fails so that the caller closes it.
TEST_F(Inquiry, TheLastQueueFailingSendsTheHeldOneAsNotLast) {
  add("A1", kLocal);
  add("A2", kLocal, failing(2101));
  int32_t cc = -1, rc = -1;
  const Msg m = Msg(13).string(2016, "A*");
  memcpy(command_.data(), m.bytes().data(), m.bytes().size());
  pcmInquireQ(&ctx_, m.length(), reinterpret_cast<PcfHeader*>(command_.data()), &cc, &rc);
  EXPECT_EQ(rc, 3008);
  ASSERT_EQ(f_.puts.size(), 2u);
  EXPECT_EQ(parse(f_.puts[0]).H.Reason, 2101);
  // Without the dispatcher nothing closes the command here, so both messages put are seen with
  // Control 0.
  const Response held = parse(f_.puts[1]);
  EXPECT_EQ(held.H.CompCode, 0);
  EXPECT_EQ(held.H.Control, 0);
  EXPECT_EQ(trim(held.find(2016)->Text), "A1");
}

TEST_F(Inquiry, RefusedCommandsAndTheirResponses) {
  struct Row {
    const char* what;
    Msg m;
    int32_t reason, parmId, value;
    bool listDefined;
  };
  // Refusals of the whole command, such as 3019 and 3020, carry no parameter, while those of one
  // parameter name it under 1012. The type 99 is answered by 2195 with a value made of two parts,
  // 19 x 65536 + 7 = 1245191.
  const Row rows[] = {
      {"no parameter", Msg(13).parameterCount(0), 3019, 0, 0, false},
      {"six parameters", Msg(13).string(2016, "A").integer(20, 1).integer(1083, 1)
                             .string(2029, "C").string(2030, "N").integer(1, 1), 3020, 0, 0, false},
      {"type 4", Msg(13).string(2016, "A").integer(20, 4), 3022, 1012, 20, false},
      {"type 5", Msg(13).string(2016, "A").integer(20, 5), 3022, 1012, 20, false},
      {"type 99", Msg(13).string(2016, "A").integer(20, 99), 2195, 1013, 19 * 65536 + 7, false},
      {"type twice", Msg(13).string(2016, "A").integer(20, 1).integer(20, 2), 3017, 1012, 20, false},
      {"name not first", Msg(13).integer(20, 1).string(2016, "A"), 3014, 1012, 20, false},
      {"bytes left", Msg(13).string(2016, "A").raw(VKCFT_INTEGER, 16, 20, 16).parameterCount(1),
       3016, 0, 0, false},
      {"unknown selector", Msg(13).string(2016, "A").intList(1002, {3, 9999}), 2067, 1014, 9999,
       false},
      {"another type", Msg(13).string(2016, "A").list(2020, {"X"}, 48), 3016, 0, 0, false},
  };
  // The named queue exists, so a command that slipped past its refusal would be answered with
  // data.
  add("A", kLocal);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    f_.puts.clear();
    k_.Defines = 0;
    const auto r = runAll(row.m);
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].H.CompCode, 2);
    EXPECT_EQ(r[0].H.Reason, row.reason);
    EXPECT_EQ(r[0].H.Control, 0);
    if (row.parmId != 0) {
      ASSERT_EQ(r[0].Items.size(), 1u);
      EXPECT_EQ(r[0].Items[0].Id, row.parmId);
      EXPECT_EQ(r[0].Items[0].Value, row.value);
    }
    // The rows all expect false: the message is judged completely before a list is defined.
    EXPECT_EQ(k_.Defines > 0, row.listDefined);
  }
}

TEST_F(Inquiry, ElevenNamesTakeAPrivateBlockAndTenDoNot) {
  // Q10 to Q20. The pattern Q1* takes the ten from Q10 to Q19; Q20 and R stay outside.
  for (int i = 0; i < 11; ++i) add("Q" + std::to_string(10 + i), kLocal);
  add("R", kLocal);
  // The fault point fails from its first passing on, so a command that answers proves that it did
  // not pass it.
  setenv("VKM_FAULTS", "pcm.inquiry.names=fail@1+", 1);
  xcsFaultReset();
  // Ten names: the fault point of the block is never passed.
  auto r = runAll(Msg(13).string(2016, "Q1*").intList(1002, {3}));
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r.back().H.Control, 1);
  // Eleven: the block is refused, 2071, nothing inquired, the list deleted.
  add("Q1X", kLocal);
  f_.puts.clear();
  k_.Inquired.clear();
  // Kept so that the refused command can be shown to delete the one list it made.
  const int32_t deletes = k_.Deletes;
  r = runAll(Msg(13).string(2016, "Q1*").intList(1002, {3}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2071);
  EXPECT_TRUE(k_.Inquired.empty());
  EXPECT_EQ(k_.Deletes, deletes + 1);
  // And granted: eleven answers.
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  f_.puts.clear();
  r = runAll(Msg(13).string(2016, "Q1*").intList(1002, {3}));
  ASSERT_EQ(r.size(), 11u);
  for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i].H.Control, 0);
  EXPECT_EQ(r.back().H.Control, 1);
}

TEST_F(Inquiry, ClusterFilters) {
  struct Row {
    const char* filter;
    std::vector<std::string> answered;
  } rows[] = {
      {"CL*", {"C1"}},
      {"CLUS", {}},
      {"CLUS1", {"C1"}},
      {"*", {"C1", "C2", "C3"}},
  };
  Object remote;
  remote.Chars[2029] = "CLUS1";
  remote.Chars[2030] = "";
  add("C1", kRemote, remote);
  add("C2", kModel);
  // Empty values have to be set, because the kernel would otherwise answer "V2029" and the queue
  // would seem to be in a cluster.
  Object plain;
  plain.Chars[2029] = "";
  plain.Chars[2030] = "";
  add("C3", kLocal, plain);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    f_.puts.clear();
    const auto r = runAll(Msg(13).string(2016, "C*").string(2029, row.filter));
    std::vector<std::string> got;
    for (const Response& x : r) {
      if (x.H.CompCode == 0) got.push_back(trim(x.find(2016)->Text));
    }
    EXPECT_EQ(got, row.answered);
    if (row.answered.empty()) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].H.Reason, 2085);
    }
  }
}

TEST_F(Inquiry, OneTypeListsThatTypeWithItsTableAndClusterQueuesComeFromTheCache) {
  add("A1", kLocal);
  add("A2", kAlias);
  auto r = runAll(Msg(13).string(2016, "A*").integer(20, 3));
  // The type 3 of the command becomes the kind used by the list, so just aliases are listed and
  // one table serves them all.
  EXPECT_EQ(k_.ListType, kAlias);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ids(), kAliasTable);
  // Cluster queues only: no object list; the cache holds none.
  f_.puts.clear();
  k_.Defines = 0;
  r = runAll(Msg(13).string(2016, "*").integer(20, 7));
  EXPECT_EQ(k_.Defines, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2085);
  // Local queues with the cluster information: the local ones answer.
  f_.puts.clear();
  r = runAll(Msg(13).string(2016, "A*").integer(20, 1).integer(1083, 1));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Control, 1);
}

TEST_F(Inquiry, TheListsOwnFailuresAndItsDelete) {
  add("A1", kLocal);
  add("A2", kLocal);
  // The define refused: its reason, nothing deleted.
  k_.DefineCompCode = 2;
  k_.DefineReason = 2035;
  auto r = runAll(Msg(13).string(2016, "A*"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2035);
  EXPECT_EQ(k_.Deletes, 0);
  // A delete that fails writes KTL8508 with its reason and 2.
  k_.DefineCompCode = 0;
  k_.DeleteCompCode = 2;
  k_.DeleteReason = 2195;
  f_.puts.clear();
  r = runAll(Msg(13).string(2016, "A*"));
  // The failing delete does not touch the answers: both queues have responded, and the operator
  // alone is told.
  EXPECT_EQ(r.size(), 2u);
  ASSERT_EQ(f_.shown.size(), 1u);
  EXPECT_EQ(f_.shown[0].code, 0x20008508u);
  EXPECT_EQ(f_.shown[0].first, 2195u);
  EXPECT_EQ(f_.shown[0].second, 2u);
  // The connection broken while reading: the command ends, nothing held is
  // sent, and no message about the list.
  f_.shown.clear();
  f_.puts.clear();
  // The delete is still set to fail, so the empty list of messages below shows that this reason
  // ends the command without a report on the list.
  k_.Objects["A2"].Fail = 2009;
  r = runAll(Msg(13).string(2016, "A*"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2009);
  EXPECT_TRUE(f_.shown.empty());
}

TEST_F(Inquiry, ASecondQueueInquiryMeanwhileIsRefused) {
  add("A1", kLocal);
  // A second context with its own sequence number, as another command at the same moment would
  // have.
  PcmContext other = ctx_;
  int32_t cc = -1, rc = -1;
  const Msg inner = Msg(13).string(2016, "A*");
  k_.DuringInquiry = [&] {
    // The inner message gets a buffer of its own; the outer command is still working on command_.
    std::vector<unsigned char> buffer(inner.bytes());
    EXPECT_EQ(pcmInquireQ(&other, inner.length(), reinterpret_cast<PcfHeader*>(buffer.data()), &cc, &rc), 1);
  };
  const auto r = runAll(Msg(13).string(2016, "A*"));
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rc, 3008);
  ASSERT_EQ(r.size(), 2u);
  // The refusal comes first, since the inner call is made while the outer one is at its first
  // inquiry. Its value is 19 x 65536 + 10 = 1245194. The outer command goes on and answers its
  // queue as usual.
  EXPECT_EQ(r[0].H.Reason, 2195);
  EXPECT_EQ(r[0].Items[0].Id, 1013);
  EXPECT_EQ(r[0].Items[0].Value, 19 * 65536 + 10);
  EXPECT_EQ(r[1].H.Control, 1);
}

// ---------------------------------------------------------------------------
// The queue manager.
// ---------------------------------------------------------------------------

const std::vector<int32_t> kQmgrTable = {2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003,
                                         2015, 2004, 2005, 2027, 2028, 2032, 25,   11,   33,
                                         47,   48,   49,   50,   53,   52,   55,   56,   58,
                                         13,   2,    14,   31,   32,   30,   34};

TEST_F(Inquiry, TheQueueManagerAnswersInOneResponse) {
  Object qm;
  qm.Chars[2014] = "the queue manager";
  qm.Ints[13] = 4194304;
  add("QM1", 4, qm);
  ctx_.Command = 2;
  struct Row {
    const char* what;
    Msg m;
    std::vector<int32_t> ids;
  } rows[] = {
      {"no parameter", Msg(2), kQmgrTable},
      {"all", Msg(2).intList(1001, {1009}), kQmgrTable},
      {"[13]", Msg(2).intList(1001, {13}), {2015, 13}},
      {"[34, 2014]", Msg(2).intList(1001, {34, 2014}), {2014, 2015, 34}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    f_.puts.clear();
    const auto r = runAll(row.m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].H.Control, 1);
    EXPECT_EQ(r[0].H.Command, 2);
    EXPECT_EQ(r[0].ids(), row.ids);
    EXPECT_EQ(result_, 0);
    // 34 is the length of kQmgrTable, so these checks are for the two rows that return everything.
    if (row.ids.size() == 34) {
      EXPECT_EQ(trim(r[0].find(2014)->Text), "the queue manager");
      EXPECT_EQ(r[0].find(2026)->Text.size(), 128u);
      EXPECT_EQ(r[0].find(13)->Value, 4194304);
    }
  }
  f_.puts.clear();
  // One selector list is the most that this command takes, so a second one is refused by its
  // number.
  auto r = runAll(Msg(2).intList(1001, {13}).intList(1001, {2}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 3020);
  // Prepared for a repository command: the response keeps that code and
  // nothing is sent.
  f_.puts.clear();
  reinterpret_cast<PcfHeader*>(reply_.data())->Command = 1011;
  ctx_.Command = 1;
  int32_t cc = -1, rc = -1;
  const Msg m = Msg(2);
  memcpy(command_.data(), m.bytes().data(), m.bytes().size());
  pcmInquireQueueManager(&ctx_, m.length(), reinterpret_cast<PcfHeader*>(command_.data()), &cc, &rc);
  EXPECT_EQ(cc, 0);
  EXPECT_TRUE(f_.puts.empty());
  // The response is built complete in the buffer, with all 34 attributes, and left there for the
  // caller.
  EXPECT_EQ(reinterpret_cast<PcfHeader*>(reply_.data())->Command, 1011);
  EXPECT_EQ(reinterpret_cast<PcfHeader*>(reply_.data())->ParameterCount, 34);
}

// ---------------------------------------------------------------------------
// Processes and namelists.
// ---------------------------------------------------------------------------

TEST_F(Inquiry, ProcessesByGenericName) {
  ctx_.Command = 7;
  scriptMode();
  auto r = runAll(Msg(7).string(2012, "ABC*"));
  // Nothing is defined yet, so the first run shows the unknown name, and in script mode it comes
  // as text.
  EXPECT_NE(report().find("ABC* was not found"), std::string::npos) << report();
  ctx_.Flags = 0;
  for (const char* n : {"ABC1", "ABC2", "ABC3"}) add(n, 2);
  // Differs in the third character and must stay out of ABC*.
  add("ABD", 2);
  f_.puts.clear();
  ctx_.ReplySeqNumber = 1;
  r = runAll(Msg(7).string(2012, "ABC*"));
  EXPECT_EQ(k_.ListName, "pcmInquireProcessNames");
  EXPECT_EQ(k_.ListType, 2);
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[static_cast<size_t>(i)].H.Control, i == 2 ? 1 : 0);
    EXPECT_EQ(r[static_cast<size_t>(i)].H.MsgSeqNumber, i + 1);
    EXPECT_EQ(r[static_cast<size_t>(i)].ids(),
              (std::vector<int32_t>{2011, 2001, 2021, 2007, 2012, 2027, 2028, 1}));
  }
  EXPECT_EQ(r[0].find(2001)->Text.size(), 256u);
  EXPECT_EQ(result_, 0);
  // The last one deleted after the listing: two responses not last, and the
  // command fails so that its caller closes it.
  f_.puts.clear();
  k_.DropAfterListing = {"ABC3"};
  int32_t cc = -1, rc = -1;
  // The single selector 1 brings the name, 2012, with it, so both remaining responses have two
  // parameters.
  const Msg m = Msg(7).string(2012, "ABC*").intList(1003, {1});
  memcpy(command_.data(), m.bytes().data(), m.bytes().size());
  pcmInquireProcess(&ctx_, m.length(), reinterpret_cast<PcfHeader*>(command_.data()), &cc, &rc);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rc, 3008);
  ASSERT_EQ(f_.puts.size(), 2u);
  EXPECT_EQ(parse(f_.puts[0]).H.Control, 0);
  EXPECT_EQ(parse(f_.puts[1]).H.Control, 0);
  EXPECT_EQ(parse(f_.puts[1]).ids(), (std::vector<int32_t>{2012, 1}));
}

TEST_F(Inquiry, ANamelistsNamesComePackedWithTheValuesBehindThem) {
  ctx_.Command = 36;
  Object nl;
  // Three names take 144 bytes. The dates checked below are right only if they are looked for
  // directly behind these and not behind room for the greatest number of names.
  nl.Names = {"N1", "N2", "N3"};
  nl.Chars[2027] = "2026-12-29";
  nl.Chars[2028] = "10.11.12";
  add("NL", 1024, nl);
  auto r = runAll(Msg(36).string(2010, "NL"));
  EXPECT_EQ(k_.ListName, "pcmInquireNamelistNames");
  EXPECT_EQ(k_.ListType, 1024);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Control, 1);
  EXPECT_EQ(r[0].ids(), (std::vector<int32_t>{2009, 2020, 2027, 2028, 2010, 19}));
  const Item* names = r[0].find(2020);
  ASSERT_EQ(names->List.size(), 3u);
  EXPECT_EQ(trim(names->List[2]), "N3");
  EXPECT_EQ(trim(r[0].find(2027)->Text), "2026-12-29");
  EXPECT_EQ(trim(r[0].find(2028)->Text), "10.11.12");
  EXPECT_EQ(trim(r[0].find(2010)->Text), "NL");
  EXPECT_EQ(r[0].find(19)->Value, 3);

  // 256 names of 48 characters: all of them.
  Object full;
  // 44 letters and four digits make exactly 48 characters without a blank, and the last name ends
  // in 1000 + 255 = 1255.
  for (int i = 0; i < 256; ++i) full.Names.push_back(std::string(44, 'N') + std::to_string(1000 + i));
  add("NLFULL", 1024, full);
  f_.puts.clear();
  r = runAll(Msg(36).string(2010, "NLFULL"));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].find(2020)->List.size(), 256u);
  EXPECT_EQ(r[0].find(2020)->List[255], std::string(44, 'N') + "1255");
  EXPECT_EQ(r[0].find(19)->Value, 256);
}

TEST_F(Inquiry, NamelistFailures) {
  ctx_.Command = 36;
  Object damaged;
  damaged.Fail = 2101;
  add("NLD", 1024, damaged);
  Object many;
  // Only the answered count is wrong; the object holds no names at all.
  many.NameCount = 257;
  add("NLX", 1024, many);
  auto r = runAll(Msg(36).string(2010, "NLD"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2101);
  EXPECT_EQ(r[0].Items[0].Id, 2010);
  EXPECT_EQ(trim(r[0].Items[0].Text), "NLD");
  // A count above the 256 names: an internal check, never a read past.
  f_.puts.clear();
  r = runAll(Msg(36).string(2010, "NLX"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2195);
  EXPECT_EQ(r[0].Items[0].Id, 1013);
  // Two parts again, 76 x 65536 + 6 = 4980742.
  EXPECT_EQ(r[0].Items[0].Value, 76 * 65536 + 6);
  // The private area refused.
  setenv("VKM_FAULTS", "pcm.inquiry.names=fail", 1);
  xcsFaultReset();
  f_.puts.clear();
  // Reading this namelist would give 2101, so the 2071 shows that the area is obtained before the
  // object is inquired.
  r = runAll(Msg(36).string(2010, "NLD"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2071);
  // Parameter counts.
  f_.puts.clear();
  // The area is still being refused, yet the answer is 3020: the parameters are counted before the
  // area is asked for.
  r = runAll(Msg(36).string(2010, "NLD").intList(1004, {19}).intList(1004, {2}));
  EXPECT_EQ(r[0].H.Reason, 3020);
}

// ---------------------------------------------------------------------------
// The name lists: one response holding one string list.
// ---------------------------------------------------------------------------

class NameList : public Inquiry {
 protected:
  // The one response of a list command, its string list checked against
  // its own lengths.
  Response only(const Msg& m, int32_t listId, int32_t width) {
    const auto r = runAll(m);
    EXPECT_EQ(r.size(), 1u);
    // The check above lets the test go on, and the lines below need a first response.
    if (r.empty()) return {};
    EXPECT_EQ(r[0].H.Type, 2);
    EXPECT_EQ(r[0].H.Command, get32(m.bytes().data() + 12));
    EXPECT_EQ(r[0].H.Control, 1);
    EXPECT_EQ(r[0].H.ParameterCount, 1);
    // Reads the first put, so a caller that ran another command before has to clear the puts.
    const unsigned char* list = f_.puts[0].bytes.data() + 36;
    EXPECT_EQ(get32(list), VKCFT_STRING_LIST);
    EXPECT_EQ(get32(list + 8), listId);
    EXPECT_EQ(get32(list + 12), 0);
    EXPECT_EQ(get32(list + 20), width);
    // 24 fixed bytes and the names at their width; with the 36 of the header in front the message
    // has 60 and the names.
    EXPECT_EQ(get32(list + 4), 24 + get32(list + 16) * width);
    EXPECT_EQ(f_.puts[0].bytes.size(), static_cast<size_t>(60 + get32(list + 16) * width));
    // The counters run over the whole test, so a list left behind by an earlier command would show
    // here as well.
    EXPECT_EQ(k_.Deletes, k_.Defines);
    return r[0];
  }
  static std::vector<std::string> trimmed(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const std::string& s : v) out.push_back(trim(s));
    return out;
  }
};

TEST_F(NameList, QueueNamesOfEachTypeAndOfAll) {
  add("NA.L1", kLocal);
  add("NA.L2", kLocal);
  add("NA.M", kModel);
  add("NA.A", kAlias);
  add("NA.R", kRemote);
  add("NB.L", kLocal);
  struct Case {
    std::vector<int32_t> type;  // none: all queues
    int32_t listed;
    std::vector<std::string> names;
  };
  // No type and the type 1001 both list all queues, kernel type 1. The other numbers choose one
  // kind: 1 local, 2 model, 3 alias, 6 remote.
  const Case cases[] = {
      {{}, 1, {"NA.A", "NA.L1", "NA.L2", "NA.M", "NA.R"}},
      {{1001}, 1, {"NA.A", "NA.L1", "NA.L2", "NA.M", "NA.R"}},
      {{1}, kLocal, {"NA.L1", "NA.L2"}},
      {{2}, kModel, {"NA.M"}},
      {{3}, kAlias, {"NA.A"}},
      {{6}, kRemote, {"NA.R"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    f_.puts.clear();
    Msg m(18);
    m.string(2016, "NA.*");
    for (int32_t t : c.type) m.integer(20, t);
    const Response r = only(m, 3011, 48);
    EXPECT_EQ(k_.ListName, "pcmInquireQNames");
    EXPECT_EQ(k_.ListType, c.listed);
    EXPECT_EQ(trim(k_.ListObject), "NA.*");
    EXPECT_EQ(trimmed(r.Items.at(0).List), c.names);
    EXPECT_EQ(result_, 0);  // the data response closed the command
  }
}

TEST_F(NameList, ProcessAndNamelistNames) {
  add("P.ONE", 2);
  add("P.TWO", 2);
  // A queue whose name fits the pattern. The list is made by type, so it may not appear among the
  // processes.
  add("P.ONE.Q", kLocal);
  add("L.ONE", 1024);
  Response r = only(Msg(19).string(2012, "P.*"), 3012, 48);
  EXPECT_EQ(k_.ListName, "pcmInquireProcessNames");
  EXPECT_EQ(k_.ListType, 2);
  EXPECT_EQ(trimmed(r.Items.at(0).List), (std::vector<std::string>{"P.ONE", "P.TWO"}));
  f_.puts.clear();
  r = only(Msg(VKCMD_INQUIRE_NAMELIST_NAMES).string(2010, "L.ONE"), 3013, 48);
  EXPECT_EQ(k_.ListName, "pcmInquireNamelistNames");
  EXPECT_EQ(k_.ListType, 1024);
  EXPECT_EQ(trimmed(r.Items.at(0).List), (std::vector<std::string>{"L.ONE"}));
}

// An inquiry of attributes answers an unmatched name with 2085, but a list of names is complete
// when it is empty: a string list of its 24 fixed bytes with count 0 and reason 0.
TEST_F(NameList, NothingMatchingIsAnEmptyListNotUnknown) {
  add("ABC", kLocal);
  for (int32_t code : {18, 19, 51}) {
    SCOPED_TRACE(code);
    f_.puts.clear();
    // Each of the three commands has its own name parameter and its own list: 18 takes 2016 and
    // gives 3011, 19 takes 2012 and gives 3012, 51 takes 2010 and gives 3013.
    const int32_t id = code == 18 ? 2016 : code == 19 ? 2012 : 2010;
    const Response r = only(Msg(code).string(id, "XYZ*"), code == 18 ? 3011 : code == 19 ? 3012 : 3013, 48);
    EXPECT_EQ(get32(f_.puts[0].bytes.data() + 36 + 4), 24);
    EXPECT_TRUE(r.Items.at(0).List.empty());
    EXPECT_EQ(r.H.Reason, 0);
  }
}

TEST_F(NameList, RefusedListCommands) {
  struct Case {
    const char* name;
    Msg message;
    int32_t reason, parmId, parmValue;
  };
  // Type 7 is accepted by the queue inquiry but refused here. Queue names take two parameters at
  // most, the other two commands just the name, so for those a type is one too many and draws 3020
  // instead of a complaint about its id.
  const Case cases[] = {
      {"queue type 7", Msg(18).string(2016, "*").integer(20, 7), 3022, 1012, 20},
      {"queue type 0", Msg(18).string(2016, "*").integer(20, 0), 3022, 1012, 20},
      {"no parameter", Msg(18), 3019, 0, 0},
      {"three parameters", Msg(18).string(2016, "*").integer(20, 1).integer(20, 1), 3020, 0, 0},
      {"process names with two", Msg(19).string(2012, "*").integer(20, 1), 3020, 0, 0},
      {"namelist names with two", Msg(51).string(2010, "*").integer(20, 1), 3020, 0, 0},
      {"name too long", Msg(18).string(2016, std::string(49, 'Q')), 3011, 1012, 2016},
      {"the type first", Msg(18).integer(20, 1).string(2016, "*"), 3014, 1012, 20},
      {"bytes left over", Msg(18).string(2016, "*").parameterCount(1).integer(20, 1), 3016, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    k_.Defines = 0;
    const auto r = runAll(c.message);
    EXPECT_EQ(result_, 3008);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].H.CompCode, 2);
    EXPECT_EQ(r[0].H.Reason, c.reason);
    EXPECT_EQ(r[0].H.Control, 0);
    EXPECT_EQ(f_.puts[0].parmId(), c.parmId);
    if (c.parmId != 0) {
      EXPECT_EQ(f_.puts[0].parmValue(), c.parmValue);
    }
    EXPECT_EQ(k_.Defines, 0);
  }
}

// 340 names make 60 + 340 x 48 = 16380 bytes and one more makes 16428. With the private block
// refused, the number of names alone decides between an answer and 2071.
TEST_F(NameList, ThreeHundredFortyNamesFitTheReplyBufferAndOneMoreTakesAPrivateBlock) {
  for (int i = 0; i < 341; ++i) {
    char name[16];
    snprintf(name, sizeof name, "MANY.%03d", i);
    add(name, kLocal);
  }
  // Every private block refused: 340 names still answer, 341 do not.
  setenv("VKM_FAULTS", "pcm.inquiry.names=fail@1+", 1);
  xcsFaultReset();
  // MANY.000 to MANY.099, a hundred names.
  Response r = only(Msg(18).string(2016, "MANY.0*"), 3011, 48);
  EXPECT_EQ(r.Items.at(0).List.size(), 100u);
  // Brings the number down from 341 to 340; the name is added again below for the other side of
  // the limit.
  k_.Objects.erase("MANY.340");
  f_.puts.clear();
  r = only(Msg(18).string(2016, "MANY.*"), 3011, 48);
  EXPECT_EQ(r.Items.at(0).List.size(), 340u);
  EXPECT_EQ(f_.puts[0].bytes.size(), 60u + 340 * 48);
  add("MANY.340", kLocal);
  f_.puts.clear();
  auto all = runAll(Msg(18).string(2016, "MANY.*"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].H.Reason, 2071);
  EXPECT_EQ(k_.Deletes, k_.Defines);
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  f_.puts.clear();
  r = only(Msg(18).string(2016, "MANY.*"), 3011, 48);
  ASSERT_EQ(r.Items.at(0).List.size(), 341u);
  EXPECT_EQ(trim(r.Items.at(0).List.back()), "MANY.340");
}

TEST_F(NameList, TheListsWarningIsTheResponsesPairAndItsFailureAnErrorResponse) {
  add("W.Q", kLocal);
  // A warning from the definition still leaves a usable list, so the names are answered, and the
  // pair 1 and 2008 goes into the header of that same response.
  k_.DefineCompCode = 1;
  k_.DefineReason = 2008;
  Response r = only(Msg(18).string(2016, "W.*"), 3011, 48);
  EXPECT_EQ(r.H.CompCode, 1);
  EXPECT_EQ(r.H.Reason, 2008);
  k_.DefineCompCode = 2;
  k_.DefineReason = 2071;
  f_.puts.clear();
  const auto failed = runAll(Msg(18).string(2016, "W.*"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].H.Reason, 2071);
  EXPECT_EQ(result_, 3008);
}

TEST_F(NameList, ChannelNamesRefusalsAndTheMissingDefinitionFile) {
  struct Case {
    const char* name;
    Msg message;
    int32_t reason, parmId, parmValue;
  };
  // A channel name has 20 characters at most, so 21 draw 3011, while a wrong character within the
  // length draws 4044. Types 0 and 10 are refused; 5 and 6 pass the checks and get as far as the
  // open.
  const Case cases[] = {
      {"no parameter", Msg(20), 3019, 0, 0},
      {"three parameters", Msg(20).string(3501, "A").integer(1511, 1).integer(1511, 2), 3020, 0, 0},
      {"embedded blank", Msg(20).string(3501, "AB C"), 4044, 1012, 3501},
      {"bad character", Msg(20).string(3501, "AB#C"), 4044, 1012, 3501},
      {"name too long", Msg(20).string(3501, std::string(21, 'C')), 3011, 1012, 3501},
      {"type 0", Msg(20).string(3501, "CH*").integer(1511, 0), 3034, 1012, 1511},
      {"type 10", Msg(20).string(3501, "CH*").integer(1511, 10), 3034, 1012, 1511},
      {"bytes left over", Msg(20).string(3501, "CH*").parameterCount(1).integer(1511, 1), 3016, 0, 0},
      // No channel definition file nor client table exists yet: the open's
      // code as the channel layer's reason.
      {"all types", Msg(20).string(3501, "CH*").integer(1511, 5), 4032, 0, 0},
      {"client table", Msg(20).string(3501, "CH*").integer(1511, 6), 4032, 0, 0},
      {"exact name", Msg(20).string(3501, "ABC"), 4032, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    const auto r = runAll(c.message);
    EXPECT_EQ(result_, 3008);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].H.Reason, c.reason);
    EXPECT_EQ(r[0].H.Command, 20);
    EXPECT_EQ(f_.puts[0].parmId(), c.parmId);
    if (c.parmId != 0) {
      EXPECT_EQ(f_.puts[0].parmValue(), c.parmValue);
    }
  }
}

// ---------------------------------------------------------------------------
// Reset queue statistics and ping.
// ---------------------------------------------------------------------------

class ResetStats : public Inquiry {
 protected:
  void SetUp() override {
    Inquiry::SetUp();
    // Publishes the test's record to the fake statistics call, which notes the queues it was asked
    // for and takes the failures to give.
    perfSeen = &perf_;
  }
  void TearDown() override {
    // Withdrawn before the rest is taken down, as the record ends with the test.
    perfSeen = nullptr;
    Inquiry::TearDown();
  }
  PerfSeen perf_;
};

TEST_F(ResetStats, EachMatchingLocalQueueAnswersItsStatisticsTheLastMarkedLast) {
  add("RS.A", kLocal);
  add("RS.B", kLocal);
  add("RS.C", kLocal);
  // Fits the pattern, but the list is made for local queues alone, so an alias is never asked for
  // statistics.
  add("RS.ALIAS", kAlias);
  add("RT.D", kLocal);
  ctx_.ReplySeqNumber = 4;
  const auto r = runAll(Msg(17).string(2016, "RS.*"));
  EXPECT_EQ(k_.ListName, "pcmResetQStats");
  EXPECT_EQ(k_.ListType, kLocal);
  EXPECT_EQ(k_.Deletes, 1);
  ASSERT_EQ(r.size(), 3u);
  const char* names[] = {"RS.A", "RS.B", "RS.C"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trim(perf_.queues.at(static_cast<size_t>(i))), names[i]);
    EXPECT_EQ(r[i].H.Type, 2);
    EXPECT_EQ(r[i].H.Command, 17);
    EXPECT_EQ(r[i].H.Control, i == 2 ? 1 : 0);
    EXPECT_EQ(r[i].H.MsgSeqNumber, 4 + i);
    EXPECT_EQ(r[i].H.CompCode, 0);
    EXPECT_EQ(r[i].ids(), (std::vector<int32_t>{2016, 37, 38, 36, 35}));
    EXPECT_EQ(trim(r[i].Items[0].Text), names[i]);
    // The four numbers of a response equal the position of its call, which shows that each queue
    // got its own statistics and not those of its neighbour.
    for (int k = 1; k < 5; ++k) EXPECT_EQ(r[i].Items[static_cast<size_t>(k)].Value, i + 1);
  }
  EXPECT_EQ(result_, 0);
  // Three responses from 4 on used 4, 5 and 6.
  EXPECT_EQ(ctx_.ReplySeqNumber, 7);
}

TEST_F(ResetStats, Refusals) {
  add("RS.A", kLocal);
  add("RS.ALIAS", kAlias);
  struct Case {
    const char* name;
    Msg message;
    int32_t reason, parmId, parmValue;
    bool listed;
  };
  // The first two rows are well formed and find nothing, so a list is made and deleted; the others
  // are refused before that.
  const Case cases[] = {
      {"no match", Msg(17).string(2016, "NONE*"), 2085, 0, 0, true},
      {"an alias only", Msg(17).string(2016, "RS.ALIAS"), 2085, 0, 0, true},
      {"49 characters", Msg(17).string(2016, std::string(49, 'R')), 3011, 1012, 2016, false},
      {"an integer instead", Msg(17).integer(20, 1), 3014, 1012, 20, false},
      {"no parameter", Msg(17), 3019, 0, 0, false},
      {"two parameters", Msg(17).string(2016, "RS.A").integer(20, 1), 3020, 0, 0, false},
      {"bytes left over", Msg(17).string(2016, "RS.A").parameterCount(1).integer(20, 1), 3016, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    k_.Defines = k_.Deletes = 0;
    const auto r = runAll(c.message);
    EXPECT_EQ(result_, 3008);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].H.Reason, c.reason);
    EXPECT_EQ(r[0].H.Control, 0);
    EXPECT_EQ(f_.puts[0].parmId(), c.parmId);
    if (c.parmId != 0) {
      EXPECT_EQ(f_.puts[0].parmValue(), c.parmValue);
    }
    EXPECT_EQ(k_.Defines, c.listed ? 1 : 0);
    EXPECT_EQ(k_.Deletes, k_.Defines);
  }
  // Statistics are reset by being read, so a refused command must not have reached a single queue.
  EXPECT_TRUE(perf_.queues.empty());
}

TEST_F(ResetStats, AFailureStopsTheLoopAndAWarningMarksTheResponsesFromThenOn) {
  for (const char* q : {"RS.A", "RS.B", "RS.C"}) add(q, kLocal);
  // The second queue fails. The first has been answered as not the last, the error follows, and
  // the third is not tried, as the two recorded queues show.
  perf_.failAt = 2;
  perf_.failReason = 2162;
  auto r = runAll(Msg(17).string(2016, "RS.*"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].H.Control, 0);
  EXPECT_EQ(r[0].H.CompCode, 0);
  EXPECT_EQ(r[1].H.CompCode, 2);
  EXPECT_EQ(r[1].H.Reason, 2162);
  EXPECT_EQ(perf_.queues.size(), 2u);
  EXPECT_EQ(result_, 3008);
  EXPECT_EQ(k_.Deletes, 1);

  // Clears the failure and the recorded queues, so that the numbering starts again at the first.
  perf_ = {};
  perf_.warnAt = 2;
  perf_.warnReason = 2008;
  f_.puts.clear();
  r = runAll(Msg(17).string(2016, "RS.*"));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].H.CompCode, 0);
  // Just the second call warns, but the pair is kept and marks the third response too.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(r[i].H.CompCode, 1);
    EXPECT_EQ(r[i].H.Reason, 2008);
  }
  // The warning is the command's result: outside script mode no closing
  // response follows.
  EXPECT_EQ(result_, 2008);
}

TEST_F(ResetStats, ElevenQueuesTakeAPrivateNamesBlockAndTenDoNot) {
  setenv("VKM_FAULTS", "pcm.inquiry.names=fail@1+", 1);
  xcsFaultReset();
  // RS.0 to RS.9 are ten names, which the refused block does not disturb; RS.X is the eleventh.
  for (int i = 0; i < 10; ++i) add("RS." + std::to_string(i), kLocal);
  EXPECT_EQ(runAll(Msg(17).string(2016, "RS.*")).size(), 10u);
  add("RS.X", kLocal);
  f_.puts.clear();
  const auto r = runAll(Msg(17).string(2016, "RS.*"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].H.Reason, 2071);
  EXPECT_EQ(k_.Deletes, k_.Defines);
}

TEST_F(Inquiry, PingInquiresTheQueueManagerAndLetsTheDispatcherClose) {
  scriptMode();  // the closing response becomes text: nothing is put
  add("QM1", 4);
  k_.Inquired.clear();
  EXPECT_EQ(run(Msg(40)), 0);
  // A ping is one inquiry of the queue manager and no data response; the closing one is left to
  // the dispatcher.
  EXPECT_EQ(k_.Inquired.size(), 1u);
  EXPECT_TRUE(f_.puts.empty());
  ctx_.Flags = 0;
  struct Case {
    const char* name;
    Msg message;
    int32_t reason;
  };
  // The ping takes no parameter. A counted one draws 3020; with a count of 0 the same bytes are
  // left over and draw 3016.
  const Case cases[] = {
      {"a parameter", Msg(40).integer(1001, 1009), 3020},
      {"bytes left over", Msg(40).parameterCount(0).integer(1001, 1009), 3016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    EXPECT_EQ(run(c.message), 3008);
    ASSERT_EQ(f_.puts.size(), 1u);
    EXPECT_EQ(f_.puts[0].header().Reason, c.reason);
  }
  // A negative count, which the dispatcher refuses before, reaches the
  // ping only by its name.
  f_.puts.clear();
  const Msg negative = Msg(40).parameterCount(-1);
  int32_t cc = 0, reason = 0;
  // Called directly, with the two codes preset to 0 so that the failure has to be written.
  EXPECT_EQ(pcmPingQueueManager(&ctx_, negative.length(),
                                reinterpret_cast<PcfHeader*>(const_cast<unsigned char*>(negative.bytes().data())),
                                &cc, &reason),
            0);
  EXPECT_EQ(reason, 3008);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(f_.puts[0].header().Reason, 3019);
  // The queue manager's refusal is the answer.
  k_.Objects["QM1"].Fail = 2162;
  f_.puts.clear();
  EXPECT_EQ(run(Msg(40)), 3008);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(f_.puts[0].header().Reason, 2162);
}

}  // namespace
}  // namespace pcmtest
