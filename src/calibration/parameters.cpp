// Reading one entry of the calibration table file.
#include <hdf.h>

#include <cstring>

#include "calibration/field_lists.h"
#include "calibration/hdf_lock.h"
#include "calibration/instrument.h"
#include "calibration/vdata_io.h"
#include "kavu.h"

namespace kavu {
namespace {

// Reads record `entry` of one field list of an attached table into buf (n
// float32 values of `order` values per field).
bool read_list(int32_t vdata, const char *fields, int32_t entry, int32_t order, float *buf,
               std::size_t n) {
    return rdvdata(vdata, fields, entry, 1, FieldKind::Float32, order, buf, n * sizeof(float)) == 1;
}

// Attaches a table, reads one field list of record `entry`, detaches it.
bool read_table(int32_t file_id, const char *table, const char *fields, int32_t entry,
                int32_t order, float *buf, std::size_t n) {
    const int32_t vdata = attach_vdata(file_id, table);
    if (vdata < 0) return false;
    const bool ok = read_list(vdata, fields, entry, order, buf, n);
    VSdetach(vdata);
    return ok;
}

}  // namespace
}  // namespace kavu

extern "C" {

int32_t read_parm_data_kavu(int32_t file_id, int32_t /*sd_id*/, int32_t entry, float *eoffset,
                            float *egain, float *tempcorr, float *mirror, float *t_const,
                            float *t_linear, float *t_quadratic, float *slopes, float *dcs,
                            float *scan_mod) noexcept {
    using namespace kavu;
    const Hdf4Guard hdf4;
    // Every list is read into this buffer first and copied out only once the
    // read succeeded, so the outputs of a failing list stay untouched.
    float buf[kScanPositions];

    // Electronics: eight gains, then the offset as the ninth value.
    if (!read_table(file_id, "Electronics", gain_flds, entry, 1, buf, kBands + 1)) return -2;
    std::memcpy(egain, buf, kBands * sizeof(float));
    *eoffset = buf[kBands];

    if (!read_table(file_id, "Mirror", mirror_flds, entry, 1, buf, kBands)) return -2;
    std::memcpy(mirror, buf, kBands * sizeof(float));

    // Longterm: one attach, three field lists.
    const int32_t longterm = attach_vdata(file_id, "Longterm");
    if (longterm < 0) return -2;
    const char *const trend_lists[3] = {t_const_flds, t_linear_flds, t_quadratic_flds};
    float *const trend_out[3] = {t_const, t_linear, t_quadratic};
    for (int i = 0; i < 3; ++i) {
        if (!read_list(longterm, trend_lists[i], entry, 1, buf, kBands)) {
            VSdetach(longterm);
            return -2;
        }
        std::memcpy(trend_out[i], buf, kBands * sizeof(float));
    }
    VSdetach(longterm);

    if (!read_table(file_id, "TempCorr", temp_flds, entry, 1, buf, kBands)) return -2;
    std::memcpy(tempcorr, buf, kBands * sizeof(float));

    if (!read_table(file_id, "Slopes", slope_flds, entry, 8, buf, kPerElement)) return -2;
    std::memcpy(slopes, buf, kPerElement * sizeof(float));

    if (!read_table(file_id, "DCs", dc_flds, entry, 8, buf, kPerElement)) return -2;
    std::memcpy(dcs, buf, kPerElement * sizeof(float));

    if (!read_table(file_id, "ScanMod", sm_flds, entry, 12, buf, kScanPositions)) return -2;
    std::memcpy(scan_mod, buf, kScanPositions * sizeof(float));
    return 0;
}

}  // extern "C"
