// Where the processor's files may land: never on one of its inputs, a
// directory or a special file; through a symbolic link to its target; and
// the temporaries they are written under.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "l1b_fixture.h"

namespace {

using namespace l1b_test;

class Outputs : public L1bTest {
  protected:
    std::string l1a;
    void SetUp() override {
        L1bTest::SetUp();
        l1a = synth("a.hdf", "2021-06-21T10:00:00", 8, 8);
    }
    // Temporaries (".NAME.tmp-N") in a directory.
    static std::vector<std::string> temporaries(const std::string &d) {
        std::vector<std::string> out;
        for (const std::string &name : kavu_test::names_in(d))
            if (name[0] == '.' && name.find(".tmp-") != std::string::npos) out.push_back(name);
        return out;
    }
    static mode_t type_of(const std::string &p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
};

TEST_F(Outputs, AnInputADirectoryOrASpecialFileIsRefusedAndLeftAlone) {
    ASSERT_EQ(link(l1a.c_str(), path("hard.hdf").c_str()), 0);
    ASSERT_EQ(symlink("a.hdf", path("soft.hdf").c_str()), 0);
    ASSERT_EQ(symlink(cal.c_str(), path("table-link.hdf").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(kavu_test::make_socket(path("sock")));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    auto same = [](const std::string &input) {
        return "is the same file as the input " + input + "; an output must not replace its input";
    };
    const std::string special = "is not a regular file (a device, FIFO or socket); it is left alone";
    struct Case {
        std::string out, fault;
    };
    std::vector<Case> cases = {
        {l1a, same(l1a)},
        {dir + "/dir/../a.hdf", same(l1a)},  // another spelling
        {path("hard.hdf"), same(l1a)},
        {path("soft.hdf"), same(l1a)},
        {path("table-link.hdf"), same(cal)},
        {cal, same(cal)},
        {path("fifo"), special},
        {path("sock"), special},
        {path("dir"), "is a directory"},
        {path("loop-a"), "has a loop of symbolic links"},
    };
    if (kavu_test::make_char_device(path("null"), 1, 3))
        cases.push_back({path("null"), special});
    else
        std::printf("not root: the device node case is left out\n");
    const std::string l1a_bytes = kavu_test::slurp(l1a), cal_bytes = kavu_test::slurp(cal);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        const mode_t before = type_of(c.out);
        std::string message;
        EXPECT_EQ(process(l1a, cal, c.out, 1, &message), KAVU_L1B_BAD_OUTPUT);
        EXPECT_EQ(message, c.out + ": " + c.fault);
        EXPECT_EQ(type_of(c.out), before);
        EXPECT_EQ(kavu_test::slurp(l1a), l1a_bytes);
        EXPECT_EQ(kavu_test::slurp(cal), cal_bytes);
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    }
    // The granule writer follows the same rules.
    char err[512] = "";
    EXPECT_EQ(kavu_l1a_synth(path("fifo").c_str(), nullptr, 4, 4, 1, err, sizeof err), KAVU_L1B_BAD_OUTPUT);
    EXPECT_EQ(std::string(err), path("fifo") + ": " + special);
    EXPECT_EQ(type_of(path("fifo")), static_cast<mode_t>(S_IFIFO));
}

TEST_F(Outputs, ASymbolicLinkIsWrittenThroughAndStays) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    kavu_test::spit(path("sub/real.nc"), "an older product");
    ASSERT_EQ(symlink("sub/real.nc", path("link.nc").c_str()), 0);     // relative to the link's directory
    ASSERT_EQ(symlink("sub/new.nc", path("dangling.nc").c_str()), 0);  // its target does not exist yet
    for (const char *name : {"link.nc", "dangling.nc"}) {
        SCOPED_TRACE(name);
        std::string message;
        ASSERT_EQ(process(l1a, cal, path(name), 1, &message), KAVU_L1B_OK) << message;
        EXPECT_EQ(type_of(path(name)), static_cast<mode_t>(S_IFLNK));
        EXPECT_TRUE(Nc(path(name)).ok());
    }
    EXPECT_EQ(type_of(path("sub/real.nc")), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(type_of(path("sub/new.nc")), static_cast<mode_t>(S_IFREG));
    EXPECT_NE(kavu_test::slurp(path("sub/real.nc")), "an older product");
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    EXPECT_EQ(temporaries(path("sub")), std::vector<std::string>{});
}

// A write holds a lock on its temporary while it runs.  A temporary whose
// writer was killed holds none: the next write of that output takes it
// over (the numbers do not run on); one a running writer holds is passed.
TEST_F(Outputs, AKilledWritersTemporaryIsReusedARunningOnesIsLeftAlone) {
    const std::string out = path("out.nc"), stale = path(".out.nc.tmp-0");
    kavu_test::spit(stale, "left by a killed run");
    std::string message;
    ASSERT_EQ(process(l1a, cal, out, 1, &message), KAVU_L1B_OK) << message;
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});

    kavu_test::spit(stale, "another writer's, running");
    const int fd = open(stale.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(process(l1a, cal, out, 1, &message), KAVU_L1B_OK) << message;
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{".out.nc.tmp-0"});
    EXPECT_EQ(kavu_test::slurp(stale), "another writer's, running");
    close(fd);
}

// NAME_MAX is 255 bytes: ".NAME.tmp-N" of a long NAME is shortened.
TEST_F(Outputs, NamesAsLongAsTheSystemAllowsAreWritten) {
    for (size_t length : {size_t{250}, size_t{253}, size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string granule = path(std::string(length - 4, 'g') + ".hdf");
        const std::string product = path(std::string(length - 3, 'p') + ".nc");
        char err[1024] = "";
        ASSERT_EQ(kavu_l1a_synth(granule.c_str(), nullptr, 4, 4, 1, err, sizeof err), KAVU_L1B_OK) << err;
        std::string message;
        ASSERT_EQ(process(granule, cal, product, 1, &message), KAVU_L1B_OK) << message;
        EXPECT_TRUE(Nc(product).ok());
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
        std::filesystem::remove(granule);
        std::filesystem::remove(product);
    }
}

}  // namespace

namespace {

using namespace l1b_test;

class Interrupted : public L1bTest {
  protected:
    // Waits until the product's temporary holds data (the write is under
    // way), or the child has ended.
    bool writing(kavu_test::Child &child, const std::string &temp) {
        while (child.running()) {
            std::error_code ec;
            if (std::filesystem::file_size(temp, ec) > 0 && !ec) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }
};

// SIGINT and SIGTERM during the write of a large product: the command's
// handlers remove the library's temporary, and it ends by the signal.
// SIGKILL leaves the temporary; the next run of the same output takes it
// over, and none is left.
TEST_F(Interrupted, ASignalDuringTheWriteLeavesNoTemporary) {
    const std::string l1a = synth("big.hdf", "2021-06-21T10:00:00", 1500, 1044);
    const std::string out = path("out.nc"), temp = path(".out.nc.tmp-0");
    const std::vector<std::string> args = {"l1b", l1a, "--cal", cal, "-o", out, "-q", "--threads", "1"};
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        kavu_test::Child child(args, dir);
        ASSERT_TRUE(writing(child, temp)) << "the product was written before its temporary could be seen";
        child.signal(sig);
        const kavu_test::Result r = child.wait();
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    kavu_test::Child child(args, dir);
    ASSERT_TRUE(writing(child, temp));
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(temp));
    const kavu_test::Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(Nc(out).ok());
    for (const std::string &name : kavu_test::names_in(dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

}  // namespace

namespace {

using namespace l1b_test;

// A small tmpfs of the test's own, mounted in its directory (root only:
// ulimit -f would not do, HDF5 meets a full disk otherwise than a file size
// limit), unmounted at the end.
class DiskFull : public L1bTest {
  protected:
    std::string fs;
    bool mounted = false;
    void SetUp() override {
        L1bTest::SetUp();
        fs = path("small fs");
        ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount2(fs.c_str(), MNT_DETACH);
        L1bTest::TearDown();
    }
    void resize(size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0) << options;
    }
};

// The disk fills at every stage of the write (the definitions, the close
// after them, the first variables, the last one): each run ends with one
// line saying so, by itself (no crash in HDF5's handler at exit), and
// leaves nothing behind.
TEST_F(DiskFull, EveryStageOfTheWriteFailsCleanly) {
    const std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 60, 256);
    ASSERT_EQ(process(l1a, cal, path("whole.nc"), 1), KAVU_L1B_OK);
    const size_t whole = std::filesystem::file_size(path("whole.nc")), page = 4096;
    std::vector<size_t> sizes = {page, 2 * page, 4 * page, 6 * page, 8 * page, 16 * page, whole / 2 / page * page};
    for (size_t k = 1; k <= 4; ++k) sizes.push_back(whole / page * page - k * page);
    const std::string out = fs + "/b.nc";
    for (size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        resize(bytes);
        const kavu_test::Result r = run({"l1b", l1a, "--cal", cal, "-o", out, "-q"});
        EXPECT_TRUE(kavu_test::FailsCleanly(r));
        EXPECT_NE(r.err.find(out + ": cannot be written"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
        EXPECT_EQ(kavu_test::names_in(fs), std::vector<std::string>{});
    }
    // The granule and table writers (HDF4) too.
    resize(2 * page);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"l1a", "synth", fs + "/a.hdf", "--lines", "60", "--pixels", "256"},
                                               {"caltable", "sample", fs + "/c.hdf"}}) {
        const kavu_test::Result r = run(args);
        EXPECT_TRUE(kavu_test::FailsCleanly(r)) << args[0];
        EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
        EXPECT_EQ(kavu_test::names_in(fs), std::vector<std::string>{});
    }
}

}  // namespace
