// The readers behind get_index_kavu() and read_parm_data_kavu(), with the
// header check of each table chosen by the caller: get_cal_kavu() checks its
// file whole before HDF4 opens it and reads with the headers trusted.
// Internal.
#pragma once

#include <cstdint>

#include "hdf4/vdata_io.h"
#include "kavu.h"

namespace kavu {

int32_t select_calibration_entry(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                 int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec, HeaderCheck check) noexcept;

// The selection with the chosen index's whole CalTime record (its entry date
// read only when `dates`; zeros otherwise or when unreadable).
int32_t select_calibration_record(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                  kavu_cal_entry &record, bool dates, HeaderCheck check) noexcept;

// CalTime's record count in *total and records first .. first + count - 1
// (as far as the table goes) in records; KAVU_CAL_OK or a negative result,
// and then nothing written.  first and count must not be negative.
int32_t read_calibration_records(int32_t file_id, int32_t first, int32_t count, kavu_cal_entry *records, int32_t *total,
                                 HeaderCheck check) noexcept;

int32_t read_parameters(int32_t file_id, int32_t entry, float *eoffset, float *egain, float *tempcorr, float *mirror,
                        float *t_const, float *t_linear, float *t_quadratic, float *slopes, float *dcs, float *scan_mod,
                        HeaderCheck check) noexcept;

// The file at cal_path checked and opened as get_cal_kavu() opens it (under
// the HDF4 lock, headers checked with the file), handed to read (which
// returns KAVU_CAL_OK or a negative result) and closed again.  The result is
// read's, or KAVU_CAL_NO_FILE when the file fails its check, does not open
// or does not close.
int32_t open_table_and(const char *cal_path, int32_t (*read)(void *context, int32_t file_id), void *context) noexcept;

// open_table_and() with a callable taking the file identifier.
template <typename Read>
int32_t with_table(const char *cal_path, Read &&read) noexcept {
    return open_table_and(
        cal_path, [](void *context, int32_t file_id) -> int32_t { return (*static_cast<Read *>(context))(file_id); },
        const_cast<void *>(static_cast<const void *>(&read)));
}

}  // namespace kavu
