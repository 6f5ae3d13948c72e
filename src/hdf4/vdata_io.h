// The small Vdata reading layer under the calibration readers: attach a named
// Vdata, read named fields of consecutive records.  Internal; not exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hdf4/field_kind.h"

namespace kavu {

// Whether attach_vdata checks a Vdata's header before attaching it.  A file
// that passed hdf_file_fault() whole just before HDF4 opened it (as
// get_cal_kavu's does) has had every header checked already.
enum class HeaderCheck { Check, Trusted };

// Attaches the Vdata called `name` of an open file (Vdata interface started)
// for reading.  Returns its handle, or -1 when there is no such Vdata, its
// header does not parse (see vdata_header_sound; unless trusted) or it
// cannot be attached.  Release the handle with VSdetach().
int32_t attach_vdata(int32_t file_id, const char *name, HeaderCheck check = HeaderCheck::Check) noexcept;

// Reads the fields of `fields` (comma-separated names, no spaces) of records
// first .. first+count-1 into buf, packed field after field within a record
// (in the order of the list, whatever the order in the file) and record after
// record.  Every listed field must exist and be stored with type `kind` and
// `order` values per field, the records must lie inside the table, and the
// packed values must fit in buf_bytes; otherwise nothing is read and the
// result is -1.  Returns count on success, -1 on any failure.
int32_t rdvdata(int32_t vdata, const char *fields, int32_t first, int32_t count, FieldKind kind, int32_t order,
                void *buf, std::size_t buf_bytes) noexcept;

// What an attached Vdata holds of one field: how many of its definitions
// carry the name (0: none; HDF4 reads only the first), and the stored type
// ("int16", "float64", ... or "type <number>" for a type the layout never
// uses) and values per record of the first.
struct FieldFacts {
    int32_t definitions = 0;
    char type[24] = "";
    int32_t order = 0;
};
FieldFacts field_facts(int32_t vdata, const char *name) noexcept;

// The name of a field kind as field_facts() gives a field stored with it.
const char *kind_name(FieldKind kind) noexcept;

// Records and field definitions of an attached Vdata; -1 when HDF4 cannot
// tell.
int32_t vdata_records(int32_t vdata) noexcept;
int32_t vdata_field_count(int32_t vdata) noexcept;

}  // namespace kavu
