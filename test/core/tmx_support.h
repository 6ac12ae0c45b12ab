// Test support for the XA transaction manager: a queue manager's data layer
// with its local-transaction layer (cattest.h), XAResourceManager stanzas handed to the
// reader as the qm.ini walk hands them, the test tree's resource managers
// (test/xarm: switch files whose answers a control file scripts and whose
// calls a log file records), the subpool's error logs and the process's
// first-failure records.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coretest.h"
#include "tmx.h"
#include "txn_support.h"
#include "vkmtest.h"
#include "atm.h"
#include "cattest.h"
#include "zut_support.h"
#include "zutrc.h"

namespace tmxtest {

using Attrs = std::vector<std::pair<const char*, const char*>>;

// The resource managers of the test tree are loaded from copies in the
// program's data root, made by its user: a switch file must be root's or
// the process's own user's, and the build tree may belong to another user
// (root's tree, seen from a user namespace that maps only this user, shows
// the overflow id as its owner).
inline std::string switchDir() { return vkmtest::dataRoot() + "/switches"; }

// The path of a resource-manager variant's copy.
inline std::string switchFile(const std::string& variant) {
  return switchDir() + "/" + variant + ".so";
}

// Copies every variant once per program; a directory that appears whole.
inline void copySwitchFiles() {
  namespace fs = std::filesystem;
  if (fs::is_directory(switchDir())) return;
  const std::string made = switchDir() + "." + std::to_string(getpid());
  fs::create_directory(made);
  for (const fs::directory_entry& e : fs::directory_iterator(VKM_TEST_BINARY_DIR "/xarm")) {
    if (e.path().extension() != ".so") continue;
    const std::string to = made + "/" + e.path().filename().string();
    fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
  }
  chmod(made.c_str(), 0755);
  if (rename(made.c_str(), switchDir().c_str()) != 0) vkmtest::removeTree(made);
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using zuttest::Stanza;

// A queue manager's data layer (cattest.h) with the local-transaction
// layer started and this thread attached, for the transaction manager to
// start on.
class TranMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    copySwitchFiles();
    const cattest::Step s = qm_.create(vkmtest::uniqueName("TM"), false);
    ASSERT_TRUE(s.ok()) << s.What << ": 0x" << std::hex << s.Code;
    ASSERT_EQ(atmStartup(td()), 0u);
    ASSERT_EQ(atmInitialise(td()), 0u);
    ASSERT_EQ(txntest::startQueues(td()), 0u);
    subpool_ = qm_.subpool();
    zutInitIniContext(&ctx_, subpool_, file_, zutINI_READ, 0, zutINI_QM, qm_.dir().c_str());
    char dir[4096];
    u16 length = sizeof dir;
    ASSERT_EQ(xcsQueryValueForSubpool(subpool_, 6, dir, &length), 0u);
    dir[length < sizeof dir ? length : sizeof dir - 1] = '\0';
    errors_ = std::string(dir) + "/errors";
    for (int n = 1; n <= 3; ++n) unlink((errors_ + "/KTLERR0" + std::to_string(n) + ".LOG").c_str());
    rmDir_ = vkmtest::dataRoot() + "/xarm." + std::to_string(getpid());
    mkdir(rmDir_.c_str(), 0700);
    setenv("FAKERM_DIR", rmDir_.c_str(), 1);
    tmxpProcess = TMProcessArea{};
  }
  void TearDown() override {
    if (tmiThreadAnchor(td()) != nullptr) tmiDeallocateThreadAnchor(td());
    tmxShutdown();
    tmiDiscardRMConfigList();
    while (tmxpProcess.Switches != nullptr) {
      const std::string name = tmxpProcess.Switches->SwitchFile;
      tmsUnloadXASwitch(subpool_, name.c_str(), &tmxpProcess.Switches, nullptr);
    }
    if (tmxpProcess.ThreadMutex != nullptr) xcsDestroyThreadMutexSem(&tmxpProcess.ThreadMutex);
    if (tmxpProcess.Serialise != nullptr) xcsFreeMem(fn21::component, tmxpProcess.Serialise);
    tmxpProcess = TMProcessArea{};
    vkmtest::removeTree(rmDir_);
    unsetenv("FAKERM_DIR");
    txntest::stopQueues(td());
    if (SessionData* sd = atmSessionData(); sd != nullptr && sd->Started != 0) {
      sd->RecFlags = 0;
      atmShutdown(td(), atmSHUTDOWN_FORCED);
    }
    qm_.end();
  }

  ThreadData* td() { return qm_.td(); }
  i32* slots() { return labpSessionAnchor->Tuning.Value; }
  u32 read(u32 (*cb)(void*, StanzaLine*, StanzaLine*, StanzaLine*), Stanza& s) {
    return cb(&ctx_, s.header(), s.header(), &s.lines.back());
  }

  // One XAResourceManager stanza as the qm.ini walk hands it over.
  u32 stanza(Attrs attrs, const char* name = "XAResourceManager") {
    ctx_.Kind = zutINI_QM;
    ctx_.Mode = zutINI_READ;
    Stanza s(name, std::move(attrs));
    return read(tmxXAResourceManagerCB, s);
  }
  // A good stanza for a resource manager of the test tree.
  u32 resourceManager(const char* name, const std::string& variant, const char* thread = nullptr,
                      const char* open = "open-string", const char* close = "close-string") {
    sw_.push_back(switchFile(variant));
    Attrs a{{"Name", name}, {"SwitchFile", sw_.back().c_str()}, {"XAOpenString", open},
            {"XACloseString", close}};
    if (thread != nullptr) a.push_back({"ThreadOfControl", thread});
    return stanza(a);
  }

  xcsRC startup1() { return tmxStartup1(&subpool_); }
  TMAB* anchor() const { return tmxpProcess.Anchor; }
  TRME* entry(u32 rmid) const { return &tmxpProcess.Table[rmid]; }
  TMTA* threadAnchor() { return tmiThreadAnchor(td()); }
  // A list's members in order, walked as any reader of the set walks it.
  std::vector<TXTB*> list(bool indoubt) {
    std::vector<TXTB*> out;
    FNCLinkHeader* header = indoubt ? &anchor()->IndoubtList : &anchor()->TranList;
    FNCLink link{};
    u32 atEnd = 0;
    for (lcsFNCLinkFind(header, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
         lcsFNCLinkFind(header, lcsFIND_NEXT, &atEnd, &link)) {
      out.push_back(zslCell<TXTB>(link));
    }
    return out;
  }

  // The resource manager's script and its record of calls.
  void script(const std::string& variant, const std::string& text) {
    writeText(rmDir_ + "/" + variant + ".ctl", text);
  }
  void forgetCalls(const std::string& variant) { unlink((rmDir_ + "/" + variant + ".log").c_str()); }
  std::vector<std::string> calls(const std::string& variant) {
    std::vector<std::string> out;
    std::ifstream in(rmDir_ + "/" + variant + ".log");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  std::string errorLogs() {
    std::string all;
    for (int n = 1; n <= 3; ++n) {
      all += vkmtest::readFile(errors_ + "/KTLERR0" + std::to_string(n) + ".LOG");
    }
    for (char& c : all) {
      if (c == '\n') c = ' ';
    }
    return all;
  }
  int messages(const char* id) {
    const std::string all = errorLogs();
    int n = 0;
    for (size_t at = all.find(id); at != std::string::npos; at = all.find(id, at + 1)) ++n;
    return n;
  }
  std::string records() { return vkmtest::readFile(coretest::recordFile(getpid())); }

  cattest::QMgr qm_;
  HSUBPOOL subpool_{};
  IniCallbackContext ctx_{};
  char file_[16] = "qm.ini";
  std::string errors_;
  std::string rmDir_;
  std::vector<std::string> sw_;
};

}  // namespace tmxtest
