// A structural check of an HDF4 file's block of data descriptors, made
// before the file is handed to HDF4.  Internal.
#pragma once

namespace kavu {

// True when the file at path starts with the HDF4 signature and its chain of
// data-descriptor blocks is sound: every block header and every descriptor
// lies inside the file, every block holds at least one descriptor, every
// descriptor in use points at bytes inside the file (or is marked as having
// no data yet), and the chain ends (no
// block is visited twice).  HDF4's own open of a file that
// fails here loses memory on each attempt, and a chain that loops back makes
// it loop for ever; such a file is reported as one that cannot be opened.
// Two kinds of record are also checked, because HDF4 trusts them: the
// version record must fit the fixed buffer HDF4 reads it into, and every
// Vdata header must parse as HDF4 writes it (HDF4 loads all headers when its
// Vdata interface starts; one it cannot unpack leaves the file open inside
// HDF4, and a damaged count or length makes it allocate or copy that much).
bool hdf_descriptor_chain_sound(const char *path) noexcept;

}  // namespace kavu
