#include "hdf4/vdata_io.h"

#include <hdf.h>

#include <cstdio>
#include <cstring>

#include "hdf4/hdf_check.h"

namespace kavu {
namespace {

struct KindInfo {
    int32 hdf_type;
    std::size_t bytes;
};

constexpr KindInfo info(FieldKind kind) {
    switch (kind) {
        case FieldKind::Int16: return {DFNT_INT16, 2};
        case FieldKind::Int32: return {DFNT_INT32, 4};
        case FieldKind::Float32: return {DFNT_FLOAT32, 4};
    }
    return {DFNT_FLOAT32, 4};
}

// The longest field list the library reads is about a thousand characters.
constexpr std::size_t kMaxListLength = 2047;

// Checks every name of the list against the Vdata's field definitions and
// counts them.  Returns the number of fields, or -1 when a name is empty, too
// long, missing, or stored with another type or order.  VSread never converts
// to the caller's type (a float64 field read where float32 is expected writes
// eight bytes), so this check is what keeps the read inside the buffer.
int32_t check_fields(int32 vdata, const char *list, int32 hdf_type, int32 order) {
    char name[FIELDNAMELENMAX + 1];
    int32_t nfields = 0;
    const char *p = list;
    for (;;) {
        const char *end = std::strchr(p, ',');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == 0 || len > FIELDNAMELENMAX) return -1;
        std::memcpy(name, p, len);
        name[len] = '\0';
        int32 index = -1;
        if (VSfindex(vdata, name, &index) != SUCCEED) return -1;
        if (VFfieldtype(vdata, index) != hdf_type) return -1;
        if (VFfieldorder(vdata, index) != order) return -1;
        ++nfields;
        if (!end) return nfields;
        p = end + 1;
    }
}

// A Vdata header as HDF4 holds it, read through HDF4's own access to the
// element (so also in a file the caller opened, whatever it did since).
class HdfHeaderRecord final : public RecordSource {
  public:
    explicit HdfHeaderRecord(int32 access) : access_(access) {}
    bool read(unsigned char *buf, std::size_t n, int64_t offset) override {
        if (n == 0) return true;
        return Hseek(access_, static_cast<int32>(offset), DF_START) != FAIL &&
            Hread(access_, static_cast<int32>(n), buf) == static_cast<int32>(n);
    }

  private:
    int32 access_;
};

// Whether the header of the Vdata with this reference parses.  HDF4 unpacks
// headers when its Vdata interface starts and trusts what it unpacked: a
// field offset damaged past the record makes VSread copy from outside its
// buffer.  get_cal_kavu() has checked its file before HDF4 saw it; a file
// the caller opened has not been, so every table is checked where it is
// attached.
bool header_sound(int32 file_id, int32 ref) {
    const int32 length = Hlength(file_id, DFTAG_VH, static_cast<uint16>(ref));
    if (length <= 0) return false;
    const int32 access = Hstartread(file_id, DFTAG_VH, static_cast<uint16>(ref));
    if (access == FAIL) return false;
    HdfHeaderRecord record(access);
    const bool sound = vdata_header_sound(record, length);
    Hendaccess(access);
    return sound;
}

}  // namespace

int32_t attach_vdata(int32_t file_id, const char *name, HeaderCheck check) noexcept {
    if (name == nullptr) return -1;
    // VSfind reports a missing name as 0, not as FAIL.
    const int32 ref = VSfind(file_id, name);
    if (ref <= 0 || ref > 65535) return -1;
    if (check == HeaderCheck::Check && !header_sound(file_id, ref)) return -1;
    const int32 vdata = VSattach(file_id, ref, "r");
    return vdata < 0 ? -1 : vdata;
}

int32_t rdvdata(int32_t vdata, const char *fields, int32_t first, int32_t count, FieldKind kind, int32_t order,
                void *buf, std::size_t buf_bytes) noexcept {
    if (fields == nullptr || buf == nullptr || count <= 0 || first < 0 || order <= 0) return -1;
    const std::size_t list_length = std::strlen(fields);
    if (list_length == 0 || list_length > kMaxListLength) return -1;

    // The records must lie inside the table: reading past the end fails, and
    // seeking past it damages HDF4's state for the rest of the process.
    const int32 nrecords = VSelts(vdata);
    if (nrecords < 0 || first > nrecords || count > nrecords - first) return -1;

    const KindInfo ki = info(kind);
    const int32_t nfields = check_fields(vdata, fields, ki.hdf_type, order);
    if (nfields < 0) return -1;
    const std::size_t record_bytes = static_cast<std::size_t>(nfields) * static_cast<std::size_t>(order) * ki.bytes;
    if (record_bytes == 0 || static_cast<std::size_t>(count) > buf_bytes / record_bytes) return -1;

    // What VSread will actually write per record, as HDF4 itself reckons it
    // (this also catches a name that occurs twice in the file's definitions).
    char list[kMaxListLength + 1];
    std::memcpy(list, fields, list_length + 1);
    if (VSsizeof(vdata, list) != static_cast<int32>(record_bytes)) return -1;

    if (VSsetfields(vdata, fields) != SUCCEED) return -1;
    // VSread moves the record pointer, so every read seeks first.
    if (VSseek(vdata, first) == FAIL) return -1;
    if (VSread(vdata, static_cast<uint8 *>(buf), count, FULL_INTERLACE) != count) return -1;
    return count;
}

FieldFacts field_facts(int32_t vdata, const char *name) noexcept {
    FieldFacts f;
    const int32 n = VFnfields(vdata);
    for (int32 i = 0; i < n; ++i) {
        const char *defined = VFfieldname(vdata, i);
        if (defined == nullptr || std::strcmp(defined, name) != 0) continue;
        if (f.definitions++ > 0) continue;
        const int32 type = VFfieldtype(vdata, i);
        f.order = VFfieldorder(vdata, i);
        const char *known = nullptr;
        switch (type) {
            case DFNT_INT8: known = "int8"; break;
            case DFNT_UINT8: known = "uint8"; break;
            case DFNT_CHAR8: known = "char8"; break;
            case DFNT_UCHAR8: known = "uchar8"; break;
            case DFNT_INT16: known = "int16"; break;
            case DFNT_UINT16: known = "uint16"; break;
            case DFNT_INT32: known = "int32"; break;
            case DFNT_UINT32: known = "uint32"; break;
            case DFNT_FLOAT32: known = "float32"; break;
            case DFNT_FLOAT64: known = "float64"; break;
            default: break;
        }
        if (known != nullptr)
            std::snprintf(f.type, sizeof f.type, "%s", known);
        else
            std::snprintf(f.type, sizeof f.type, "type %d", static_cast<int>(type));
    }
    return f;
}

const char *kind_name(FieldKind kind) noexcept {
    switch (kind) {
        case FieldKind::Int16: return "int16";
        case FieldKind::Int32: return "int32";
        case FieldKind::Float32: return "float32";
    }
    return "float32";
}

int32_t vdata_records(int32_t vdata) noexcept {
    const int32 n = VSelts(vdata);
    return n < 0 ? -1 : n;
}

int32_t vdata_field_count(int32_t vdata) noexcept {
    const int32 n = VFnfields(vdata);
    return n < 0 ? -1 : n;
}

}  // namespace kavu
