// Loading a calibration entry from a file path: the file check, the open,
// the selection, the parameter set, the close.
#include <hdf.h>
#include <mfhdf.h>

#include <cstdlib>

#include "calibration/readers.h"
#include "calibration/scratch.h"
#include "hdf4/hdf_check.h"
#include "hdf4/hdf_lock.h"
#include "kavu.h"

namespace kavu {
namespace {

// Starts the Vdata interface of an open file.  HDF4 sets up every Vdata of
// the file here; when one cannot be loaded it gives up with the access
// record of its walk over the Vdata headers still attached, and a file with
// an attached record can never be closed (every later open of the path would
// be handed the stale file).  Access records are numbered in the order they
// are made, so the records of the failed start lie between two records made
// and ended just before and just after it; any of them still open is ended.
bool start_vdata_interface(int32 file_id) {
    const int32 before = Hstartread(file_id, DFTAG_WILDCARD, DFREF_WILDCARD);
    if (before != FAIL) Hendaccess(before);
    if (Vinitialize(file_id) != FAIL) return true;
    const int32 after = Hstartread(file_id, DFTAG_WILDCARD, DFREF_WILDCARD);
    if (after != FAIL) Hendaccess(after);
    if (before == FAIL || after == FAIL) return false;
    for (int32 aid = before + 1; aid < after; ++aid) {
        int32 owner = FAIL, length = 0, offset = 0, position = 0;
        uint16 tag = 0, ref = 0;
        int16 access = 0, special = 0;
        if (Hinquire(aid, &owner, &tag, &ref, &length, &offset, &position, &access, &special) != FAIL &&
            owner == file_id)
            Hendaccess(aid);
    }
    return false;
}

}  // namespace

int32_t open_table_and(const char *cal_path, int32_t (*read)(void *context, int32_t file_id), void *context) noexcept {
    // A file that is not a regular file, or whose structure is damaged, is
    // refused before HDF4 sees it (HDF4 would wait on a FIFO, lose memory on
    // a broken chain, loop for ever on a looping one, or crash).
    if (!hdf_descriptor_chain_sound(cal_path)) return KAVU_CAL_NO_FILE;
    // From the open to the close the file is HDF4's; one thread at a time.
    const Hdf4Guard hdf4;
    const int32 file_id = Hopen(cal_path, DFACC_READ, 0);
    if (file_id < 0) return KAVU_CAL_NO_FILE;
    // The SD interface is a second, separate open of the same file; its
    // failure alone does not stop the loading.
    const int32 sd_id = SDstart(cal_path, DFACC_READ);
    // A failed start needs no branch of its own: a table it could not set
    // up cannot be attached (-2), and Vfinish below releases whatever it did
    // set up.
    start_vdata_interface(file_id);

    // Every Vdata header was checked with the file, before HDF4 opened it,
    // so the readers trust them.
    const int32_t result = read(context, static_cast<int32_t>(file_id));

    // Every Vdata is detached by now, so the file can close.  Both opens are
    // closed on every path, even when the first close fails: a failed
    // Hclose must not also leave the SD interface's descriptor open.  An SD
    // interface that never started cannot be closed, which counts as a
    // failed close.
    Vfinish(file_id);
    const bool file_closed = Hclose(file_id) != FAIL;
    const bool sd_closed = sd_id != FAIL && SDend(sd_id) != FAIL;
    if (result < 0) return result;
    return file_closed && sd_closed ? KAVU_CAL_OK : KAVU_CAL_NO_FILE;
}

namespace {

int32_t read_params(int32_t file_id, int32_t index, kavu_cal_params &p) noexcept {
    return read_parameters(file_id, index, &p.eoffset, p.egain, p.tempcorr, p.mirror, p.t_const, p.t_linear,
                           p.t_quadratic, p.slopes, p.dcs, p.scan_mod, HeaderCheck::Trusted);
}

}  // namespace
}  // namespace kavu

extern "C" {

int32_t get_cal_kavu(const char *cal_path, int16_t syear, int16_t sday, int16_t eday, int32_t msec, int16_t *cal_year,
                     int16_t *cal_day, int32_t *cal_msec, float *eoffset, float *egain, float *tempcorr, float *mirror,
                     float *t_const, float *t_linear, float *t_quadratic, float *slopes, float *dcs,
                     float *scan_mod) noexcept {
    using kavu::HeaderCheck;
    return kavu::with_table(cal_path, [&](int32_t file_id) {
        int32_t result = kavu::select_calibration_entry(file_id, syear, sday, eday, msec, cal_year, cal_day, cal_msec,
                                                        HeaderCheck::Trusted);
        if (result >= 0)
            result = kavu::read_parameters(file_id, result, eoffset, egain, tempcorr, mirror, t_const, t_linear,
                                           t_quadratic, slopes, dcs, scan_mod, HeaderCheck::Trusted);
        return result;
    });
}

int32_t kavu_cal_select_entry(const char *cal_path, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                              kavu_cal_entry *entry, kavu_cal_params *params) noexcept {
    if (entry == nullptr) return KAVU_CAL_BAD_ARGS;
    // Read into local storage: on failure the caller's is untouched.
    kavu_cal_entry record;
    kavu_cal_params *set = nullptr;
    if (params != nullptr) {
        set = static_cast<kavu_cal_params *>(kavu::scratch_alloc(sizeof(kavu_cal_params)));
        if (set == nullptr) return KAVU_CAL_NO_MEMORY;
    }
    const int32_t result = kavu::with_table(cal_path, [&](int32_t file_id) {
        const int32_t index =
            kavu::select_calibration_record(file_id, syear, sday, eday, msec, record, true, kavu::HeaderCheck::Trusted);
        if (index < 0) return index;
        return set != nullptr ? kavu::read_params(file_id, index, *set) : KAVU_CAL_OK;
    });
    if (result == KAVU_CAL_OK) {
        *entry = record;
        if (set != nullptr) *params = *set;
    }
    std::free(set);
    return result;
}

int32_t kavu_cal_read_entries(const char *cal_path, int32_t first, int32_t count, kavu_cal_entry *entries,
                              int32_t *total) noexcept {
    if (first < 0 || count < 0 || total == nullptr || (entries == nullptr && count > 0)) return KAVU_CAL_BAD_ARGS;
    int32_t n = 0;
    const int32_t result = kavu::with_table(cal_path, [&](int32_t file_id) {
        return kavu::read_calibration_records(file_id, first, count, entries, &n, kavu::HeaderCheck::Trusted);
    });
    if (result == KAVU_CAL_OK) *total = n;
    return result;
}

int32_t kavu_cal_read_params(const char *cal_path, int32_t index, kavu_cal_params *params) noexcept {
    if (params == nullptr || index < 0) return KAVU_CAL_BAD_ARGS;
    kavu_cal_params *set = static_cast<kavu_cal_params *>(kavu::scratch_alloc(sizeof(kavu_cal_params)));
    if (set == nullptr) return KAVU_CAL_NO_MEMORY;
    const int32_t result =
        kavu::with_table(cal_path, [&](int32_t file_id) { return kavu::read_params(file_id, index, *set); });
    if (result == KAVU_CAL_OK) *params = *set;
    std::free(set);
    return result;
}

const char *kavu_cal_strerror(int32_t code) noexcept {
    switch (code) {
        case KAVU_CAL_OK: return KAVU_CAL_OK_TEXT;
        case KAVU_CAL_NO_FILE: return KAVU_CAL_NO_FILE_TEXT;
        case KAVU_CAL_BAD_TABLE: return KAVU_CAL_BAD_TABLE_TEXT;
        case KAVU_CAL_NO_ENTRY: return KAVU_CAL_NO_ENTRY_TEXT;
        case KAVU_CAL_NO_MEMORY: return KAVU_CAL_NO_MEMORY_TEXT;
        case KAVU_CAL_BAD_ARGS: return KAVU_CAL_BAD_ARGS_TEXT;
        default: return KAVU_CAL_UNKNOWN_TEXT;
    }
}

}  // extern "C"
