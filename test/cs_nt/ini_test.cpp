// Stanza files in the build without threads: the locale is settled on every
// stanza read there, and a rewrite and the start-up reader work the same.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vkmtest.h"

namespace {

u32 keepAll(void*, StanzaLine*, StanzaLine*, StanzaLine*) { return 0; }

TEST(IniNoThreads, RewriteAndStartupReader) {
  const std::string vks = vkmtest::dataRoot() + "/vks.ini";
  {
    std::ofstream out(vks, std::ios::binary | std::ios::trunc);
    out << "# settings\n  AllQueueManagers:\nConvEBCDICNewline = ISO\n";
  }
  EXPECT_EQ(xcsBrowseIniCallback(vks.c_str(), 1, nullptr, "allqueuemanagers", keepAll, 0), 0u);
  EXPECT_EQ(vkmtest::readFile(vks), "# settings\nAllQueueManagers:\n   ConvEBCDICNewline=ISO\n");
  struct stat st;
  EXPECT_NE(lstat((vks + ".bak").c_str(), &st), 0);
  char value[4096] = "";
  EXPECT_EQ(xcsReadVKSini("ALLQUEUEMANAGERS:", "CONVEBCDICNEWLINE", value), 0u);
  EXPECT_STREQ(value, "ISO");
  unlink(vks.c_str());
}

}  // namespace
