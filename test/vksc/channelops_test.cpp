// The channel operations of libqmlink_r that the control commands call:
// the work structure, the error block's recording, and the definition
// file, status table and channel stop as far as they reach today.  The
// library is loaded by path, as the parser's tests load it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rrx.h"
#include "vksc_test.h"

namespace {

// Holds the library open for one test. RTLD_LOCAL keeps its symbols out of the global scope, so
// functions are reached through get, and the pointers it returns must not be called after this
// object has gone.
struct Library {
  void* Handle = dlopen(VKM_TEST_QMLINK, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (Handle != nullptr) dlclose(Handle);
  }
  // F is the function's own type, taken with decltype from the header's declaration, so a call
  // through the pointer is checked against that. A name the library lacks gives null.
  template <class F>
  F* get(const char* name) {
    return reinterpret_cast<F*>(dlsym(Handle, name));
  }
};

RERR emptyBlock() {
  RERR e;
  memset(&e, 0, sizeof e);
  memcpy(e.StrucId, "RERR", 4);
  return e;
}

// Each row starts with an empty block, records Held (unless it is 0) and then Next, and expects
// Kept to remain. In the second row the held rrcW_TRUNCATED gives way to the error after it; in
// the third the earlier error stays.
TEST(ChannelOps, TheFirstSeriousErrorOfABlockWins) {
  Library lib;
  ASSERT_NE(lib.Handle, nullptr) << dlerror();
  auto error = lib.get<decltype(rrxError)>("rrxError");
  ASSERT_NE(error, nullptr);
  const struct Row {
    u32 Held, Next, Kept;
  } rows[] = {
      {0, rrcE_FILE_NOT_FOUND, rrcE_FILE_NOT_FOUND},
      {rrcW_TRUNCATED, rrcE_CHANNEL_NOT_FOUND, rrcE_CHANNEL_NOT_FOUND},
      {rrcE_FILE_NOT_FOUND, rrcE_CHANNEL_NOT_FOUND, rrcE_FILE_NOT_FOUND},
      {0x40009999, rrcE_CHANNEL_NOT_FOUND, 0x40009999},
      {rrcI_CHAD_OK, rrcE_CHANNEL_NOT_FOUND, rrcI_CHAD_OK},
      {rrcE_FILE_NOT_FOUND, rrcW_TRUNCATED, rrcE_FILE_NOT_FOUND},
  };
  for (const Row& r : rows) {
    RERR e = emptyBlock();
    if (r.Held != 0) {
      EXPECT_EQ(error(&e, r.Held, 1, 2, -1, "held", 0, nullptr, 0, nullptr), 0u);
    }
    EXPECT_EQ(error(&e, r.Next, 3, 4, -1, "next", 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(e.ReturnCode, r.Kept) << std::hex << r.Held << " " << r.Next;
    // The text must come from the same call as the code that was kept. Held and Next differ in
    // every row, so Kept equal to Next means the second call won.
    EXPECT_STREQ(e.Text1.Text, r.Kept == r.Next ? "next" : "held");
  }
}

// The number before each insert is its length: 6 counts the bytes, -1 reads to the terminator, -2
// does the same and adds parentheses, and 0 gives an empty insert whatever the pointer.
TEST(ChannelOps, InsertsAreCutAndParenthesised) {
  Library lib;
  auto error = lib.get<decltype(rrxError)>("rrxError");
  ASSERT_NE(error, nullptr);
  std::string text(300, 'x');
  // The blanks lie across the cut at 255: 250 letters and five blanks are taken, and trimming
  // leaves 250. Trimming before the cut would find letters at the end and leave 255.
  text.replace(250, 10, "          ");  // blanks at 250..259
  RERR e = emptyBlock();
  error(&e, rrcE_FILE_NOT_FOUND, 0, 0, -1, text.c_str(), -2, text.c_str(), 6, "ab    ");
  EXPECT_EQ(e.Text1.Length, 250);  // 255 taken, the trailing blanks cut
  EXPECT_EQ(std::string(e.Text1.Text), text.substr(0, 250));
  EXPECT_EQ(e.Text2.Length, 252);  // "(" + 250 + ")"
  EXPECT_EQ(std::string(e.Text2.Text), "(" + text.substr(0, 250) + ")");
  EXPECT_STREQ(e.Text3.Text, "ab");
  EXPECT_EQ(e.Text3.Length, 2);
  RERR blank = emptyBlock();
  // Blanks alone trim to nothing but keep their parentheses, and a null pointer with -1 counts as
  // empty.
  error(&blank, rrcE_FILE_NOT_FOUND, 0, 0, -2, "   ", 0, "ignored", -1, nullptr);
  EXPECT_STREQ(blank.Text1.Text, "()");
  EXPECT_EQ(blank.Text2.Length, 0);
  EXPECT_EQ(blank.Text3.Length, 0);
}

TEST(ChannelOps, AWorkStructureAndTheFilesOutOfReach) {
  Library lib;
  auto alloc = lib.get<decltype(cccAllocWork)>("cccAllocWork");
  auto release = lib.get<decltype(cccFreeWork)>("cccFreeWork");
  auto open = lib.get<decltype(rrxOpenChannelDef)>("rrxOpenChannelDef");
  auto read = lib.get<decltype(rrxReadChannelDef)>("rrxReadChannelDef");
  auto status = lib.get<decltype(rrxReleaseStatusTable)>("rrxReleaseStatusTable");
  auto stop = lib.get<decltype(rrxStopAllChannels)>("rrxStopAllChannels");
  ASSERT_TRUE(alloc && release && open && read && status && stop);
  RERR e = emptyBlock();
  RWRK* work = nullptr;
  ASSERT_EQ(alloc(&e, &work), 0u);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(memcmp(work->StrucId, "RWRK", 4), 0);
  EXPECT_EQ(work->Hconn, -1);
  EXPECT_EQ(std::string(work->QMgrName, 48), std::string(48, ' '));
  EXPECT_EQ(work->Error.ReturnCode, 0u);
  // The definition file and the client channel table cannot be opened:
  // the open records that in the work structure and returns it.
  for (const char* file : {static_cast<const char*>(nullptr), "*"}) {
    // Cleared for each file, since a block keeps its first error and the second open's text would
    // not show.
    memset(&work->Error, 0, sizeof work->Error);
    // Starts as a non-null address that is never read through, so the null check below shows that
    // open itself reset the handle.
    RCHN* handle = reinterpret_cast<RCHN*>(&e);
    EXPECT_EQ(open(rrxOPEN_UPDATE, 0, file, &handle, work), rrcE_FILE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(work->Error.ReturnCode, rrcE_FILE_NOT_FOUND);
    EXPECT_STREQ(work->Error.Text1.Text, file == nullptr ? "KTLRFCDA.DAT" : "KTLCLCHL.TAB");
  }
  u16 length = 0;
  EXPECT_EQ(read(nullptr, "X", 0, &length, nullptr, work), rrcE_BAD_PARAMETER);
  EXPECT_EQ(status(work), 0u);
  EXPECT_EQ(stop("QM", xcsIC_MINI_SUBPOOL, -1, 1), 0u);
  // Release takes the pointer's address and sets it to null, which makes the second release below
  // a harmless call that also returns 0.
  EXPECT_EQ(release(&work), 0u);
  EXPECT_EQ(work, nullptr);
  EXPECT_EQ(release(&work), 0u);
}

// Stops the build if a changed field or padding moves the structure away from the record length.
static_assert(sizeof(ChannelDefinition) == rrxCHANNEL_RECORD_LENGTH);

}  // namespace
