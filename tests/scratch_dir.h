// The scratch directory of a test process: made with mkdtemp under $TMPDIR
// (or /tmp) on first use, so no other process, on this machine or in another
// PID namespace sharing /tmp, can pick the same name or plant a file or link
// there; removed with everything in it when the process that made it exits.
// Forked children share it and leave it alone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavu_test {

class ScratchDir {
  public:
    ScratchDir() : owner_(getpid()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kavu-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            std::perror(("cannot make a scratch directory " + pattern).c_str());
            std::abort();
        }
        path_ = name.data();
    }
    ~ScratchDir() {
        if (getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }

  private:
    pid_t owner_;
    std::string path_;
};

inline const std::string &scratch_dir() {
    static const ScratchDir dir;
    return dir.path();
}

// A path inside the scratch directory.
inline std::string scratch_path(const std::string &name) { return scratch_dir() + "/" + name; }

}  // namespace kavu_test
