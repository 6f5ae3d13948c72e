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
    // All six start null so the destructor can run after allocate() has stopped partway:
    // std::free() ignores a null pointer.
    int16_t *syear = nullptr, *sday = nullptr, *eyear = nullptr, *eday = nullptr;
    int32_t *smsec = nullptr, *emsec = nullptr;

    // Pairs with scratch_alloc(), whose blocks are released with std::free(). The struct is the
    // sole owner, so a copy of it would free the same blocks twice.
    ~CalTimeColumns() {
        std::free(syear);
        std::free(sday);
        std::free(eyear);
        std::free(eday);
        std::free(smsec);
        std::free(emsec);
    }

    // Stops at the first failure and leaves the blocks already obtained to the destructor. Call it
    // once per object, since a second call would overwrite the pointers and leak their blocks. n
    // must not be negative: the cast to size_t would turn it into a huge count.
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
    // The slot's numeric value is the index into the CalTime lists, so the order of those lists
    // and the numbering of these slots must change together.
    const FieldList &field = kCalTime.lists[static_cast<int>(slot)];
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    // Ties the element size to the layout's type: an Int16 field needs a 2-byte T, any other kind
    // a 4-byte T. A mismatch is refused before anything is read into the column.
    if ((field.kind == FieldKind::Int16) != (sizeof(T) == 2)) return false;
    // A short read counts as a failure, because the remaining rows of the column would be
    // uninitialised malloc memory.
    return rdvdata(vdata, field.fields, 0, n, field.kind, 1, column, static_cast<std::size_t>(n) * sizeof(T)) == n;
}

// The six period fields of all n records.
bool read_periods(int32_t vdata, int32_t n, CalTimeColumns &c) {
    return read_column(vdata, Slot::SYear, n, c.syear) && read_column(vdata, Slot::SDay, n, c.sday) &&
        read_column(vdata, Slot::SMsec, n, c.smsec) && read_column(vdata, Slot::EYear, n, c.eyear) &&
        read_column(vdata, Slot::EDay, n, c.eday) && read_column(vdata, Slot::EMsec, n, c.emsec);
}

// The entry date of `count` records from `first`, or zeros: the calibration
// does not use it, so a table without it (or with it of another type) still
// calibrates.
void read_entry_dates(int32_t vdata, int32_t first, int32_t count, int16_t *year, int16_t *day) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(int16_t);
    const FieldList &y = kCalTime.lists[static_cast<int>(Slot::EntryYear)];
    const FieldList &d = kCalTime.lists[static_cast<int>(Slot::EntryDay)];
    // The second read can fail after the first has filled year, so both arrays are zeroed together
    // and a record never carries a year without its day.
    if (rdvdata(vdata, y.fields, first, count, y.kind, 1, year, bytes) != count ||
        rdvdata(vdata, d.fields, first, count, d.kind, 1, day, bytes) != count) {
        for (int32_t i = 0; i < count; ++i) year[i] = day[i] = 0;
    }
}

// Index i is both the row in the columns and the record number stored in the result. The entry
// date is zeroed here, so callers that want it must set it afterwards.
void fill_record(const CalTimeColumns &c, int32_t i, kavu_cal_entry &out) {
    out.index = i;
    out.start_year = c.syear[i];
    out.start_day = c.sday[i];
    out.start_msec = c.smsec[i];
    out.end_year = c.eyear[i];
    out.end_day = c.eday[i];
    out.end_msec = c.emsec[i];
    out.entry_year = 0;
    out.entry_day = 0;
}

// The selection: the index chosen (>= 0) with its record in *record (the
// entry date read only when asked for), or a negative result.
int32_t select_entry(int32_t vdata, int16_t syear, int16_t sday, int16_t eday, int32_t msec, kavu_cal_entry &record,
                     bool dates) {
    const ReferenceTime ref = reference_time(syear, sday, eday, msec);

    const int32 n = VSelts(vdata);
    if (n < 0) return KAVU_CAL_BAD_TABLE;
    // An empty table has nothing to cover the time (and no fields to set).
    if (n == 0) return KAVU_CAL_NO_ENTRY;

    // Declared ahead of the remaining returns, so each of them releases the columns through the
    // destructor.
    CalTimeColumns c;
    if (!c.allocate(n)) return KAVU_CAL_NO_MEMORY;
    if (!read_periods(vdata, n, c)) return KAVU_CAL_BAD_TABLE;

    // The lambda captures by reference and reads the columns in place, so it must not be kept
    // beyond this call. A negative result means that no record covers the time.
    const int32_t i = highest_covering(n, [&](int32_t k) {
        return covers(coverage(ref.year, ref.day, ref.msec, c.syear[k], c.sday[k], c.smsec[k], c.eyear[k], c.eday[k],
                               c.emsec[k]));
    });
    if (i < 0) return KAVU_CAL_NO_ENTRY;
    fill_record(c, i, record);
    // Runs after fill_record(), which would otherwise reset the date to zero. A failed read leaves
    // zeros and does not change the index returned.
    if (dates) read_entry_dates(vdata, i, 1, &record.entry_year, &record.entry_day);
    return i;
}

}  // namespace

int32_t select_calibration_record(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                  kavu_cal_entry &record, bool dates, HeaderCheck check) noexcept {
    const Hdf4Guard hdf4;
    const int32_t vdata = attach_vdata(file_id, kCalTime.name, check);
    if (vdata < 0) return KAVU_CAL_BAD_TABLE;
    // The result is held until the table is detached, so all outcomes of the selection, failures
    // included, pass through the one VSdetach().
    const int32_t result = select_entry(vdata, syear, sday, eday, msec, record, dates);
    VSdetach(vdata);
    return result;
}

int32_t read_calibration_records(int32_t file_id, int32_t first, int32_t count, kavu_cal_entry *records, int32_t *total,
                                 HeaderCheck check) noexcept {
    const Hdf4Guard hdf4;
    const int32_t vdata = attach_vdata(file_id, kCalTime.name, check);
    if (vdata < 0) return KAVU_CAL_BAD_TABLE;
    int32_t result = KAVU_CAL_OK;
    const int32 n = VSelts(vdata);
    if (n < 0) {
        result = KAVU_CAL_BAD_TABLE;
    } else if (n > 0) {
        CalTimeColumns c;
        // Clips the request to the table: with n = 10, first = 8 and count = 5, wanted is 2; with
        // first = 12 it is 0. Comparing count with n - first avoids first + count, which could
        // overflow.
        const int32_t wanted = first >= n ? 0 : (count < n - first ? count : n - first);
        int16_t *dates = nullptr;
        // One block serves both date fields: years in the first `wanted` elements, days in the
        // next `wanted`. With nothing wanted it stays null, which the std::free() below accepts.
        if (!c.allocate(n) ||
            (wanted > 0 &&
             !(dates =
                   static_cast<int16_t *>(scratch_alloc(2 * static_cast<std::size_t>(wanted) * sizeof(int16_t)))))) {
            result = KAVU_CAL_NO_MEMORY;
        } else if (!read_periods(vdata, n, c)) {
            // All n rows are read even for a small or empty range, since fill_record() indexes the
            // columns by absolute record number. An unreadable period field is therefore reported
            // even when no record is wanted.
            result = KAVU_CAL_BAD_TABLE;
        } else if (wanted > 0) {
            read_entry_dates(vdata, first, wanted, dates, dates + wanted);
            for (int32_t k = 0; k < wanted; ++k) {
                // The output is indexed from 0 and the table from first: with first = 8,
                // records[0] receives record 8.
                fill_record(c, first + k, records[k]);
                records[k].entry_year = dates[k];
                records[k].entry_day = dates[wanted + k];
            }
        }
        std::free(dates);
    }
    VSdetach(vdata);
    // An empty table also arrives here with KAVU_CAL_OK and sets *total to 0, leaving records
    // alone.
    if (result == KAVU_CAL_OK) *total = n;
    return result;
}

int32_t select_calibration_entry(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                 int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec, HeaderCheck check) noexcept {
    // Left uninitialised: it is filled only when the selection succeeds, so it may be read only
    // for a result of 0 or more.
    kavu_cal_entry record;
    const int32_t result = select_calibration_record(file_id, syear, sday, eday, msec, record, false, check);
    if (result >= 0) {
        *cal_year = record.start_year;
        *cal_day = record.start_day;
        *cal_msec = record.start_msec;
    }
    return result;
}

}  // namespace kavu

extern "C" {

int32_t get_index_kavu(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec, int16_t *cal_year,
                       int16_t *cal_day, int32_t *cal_msec) noexcept {
    // The caller opened the file: its headers have not been checked.
    return kavu::select_calibration_entry(file_id, syear, sday, eday, msec, cal_year, cal_day, cal_msec,
                                          kavu::HeaderCheck::Check);
}

}  // extern "C"
