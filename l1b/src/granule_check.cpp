#include "granule_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace kavu::l1b {

namespace {

// Tags of the elements the SD layer reads (HDF4's numbering).
constexpr unsigned kNull = 1;
constexpr unsigned kNumberType = 106;
constexpr unsigned kSdGroup = 700;    // scientific data group (older files)
constexpr unsigned kDimRecord = 701;  // rank, sizes and number types of a dataset
constexpr unsigned kData = 702;
constexpr unsigned kDataGroup = 720;  // numeric data group
constexpr unsigned kSdFill = 721;     // listed in a data group, stored in no element
constexpr unsigned kVdataHeader = 1962;
constexpr unsigned kVdataData = 1963;
constexpr unsigned kVgroup = 1965;
constexpr unsigned kLinked = 20;        // a table of linked blocks, or one block
constexpr unsigned kSpecialLinked = 1;  // the special code of linked blocks
// A descriptor's tag with this bit (and not the top one) set marks a
// special element (linked blocks, compressed, chunked): the bytes at its
// offset are a header of that layout, not the element's data.
constexpr unsigned kSpecialBit = 0x4000;
constexpr int kMaxRank = 32;  // HDF4's H4_MAX_VAR_DIMS
// The records read here are small; one larger than this is damage.
constexpr int64_t kMaxRecord = 1 << 20;

constexpr char kZeroRef[] = "a data descriptor has the reference number 0";
constexpr char kDuplicate[] = "two data descriptors name the same element";
constexpr char kUnreadable[] = "a record of the dataset tree cannot be read";
constexpr char kBadVgroup[] = "a Vgroup record does not parse";
constexpr char kDanglingMember[] = "a Vgroup lists an element the file does not hold";
constexpr char kRepeatedMember[] = "a Vgroup lists the same element twice";
constexpr char kCycle[] = "a Vgroup lies inside itself";
constexpr char kVdataUnpaired[] = "a Vdata lacks its header or its data";
constexpr char kEmptyVdata[] = "an attribute or a dimension's Vdata holds no record";
constexpr char kBadAttribute[] = "an attribute's Vdata has not the one field VALUES";
constexpr char kNulInName[] = "a Vgroup's or Vdata's name holds a NUL byte";
constexpr char kVdataShort[] = "a Vdata holds fewer bytes than its header gives";
constexpr char kBadNumberType[] = "a number type record is not one HDF4 knows";
constexpr char kBadDimRecord[] = "a dimension record does not parse";
constexpr char kBadDataGroup[] = "a numeric data group does not parse or lists an element the file does not hold";
constexpr char kBadSpecial[] = "a dataset's chain of linked blocks does not parse or names a block the file lacks";
constexpr char kSpecialLayout[] =
    "a dataset or Vdata is stored compressed, chunked or in another file (HDF4 special element), which a granule "
    "never is";
constexpr char kBadDimension[] = "a dimension's Vgroup holds another element than the Vdatas of its size and scale";
constexpr char kEmptyDimension[] = "a dimension of fixed size records a size of 0 or less";
constexpr char kRankMismatch[] = "a dataset's dimensions disagree with its dimension record";

unsigned base_tag(unsigned tag) { return (tag & 0x8000) ? tag : (tag & ~kSpecialBit); }
bool special(unsigned tag) { return !(tag & 0x8000) && (tag & kSpecialBit); }

uint32_t key(unsigned tag, unsigned ref) { return (uint32_t{tag} << 16) | ref; }

struct Element {
    unsigned tag = 0;  // as in the descriptor, special bit included
    int64_t offset = 0, length = 0;
};

// Big-endian fields of one record, never past its end.
class Record {
  public:
    explicit Record(std::vector<unsigned char> bytes) : b_(std::move(bytes)) {}
    size_t size() const { return b_.size(); }
    size_t left() const { return b_.size() - pos_; }
    bool skip(size_t n) {
        if (n > left()) return false;
        pos_ += n;
        return true;
    }
    bool u16(unsigned &v) {
        if (left() < 2) return false;
        v = (unsigned{b_[pos_]} << 8) | b_[pos_ + 1];
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t &v) {
        if (left() < 4) return false;
        v = (uint32_t{b_[pos_]} << 24) | (uint32_t{b_[pos_ + 1]} << 16) | (uint32_t{b_[pos_ + 2]} << 8) | b_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    bool text(std::string &s) {
        unsigned n = 0;
        if (!u16(n) || n > left()) return false;
        s.assign(reinterpret_cast<const char *>(b_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    // The 16-bit value n bytes before the end.
    bool u16_from_end(size_t n, unsigned &v) const {
        if (n < 2 || n > b_.size()) return false;
        v = (unsigned{b_[b_.size() - n]} << 8) | b_[b_.size() - n + 1];
        return true;
    }

  private:
    std::vector<unsigned char> b_;
    size_t pos_ = 0;
};

struct Vgroup {
    std::vector<std::pair<unsigned, unsigned>> members;  // tag, ref
    std::string name, cls;
};

class Checker {
  public:
    explicit Checker(int fd) : fd_(fd) {}

    const char *run() {
        if (const char *f = read_descriptors()) return f;
        if (const char *f = check_specials()) return f;
        if (const char *f = check_vdatas()) return f;
        for (const auto &[k, e] : elements_) {
            const unsigned tag = k >> 16;
            const char *f = nullptr;
            if (tag == kNumberType)
                f = check_number_type(e);
            else if (tag == kDimRecord)
                f = check_dim_record(e);
            else if (tag == kDataGroup || tag == kSdGroup)
                f = check_data_group(e);
            else if (tag == kVgroup)
                f = read_vgroup(k, e);
            if (f) return f;
        }
        if (const char *f = check_cycles()) return f;
        if (const char *f = check_dimensions()) return f;
        return check_variables();
    }

  private:
    bool read(std::vector<unsigned char> &buf, int64_t offset, int64_t length) {
        if (length < 0 || length > kMaxRecord || offset < 0) return false;
        buf.resize(static_cast<size_t>(length));
        size_t done = 0;
        while (done < buf.size()) {
            const ssize_t r = pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
    bool record(const Element &e, Record &out) {
        std::vector<unsigned char> buf;
        if (special(e.tag) || e.offset < 0 || !read(buf, e.offset, e.length)) return false;
        out = Record(std::move(buf));
        return true;
    }
    bool has(unsigned tag, unsigned ref) const { return elements_.count(key(tag, ref)) != 0; }

    // Every descriptor in use, by its base tag and ref.
    const char *read_descriptors() {
        for (int64_t block = 4; block != 0;) {
            std::vector<unsigned char> head;
            if (!read(head, block, 6)) return kUnreadable;
            const int64_t count = (int64_t{head[0]} << 8) | head[1];
            const int64_t next = static_cast<int32_t>((uint32_t{head[2]} << 24) | (uint32_t{head[3]} << 16) |
                                                      (uint32_t{head[4]} << 8) | head[5]);
            std::vector<unsigned char> dds;
            if (!read(dds, block + 6, count * 12)) return kUnreadable;
            for (int64_t i = 0; i < count; ++i) {
                Record dd(std::vector<unsigned char>(dds.begin() + i * 12, dds.begin() + i * 12 + 12));
                unsigned tag = 0, ref = 0;
                uint32_t offset = 0, length = 0;
                dd.u16(tag), dd.u16(ref), dd.u32(offset), dd.u32(length);
                if (tag == kNull) continue;
                // Reference numbers start at 1: HDF4 fails on 0 in Hopen and
                // loses the file's records.
                if (ref == 0) return kZeroRef;
                Element e{tag, static_cast<int32_t>(offset), static_cast<int32_t>(length)};
                if (!elements_.emplace(key(base_tag(tag), ref), e).second) return kDuplicate;
            }
            // The chain was walked before (kavu_cal_check_file): it ends.
            block = next;
        }
        return nullptr;
    }

    // HDF4 stores data appended along an unlimited dimension as linked
    // blocks.  Compressed, chunked and external elements never occur in a
    // granule: they are refused, for HDF4 does not survive every damaged
    // special header or chunk (it loses memory on a chunk it cannot
    // inflate), and an external one would make it read another file.  A linked
    // element's header: the special code, the element's length, the length
    // of its blocks, the blocks per table and the ref of the first table;
    // each table: the next table's ref, then one ref per block (0 for a
    // block not yet written), each a block the file holds.
    const char *check_specials() {
        for (const auto &[k, e] : elements_) {
            if (!special(e.tag)) continue;
            std::vector<unsigned char> head;
            if (e.offset < 0 || e.length < 2 || !read(head, e.offset, std::min<int64_t>(e.length, 16)))
                return kBadSpecial;
            Record h(std::move(head));
            unsigned code = 0, table = 0;
            uint32_t length = 0, block_length = 0, per_table = 0;
            h.u16(code);
            if (code != kSpecialLinked) return kSpecialLayout;
            if (!h.u32(length) || !h.u32(block_length) || !h.u32(per_table) || !h.u16(table)) return kBadSpecial;
            if (per_table == 0 || per_table > 0xffff || table == 0) return kBadSpecial;
            std::set<unsigned> seen;
            for (; table != 0;) {
                if (!seen.insert(table).second) return kBadSpecial;  // a chain that returns to itself
                const auto t = elements_.find(key(kLinked, table));
                if (t == elements_.end()) return kBadSpecial;
                Record r({});
                if (!record(t->second, r) || r.size() < 2 + 2 * size_t{per_table}) return kBadSpecial;
                unsigned next = 0;
                r.u16(next);
                for (uint32_t i = 0; i < per_table; ++i) {
                    unsigned block = 0;
                    r.u16(block);
                    if (block != 0 && !has(kLinked, block)) return kBadSpecial;
                }
                table = next;
            }
        }
        return nullptr;
    }

    // A Vdata is a header and its data under the same ref; the data (never
    // written: offset and length -1) holds at least the records the header
    // gives.
    const char *check_vdatas() {
        for (const auto &[k, e] : elements_) {
            const unsigned tag = k >> 16, ref = k & 0xffff;
            if (tag == kVdataData && !has(kVdataHeader, ref)) return kVdataUnpaired;
            if (tag != kVdataHeader) continue;
            const auto data = elements_.find(key(kVdataData, ref));
            if (data == elements_.end()) return kVdataUnpaired;
            Record r({});
            uint32_t records = 0;
            unsigned interlace = 0, record_bytes = 0;
            if (!record(e, r) || !r.u16(interlace) || !r.u32(records) || !r.u16(record_bytes)) return kUnreadable;
            // An attribute or a dimension's size is a Vdata of at least one
            // record; HDF4 fails on an empty one and, in SDend, then keeps
            // the file open.  (The name and class follow the fields' types,
            // sizes, offsets, orders and names.)
            unsigned fields = 0;
            bool parsed = r.u16(fields) && r.skip(8 * size_t{fields});
            // The fields' names, then the Vdata's name and class.
            std::vector<std::string> texts(size_t{fields} + 2);
            for (size_t i = 0; parsed && i < texts.size(); ++i) parsed = r.text(texts[i]);
            if (parsed) {
                for (const std::string &t : texts)
                    if (t.find('\0') != std::string::npos) return kNulInName;
                const std::string cls = texts.back();
                const std::vector<std::string> field_names(texts.begin(), texts.end() - 2);
                if (records == 0 && (cls == "Attr0.0" || cls.rfind("DimVal0.", 0) == 0)) return kEmptyVdata;
                // An attribute's values are its one field "VALUES": HDF4
                // fails on another name and then keeps the file open.
                if (cls == "Attr0.0" && field_names != std::vector<std::string>{"VALUES"}) return kBadAttribute;
                vdata_class_[ref] = cls;
            }
            if (special(data->second.tag)) continue;  // linked blocks: sized by their own headers
            const int64_t need = int64_t{records} * record_bytes;
            const int64_t have = data->second.offset < 0 ? 0 : data->second.length;
            if (have < need) return kVdataShort;
        }
        return nullptr;
    }

    // Version, type, width in bits, byte order class.
    const char *check_number_type(const Element &e) {
        Record r({});
        if (!record(e, r) || r.size() != 4) return kBadNumberType;
        unsigned vt = 0, wc = 0;
        r.u16(vt), r.u16(wc);
        // Version 1, and the class of HDF's own big-endian forms (IEEE
        // floats, two's complement integers, ASCII), which a granule's
        // types all are: HDF4 fails on others and keeps the file open.
        if ((vt >> 8) != 1 || (wc & 0xff) != 1) return kBadNumberType;
        int bytes = 0;
        switch (vt & 0xff) {
            case 3:
            case 4:
            case 20:
            case 21: bytes = 1; break;  // uchar8, char8, int8, uint8
            case 22:
            case 23: bytes = 2; break;  // int16, uint16
            case 5:
            case 24:
            case 25: bytes = 4; break;  // float32, int32, uint32
            case 6:
            case 26:
            case 27: bytes = 8; break;  // float64, int64, uint64
            default: return kBadNumberType;
        }
        if ((wc >> 8) != static_cast<unsigned>(8 * bytes)) return kBadNumberType;
        return nullptr;
    }

    // Rank; the sizes; the number type of the data; one per dimension for
    // its scale.
    const char *check_dim_record(const Element &e) {
        Record r({});
        if (!record(e, r)) return kBadDimRecord;
        unsigned rank = 0;
        if (!r.u16(rank) || rank < 1 || rank > kMaxRank) return kBadDimRecord;
        if (r.size() != 2 + 4 * rank + 4 * (rank + 1)) return kBadDimRecord;
        for (unsigned k = 0; k < rank; ++k) {
            uint32_t size = 0;
            if (!r.u32(size) || static_cast<int32_t>(size) < 0) return kBadDimRecord;
        }
        for (unsigned k = 0; k <= rank; ++k) {
            unsigned tag = 0, ref = 0;
            if (!r.u16(tag) || !r.u16(ref) || tag != kNumberType || !has(tag, ref)) return kBadDimRecord;
        }
        rank_[&e] = static_cast<int>(rank);
        return nullptr;
    }

    // A list of tag and ref pairs: one dimension record, number types and
    // data that exist, and otherwise only elements of the scientific-data
    // family (labels, units, formats, calibration, fill value and the like,
    // which HDF4 may list without writing them).
    const char *check_data_group(const Element &e) {
        Record r({});
        if (!record(e, r) || r.size() == 0 || r.size() % 4 != 0) return kBadDataGroup;
        int dim_records = 0;
        while (r.left()) {
            unsigned tag = 0, ref = 0;
            r.u16(tag), r.u16(ref);
            if (tag == kDimRecord || tag == kNumberType || tag == kData) {
                if (!has(tag, ref)) return kBadDataGroup;
                dim_records += tag == kDimRecord;
                if (tag == kDimRecord) group_dims_[&e] = &elements_.at(key(tag, ref));
            } else if (tag < kSdGroup || tag > 799) {
                return kBadDataGroup;
            } else if (tag != kSdFill && !has(tag, ref)) {
                // The dataset's other records (scales, labels, units, ...)
                // are in the file; only the fill value's tag is listed
                // without one.  HDF4 frees memory twice on a missing one.
                return kBadDataGroup;
            }
        }
        return dim_records == 1 ? nullptr : kBadDataGroup;
    }

    // Members (tags, then refs), name, class, extension tag and ref; from
    // version 4 flags and, with attributes, their count and tag/ref pairs;
    // the version and a spare, and one byte.  HDF4 takes the version from
    // the end.
    const char *read_vgroup(uint32_t k, const Element &e) {
        Record r({});
        if (!record(e, r)) return kBadVgroup;
        unsigned version = 0, spare = 0;
        if (!r.u16_from_end(5, version) || version < 2 || version > 4) return kBadVgroup;
        if (!r.u16_from_end(3, spare) || spare != 0) return kBadVgroup;
        unsigned n = 0;
        if (!r.u16(n)) return kBadVgroup;
        Vgroup g;
        g.members.resize(n);
        for (auto &m : g.members)
            if (!r.u16(m.first)) return kBadVgroup;
        for (auto &m : g.members)
            if (!r.u16(m.second)) return kBadVgroup;
        unsigned extag = 0, exref = 0;
        if (!r.text(g.name) || !r.text(g.cls) || !r.u16(extag) || !r.u16(exref)) return kBadVgroup;
        // HDF4 reads the names as C strings: a NUL inside one shortens it, an
        // empty dimension name crashes SDstart.
        if (g.name.find('\0') != std::string::npos || g.cls.find('\0') != std::string::npos) return kNulInName;
        if ((g.cls == "Dim0.0" || g.cls == "UDim0.0") && g.name.empty()) return kBadDimension;
        // A class of the SD interface's families in another version than
        // the one HDF4 reads: it fails on it and keeps the file open.
        for (const char *family : {"CDF", "Var", "Dim", "UDim"}) {
            const std::string f(family);
            if (g.cls.rfind(f, 0) == 0 && g.cls != f + "0.0") return kBadVgroup;
        }
        std::vector<std::pair<unsigned, unsigned>> attributes;
        if (version == 4) {
            uint32_t flags = 0;
            if (!r.u32(flags)) return kBadVgroup;
            if (flags & 1) {
                uint32_t count = 0;
                if (!r.u32(count) || count > r.left() / 4) return kBadVgroup;
                attributes.resize(count);
                for (auto &a : attributes)
                    if (!r.u16(a.first) || !r.u16(a.second)) return kBadVgroup;
            }
        }
        if (r.left() < 5) return kBadVgroup;
        std::map<uint32_t, int> seen;
        for (const auto &[tag, ref] : g.members) {
            if (!has(tag, ref)) return kDanglingMember;
            if (seen[key(tag, ref)]++) return kRepeatedMember;
        }
        for (const auto &[tag, ref] : attributes)
            if (!has(tag, ref)) return kDanglingMember;
        vgroups_.emplace(k & 0xffff, std::move(g));
        return nullptr;
    }

    // Depth-first through the Vgroups inside Vgroups.
    const char *check_cycles() {
        std::map<unsigned, int> state;  // 0 not seen, 1 on the path, 2 done
        std::vector<std::pair<unsigned, size_t>> path;
        for (const auto &[root, g] : vgroups_) {
            if (state[root]) continue;
            state[root] = 1;
            path.push_back({root, 0});
            while (!path.empty()) {
                auto &[ref, next] = path.back();
                const Vgroup &v = vgroups_.at(ref);
                if (next == v.members.size()) {
                    state[ref] = 2;
                    path.pop_back();
                    continue;
                }
                const auto [tag, child] = v.members[next++];
                if (tag != kVgroup) continue;
                if (state[child] == 1) return kCycle;
                if (state[child] == 0) {
                    state[child] = 1;
                    path.push_back({child, 0});
                }
            }
        }
        return nullptr;
    }

    // A dataset's group holds one dimension group per dimension of its
    // dimension record.
    // A dimension is a Vgroup of class "Dim0.0" (of fixed size) or
    // "UDim0.0" (unlimited) holding a Vdata whose first value is its size
    // (and, for a dimension with a scale, the scale's Vdata).
    // HDF4 refuses a fixed size of 0 in SDstart, and keeps the file open
    // when it does; a negative one it hands on as the datasets' size.
    const char *check_dimensions() {
        for (const auto &[ref, g] : vgroups_) {
            if (g.cls != "Dim0.0" && g.cls != "UDim0.0") continue;
            // Its members are Vdatas (headers), one at least: HDF4 loses
            // memory on another member.
            if (g.members.empty()) return kBadDimension;
            for (const auto &[tag, member] : g.members) {
                if (tag != kVdataHeader) return kBadDimension;
                // Its Vdata is the dimension's size (class "DimVal0.1") or
                // its scale ("DimVal0.0"): HDF4 fails on another, and keeps
                // the file open.
                if (const auto c = vdata_class_.find(member);
                    c != vdata_class_.end() && c->second != "DimVal0.0" && c->second != "DimVal0.1")
                    return kBadDimension;
                if (g.cls != "Dim0.0") continue;
                const auto data = elements_.find(key(kVdataData, member));
                if (data == elements_.end() || special(data->second.tag) || data->second.offset < 0) continue;
                Record r({});
                uint32_t size = 0;
                if (!record(data->second, r) || !r.u32(size)) return kUnreadable;
                if (static_cast<int32_t>(size) <= 0) return kEmptyDimension;
            }
        }
        return nullptr;
    }

    const char *check_variables() {
        for (const auto &[ref, g] : vgroups_) {
            if (g.cls != "Var0.0") continue;
            int dims = 0;
            const Element *group = nullptr;
            for (const auto &[tag, member] : g.members) {
                if (tag == kVgroup) {
                    const std::string &c = vgroups_.at(member).cls;
                    dims += c == "Dim0.0" || c == "UDim0.0";
                } else if (tag == kDataGroup || tag == kSdGroup) {
                    if (group) return kRankMismatch;
                    group = &elements_.at(key(tag, member));
                }
            }
            if (!group) continue;
            const auto dim_record = group_dims_.find(group);
            if (dim_record == group_dims_.end()) return kRankMismatch;
            const auto rank = rank_.find(dim_record->second);
            if (rank == rank_.end() || rank->second != dims) return kRankMismatch;
        }
        return nullptr;
    }

    int fd_;
    std::map<uint32_t, Element> elements_;
    std::map<unsigned, Vgroup> vgroups_;
    std::map<unsigned, std::string> vdata_class_;  // by ref, where the header parses
    std::map<const Element *, int> rank_;
    std::map<const Element *, const Element *> group_dims_;
};

}  // namespace

std::string granule_structure_fault(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return kUnreadable;
    struct stat st;
    const char *fault = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? kUnreadable : nullptr;
    if (!fault) {
        try {
            fault = Checker(fd).run();
        } catch (const std::bad_alloc &) {
            fault = kUnreadable;
        }
    }
    close(fd);
    return fault ? fault : std::string();
}

}  // namespace kavu::l1b
