// The structure of a Level-1A granule's HDF4 scientific-dataset layer,
// checked with plain reads before HDF4 opens the file.
#pragma once

#include <string>

namespace kavu::l1b {

// HDF4's SD interface builds its picture of a file, when it starts, from
// records it trusts as they are: the Vgroups of the dataset tree (the file's
// group, one per dataset and one per dimension), the numeric data groups and
// dimension records they point to, the number types, and the Vdatas of the
// attributes.  A record damaged there makes SDstart fail half way through,
// and on that path it frees memory twice, loops for ever or reads through
// wild pointers.  So every such record must parse, every element a group
// names must exist (once, and a group never inside itself), and a dataset's
// dimension groups must agree with its dimension record.
//
// The file's blocks of data descriptors and its Vdata headers must already
// have passed kavu_cal_check_file().  Returns empty when the structure is
// sound, otherwise the fault in words ("a Vgroup lists ...").
std::string granule_structure_fault(const std::string &path);

}  // namespace kavu::l1b
