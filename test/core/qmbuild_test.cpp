// The create and delete commands qmbuild and qmremove, and the put and get
// checks vkmput and vkmget, as real processes on a data root of the test's
// own: argument errors that make nothing, a create with its tree, stanza,
// qm.ini and objects, a delete that leaves nothing, and the whole life of a
// queue manager from qmbuild to qmremove.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch_support.h"

namespace {

using launchtest::LaunchTest;

bool shows(const cmdtest::Outcome& o, u32 number, XMSA inserts = xcsMakeInserts()) {
  return o.Err.find(cmdtest::displayed(number, inserts)) != std::string::npos;
}

class Build : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // qmbuild makes the stanza itself.
    writeVks(false);
  }

  cmdtest::Outcome build(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    return run(cmdtest::binProgram("qmbuild"), args, env);
  }
  cmdtest::Outcome remove(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    return run(cmdtest::binProgram("qmremove"), args, env);
  }
  // vkmput with the lines on standard input.
  cmdtest::Outcome put(const std::vector<std::string>& args, const std::string& lines) {
    const std::string in = root() + "/put.in";
    std::ofstream(in) << lines;
    if (as_.Known()) chown(in.c_str(), as_.Uid, as_.Gid);
    std::vector<std::string> all = {"/bin/sh", "-c",
                                    "exec \"$0\" \"$@\" <" + in, cmdtest::binProgram("vkmput")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> rest(all.begin() + 1, all.end());
    const cmdtest::Outcome o = run(all[0], rest);
    unlink(in.c_str());
    return o;
  }
  cmdtest::Outcome get(const std::vector<std::string>& args) {
    return run(cmdtest::binProgram("vkmget"), args);
  }

  std::string vks() const { return vkmtest::readFile(root() + "/vks.ini"); }
  bool hasStanza() const { return vks().find("Name=" + dir_) != std::string::npos; }
  bool treeExists() const { return std::filesystem::exists(qmPath()); }
  bool lockExists() const { return semget(xcsFtok(qmPath().c_str(), 'S'), 0, 0) >= 0; }
  // The queue manager's command lock while its directory is there (-1
  // when this user cannot see it), and whether a set of that id is still
  // there: the key cannot be worked out once the directory has gone.
  int lockId() const { return semget(xcsFtok(qmPath().c_str(), 'S'), 0, 0); }
  static bool setGone(int id) {
    struct semid_ds ds {};
    return semctl(id, 0, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM);
  }

  // The files and directories under the root and the log that others may
  // write (the sticky shared directories of the installation excepted).
  std::vector<std::string> writableByOthers() const {
    std::vector<std::string> found;
    for (const std::string& top : {qmPath(), root() + "/log"}) {
      if (!std::filesystem::exists(top)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if ((st.st_mode & S_IWOTH) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
          found.push_back(e.path());
      }
    }
    return found;
  }
};

// Each error row leaves nothing: no tree, no stanza.
TEST_F(Build, ArgumentErrorsMakeNothing) {
  const std::string n = dir_;
  const std::string longPath = root() + "/" + std::string(240, 'p');
  struct Row {
    std::vector<std::string> Args;
    int Exit;
    std::vector<u32> Shown;  // messages standard error shows, when checked
  };
  const std::vector<Row> rows = {
      {{"?"}, 0, {0x5600, 0x5601, 0x5602}},
      {{"-lp", "1", n}, 115, {}},
      {{"-lp", "63", n}, 115, {}},
      {{"-lf", "63", n}, 115, {}},
      {{"-ls", "62", n}, 115, {}},
      {{"-h", "12x", n}, 21, {}},
      {{"-t", "-z", n}, 18, {}},
      {{"-u", "-z", n}, 19, {}},
      {{"-d", "-z", n}, 20, {}},
      {{"-x", "1x", n}, 22, {}},
      {{"-c"}, 37, {}},
      {{"-", n}, 39, {0x5600, 0x5601, 0x5602}},
      {{"-k", n}, 39, {}},
      {{"-lq", n}, 39, {}},
      {{n, "extra"}, 39, {}},
      // -q and -z share a word: quiet, nothing shown.
      {{"-qz", "-h", "1x", n}, 21, {}},
      {{std::string(49, 'Q')}, 72, {}},
      {{}, 72, {}},
      {{"-g", "nogroupvkmx", n}, 155, {}},
      {{"-ld", longPath, n}, 100, {}},
  };
  for (const Row& r : rows) {
    const cmdtest::Outcome o = build(r.Args);
    std::string line;
    for (const auto& a : r.Args) line += a + " ";
    EXPECT_EQ(o.Exit(), r.Exit) << line << o.Err;
    std::string usage;
    for (u32 m : r.Shown) usage += cmdtest::displayed(m);
    if (!r.Shown.empty()) {
      EXPECT_NE(o.Err.find(usage), std::string::npos) << line << o.Err;
    }
    if (!r.Args.empty() && r.Args[0] == "-qz") {
      EXPECT_EQ(o.Err, "") << line;
    }
    EXPECT_FALSE(treeExists()) << line;
    EXPECT_FALSE(hasStanza()) << line << vks();
  }
  // The bounds themselves are taken: the create goes on to its tree (and
  // is stopped there).
  for (const std::vector<std::string>& bounds :
       {std::vector<std::string>{"-lp", "2", "-ls", "61", "-lf", "64"},
        std::vector<std::string>{"-lp", "62", "-ls", "1", "-lf", "16384"},
        std::vector<std::string>{"-h1", "-t0", "-x999999999", "-lc", "-ld", root() + "/log"}}) {
    std::vector<std::string> args = bounds;
    args.push_back(n);
    const cmdtest::Outcome o = build(args, {"VKM_FAULTS=qmbuild.tree=kill"});
    EXPECT_TRUE(WIFSIGNALED(o.Status) && WTERMSIG(o.Status) == SIGKILL) << bounds[1] << o.Err;
    EXPECT_TRUE(treeExists()) << bounds[1];
    std::filesystem::remove_all(qmPath());
  }
  // A group that vkm is not a member of.
  const struct group* g = getgrnam("root");
  if (g != nullptr) {
    bool member = false;
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) member |= strcmp(*m, "vkm") == 0;
    if (!member) {
      const cmdtest::Outcome o = build({"-g", "root", n});
      EXPECT_EQ(o.Exit(), 157) << o.Err;
      EXPECT_FALSE(treeExists());
      EXPECT_FALSE(hasStanza());
    }
  }
}

TEST_F(Build, CreateMakesTreeStanzaIniAndObjects) {
  const std::string logs = root() + "/logs2";
  mkdir(logs.c_str(), 0775);
  if (as_.Known()) chown(logs.c_str(), as_.Uid, as_.Gid);
  const cmdtest::Outcome made =
      build({"-q", "-ll", "-lp", "4", "-ls", "3", "-lf", "128", "-ld", logs, "-c", "a test", dir_});
  ASSERT_EQ(made.Exit(), 0) << made.Out << made.Err << records();
  EXPECT_EQ(made.Err.rfind(cmdtest::displayed(0x8001, xcsMakeInserts(0, 0, nullptr, nullptr,
                                                                     dir_.c_str())),
                           0),
            0u)
      << made.Err;
  // Every default object made; the channels fail until channel definitions exist.
  EXPECT_TRUE(shows(made, 0x8048, xcsMakeInserts(19, 0, "10"))) << made.Err;
  EXPECT_TRUE(controllers().empty());
  EXPECT_TRUE(hasStanza()) << vks();
  EXPECT_NE(vks().find("DefaultQueueManager:\n   Name=" + dir_), std::string::npos) << vks();
  const std::string ini = vkmtest::readFile(qmPath("qm.ini"));
  for (const std::string& key : std::vector<std::string>{"LogPrimaryFiles=4", "LogSecondaryFiles=3", "LogFilePages=128",
                                 "LogType=LINEAR", "LogPath=" + logs + "/" + dir_ + "/"}) {
    EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
  }
  EXPECT_TRUE(std::filesystem::exists(logs + "/" + dir_)) << ini;
  EXPECT_EQ(writableByOthers(), std::vector<std::string>{});

  // A second create changes nothing of the first.
  const std::string vksBefore = vks();
  const cmdtest::Outcome again = build({dir_});
  EXPECT_EQ(again.Exit(), 8) << again.Err;
  EXPECT_EQ(vks(), vksBefore);
  EXPECT_EQ(vkmtest::readFile(qmPath("qm.ini")), ini);

  // The default queue manager's stanza goes with it.
  const cmdtest::Outcome gone = remove({dir_});
  EXPECT_EQ(gone.Exit(), 0) << gone.Err;
  EXPECT_EQ(gone.Err,
            cmdtest::displayed(0x8002, xcsMakeInserts(0, 0, nullptr, nullptr, dir_.c_str())));
  EXPECT_EQ(vks().find("DefaultQueueManager"), std::string::npos) << vks();
  EXPECT_FALSE(std::filesystem::exists(logs + "/" + dir_));
}

TEST_F(Build, RemoveRefusesARunningOrUnknownQueueManager) {
  EXPECT_EQ(remove({dir_}).Exit(), 16);
  EXPECT_EQ(remove({"?"}).Exit(), 0);
  EXPECT_EQ(remove({}).Exit(), 72);
  EXPECT_EQ(remove({"-k", dir_}).Exit(), 39);
  ASSERT_EQ(build({"-z", dir_}).Exit(), 0) << records();
  ASSERT_EQ(launch({dir_}).Exit(), 0) << records();
  const std::string vksBefore = vks();
  const cmdtest::Outcome busy = remove({dir_});
  EXPECT_EQ(busy.Exit(), 5) << busy.Err;
  EXPECT_EQ(vks(), vksBefore);
  EXPECT_TRUE(std::filesystem::exists(qmPath("qm.ini")));
  ASSERT_EQ(end({"-i", dir_}).Exit(), 0);
  ASSERT_TRUE(waitGone());
  // Another queue manager is the default: its stanza stays.
  {
    std::ofstream(root() + "/vks.ini", std::ios::app) << "DefaultQueueManager:\n   Name=OTHER\n";
  }
  const cmdtest::Outcome gone = remove({dir_});
  EXPECT_EQ(gone.Exit(), 0) << gone.Err << records();
  EXPECT_NE(vks().find("Name=OTHER"), std::string::npos) << vks();
  EXPECT_FALSE(treeExists());
  EXPECT_FALSE(hasStanza()) << vks();
  EXPECT_FALSE(lockExists());
  EXPECT_EQ(ipcLeft(), std::vector<std::string>{});
  // The name can be created again at once.
  EXPECT_EQ(build({"-z", dir_}).Exit(), 0) << records();
  EXPECT_EQ(remove({"-z", dir_}).Exit(), 0);
}

TEST_F(Build, RemoveDeletesADamagedTree) {
  // -q and -z in one word: quiet, and the default queue manager.
  const cmdtest::Outcome made = build({"-qz", dir_});
  ASSERT_EQ(made.Exit(), 0) << records();
  EXPECT_EQ(made.Err, "");
  EXPECT_NE(vks().find("DefaultQueueManager:\n   Name=" + dir_), std::string::npos) << vks();
  std::filesystem::remove_all(qmPath("queues"));
  std::filesystem::remove_all(qmPath("@ipcc"));
  const int lock = lockId();
  const cmdtest::Outcome gone = remove({dir_});
  EXPECT_EQ(gone.Exit(), 0) << gone.Err << records();
  EXPECT_FALSE(treeExists());
  // The command lock its create made went with it.
  if (lock >= 0) {
    EXPECT_TRUE(setGone(lock)) << lock;
  }
  EXPECT_FALSE(hasStanza()) << vks();
  EXPECT_EQ(vks().find("DefaultQueueManager"), std::string::npos) << vks();
  // A second delete finds nothing defined.
  EXPECT_EQ(remove({dir_}).Exit(), 16);
}

// The whole life, twice with one name, the second time with a linear log.
TEST_F(Build, LifeFromCreateToDelete) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-ll"}}) {
    std::vector<std::string> args = options;
    args.push_back(dir_);
    ASSERT_EQ(build(args).Exit(), 0) << records();
    ASSERT_EQ(launch({dir_}).Exit(), 0) << records();
    const cmdtest::Outcome p =
        put({"SYSTEM.DEFAULT.LOCAL.QUEUE", dir_}, "first line\nsecond\nthird and last\n");
    EXPECT_EQ(p.Exit(), 0) << p.Err;
    const cmdtest::Outcome g = get({"-w", "0", "SYSTEM.DEFAULT.LOCAL.QUEUE", dir_});
    EXPECT_EQ(g.Exit(), 0) << g.Err;
    EXPECT_EQ(g.Out, "first line\nsecond\nthird and last\n");
    // Errors of the checks: an unknown queue, a bad usage.
    const cmdtest::Outcome unknown = get({"-w", "0", "NO.SUCH.QUEUE", dir_});
    EXPECT_EQ(unknown.Exit(), 1);
    EXPECT_NE(unknown.Err.find("VKOPEN failed: completion code 2, reason 2085"), std::string::npos)
        << unknown.Err;
    EXPECT_EQ(get({}).Exit(), 2);
    EXPECT_EQ(put({"-x", "Q"}, "").Exit(), 2);
    // Persistent messages survive an end and a start.
    EXPECT_EQ(put({"-p", "SYSTEM.DEFAULT.LOCAL.QUEUE", dir_}, "kept\n").Exit(), 0);
    EXPECT_EQ(put({"SYSTEM.DEFAULT.LOCAL.QUEUE", dir_}, "lost\n").Exit(), 0);
    ASSERT_EQ(end({"-i", dir_}).Exit(), 0);
    ASSERT_TRUE(waitGone());
    const cmdtest::Outcome stopped = put({"SYSTEM.DEFAULT.LOCAL.QUEUE", dir_}, "x\n");
    EXPECT_EQ(stopped.Exit(), 1);
    EXPECT_NE(stopped.Err.find("VKCONN failed: completion code 2, reason 2059"), std::string::npos)
        << stopped.Err;
    ASSERT_EQ(launch({dir_}).Exit(), 0) << records();
    EXPECT_EQ(get({"-w", "0", "SYSTEM.DEFAULT.LOCAL.QUEUE", dir_}).Out, "kept\n");
    ASSERT_EQ(end({"-i", dir_}).Exit(), 0);
    ASSERT_TRUE(waitGone());
    const cmdtest::Outcome gone = remove({dir_});
    ASSERT_EQ(gone.Exit(), 0) << gone.Err << records();
    EXPECT_FALSE(treeExists());
    EXPECT_FALSE(hasStanza());
    EXPECT_EQ(ipcLeft(), std::vector<std::string>{});
  }
}


// A create or delete killed at each of its steps leaves what the named
// repair completes or removes.
TEST_F(Build, KilledCreateOrDeleteIsRepaired) {
  const auto killedAt = [](const char* point) {
    return std::vector<std::string>{std::string("VKM_FAULTS=") + point + "=kill"};
  };
  const auto killed = [](const cmdtest::Outcome& o) {
    return WIFSIGNALED(o.Status) && WTERMSIG(o.Status) == SIGKILL;
  };
  // After the tree, before the stanza: a second create makes a tree of
  // its own.
  EXPECT_TRUE(killed(build({"-z", dir_}, killedAt("qmbuild.tree"))));
  EXPECT_FALSE(hasStanza());
  ASSERT_EQ(build({"-z", dir_}).Exit(), 0) << records();
  ASSERT_EQ(remove({"-z", dir_}).Exit(), 0) << records();
  std::filesystem::remove_all(qmPath());

  // After the stanza, with the status "being created" left behind.
  EXPECT_TRUE(killed(build({"-z", dir_}, killedAt("qmbuild.anchor"))));
  EXPECT_TRUE(hasStanza());
  EXPECT_EQ(remove({dir_}).Exit(), 0) << records();
  EXPECT_FALSE(hasStanza());
  ASSERT_EQ(build({"-z", dir_}).Exit(), 0) << records();
  ASSERT_EQ(remove({"-z", dir_}).Exit(), 0) << records();

  // After the kernel's create, before the start in create mode: the start
  // completes it.
  EXPECT_TRUE(killed(build({"-z", dir_}, killedAt("qmbuild.kernel"))));
  const cmdtest::Outcome completed = launch({"-c", dir_});
  EXPECT_EQ(completed.Exit(), 0) << completed.Err << records();
  EXPECT_TRUE(shows(completed, 0x8048, xcsMakeInserts(19, 0, "10"))) << completed.Err;
  ASSERT_TRUE(waitGone());
  // The same kill, then a delete.
  ASSERT_EQ(remove({"-z", dir_}).Exit(), 0) << records();
  EXPECT_TRUE(killed(build({"-z", dir_}, killedAt("qmbuild.kernel"))));
  EXPECT_EQ(remove({"-z", dir_}).Exit(), 0) << records();
  EXPECT_FALSE(treeExists());

  // The delete killed after the kernel's delete, and after the tree.
  for (const char* point : {"qmremove.kernel", "qmremove.tree"}) {
    ASSERT_EQ(build({"-z", dir_}).Exit(), 0) << records();
    EXPECT_TRUE(killed(remove({"-z", dir_}, killedAt(point)))) << point;
    const cmdtest::Outcome again = remove({dir_});
    EXPECT_EQ(again.Exit(), 0) << point << again.Err << records();
    EXPECT_FALSE(treeExists()) << point;
    EXPECT_FALSE(hasStanza()) << point;
  }
  ASSERT_EQ(build({"-z", dir_}).Exit(), 0) << records();
  EXPECT_EQ(remove({"-z", dir_}).Exit(), 0) << records();
}

// The start in create mode killed among the defines: an immediate end and
// a second start in create mode make every object.
TEST_F(Build, KilledDefinesAreCompletedByASecondStart) {
  const cmdtest::Outcome made = build({dir_}, {"VKM_FAULTS=zsl.define=kill@5"});
  EXPECT_EQ(made.Exit(), 71) << made.Err;
  EXPECT_TRUE(hasStanza());
  EXPECT_EQ(end({"-i", dir_}).Exit(), 0);
  ASSERT_TRUE(waitGone());
  const cmdtest::Outcome again = launch({"-c", dir_});
  EXPECT_EQ(again.Exit(), 0) << again.Err << records();
  EXPECT_TRUE(shows(again, 0x8048, xcsMakeInserts(15, 4, "10"))) << again.Err;
  ASSERT_TRUE(waitGone());
  EXPECT_EQ(remove({"-z", dir_}).Exit(), 0) << records();
}

// vkmcheck -l runs the life as vkm, a queue of its own defined, shown and
// deleted through vkmadmin, and leaves nothing; after a failed step
// it still ends and deletes the queue manager it made.
TEST_F(Build, CheckProgramRunsTheLife) {
  const std::string check = std::string(VKM_TEST_BINARY_DIR) + "/tools/vkmcheck";
  const std::string tables = "VKM_CONV_DIR=" + std::string(VKM_TEST_BINARY_DIR) + "/conv/iconv";
  const auto leftOver = [&] {
    std::vector<std::string> left;
    for (const std::string& f : vkmtest::filesIn(root() + "/qmgrs"))
      if (f.find("@SYSTEM") == std::string::npos) left.push_back(f);
    if (vks().find("QueueManager:") != std::string::npos) left.push_back("stanza");
    return left;
  };
  chmod((root() + "/qmgrs").c_str(), 0775);
  const cmdtest::Outcome passed = run(check, {"-l"}, {tables});
  EXPECT_EQ(passed.Exit(), 0) << passed.Out << passed.Err << records();
  for (const char* step :
       {"create", "start", "define", "put", "display", "get", "message", "delete queue", "end",
        "delete"}) {
    EXPECT_NE(passed.Out.find(std::string("ok   ") + step + " "), std::string::npos)
        << step << "\n" << passed.Out;
  }
  EXPECT_EQ(leftOver(), std::vector<std::string>{});

  const cmdtest::Outcome failed = run(check, {"-l"}, {tables, "VKM_FAULTS=zsl.define=kill@1"});
  EXPECT_EQ(failed.Exit(), 1) << failed.Out;
  EXPECT_NE(failed.Out.find("FAIL create"), std::string::npos) << failed.Out;
  EXPECT_NE(failed.Out.find("ok   delete"), std::string::npos) << failed.Out;
  ASSERT_TRUE(waitGone());
  EXPECT_EQ(leftOver(), std::vector<std::string>{});
}

// qmbuild grants nothing on the command queue beyond the installation: the
// queue's authority file is absent or holds grants of the group vkm and of
// the user vkm that made it only, so that nobody else may put commands.
TEST_F(Build, NothingIsGrantedOnTheCommandQueue) {
  ASSERT_EQ(build({dir_}).Exit(), 0) << records();
  // The file of a queue is named by the hexadecimal of its 48 characters.
  std::string name = "SYSTEM.ADMIN.COMMAND.QUEUE";
  name.resize(48, ' ');
  std::string file;
  for (unsigned char c : name) {
    static const char kHex[] = "0123456789ABCDEF";
    file += kHex[c >> 4];
    file += kHex[c & 15];
  }
  ASSERT_TRUE(std::filesystem::is_directory(qmPath("auth/queues")));
  const std::string path = qmPath("auth/queues/" + file);
  if (!std::filesystem::exists(path)) return;
  // "ZFUG", version 1, the count; then records of entity type, 12-character
  // name and authority.
  const std::string text = vkmtest::readFile(path);
  ASSERT_GE(text.size(), 12u);
  ASSERT_EQ(text.substr(0, 4), "ZFUG");
  u32 count = 0;
  memcpy(&count, text.data() + 8, 4);
  ASSERT_EQ(text.size(), 12u + 20u * count);
  for (u32 i = 0; i < count; ++i) {
    const char* g = text.data() + 12 + 20 * i;
    u32 type = 0, authority = 0;
    memcpy(&type, g, 4);
    memcpy(&authority, g + 16, 4);
    std::string entity(g + 4, 12);
    entity.erase(entity.find_last_not_of(' ') + 1);
    EXPECT_TRUE((type == 1 || type == 2) && entity == "vkm")
        << "grant " << i << ": type " << type << " entity '" << entity << "' authority " << authority;
  }
}

// With -g every file of the queue manager's trees and log has the group.
// The test makes a group of its own with vkm as member (root only).
TEST_F(Build, GroupOwnsEveryFileOfTheQueueManager) {
  VKMTEST_SKIP_UNLESS_ROOT("only root makes a group");
  if (access("/usr/sbin/groupadd", X_OK) != 0) GTEST_SKIP() << "no groupadd";
  const std::string group = "vkmg" + std::to_string(getpid() % 1000000);
  ASSERT_EQ(system(("/usr/sbin/groupadd " + group + " && /usr/bin/gpasswd -a vkm " + group +
                    " >/dev/null").c_str()),
            0);
  struct Drop {
    std::string Name;
    ~Drop() { (void)!system(("/usr/sbin/groupdel " + Name).c_str()); }
  } drop{group};
  const struct group* g = getgrnam(group.c_str());
  ASSERT_NE(g, nullptr);
  const gid_t gid = g->gr_gid;
  // Run as root, which gives itself up to vkm with vkm's groups (the
  // test's vkm processes have none besides its own).
  const auto asRoot = [&](const char* program, const std::vector<std::string>& args) {
    return cmdtest::runCommand(cmdtest::binProgram(program), args, root(),
                               {"VKM_INSTALL_ROOT=" + installRoot_});
  };
  const cmdtest::Outcome made = asRoot("qmbuild", {"-z", "-g", group, dir_});
  ASSERT_EQ(made.Exit(), 0) << made.Err << records();
  std::vector<std::string> other;
  for (const std::string& top : {qmPath(), root() + "/log/" + dir_}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      struct stat st {};
      if (lstat(e.path().c_str(), &st) == 0 && st.st_gid != gid) other.push_back(e.path());
    }
  }
  EXPECT_EQ(other, std::vector<std::string>{});
  EXPECT_NE(vkmtest::readFile(qmPath("qm.ini")).find("ApplicationGroup=" + group),
            std::string::npos);
  EXPECT_EQ(writableByOthers(), std::vector<std::string>{});
  ASSERT_EQ(asRoot("qmlaunch", {dir_}).Exit(), 0) << records();
  ASSERT_EQ(asRoot("qmend", {"-i", dir_}).Exit(), 0);
  ASSERT_TRUE(waitGone());
  EXPECT_EQ(asRoot("qmremove", {"-z", dir_}).Exit(), 0) << records();
}

}  // namespace
