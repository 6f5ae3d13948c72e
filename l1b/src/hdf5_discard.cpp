/*
 * Closes the HDF5 handles still open on a file that failed part way. files_named() searches the
 * file ids HDF5 holds for those whose stored name equals the path, and close_hdf5_leftovers()
 * closes the objects of each one before the file itself.
 */
#include "hdf5_discard.h"

#include <hdf5.h>

#include <vector>

namespace kavu::l1b {

namespace {

// The HDF5 files open under path.
std::vector<hid_t> files_named(const std::string &path) {
    std::vector<hid_t> out;
    const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    if (n <= 0) return out;
    std::vector<hid_t> ids(static_cast<size_t>(n));
    const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, ids.size(), ids.data());
    for (ssize_t i = 0; i < got; ++i) {
        const ssize_t len = H5Fget_name(ids[static_cast<size_t>(i)], nullptr, 0);
        // The first call asks for the length alone, so names of another length are dropped without
        // a copy. The text must match exactly: two spellings of one path count as different files.
        if (len < 0 || static_cast<size_t>(len) != path.size()) continue;
        std::string name(static_cast<size_t>(len) + 1, '\0');
        if (H5Fget_name(ids[static_cast<size_t>(i)], name.data(), name.size()) != len) continue;
        name.resize(static_cast<size_t>(len));
        if (name == path) out.push_back(ids[static_cast<size_t>(i)]);
    }
    return out;
}

}  // namespace

void close_hdf5_leftovers(const std::string &path) {
    for (hid_t file : files_named(path)) {
        // H5F_OBJ_LOCAL limits the list to objects opened through this very file id.
        const unsigned kinds = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR | H5F_OBJ_LOCAL;
        const ssize_t n = H5Fget_obj_count(file, kinds);
        std::vector<hid_t> ids(n > 0 ? static_cast<size_t>(n) : 0);
        const ssize_t got = n > 0 ? H5Fget_obj_ids(file, kinds, ids.size(), ids.data()) : 0;
        for (ssize_t i = 0; i < got; ++i) {
            const hid_t id = ids[static_cast<size_t>(i)];
            switch (H5Iget_type(id)) {
                case H5I_DATASET: H5Dclose(id); break;
                case H5I_GROUP: H5Gclose(id); break;
                case H5I_DATATYPE: H5Tclose(id); break;
                case H5I_ATTR: H5Aclose(id); break;
                default: break;
            }
        }
        H5Fclose(file);
    }
}

}  // namespace kavu::l1b
