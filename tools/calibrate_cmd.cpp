// kavu calibrate: a raw granule of int16 counts into float32 calibrated values.
//
// The granule is streamed in blocks of lines: the memory needed does not
// grow with its size (the quick-look keeps one value per output pixel and
// band).  Every input and output is checked before the work starts, the
// outputs are written under temporary names and renamed only when all of
// them are complete, so a failed or interrupted run leaves no output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "calfile.h"
#include "commands.h"
#include "kavu.h"
#include "quicklook.h"

namespace kavu::tool {

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr long long kMsecPerDay = 86400000;
// Bytes of counts read per block: a few megabytes, whatever the granule.
constexpr size_t kBlockBytes = size_t{1} << 20;

int16_t load_le16(const unsigned char *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (!kLittle) v = static_cast<uint16_t>((v >> 8) | (v << 8));
    return static_cast<int16_t>(v);
}

void store_le32(unsigned char *p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    if constexpr (!kLittle) v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    std::memcpy(p, &v, 4);
}

// The input granule, opened and sized before any work.
class Input {
  public:
    explicit Input(const std::string &path) : path_(path) {
        // O_NONBLOCK: a FIFO is refused below rather than waited on.
        // Faults in the words of the library's file check.
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) {
            const int err = errno;
            if (err == ENOENT) fail(path + ": no such file");
            if (err == EACCES) fail(path + ": permission denied");
            fail(path + ": cannot be opened: " + std::strerror(err));
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) fail(path + ": cannot be read: " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) fail(path + ": is a directory");
        if (!S_ISREG(st.st_mode)) fail(path + ": is not a regular file (a FIFO, device or socket)");
        size_ = static_cast<unsigned long long>(st.st_size);
    }
    ~Input() {
        if (fd_ >= 0) close(fd_);
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    unsigned long long size() const { return size_; }

    // Reads exactly n bytes; Failure when the file ends early or cannot be
    // read (it changed under the command).
    void read(unsigned char *buf, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::read(fd_, buf + done, n - done);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(path_ + ": cannot be read: " + std::strerror(errno));
            if (r == 0) fail(path_ + ": cannot be read: it became shorter while being read");
            done += static_cast<size_t>(r);
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    unsigned long long size_ = 0;
};

// The date and milliseconds of day of scan line i: i * line_ms after the
// start, carried into the next day (and year) after midnight.
struct LineTime {
    DayTime date;  // year, day; msec of the line
    long long day_offset = 0;
};

}  // namespace

int calibrate(const CalibrateOptions &o) {
    DayTime start = parse_day_time(o.start, "--start", false);
    if (o.pixels < 1 || o.pixels > 32767) fail("--pixels: " + std::to_string(o.pixels) + " is outside 1..32767");
    if (o.spix < 1 || o.spix - 1 + o.pixels - 1 > 32767)
        fail("--spix: the pixel positions " + std::to_string(o.spix) + ".." + std::to_string(o.spix + o.pixels - 1) +
             " leave 1..32768");
    if (o.temp < std::numeric_limits<int16_t>::min() || o.temp > std::numeric_limits<int16_t>::max())
        fail("--temp: " + std::to_string(o.temp) + " is outside the 16-bit range -32768..32767");
    if (!(o.line_ms > 0.0) || !std::isfinite(o.line_ms) || o.line_ms > 86400000.0)
        fail("--line-ms: must be a positive number of milliseconds up to a day");
    int bands[3] = {5, 4, 2};
    if (!o.quicklook.empty()) parse_bands(o.bands, bands);

    // The input: a regular file of whole scan lines.
    const int npix = static_cast<int>(o.pixels);
    const size_t line_values = static_cast<size_t>(kBands) * npix;
    const size_t line_bytes = line_values * 2;
    Input in(o.in);
    if (in.size() == 0 || in.size() % line_bytes != 0)
        fail(o.in + ": " + std::to_string(in.size()) + " bytes is not a whole number of scan lines of 8 bands x " +
             std::to_string(npix) + " int16 counts (" + std::to_string(line_bytes) + " bytes per line)");
    if (in.size() / line_bytes > 0x7fffffff) fail(o.in + ": too many scan lines");
    const size_t lines = static_cast<size_t>(in.size() / line_bytes);

    // Line times.  Lines after midnight carry the next day, and the next
    // year after its last day: the library counts the elapsed time from the
    // date it is given.
    const long long start_day = day_number(start.year, start.day);
    auto line_time = [&](size_t i) {
        const long long t = start.msec + std::llround(static_cast<double>(i) * o.line_ms);
        LineTime lt;
        lt.day_offset = t / kMsecPerDay;
        lt.date = from_day_number(start_day + lt.day_offset, static_cast<int32_t>(t % kMsecPerDay));
        return lt;
    };
    const LineTime last = line_time(lines - 1);
    if (last.day_offset > 1) fail("the granule would span more than two days; check --line-ms");
    if (last.date.year > 32767) fail("the granule would end after the year 32767");
    DayTime end = last.date;
    if (o.end_day) {
        end = parse_end_date(*o.end_day, start);
        if (day_number(end.year, end.day) < start_day + last.day_offset)
            fail("--end-day: " + day_text(end) + " lies before the day of the last line, " + day_text(last.date));
    }
    const int16_t eday = static_cast<int16_t>(end.day);

    // Provenance: the entry the library chooses for each day of the granule
    // (it loads once per date, for the first line of that date).
    std::vector<std::string> provenance;
    {
        check_file(o.cal);
        size_t first_line = 0;
        for (long long day = 0; day <= last.day_offset; ++day) {
            while (first_line < lines && line_time(first_line).day_offset < day) ++first_line;
            if (first_line == lines) break;
            const LineTime lt = line_time(first_line);
            kavu_cal_entry chosen;
            const int32_t rc =
                kavu_cal_select_entry(o.cal.c_str(), static_cast<int16_t>(lt.date.year),
                                      static_cast<int16_t>(lt.date.day), eday, lt.date.msec, &chosen, nullptr);
            if (rc != KAVU_CAL_OK) fail(cal_failure(o.cal, rc, format_day_time(lt.date)));
            const int32_t index = chosen.index;
            const EntryTime e = entry_time(chosen);
            provenance.push_back(
                (day ? strprintf("from line %zu (%s): ", first_line, day_text(lt.date).c_str()) : std::string()) +
                strprintf("calibration entry %d of %s: %s .. %s", index, o.cal.c_str(), start_text(e).c_str(),
                          end_text(e).c_str()));
        }
    }

    // The outputs, created before the work: a path that cannot be written
    // stops the run here, with nothing written.
    if (!o.quicklook.empty() && o.quicklook == o.out) fail("--quicklook: the same path as OUT");
    OutputFile out(o.out, OutputFile::Mode::Stream, {o.in, o.cal});
    std::unique_ptr<OutputFile> quick;
    std::unique_ptr<Composite> picture;
    if (!o.quicklook.empty()) {
        quick = std::make_unique<OutputFile>(o.quicklook, OutputFile::Mode::Stream,
                                             std::vector<std::string>{o.in, o.cal, o.out});
        picture = std::make_unique<Composite>(static_cast<int>(lines), npix, bands, npix >= 1000 ? 2 : 1);
    }

    // The work, block by block.
    const size_t offset = static_cast<size_t>(o.spix - 1);
    const size_t block_lines = std::max<size_t>(1, std::min(lines, kBlockBytes / line_bytes));
    std::vector<unsigned char> raw(block_lines * line_bytes);
    std::vector<unsigned char> bytes(block_lines * line_values * 4);
    std::vector<int16_t> counts(offset + line_values);
    std::vector<float> calibrated(offset + line_values);
    double lo[kBands], hi[kBands], sum[kBands];
    for (int b = 0; b < kBands; ++b) lo[b] = INFINITY, hi[b] = -INFINITY, sum[b] = 0.0;
    for (size_t first = 0; first < lines; first += block_lines) {
        const size_t n = std::min(block_lines, lines - first);
        in.read(raw.data(), n * line_bytes);
        for (size_t k = 0; k < n; ++k) {
            const size_t i = first + k;
            const unsigned char *rec = raw.data() + k * line_bytes;
            for (size_t v = 0; v < line_values; ++v) counts[offset + v] = load_le16(rec + 2 * v);
            const LineTime lt = line_time(i);
            const int det = static_cast<int>(i % kElements);
            int32_t rc =
                calibrate_l1a_kavu(o.cal.c_str(), static_cast<int16_t>(lt.date.year), static_cast<int16_t>(lt.date.day),
                                   start.msec, eday, lt.date.msec, 0, static_cast<int32_t>(o.spix), npix, det, 0, 0,
                                   static_cast<int32_t>(o.temp), counts.data(), calibrated.data());
            if (rc != KAVU_CAL_OK)
                fail(strprintf("line %zu: calibrate_l1a_kavu returns %d (%s)", i, rc, kavu_cal_strerror(rc)));
            const float *line = calibrated.data() + offset;
            unsigned char *dst = bytes.data() + k * line_values * 4;
            for (size_t v = 0; v < line_values; ++v) store_le32(dst + 4 * v, line[v]);
            for (int b = 0; b < kBands; ++b)
                for (int j = 0; j < npix; ++j) {
                    const double value = line[static_cast<size_t>(b) * npix + j];
                    lo[b] = std::min(lo[b], value);
                    hi[b] = std::max(hi[b], value);
                    sum[b] += value;
                }
            if (picture) picture->add_line(static_cast<int>(i), line);
        }
        out.write(bytes.data(), n * line_values * 4);
    }

    // Every output complete and on the disk first, then all renamed.
    if (picture) {
        const std::vector<uint8_t> png = encode_png(o.quicklook, picture->finish());
        quick->write(png.data(), png.size());
        quick->finish();
    }
    out.finish();
    out.publish();
    if (quick) {
        try {
            quick->publish();
        } catch (const Failure &) {
            std::remove(o.out.c_str());
            throw;
        }
    }

    for (const std::string &p : provenance) std::printf("%s\n", p.c_str());
    std::printf("calibrated %zu scan lines of 8 bands x %d pixels from %s, start %s, end day %d\n", lines, npix,
                o.in.c_str(), format_day_time(start).c_str(), eday);
    std::printf("  band        min         mean          max\n");
    for (int b = 0; b < kBands; ++b)
        std::printf("  %4d %10.4f %12.4f %12.4f\n", b, lo[b], sum[b] / static_cast<double>(lines * npix), hi[b]);
    std::printf("wrote %s (float32, little-endian, same layout)\n", o.out.c_str());
    if (quick) std::printf("wrote %s\n", o.quicklook.c_str());
    return 0;
}

}  // namespace kavu::tool
