// kavu caltable make | sample | list | select | trend
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "calfile.h"
#include "caltable_writer.h"
#include "safe_output.h"
#include "commands.h"
#include "kavu.h"

namespace kavu::tool {

namespace {

using nlohmann::json;
namespace ct = kavu::caltable;

// ---- The JSON description of a calibration table file ----------------

struct Reader {
    std::string where;  // "DESC.json: entry 2"

    // Puts the entry's position before the message. Being noreturn, it can end a branch of a
    // function that must otherwise set or return a value, as in the final else of per_band.
    [[noreturn]] void bad(const std::string &what) const { fail(where + ": " + what); }

    float number(const json &v, const std::string &key) const {
        if (!v.is_number()) bad("\"" + key + "\" must hold numbers");
        double d = v.get<double>();
        // The range test must come before the cast, because converting a double beyond float's
        // range is undefined. So 1e39 is refused, while 0.1 passes and is rounded to the nearest
        // float.
        if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) bad("\"" + key + "\" holds a value outside single precision");
        return static_cast<float>(d);
    }

    // A per-band array: one number for every band, or 8 numbers.
    void per_band(const json &entry, const std::string &key, float *out) const {
        // at() relies on the key being there; parse_description checks the required names before
        // it calls this.
        const json &v = entry.at(key);
        if (v.is_number()) {
            for (int b = 0; b < kBands; ++b) out[b] = number(v, key);
        } else if (v.is_array() && v.size() == kBands) {
            for (int b = 0; b < kBands; ++b) out[b] = number(v[b], key);
        } else {
            bad("\"" + key + "\" must be a number or an array of 8 numbers (one per band)");
        }
    }

    // A per-element array: one number, 8 per-band constants, 8 arrays of 96
    // (band by band), or 768 numbers (index band * 96 + element).
    void per_element(const json &entry, const std::string &key, float *out) const {
        // Fills the 768 floats at out in band order, whichever of the four shapes the description
        // uses. The outer length tells the shapes apart: 8 means one item per band, 768 a flat
        // list.
        const json &v = entry.at(key);
        const std::string shapes = "\"" + key +
            "\" must be a number, 8 numbers (one per band), 8 arrays of 96 numbers or 768 "
            "numbers";
        if (v.is_number()) {
            for (int i = 0; i < kBands * kElements; ++i) out[i] = number(v, key);
        } else if (v.is_array() && v.size() == kBands) {
            for (int b = 0; b < kBands; ++b) {
                // Each band's item is judged by itself, so constants and arrays of 96 may be mixed
                // in one list. Element 5 of band 2 lands at 2 * 96 + 5 = 197.
                const json &band = v[b];
                if (band.is_number()) {
                    for (int e = 0; e < kElements; ++e) out[b * kElements + e] = number(band, key);
                } else if (band.is_array() && band.size() == kElements) {
                    for (int e = 0; e < kElements; ++e) out[b * kElements + e] = number(band[e], key);
                } else {
                    bad(shapes);
                }
            }
        } else if (v.is_array() && v.size() == kBands * kElements) {
            for (int i = 0; i < kBands * kElements; ++i) out[i] = number(v[i], key);
        } else {
            bad(shapes);
        }
    }

    // Accepts both spellings of a time. The object form is checked here, then rewritten as text,
    // so that both forms end in parse_day_time and meet the same rules there.
    DayTime time(const json &v, const std::string &key, bool msec_optional) const {
        if (v.is_string()) return parse_day_time(v.get<std::string>(), where + ": \"" + key + "\"", msec_optional);
        if (!v.is_object())
            bad("\"" + key + "\" must be a text \"YEAR-DAY-MSEC\" or an object {\"year\", \"day\", \"msec\"}");
        // A misspelt name must be refused: where msec is optional, "msecs" would otherwise be
        // ignored and the time would become midnight.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() != "year" && it.key() != "day" && it.key() != "msec")
                bad("\"" + key + "\" has an unknown member \"" + it.key() + "\"");
        // Fetches one member as a whole number; an absent optional one counts as 0. A value
        // written as 5.0 is refused, since JSON parsing stores it as floating point.
        auto integer = [&](const char *name, bool required) -> long long {
            if (!v.contains(name)) {
                if (required) bad("\"" + key + "\" lacks \"" + name + "\"");
                return 0;
            }
            const json &x = v.at(name);
            if (!x.is_number_integer()) bad("\"" + key + "." + name + "\" must be an integer");
            return x.get<long long>();
        };
        long long year = integer("year", true), day = integer("day", true), ms = integer("msec", !msec_optional);
        // 32767 is the largest year that fits the int16_t fields of an entry, and 86399999 is the
        // last millisecond of a 24-hour day.
        if (year < 1 || year > 32767 || day < 1 || day > 366 || ms < 0 || ms > 86399999)
            bad("\"" + key + "\" is outside year 1..32767, day 1..366, msec 0..86399999");
        // The milliseconds are now always written out, so the parser need not treat them as
        // optional: year 2021, day 172 without msec becomes "2021-172-0".
        return parse_day_time(strprintf("%lld-%lld-%lld", year, day, ms), where + ": \"" + key + "\"", false);
    }

    // A date without a time of day: "YEAR-DAY" or {"year", "day"}.
    DayTime date(const json &v, const std::string &key) const {
        const std::string forms = "\"" + key + "\" must be a date \"YEAR-DAY\" or an object {\"year\", \"day\"}";
        if (v.is_string()) {
            // parse_day_time is called below with milliseconds optional, not forbidden, so a third
            // part has to be caught here: "2021-172-0" is refused.
            if (split_on(v.get<std::string>(), '-').size() != 2) bad(forms);
            return parse_day_time(v.get<std::string>(), where + ": \"" + key + "\"", true);
        }
        // Likewise for the object form: time() knows the member msec and would accept it.
        if (!v.is_object() || v.contains("msec")) bad(forms);
        return time(v, key, true);
    }
};

// Refuses a JSON object that names a member twice: the parser would keep
// the last silently.  Tracks the objects and arrays open around each key to
// say where.
class DuplicateKeys {
  public:
    // The object gathers state while the parser runs, so each parse needs a new one.
    explicit DuplicateKeys(std::string path) : path_(std::move(path)) {}

    // The parser calls this at each step through the text. Returning true keeps the value just
    // read; a duplicate leaves through fail instead.
    bool operator()(int, json::parse_event_t event, json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                // The label has to be taken before the push: it describes the new container by its
                // place in the enclosing one, and in an array it also advances that array's index.
                std::string label = label_of_next();
                frames_.push_back({event == json::parse_event_t::object_start, {}, std::move(label), {}, 0});
            } break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: frames_.pop_back(); break;
            case json::parse_event_t::key: {
                Frame &f = frames_.back();
                f.key = parsed.get<std::string>();
                // The set belongs to one object, so the same name may appear again in a nested
                // object or in the next entry.
                if (!f.keys.insert(f.key).second) fail(where() + "duplicate member \"" + f.key + "\"");
                break;
            }
            case json::parse_event_t::value:
                // Without this step a container after plain values would get too low an index: in
                // [1, {}] the object must be called [1], not [0].
                label_of_next();  // counts the element of an array
                break;
        }
        return true;
    }

  private:
    // One open object or array. The fields are filled by position in operator(), so their order
    // matters there.
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string label;  // how the container is named in messages
        std::string key;    // the member being read, in an object
        size_t index = 0;   // the element being read, in an array
    };

    // The label of the value that starts now in the innermost container.
    std::string label_of_next() {
        // The outermost value has no container and therefore no label.
        if (frames_.empty()) return "";
        Frame &f = frames_.back();
        // The top-level "entries" gets an empty label, which where() leaves out, because its
        // elements already name themselves "entry 0", "entry 1" and so on.
        if (f.object) return frames_.size() == 1 && f.key == "entries" ? "" : "\"" + f.key + "\"";
        const std::string i = std::to_string(f.index++);
        // Two open frames under the key "entries" mean that the innermost one is the entries array
        // itself. Deeper arrays, and those under another key, use the bracketed form.
        if (frames_.size() == 2 && frames_[0].key == "entries") return "entry " + i;
        // Appended rather than "[" + i + "]": GCC 12 at -O3 warns falsely
        // (-Wrestrict) on that chain of temporaries.
        std::string label = "[";
        label += i;
        label += ']';
        return label;
    }

    // Joins the labels from the outside in. A second "msec" in the start object of entry 2 gives:
    // DESC.json: entry 2: "start": duplicate member "msec".
    std::string where() const {
        std::string w = path_ + ": ";
        for (const Frame &f : frames_)
            if (!f.label.empty()) w += f.label + ": ";
        return w;
    }

    std::string path_;
    // The containers open at this moment, outermost first. It is empty before the top-level value
    // starts and again after it ends.
    std::vector<Frame> frames_;
};

// Reads and checks the whole description before returning, and keeps the entries in the order of
// the file. The first fault ends the command with a message that names its place.
std::vector<ct::Entry> parse_description(const std::string &path) {
    std::vector<char> bytes = read_file(path);
    json doc;
    try {
        doc = json::parse(bytes.begin(), bytes.end(), DuplicateKeys(path));
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        // nlohmann's texts start with "[json.exception.parse_error.101] ".
        auto pos = what.find("] ");
        if (pos != std::string::npos) what = what.substr(pos + 2);
        fail(path + ": malformed JSON: " + what);
    }
    // contains() must come before the brackets: on a document that isn't const, operator[] would
    // add a missing "entries" as null.
    if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array())
        fail(path + ": the description must be an object with an array \"entries\"");
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "entries" && it.key() != "comment") fail(path + ": unknown member \"" + it.key() + "\"");
    const json &list = doc["entries"];
    if (list.empty()) fail(path + ": \"entries\" is empty; a table needs at least one entry");

    // The names an entry may have. Those missing from the required list below are end, entry_date
    // and comment; a new field must be added here, and there too if it is mandatory.
    static const std::set<std::string> keys = {"start",    "end",    "entry_date", "comment",  "egain",
                                               "eoffset",  "mirror", "t_const",    "t_linear", "t_quadratic",
                                               "tempcorr", "slopes", "dcs",        "scan_mod"};
    static const char *required[] = {"start",       "egain",    "eoffset", "mirror", "t_const", "t_linear",
                                     "t_quadratic", "tempcorr", "slopes",  "dcs",    "scan_mod"};
    std::vector<ct::Entry> entries;
    for (size_t i = 0; i < list.size(); ++i) {
        Reader r{path + ": entry " + std::to_string(i)};
        const json &j = list[i];
        if (!j.is_object()) r.bad("must be an object");
        // Unknown names are looked for before missing ones, so a misspelt "slope" is reported as
        // such and not as a lack of "slopes".
        for (auto it = j.begin(); it != j.end(); ++it)
            if (!keys.count(it.key())) r.bad("unknown member \"" + it.key() + "\"");
        for (const char *k : required)
            if (!j.contains(k)) r.bad(std::string("lacks \"") + k + "\"");

        // make_unique value-initialises the entry, so fields that the description leaves out hold
        // their initial values and not leftover memory.
        auto e = std::make_unique<ct::Entry>();
        DayTime start = r.time(j["start"], "start", false);
        e->syear = static_cast<int16_t>(start.year);
        e->sday = static_cast<int16_t>(start.day);
        e->smsec = start.msec;
        // A missing end and an explicit null mean the same: the three end fields keep their
        // initial values.
        if (j.contains("end") && !j["end"].is_null()) {
            DayTime end = r.time(j["end"], "end", false);
            // Compares year, then day, then millisecond. An end equal to the start is accepted;
            // with a start of 2021-172-5000, an end of 2021-172-4999 is refused.
            if (end.year < start.year ||
                (end.year == start.year && (end.day < start.day || (end.day == start.day && end.msec < start.msec))))
                r.bad("\"end\" lies before \"start\"");
            e->eyear = static_cast<int16_t>(end.year);
            e->eday = static_cast<int16_t>(end.day);
            e->emsec = end.msec;
        }
        // An entry without its own date is dated by the day on which it starts. A given date is
        // not compared with start or end.
        DayTime dated = start;
        if (j.contains("entry_date")) dated = r.date(j["entry_date"], "entry_date");
        e->entry_year = static_cast<int16_t>(dated.year);
        e->entry_day = static_cast<int16_t>(dated.day);

        r.per_band(j, "egain", e->egain);
        e->eoffset = r.number(j["eoffset"], "eoffset");
        r.per_band(j, "mirror", e->mirror);
        r.per_band(j, "t_const", e->t_const);
        r.per_band(j, "t_linear", e->t_linear);
        r.per_band(j, "t_quadratic", e->t_quadratic);
        r.per_band(j, "tempcorr", e->tempcorr);
        r.per_element(j, "slopes", e->slopes);
        r.per_element(j, "dcs", e->dcs);
        const json &sm = j["scan_mod"];
        // As with the band arrays, a single number is spread over the whole array; otherwise the
        // length must match exactly.
        if (sm.is_number()) {
            for (float &v : e->scan_mod) v = r.number(sm, "scan_mod");
        } else if (sm.is_array() && sm.size() == kScanPositions) {
            for (int k = 0; k < kScanPositions; ++k) e->scan_mod[k] = r.number(sm[k], "scan_mod");
        } else {
            r.bad("\"scan_mod\" must be a number or an array of 1044 numbers");
        }
        entries.push_back(*e);
    }
    return entries;
}

// The table goes to a temporary name beside OUT and replaces OUT only once
// it is complete: an interrupted or failed write leaves OUT as it was.
void write_entries(const std::string &out, const std::vector<ct::Entry> &entries,
                   const std::vector<std::string> &inputs = {}) {
    // If the write below fails, control leaves before commit().
    OutputFile file(out, OutputFile::Mode::ByName, inputs);  // HDF4 creates the file by name
    std::string error;
    if (!ct::write_caltable(file.temp_path(), entries, &error))
        fail("cannot write " + out + ": " + error + kavu::output::full_disk_note(out));
    file.commit();
}

// The file's entries, each with its period, for list and select.
void print_entries(const std::vector<EntryTime> &entries) {
    // The widths here must match those of the rows below. Entries are numbered from 0, as in the
    // messages about a description, and days are padded to three digits, so day 5 shows as 005.
    std::printf("  %5s  %-44s  %-44s  %s\n", "entry", "start", "end", "dated");
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryTime &e = entries[i];
        std::printf("  %5zu  %-44s  %-44s  %d-%03d\n", i, start_text(e).c_str(), end_text(e).c_str(), e.entry_year,
                    e.entry_day);
    }
}

}  // namespace

int caltable_make(const std::string &out, const std::string &description) {
    // Parsing comes first, so a faulty description ends the command before the output is opened.
    std::vector<ct::Entry> entries = parse_description(description);
    write_entries(out, entries, {description});
    std::printf("wrote %s: %zu calibration entr%s\n", out.c_str(), entries.size(), entries.size() == 1 ? "y" : "ies");
    return 0;
}

int caltable_sample(const std::string &out) {
    std::vector<ct::Entry> entries = ct::sample_entries();
    write_entries(out, entries);
    std::printf("wrote %s: %zu calibration entries (the demo's sample table)\n", out.c_str(), entries.size());
    return 0;
}

int caltable_list(const std::string &file) {
    CheckReport r = check_caltable(file);
    std::printf("%s: %zu calibration entr%s\n", file.c_str(), r.entries.size(), r.entries.size() == 1 ? "y" : "ies");
    if (!r.entries.empty()) print_entries(r.entries);
    std::printf("tables:\n");
    for (const auto &t : r.tables) std::printf("  %s\n", t.c_str());
    for (const auto &w : r.warnings) std::printf("warning: %s\n", w.c_str());
    for (const auto &p : r.problems) std::printf("problem: %s\n", p.c_str());
    // The problems alone decide the outcome; a table with mere warnings still returns 0.
    if (r.problems.empty()) {
        std::printf(
            "check: every table present with equal record counts, every field of the expected type and "
            "size, every entry readable by the library\n");
        return 0;
    }
    // Sends the listing out before the failure is raised, so that "listed above" holds even when
    // stdout is a buffered pipe or file.
    std::fflush(stdout);
    fail(file + ": " + std::to_string(r.problems.size()) + " problem" + (r.problems.size() == 1 ? "" : "s") +
         " found (listed above)");
}

// Answers the question twice: first by walking the entries and explaining each verdict, then by
// asking the library. Both get the same start, end day and millisecond, so the answers can be
// compared.
int caltable_select(const SelectOptions &o) {
    DayTime start = parse_day_time(o.start, "--start", true);
    // Without an end day, the data are taken to end on the day they start.
    const DayTime end = o.end_day ? parse_end_date(*o.end_day, start) : DayTime{start.year, start.day, 0};
    const int end_day = end.day;
    // --msec overrides the time of day in --start: 2021-172-5000 with --msec 7000 looks up 7000.
    long long msec = o.msec.value_or(start.msec);
    if (msec < 0 || msec > 86399999) fail("--msec: " + std::to_string(msec) + " is outside 0..86399999");

    std::vector<EntryTime> entries = read_entry_times(o.file);
    const caltable::ReferenceTime ref =
        caltable::reference_time(static_cast<int16_t>(start.year), static_cast<int16_t>(start.day),
                                 static_cast<int16_t>(end_day), static_cast<int32_t>(msec));
    std::printf("data: start %s, end %s, line at %lld ms of day\n", day_text(start).c_str(), day_text(end).c_str(),
                msec);
    std::printf("reference time: %s\n  because %s\n", format_day_time({ref.year, ref.day, ref.msec}).c_str(),
                reference_rule_text(ref.rule).c_str());
    std::printf("entries, examined from the last to the first (the first that covers wins):\n");
    // Stays -1 when the walk finds no entry that covers the reference time.
    long long expected = -1;
    // The test comes before the decrement because size_t cannot go below zero: three entries are
    // visited as 2, 1, 0, and an empty list is skipped.
    for (size_t k = entries.size(); k-- > 0;) {
        const caltable::Coverage c = caltable::coverage(entries[k], ref);
        const bool ok = caltable::covers(c);
        std::printf("  %3zu  %s .. %s\n       %s: %s\n", k, start_text(entries[k]).c_str(),
                    end_text(entries[k]).c_str(), ok ? "covers" : "does not cover", coverage_text(c).c_str());
        if (ok) {
            expected = static_cast<long long>(k);
            break;
        }
    }

    // The library's own choice, as its calibration makes it.
    kavu_cal_entry chosen;
    const int32_t rc =
        kavu_cal_select_entry(o.file.c_str(), static_cast<int16_t>(start.year), static_cast<int16_t>(start.day),
                              static_cast<int16_t>(end_day), static_cast<int32_t>(msec), &chosen, nullptr);
    // Folds the entry's index and the failure code into one number. This works because failure
    // codes are told from indexes by being negative.
    const int32_t index = rc == KAVU_CAL_OK ? chosen.index : rc;
    if (index < 0) {
        std::printf("get_index_kavu: %d (%s)\n", index, kavu_cal_strerror(index));
        std::fflush(stdout);
        fail(cal_failure(o.file, index, format_day_time({ref.year, ref.day, ref.msec})));
    }
    std::printf("get_index_kavu: entry %d, starting %s\n", index,
                format_day_time({chosen.start_year, chosen.start_day, chosen.start_msec}).c_str());
    // A difference is only reported: the library's choice stands and the command still succeeds.
    if (index != expected)
        std::printf("note: the library's choice differs from the explanation above (entry %lld)\n", expected);
    return 0;
}

// Writes one CSV row for each step from --from to --to: the time, the entry chosen for it and the
// eight band gains.
int caltable_trend(const TrendOptions &o) {
    DayTime from = parse_day_time(o.from, "--from", true);
    DayTime to = parse_day_time(o.to, "--to", true);
    double step_days = 0.0;
    if (!parse_double(o.step, step_days) || step_days <= 0.0)
        fail("--step: '" + o.step + "' is not a positive number of days");
    // Steps are whole milliseconds, so the times are added as exact integers and rounding errors
    // don't build up over a long span. Half a day is 43200000.
    long long step_ms = std::llround(step_days * 86400000.0);
    // A step of 1e-9 days is 0.0864 ms and rounds to 0, which would keep the loop below from ever
    // advancing.
    if (step_ms < 1) fail("--step: '" + o.step + "' is shorter than a millisecond");
    // Puts both times on one scale of milliseconds, day number times 86400000 plus time of day;
    // from_day_number undoes this for each row.
    long long first = day_number(from.year, from.day) * 86400000LL + from.msec;
    long long last = day_number(to.year, to.day) * 86400000LL + to.msec;
    if (last < first) fail("--to lies before --from");
    if (o.det && (*o.det < 0 || *o.det > 95)) fail("--det: " + std::to_string(*o.det) + " is outside 0..95");
    // Checked even when --det is absent, although the temperature is used only by element_gain.
    if (o.temp < -32768 || o.temp > 32767)
        fail("--temp: " + std::to_string(o.temp) + " is outside the 16-bit range -32768..32767");

    check_file(o.file);
    // Stays null when the rows go to stdout; the code below tells the two cases apart by this
    // pointer.
    std::unique_ptr<OutputFile> csv;
    if (!o.out.empty())
        csv = std::make_unique<OutputFile>(o.out, OutputFile::Mode::Stream, std::vector<std::string>{o.file});
    std::FILE *out = csv ? csv->stream() : stdout;
    // Called after each row, so a full disk or a broken pipe ends a long run early. ferror stays
    // set once a write has failed, so one test covers the whole row.
    auto check_output = [&] {
        if (!std::ferror(out)) return;
        if (csv) csv->finish();  // names the error
        check_stdout();
    };
    std::fprintf(out, "year,day,msec,rjd,entry,minutes");
    for (int b = 0; b < kBands; ++b) std::fprintf(out, ",gain%d", b);
    std::fprintf(out, "\n");

    // Parameters by entry index. Neighbouring times mostly share an entry, and this way each entry
    // is read from the file once.
    std::map<int32_t, Params> cache;
    // The end is included if a step lands on it: from day 1 to day 2 in half days gives three
    // rows, while a step of 0.7 gives two.
    for (long long t = first; t <= last; t += step_ms) {
        DayTime now = from_day_number(t / 86400000LL, static_cast<int32_t>(t % 86400000LL));
        kavu_cal_entry chosen;
        // Each row is looked up as data that start and end on the same day.
        const int32_t rc =
            kavu_cal_select_entry(o.file.c_str(), static_cast<int16_t>(now.year), static_cast<int16_t>(now.day),
                                  static_cast<int16_t>(now.day), now.msec, &chosen, nullptr);
        // A time that no entry covers is an expected result and becomes a row with gaps; other
        // failures end the run.
        if (rc != KAVU_CAL_OK && rc != KAVU_CAL_NO_ENTRY) fail(cal_failure(o.file, rc));
        const int32_t index = rc == KAVU_CAL_OK ? chosen.index : rc;
        std::fprintf(out, "%d,%d,%d,%.9f,%d", now.year, now.day, now.msec, rjd_of(now), index < 0 ? -1 : index);
        // The nine commas stand for minutes and eight gains, so this row has 14 columns like the
        // header. Change them together with the number of bands.
        if (index < 0) {
            // Nothing covers this time: empty cells keep the plot's gap.
            std::fprintf(out, ",,,,,,,,,\n");
            check_output();
            continue;
        }
        auto it = cache.find(index);
        if (it == cache.end()) {
            // Stores an empty record first and fills it in place; the iterator then serves the
            // gains below without a second lookup.
            it = cache.emplace(index, Params{}).first;
            read_params(o.file, index, it->second);
        }
        // The age of the chosen entry at this time, counted from its start; both gain functions
        // take it.
        double minutes = minutes_since_entry(static_cast<int16_t>(now.year), static_cast<int16_t>(now.day), now.msec,
                                             chosen.start_year, chosen.start_day, chosen.start_msec);
        std::fprintf(out, ",%.6f", minutes);
        for (int b = 0; b < kBands; ++b) {
            // With --det the gain is that of one element at the given temperature. Without it
            // trend_gain is used, and --temp has no effect.
            float g = o.det ? element_gain(it->second, b, *o.det, minutes, o.temp) : trend_gain(it->second, b, minutes);
            // Nine significant digits are enough to restore a single-precision value exactly.
            std::fprintf(out, ",%.9g", static_cast<double>(g));
        }
        std::fprintf(out, "\n");
        check_output();
    }
    // Reached only after the last row, so a run that fails midway does not commit its partial
    // table.
    if (csv) csv->commit();
    return 0;
}

}  // namespace kavu::tool
