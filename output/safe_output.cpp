#include "safe_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavu::output {

namespace {

std::string errno_text(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

// ---- The temporaries a signal handler removes -------------------------------

// A lock on the whole file, held by this open file description (not by the
// process, so HDF4 closing its own descriptor of the file keeps it, and it
// does not meet HDF5's flock on the same file).
int lock_file(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// Fixed slots of plain characters, so that a handler walks them without
// allocating.  A write holds a slot from before its first attempt at a name
// until after the rename or removal, in one of two states:
//  - trying: the name may be a file this write has just created and not
//    yet locked, one a dead writer left, or a running writer's; the handler
//    removes it only if it can lock it (so it is no running writer's);
//  - held: this write holds the lock; the handler removes it.
// A signal thus never leaves a temporary this process made, and never
// removes one another running writer holds.
constexpr int kSlots = 64;
constexpr size_t kSlotBytes = 4096;
enum SlotState : int { kFree = 0, kFilling, kTrying, kHeld };
char g_slot_path[kSlots][kSlotBytes];
std::atomic<int> g_slot_state[kSlots];
// While trying: the descriptor of the file this write has just created
// under the name (-1 for none), so that a signal between the creation and
// the lock (which this process then holds itself) still finds it ours.
std::atomic<int> g_slot_fresh_fd[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

void set_fresh_fd(int slot, int fd) {
    if (slot >= 0) g_slot_fresh_fd[slot].store(fd);
}

int claim_slot() {
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slot_state[i].compare_exchange_strong(expected, kFilling)) {
            g_slot_fresh_fd[i].store(-1);
            return i;
        }
    }
    return -1;  // more writes at once than slots: those go without
}

// The slot now names path (too long a path goes unnamed).
void name_slot(int slot, const std::string &path, SlotState state) {
    if (slot < 0) return;
    g_slot_state[slot].store(kFilling);
    if (path.size() >= kSlotBytes) return;
    std::memcpy(g_slot_path[slot], path.c_str(), path.size() + 1);
    g_slot_state[slot].store(state);
}

void release_slot(int &slot) {
    set_fresh_fd(slot, -1);
    if (slot >= 0) g_slot_state[slot].store(kFree);
    slot = -1;
}

// ---- Names ------------------------------------------------------------------

// The end of a chain of symbolic links (the path itself when it is none, or
// does not exist); false on a loop.
bool follow_links(const std::string &path, std::string &out) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;
        }
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
            out = p;  // changed under us: what follows reports it
            return true;
        }
        const std::string link(buf.data(), static_cast<size_t>(n));
        p = link.front() == '/' ? link : dir_name(p) + "/" + link;
    }
    return false;
}

// FNV-1a, 64 bits: a short stand-in for a name too long to repeat.
uint64_t name_hash(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

constexpr int kMaxNumber = 1000;  // N of ".NAME.tmp-N" runs 0..999

// ".NAME.tmp-": the stem of the temporaries, shortened so that the stem and
// three digits fit the directory's longest name.
std::string temp_stem(const std::string &dir, const std::string &name) {
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = 255;
    const std::string suffix = ".tmp-";
    const size_t digits = 3;
    if (1 + name.size() + suffix.size() + digits <= static_cast<size_t>(name_max)) return "." + name + suffix;
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(name_hash(name)));
    const size_t keep = static_cast<size_t>(name_max) - 1 - std::strlen(hash) - suffix.size() - digits;
    return "." + name.substr(0, keep) + hash + suffix;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string base_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dir_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void divert_writers(const std::string &path) {
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) return;
    std::vector<int> found;
    while (const dirent *e = readdir(fds)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        struct stat st;
        if (end == e->d_name || *end || fd == dirfd(fds) || fstat(static_cast<int>(fd), &st) != 0 ||
            !same_file(st, target))
            continue;
        // The writer's lock is held through one descriptor: asked from
        // there, nothing stands in the way; asked from any other, the lock.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(static_cast<int>(fd), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
            found.push_back(static_cast<int>(fd));
    }
    closedir(fds);
    if (found.empty()) return;
    const int sink = memfd_create("discarded-output", MFD_CLOEXEC);
    if (sink < 0) return;
    for (int fd : found) dup2(sink, fd);
    close(sink);
}

std::string full_disk_note(const std::string &path) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0 && statvfs(dir_name(path).c_str(), &fs) != 0) return {};
    const unsigned long long left = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return left < (1ull << 20) ? "; the disk is full" : "";
}

std::string check_target(const std::string &path, const std::vector<std::string> &inputs, Target &target) {
    if (path.empty()) return "no output file named";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "is a directory";
        if (!S_ISREG(st.st_mode)) return "is not a regular file (a device, FIFO or socket); it is left alone";
        for (const std::string &input : inputs) {
            struct stat in;
            if (stat(input.c_str(), &in) == 0 && same_file(in, st))
                return "is the same file as the input " + input + "; an output must not replace its input";
        }
    } else if (errno == ELOOP) {
        return "has a loop of symbolic links";
    }
    std::string final;
    if (!follow_links(path, final)) return "has a loop of symbolic links";
    target.path = path;
    target.final = final;
    return {};
}

Temporary::~Temporary() { discard(); }

void Temporary::discard() {
    if (fd_ < 0) {
        release_slot(slot_);
        return;
    }
    // Removed while still locked: no other writer takes the name over first.
    if (!committed_) unlink(path_.c_str());
    release_slot(slot_);
    close(fd_);
    fd_ = -1;
}

std::string Temporary::create(const Target &target) {
    discard();
    target_ = target;
    committed_ = false;
    error_ = 0;
    const std::string dir = dir_name(target.final);
    const std::string stem = dir + "/" + temp_stem(dir, base_name(target.final));
    slot_ = claim_slot();
    for (int n = 0, retries = 0; n < kMaxNumber; ++n) {
        const std::string name = stem + std::to_string(n);
        name_slot(slot_, name, kTrying);
        // O_NOFOLLOW and O_NONBLOCK: a link or FIFO planted at the name is
        // passed over, not followed or waited on.
        bool fresh = true;
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0 && errno == EEXIST) {
            fresh = false;
            fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0 && (errno == ENOENT || errno == EEXIST) && ++retries < 100) {
                --n;  // gone meanwhile: try the name again
                continue;
            }
            if (fd < 0) continue;  // a link or something else not ours
        }
        if (fd < 0) {
            error_ = errno;
            release_slot(slot_);
            return errno_text(error_);
        }
        if (fresh) set_fresh_fd(slot_, fd);
        // Every close below forgets the descriptor first.
        auto forget = [&] {
            set_fresh_fd(slot_, -1);
            close(fd);
        };
        struct stat mine, named;
        if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
            forget();
            continue;
        }
        if (lock_file(fd) != 0) {
            const int err = errno;
            // Held: another writer's, running.  A file system without locks
            // leaves no way to tell a dead writer's: only a fresh name is
            // taken there.
            if (err == EAGAIN || err == EACCES || !fresh) {
                forget();
                continue;
            }
        }
        // Locked; the name must still be this file (its writer may have
        // renamed or removed it just before the lock was ours).
        if (stat(name.c_str(), &named) != 0 || !same_file(mine, named)) {
            forget();
            if (++retries < 100) --n;
            continue;
        }
        name_slot(slot_, name, kHeld);
        fd_ = fd;
        path_ = name;
        if (!fresh && ftruncate(fd, 0) != 0) {
            error_ = errno;
            const std::string why = errno_text(error_);
            discard();
            return why;
        }
        return {};
    }
    release_slot(slot_);
    return "a thousand temporaries beside it are held by other writers";
}

std::string Temporary::sync() {
    if (fd_ < 0) return "no temporary file";
    auto failed = [&](int err) {
        discard();
        error_ = err;
        return errno_text(err);
    };
    // A writer by name (HDF4, NetCDF) may have made the file anew under the
    // name; then that file is the one to sync.
    struct stat mine, named;
    if (fstat(fd_, &mine) != 0) return failed(errno);
    if (stat(path_.c_str(), &named) != 0) return failed(errno);
    if (same_file(mine, named)) {
        if (fsync(fd_) != 0) return failed(errno);
    } else {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return failed(errno);
        const int rc = fsync(fd), err = errno;
        close(fd);
        if (rc != 0) return failed(err);
    }
    return {};
}

std::string Temporary::commit() {
    if (std::string why = sync(); !why.empty()) return why;
    auto failed = [&](int err) {
        discard();
        error_ = err;
        return errno_text(err);
    };
    // What is replaced is still a regular file, or nothing.
    struct stat st;
    if (lstat(target_.final.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        discard();
        return S_ISDIR(st.st_mode) ? "is a directory"
                                   : "became something other than a regular file while it was written";
    }
    if (std::rename(path_.c_str(), target_.final.c_str()) != 0) return failed(errno);
    committed_ = true;
    release_slot(slot_);
    // The rename itself on the disk.
    const int dir = open(dir_name(target_.final).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    close(fd_);
    fd_ = -1;
    return {};
}

void remove_temporaries() noexcept {
    for (int i = 0; i < kSlots; ++i) {
        const int state = g_slot_state[i].load();
        if (state == kHeld) {
            unlink(g_slot_path[i]);
        } else if (state == kTrying) {
            // A file this write has just created is removed while it is
            // still the one under the name; another only when no running
            // writer holds it.
            struct stat mine, named;
            if (const int fresh = g_slot_fresh_fd[i].load(); fresh >= 0) {
                if (fstat(fresh, &mine) == 0 && stat(g_slot_path[i], &named) == 0 && same_file(mine, named))
                    unlink(g_slot_path[i]);
                continue;
            }
            const int fd = open(g_slot_path[i], O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd) == 0) unlink(g_slot_path[i]);
            close(fd);
        }
    }
}

}  // namespace kavu::output
