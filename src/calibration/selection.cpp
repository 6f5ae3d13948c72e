// Choosing the calibration entry that covers a data time.
#include <hdf.h>
#include <mfhdf.h>

#include <cstdlib>

#include "calibration/model.h"
#include "calibration/readers.h"
#include "calibration/scratch.h"
#include "hdf4/hdf_lock.h"
#include "hdf4/vdata_io.h"
#include "kavu.h"

namespace kavu {
namespace {

// Scratch arrays of the selection, one per CalTime field used, all released
// together.
struct CalTimeColumns {
    int16_t *syear = nullptr, *sday = nullptr, *eyear = nullptr, *eday = nullptr;
    int32_t *smsec = nullptr, *emsec = nullptr;

    ~CalTimeColumns() {
        std::free(syear);
        std::free(sday);
        std::free(eyear);
        std::free(eday);
        std::free(smsec);
        std::free(emsec);
    }

    bool allocate(int32_t n) {
        const std::size_t count = static_cast<std::size_t>(n);
        syear = static_cast<int16_t *>(scratch_alloc(count * sizeof(int16_t)));
        if (!syear) return false;
        sday = static_cast<int16_t *>(scratch_alloc(count * sizeof(int16_t)));
        if (!sday) return false;
        smsec = static_cast<int32_t *>(scratch_alloc(count * sizeof(int32_t)));
        if (!smsec) return false;
        eyear = static_cast<int16_t *>(scratch_alloc(count * sizeof(int16_t)));
        if (!eyear) return false;
        eday = static_cast<int16_t *>(scratch_alloc(count * sizeof(int16_t)));
        if (!eday) return false;
        emsec = static_cast<int32_t *>(scratch_alloc(count * sizeof(int32_t)));
        return emsec != nullptr;
    }
};

// One CalTime field for all n records, in one pass, of the type the layout
// states for it.
template <typename T>
bool read_column(int32_t vdata, Slot slot, int32_t n, T *column) {
    const FieldList &field = kCalTime.lists[static_cast<int>(slot)];
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    if ((field.kind == FieldKind::Int16) != (sizeof(T) == 2)) return false;
    return rdvdata(vdata, field.fields, 0, n, field.kind, 1, column, static_cast<std::size_t>(n) * sizeof(T)) == n;
}

int32_t select_entry(int32_t vdata, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                     int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec) {
    const ReferenceTime ref = reference_time(syear, sday, eday, msec);

    const int32 n = VSelts(vdata);
    if (n < 0) return KAVU_CAL_BAD_TABLE;
    // An empty table has nothing to cover the time (and no fields to set).
    if (n == 0) return KAVU_CAL_NO_ENTRY;

    CalTimeColumns c;
    if (!c.allocate(n)) return KAVU_CAL_NO_MEMORY;
    if (!read_column(vdata, Slot::SYear, n, c.syear) || !read_column(vdata, Slot::SDay, n, c.sday) ||
        !read_column(vdata, Slot::SMsec, n, c.smsec) || !read_column(vdata, Slot::EYear, n, c.eyear) ||
        !read_column(vdata, Slot::EDay, n, c.eday) || !read_column(vdata, Slot::EMsec, n, c.emsec))
        return KAVU_CAL_BAD_TABLE;

    // From the last entry down: the highest covering index wins.
    for (int32_t i = n - 1; i >= 0; --i) {
        if (covers(coverage(ref.year, ref.day, ref.msec, c.syear[i], c.sday[i], c.smsec[i], c.eyear[i],
                            c.eday[i], c.emsec[i]))) {
            *cal_year = c.syear[i];
            *cal_day = c.sday[i];
            *cal_msec = c.smsec[i];
            return i;
        }
    }
    return KAVU_CAL_NO_ENTRY;
}

}  // namespace

int32_t select_calibration_entry(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                 int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec,
                                 HeaderCheck check) noexcept {
    const Hdf4Guard hdf4;
    const int32_t vdata = attach_vdata(file_id, kCalTime.name, check);
    if (vdata < 0) return KAVU_CAL_BAD_TABLE;
    const int32_t result = select_entry(vdata, syear, sday, eday, msec, cal_year, cal_day, cal_msec);
    VSdetach(vdata);
    return result;
}

}  // namespace kavu

extern "C" {

int32_t get_index_kavu(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                       int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec) noexcept {
    // The caller opened the file: its headers have not been checked.
    return kavu::select_calibration_entry(file_id, syear, sday, eday, msec, cal_year, cal_day, cal_msec,
                                          kavu::HeaderCheck::Check);
}

}  // extern "C"
