// Runs the kavu executable as a user would, from a scratch directory of its
// own, and captures its exit status, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace kavu_test {

struct Result {
    int status = -1;  // exit status; 128 + signal when killed by a signal; -1 when it hung
    std::string out, err;
    long max_rss_kb = 0;  // peak resident memory of the process (Child only)
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file of `bytes` copies of one byte, written piece by piece: a large
// input costs the test process no memory.
inline void fill_file(const std::string &path, size_t bytes, char byte) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string piece(65536, byte);
    for (size_t done = 0; done < bytes; done += piece.size())
        out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), bytes - done)));
}

// Quotes one argument for /bin/sh.
inline std::string sh_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh directory per test (tests run in parallel), removed afterwards.
class ToolTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char &c : name)
            if (c == '/') c = '_';
        dir = scratch_path("kavu_tool_" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // args: already split arguments; stdin_text fed on standard input;
    // standard output goes to stdout_path when given (/dev/full, say).  A
    // run that hangs is killed after two minutes (status 124).
    Result run(const std::vector<std::string> &args, const std::string &stdin_text = "",
               const std::string &stdout_path = "") const {
        std::string cmd = "timeout -k 5 120 " + sh_quote(KAVU_TOOL);
        for (const auto &a : args) cmd += " " + sh_quote(a);
        spit(path(".stdin"), stdin_text);
        cmd += " <" + sh_quote(path(".stdin")) + " >" + sh_quote(stdout_path.empty() ? path(".stdout") : stdout_path) +
            " 2>" + sh_quote(path(".stderr"));
        int raw = std::system(cmd.c_str());
        Result r;
        if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
        r.out = stdout_path.empty() ? slurp(path(".stdout")) : "";
        r.err = slurp(path(".stderr"));
        return r;
    }
};

// The kavu command started directly (no shell) in the background, for
// tests that signal it while it works or measure what it used.  Standard
// output and error go to files in dir.
class Child {
  public:
    Child(const std::vector<std::string> &args, const std::string &dir) : dir_(dir) {
        std::vector<std::string> argv_s = {KAVU_TOOL};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = dir + "/.child-stdout", err = dir + "/.child-stderr";
        // The child's peak memory counts what it held of this process before
        // its exec: hand freed memory back first.
        malloc_trim(0);
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0) _exit(126);
            dup2(in, 0), dup2(o, 1), dup2(e, 2);
            execv(KAVU_TOOL, argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (reaped_) return false;
        int status = 0;
        struct rusage ru {};
        const pid_t r = wait4(pid_, &status, WNOHANG, &ru);
        if (r == pid_) keep(status, ru);
        return !reaped_;
    }
    void signal(int sig) const { kill(pid_, sig); }

    // Waits for the end (killing it after `seconds`: status -1).
    Result wait(int seconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Short runs end within a few polls; longer ones are polled less often.
        auto pause = std::chrono::microseconds(50);
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
                result_.status = -1;
                break;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
        result_.out = slurp(dir_ + "/.child-stdout");
        result_.err = slurp(dir_ + "/.child-stderr");
        return result_;
    }

  private:
    void keep(int status, const struct rusage &ru) {
        reaped_ = true;
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result_.max_rss_kb = ru.ru_maxrss;
    }

    std::string dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Result result_;
};

// Special files made in a test's own directory, never the system's ones: a
// character device of the kernel's (null is 1:3, full 1:7) needs the right
// to make device nodes (root), and false says it is missing; a socket.
inline bool make_char_device(const std::string &path, unsigned major, unsigned minor) {
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}
inline bool make_socket(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}
// A full device ("No space left on device" on every write) in dir, for a
// standard output that cannot be written; empty when it cannot be made.
inline std::string full_device(const std::string &dir) {
    const std::string path = dir + "/full";
    return make_char_device(path, 1, 7) ? path : std::string();
}
#define KAVU_NEED_FULL_DEVICE(var, dir)                  \
    const std::string var = kavu_test::full_device(dir); \
    if (var.empty()) GTEST_SKIP() << "making a device node (the full device) needs root"

// The names in a directory.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A failure as the command promises it: a non-zero status that is not a
// crash, and exactly one line on stderr that names the command.
inline ::testing::AssertionResult FailsCleanly(const Result &r) {
    if (r.status == 0) return ::testing::AssertionFailure() << "exit status 0";
    if (r.status != 1 && r.status != 2)
        return ::testing::AssertionFailure() << "exit status " << r.status << " (crash?) stderr: " << r.err;
    size_t newlines = 0;
    for (char c : r.err) newlines += c == '\n';
    if (newlines != 1 || r.err.back() != '\n')
        return ::testing::AssertionFailure() << "stderr is not one line: [" << r.err << "]";
    if (r.err.rfind("kavu", 0) != 0) return ::testing::AssertionFailure() << "stderr: " << r.err;
    return ::testing::AssertionSuccess();
}

}  // namespace kavu_test
