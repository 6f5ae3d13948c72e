// The value types the calibration table's fields are stored with, and that
// the reading buffers assume: the vocabulary the table layout and the Vdata
// reading layer share.  Internal; free of HDF4.
#pragma once

namespace kavu {

enum class FieldKind { Int16, Int32, Float32 };

}  // namespace kavu
