// Reading one entry of the calibration table file.
#include <hdf.h>

#include <cstring>

#include "hdf4/hdf_lock.h"
#include "calibration/model.h"
#include "calibration/readers.h"
#include "hdf4/vdata_io.h"
#include "kavu.h"

namespace kavu {
namespace {

// Reads record `entry` of one field list of an attached table into buf,
// which holds kScanPositions values, the longest record of any list.
bool read_list(int32_t vdata, const FieldList &list, int32_t entry, float *buf) {
    return rdvdata(vdata, list.fields, entry, 1, list.kind, list.order, buf,
                   static_cast<std::size_t>(list_values(list)) * sizeof(float)) == 1;
}

// Copies one record of a list out to the parameter arrays its runs fill.
void scatter(const FieldList &list, const float *buf, float *const *outputs) {
    for (int r = 0; r < list.nruns; ++r) {
        const Run &run = list.runs[r];
        std::memcpy(outputs[static_cast<int>(run.slot)], buf, static_cast<std::size_t>(run.values) * sizeof(float));
        buf += run.values;
    }
}

constexpr bool lists_fit_buffer() {
    for (const TableLayout &t : kTables)
        for (int i = 0; i < t.nlists; ++i)
            if (list_values(t.lists[i]) > kScanPositions) return false;
    return true;
}
static_assert(lists_fit_buffer(), "a field list's record exceeds the reading buffer");

}  // namespace

int32_t read_parameters(int32_t file_id, int32_t entry, float *eoffset, float *egain, float *tempcorr, float *mirror,
                        float *t_const, float *t_linear, float *t_quadratic, float *slopes, float *dcs, float *scan_mod,
                        HeaderCheck check) noexcept {
    const Hdf4Guard hdf4;
    float *outputs[kSlotCount] = {};
    outputs[static_cast<int>(Slot::Egain)] = egain;
    outputs[static_cast<int>(Slot::Eoffset)] = eoffset;
    outputs[static_cast<int>(Slot::Mirror)] = mirror;
    outputs[static_cast<int>(Slot::TConst)] = t_const;
    outputs[static_cast<int>(Slot::TLinear)] = t_linear;
    outputs[static_cast<int>(Slot::TQuadratic)] = t_quadratic;
    outputs[static_cast<int>(Slot::Tempcorr)] = tempcorr;
    outputs[static_cast<int>(Slot::Slopes)] = slopes;
    outputs[static_cast<int>(Slot::Dcs)] = dcs;
    outputs[static_cast<int>(Slot::ScanMod)] = scan_mod;

    // Every list is read into this buffer first and copied out only once the
    // read succeeded, so the outputs of a failing list stay untouched.
    float buf[kScanPositions];
    // The parameter tables in their order, each attached once for all its
    // lists (Longterm's three), read and detached.
    for (int t = kFirstParameterTable; t < kTableCount; ++t) {
        const TableLayout &table = kTables[t];
        const int32_t vdata = attach_vdata(file_id, table.name, check);
        if (vdata < 0) return KAVU_CAL_BAD_TABLE;
        for (int i = 0; i < table.nlists; ++i) {
            if (!read_list(vdata, table.lists[i], entry, buf)) {
                VSdetach(vdata);
                return KAVU_CAL_BAD_TABLE;
            }
            scatter(table.lists[i], buf, outputs);
        }
        VSdetach(vdata);
    }
    return KAVU_CAL_OK;
}

}  // namespace kavu

extern "C" {

int32_t read_parm_data_kavu(int32_t file_id, int32_t /*sd_id*/, int32_t entry, float *eoffset, float *egain,
                            float *tempcorr, float *mirror, float *t_const, float *t_linear, float *t_quadratic,
                            float *slopes, float *dcs, float *scan_mod) noexcept {
    // The caller opened the file: its headers have not been checked.
    return kavu::read_parameters(file_id, entry, eoffset, egain, tempcorr, mirror, t_const, t_linear, t_quadratic,
                                 slopes, dcs, scan_mod, kavu::HeaderCheck::Check);
}

}  // extern "C"
