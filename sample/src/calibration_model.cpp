// The calibration model of the writer's library: every answer comes from the
// library's own model, so the command's reports and the writer's files follow
// the rules the library calibrates with.
#include "calibration_model.h"

#include "calibration/model.h"

namespace kavu::caltable {

// The arrays in Parameters are sized with the header's constants but indexed here by elements and
// bands of the library's model, so a difference between the two stops the build instead of
// shifting an index.
static_assert(kBands == kavu::kBands && kElements == kavu::kElements && kScanPositions == kavu::kScanPositions);

namespace {

// The library's kinds have no counterpart of Float64, so layout() never reports that type. The
// return after the switch serves only a value outside the enumeration.
FieldType type_of(kavu::FieldKind kind) {
    switch (kind) {
        case kavu::FieldKind::Int16: return FieldType::Int16;
        case kavu::FieldKind::Int32: return FieldType::Int32;
        case kavu::FieldKind::Float32: return FieldType::Float32;
    }
    return FieldType::Float32;
}

// Flattens each table's field lists into one vector, keeping list order and name order. Every name
// split from a list takes that list's kind, order and read flag.
std::vector<TableSpec> build_layout() {
    std::vector<TableSpec> tables;
    for (const kavu::TableLayout &t : kavu::kTables) {
        TableSpec spec{t.name, {}};
        for (int i = 0; i < t.nlists; ++i) {
            const kavu::FieldList &list = t.lists[i];
            std::string names = list.fields;
            for (std::size_t start = 0;;) {
                const std::size_t comma = names.find(',', start);
                // For "a,b" the first pass has start 0 and comma 1 and takes "a"; the second has
                // start 2 and no comma, and the huge length that npos - start gives is cut by
                // substr to the rest, "b".
                spec.fields.push_back({names.substr(start, comma - start), type_of(list.kind), list.order, list.read});
                // Leaving before the step matters: npos + 1 wraps to 0 and would begin the list
                // again without end.
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        tables.push_back(std::move(spec));
    }
    return tables;
}

}  // namespace

const char *type_name(FieldType type) {
    switch (type) {
        case FieldType::Int16: return "int16";
        case FieldType::Int32: return "int32";
        case FieldType::Float32: return "float32";
        case FieldType::Float64: return "float64";
    }
    return "?";
}

const std::vector<TableSpec> &layout() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<TableSpec> tables = build_layout();
    return tables;
}

ReferenceTime reference_time(int16_t syear, int16_t sday, int16_t eday, int32_t msec) {
    const kavu::ReferenceTime r = kavu::reference_time(syear, sday, eday, msec);
    return {r.year, r.day, r.msec, static_cast<ReferenceRule>(r.rule)};
}

Coverage coverage(const Period &e, const ReferenceTime &r) {
    // The model takes the reference time first, then the entry's start, then its end. The cast
    // relies on equal enumerator numbers, asserted at the end of the file.
    return static_cast<Coverage>(
        kavu::coverage(r.year, r.day, r.msec, e.syear, e.sday, e.smsec, e.eyear, e.eday, e.emsec));
}

bool covers(Coverage c) { return kavu::covers(static_cast<kavu::Coverage>(c)); }

double minutes_since_entry(int16_t year, int16_t day, int32_t msec, int16_t cal_year, int16_t cal_day,
                           int32_t cal_msec) {
    return kavu::minutes_since_entry(year, day, msec, cal_year, cal_day, cal_msec);
}

float trend_gain(const Parameters &p, int b, double t) {
    // The model takes the square of the time as its own argument. The band is not checked and must
    // lie in 0 to kBands - 1.
    return kavu::long_term_gain(p.t_const[b], p.t_linear[b], p.t_quadratic[b], p.mirror[b], t, t * t);
}

float element_gain(const Parameters &p, int b, int det, double t, int32_t temp) {
    const int e = kavu::element_of(det);
    // Slopes lie band after band: with 96 elements, band 2 and element 5 give index 197. The
    // divisor comes from the model by band and element; p.egain is not read.
    return kavu::band_gain(trend_gain(p, b, t), p.tempcorr[b], kavu::temperature_term(temp),
                           p.slopes[b * kElements + e], kavu::egain_divisor(b, e));
}

float dark_count(const Parameters &p, int b, int det) { return p.dcs[b * kElements + kavu::element_of(det)]; }

float calibrated_value(const Parameters &p, int b, int det, double minutes, int32_t temp, int16_t count) {
    return kavu::calibrate_count(count, dark_count(p, b, det), element_gain(p, b, det, minutes, temp));
}

int covering_entry(const Period *first, std::size_t count, std::size_t stride, const ReferenceTime &ref) {
    const char *base = reinterpret_cast<const char *>(first);
    return kavu::highest_covering(static_cast<int32_t>(count), [&](int32_t i) {
        // Steps in bytes because the periods may sit inside larger records, as in select_entry(),
        // where indexing first[i] would land among an entry's parameters.
        const Period &e = *reinterpret_cast<const Period *>(base + static_cast<std::size_t>(i) * stride);
        return covers(coverage(e, ref));
    });
}

// The enumerations of the header mirror the model's, one for one.
template <typename A, typename B>
constexpr bool same(A a, B b) {
    return static_cast<int>(a) == static_cast<int>(b);
}
static_assert(same(ReferenceRule::SameDay, kavu::ReferenceRule::SameDay) &&
              same(ReferenceRule::Afternoon, kavu::ReferenceRule::Afternoon) &&
              same(ReferenceRule::EndDay, kavu::ReferenceRule::EndDay) &&
              same(ReferenceRule::EndDayNewYear, kavu::ReferenceRule::EndDayNewYear));
// coverage() casts from the model's enumeration and covers() casts back, so a renumbering on
// either side would change verdicts silently without this check. A new enumerator needs its own
// pair here.
static_assert(same(Coverage::OpenStarted, kavu::Coverage::OpenStarted) &&
              same(Coverage::OpenNotStarted, kavu::Coverage::OpenNotStarted) &&
              same(Coverage::EndsAfter, kavu::Coverage::EndsAfter) && same(Coverage::Ended, kavu::Coverage::Ended) &&
              same(Coverage::WholeYear, kavu::Coverage::WholeYear) &&
              same(Coverage::EndsBeforeStart, kavu::Coverage::EndsBeforeStart) &&
              same(Coverage::StartsLaterDay, kavu::Coverage::StartsLaterDay) &&
              same(Coverage::SameYearEndsAfter, kavu::Coverage::SameYearEndsAfter) &&
              same(Coverage::SameYearEnded, kavu::Coverage::SameYearEnded) &&
              same(Coverage::StartsLaterYear, kavu::Coverage::StartsLaterYear));

}  // namespace kavu::caltable
