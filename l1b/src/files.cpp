#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fault.h"

namespace kavu::l1b {

std::string errno_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text (possibly not in buf).
    return std::string(strerror_r(err, buf, sizeof buf));
}

std::string base_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

PendingFile::PendingFile(const std::string &destination, int code, const std::vector<std::string> &inputs)
    : destination_(destination), code_(code) {
    output::Target target;
    if (std::string why = output::check_target(destination, inputs, target); !why.empty())
        throw Fault(code, destination.empty() ? "(empty path)" : destination, why);
    // The first free name of a numbered sequence rather than a random one:
    // HDF4 records the path a file was written under inside the file, so a
    // run gives the same bytes as the last one (the number only moves on
    // past a temporary another running writer holds).
    if (std::string why = temp_.create(target); !why.empty())
        throw Fault(code, destination, "cannot be written: " + why);
}

// One thread that flushes the temporary whenever asked, a request at a
// time (requests made meanwhile are served by the next flush).  The first
// failure is kept: a failed flush may be reported once only, so the final
// flush alone could miss it.
struct PendingFile::Flusher {
    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false, stop = false;
    int error = 0;
    std::thread thread;

    explicit Flusher(const std::string &path) : thread([this, path] { run(path); }) {}
    void run(const std::string &path) {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            wake.wait(hold, [&] { return asked || stop; });
            if (!asked) return;
            asked = false;
            hold.unlock();
            // By name, as commit syncs it: the writer may have made the file
            // anew.
            int err = 0;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0 || fdatasync(fd) != 0) err = errno;
            if (fd >= 0) close(fd);
            hold.lock();
            if (error == 0) error = err;
        }
    }
    std::string finish() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stop = true;
        }
        wake.notify_one();
        thread.join();
        return error ? errno_text(error) : std::string();
    }
};

PendingFile::~PendingFile() { end_writeback(); }

void PendingFile::start_writeback() {
    if (!flusher_) {
        try {
            flusher_ = std::make_unique<Flusher>(temp_.path());
        } catch (const std::system_error &) {
            return;  // no thread: the final flush does it all
        }
    }
    {
        std::lock_guard<std::mutex> hold(flusher_->mutex);
        flusher_->asked = true;
    }
    flusher_->wake.notify_one();
}

std::string PendingFile::end_writeback() {
    if (!flusher_) return {};
    std::string why = flusher_->finish();
    flusher_.reset();
    return why;
}

void PendingFile::fail_on(const std::string &why) {
    if (why.empty()) return;
    temp_.discard();
    throw Fault(code_, destination_, "cannot be written: " + why);
}

void PendingFile::sync() {
    fail_on(end_writeback());
    fail_on(temp_.sync());
}

void PendingFile::commit() {
    fail_on(end_writeback());
    fail_on(temp_.commit());
}

long long file_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

namespace {

// The reason an open or stat failed, in a user's words (libkavu's file
// check says the same).
std::string access_words(int err) {
    switch (err) {
        case ENOENT: return "no such file";
        case EACCES:
        case EPERM: return "permission denied";
        case ENOTDIR: return "a directory in its path is not a directory";
        default: return "cannot be opened: " + errno_text(err);
    }
}

}  // namespace

std::string unreadable_reason(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return access_words(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "is not a regular file (a FIFO, device or socket)";
    // Opened without waiting: a file swapped for a FIFO since the stat
    // must not hang the check.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return access_words(errno);
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? std::string() : "is not a regular file (a FIFO, device or socket)";
}

FileFormat file_format(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return FileFormat::Other;
    unsigned char head[8] = {};
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    static const unsigned char hdf4[4] = {0x0e, 0x03, 0x13, 0x01};
    static const unsigned char hdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    if (n >= 4 && std::memcmp(head, hdf4, 4) == 0) return FileFormat::Hdf4;
    if (n >= 8 && std::memcmp(head, hdf5, 8) == 0) return FileFormat::Hdf5;
    if (n >= 4 && std::memcmp(head, "CDF", 3) == 0 && (head[3] == 1 || head[3] == 2 || head[3] == 5))
        return FileFormat::NetcdfClassic;
    return FileFormat::Other;
}

}  // namespace kavu::l1b
