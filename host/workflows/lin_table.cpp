#include "host/workflows/lin_table.hpp"

#include <cctype>
#include <fstream>

#include "host/workflows/dataset.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/profile.hpp"
#include "host/methods/session_sender.hpp"
#include "host/workflows/value_check.hpp"
#include "host/model/values.hpp"

namespace host {

namespace {

std::string level_name(int k) { return kProfile.table_level + std::to_string(k); }
std::string volume_name(int k) { return kProfile.table_volume + std::to_string(k); }

}  // namespace

std::vector<LinPoint> lin_table(DeviceModel& model) {
    std::vector<LinPoint> table(kLinPoints);
    for (int k = 0; k < kLinPoints; ++k) {
        table[k].level = model.values().get(level_name(k)).number();
        table[k].volume = model.values().get(volume_name(k)).number();
    }
    return table;
}

void set_lin_point(DeviceModel& model, int k, const LinPoint& point) {
    if (k < 0 || k >= kLinPoints) throw UsageError("table point " + std::to_string(k) + " is not 0 to " + std::to_string(kLinPoints - 1));
    model.values().set(level_name(k), point.level);
    model.values().set(volume_name(k), point.volume);
}

void check_lin_table(const std::vector<LinPoint>& table) {
    if (table.size() > static_cast<std::size_t>(kLinPoints))
        throw UsageError("the table has " + std::to_string(table.size()) + " rows, at most " + std::to_string(kLinPoints));
    for (std::size_t i = 1; i < table.size(); ++i)
        if (!(table[i].level > table[i - 1].level))
            throw UsageError("row " + std::to_string(i + 1) + ": level " + format_value(table[i].level) +
                             " does not rise above " + format_value(table[i - 1].level));
}

LinCsv read_lin_csv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read '" + path + "'");
    return parse_lin_csv_file(in, path);
}

namespace {

std::vector<std::string> split_fields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto at = line.find(separator, start);
        fields.push_back(trim_blanks(line.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) return fields;
        start = at + 1;
    }
}

// A field as a number: in a file separated by semicolons the decimal sign may be a comma.
ddk::Value csv_number(std::string field, char separator) {
    if (separator == ';')
        for (auto& c : field)
            if (c == ',') c = '.';
    return parse_value(field);
}

// The unit a header field names in brackets ("level [ft]"), or empty.
std::string header_unit(const std::string& field) {
    const auto open = field.rfind('[');
    if (open == std::string::npos || field.empty() || field.back() != ']') return {};
    return trim_blanks(field.substr(open + 1, field.size() - open - 2));
}

}  // namespace

LinCsv parse_lin_csv_file(std::istream& in, const std::string& path) {
    // Rows are the table's rows, numbered from 1 as in every other message about the table (the
    // header and blank lines are not rows); the file's line is added where a line cannot be read.
    // The separator is the first line's: a semicolon (decimal commas then) or a comma.
    LinCsv out;
    std::string line;
    int number = 0;
    char separator = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim_blanks(line).empty()) continue;
        const bool first = separator == 0;
        if (first) separator = line.find(';') != std::string::npos ? ';' : ',';
        const auto fields = split_fields(line, separator);
        if (first) {
            // A header is a first line of which no field reads as a number; a line with a number
            // is a row, good or bad, never dropped.
            bool any_number = false;
            for (const auto& f : fields) any_number = any_number || csv_number(f, separator).is_number();
            if (!any_number) {
                if (fields.size() == 2) {
                    out.level_unit = header_unit(fields[0]);
                    out.volume_unit = header_unit(fields[1]);
                }
                continue;
            }
        }
        const auto a = fields.size() == 2 ? csv_number(fields[0], separator) : ddk::Value();
        const auto b = fields.size() == 2 ? csv_number(fields[1], separator) : ddk::Value();
        const std::string row = "row " + std::to_string(out.rows.size() + 1) + " (line " + std::to_string(number) + ")";
        if (!a.is_number() || !b.is_number())
            throw UsageError(path + ": " + row + " is no pair of numbers 'level" + separator + "volume'");
        if (out.rows.size() == static_cast<std::size_t>(kLinPoints))
            throw UsageError(path + ": " + row + ": the table has at most " + std::to_string(kLinPoints) + " rows");
        out.rows.push_back({a.number(), b.number()});
    }
    if (out.rows.empty()) throw UsageError(path + ": the table has no rows");
    return out;
}

std::vector<LinPoint> parse_lin_csv(std::istream& in, const std::string& path) {
    return parse_lin_csv_file(in, path).rows;
}

LinUnits lin_units(DeviceModel& model) {
    LinUnits units;
    if (model.registry().has(kProfile.table_level_unit_of, ddk::kVariable))
        units.level = trim_blanks(unit_text(model, kProfile.table_level_unit_of));
    if (model.registry().has(kProfile.table_volume_unit_of, ddk::kVariable))
        units.volume = trim_blanks(unit_text(model, kProfile.table_volume_unit_of));
    return units;
}

void check_lin_units(const LinCsv& csv, const LinUnits& table, const std::string& source) {
    const struct {
        const char* what;
        const std::string& file;
        const std::string& here;
        const char* variable;
    } sides[] = {{"levels", csv.level_unit, table.level, kProfile.table_level_unit_of},
                 {"volumes", csv.volume_unit, table.volume, kProfile.table_volume_unit_of}};
    for (const auto& s : sides) {
        if (s.file.empty() || s.file == s.here) continue;
        if (s.here.empty())
            throw UsageError(source + ": the file's " + s.what + " are in " + s.file + ", and the unit of the table's " +
                             s.what + " (that of " + s.variable + ") is not known");
        throw UsageError(source + ": the file's " + s.what + " are in " + s.file + ", the table's in " + s.here +
                         " (the unit of " + s.variable + "): convert the file or change the unit first");
    }
}

std::string lin_csv_text(const std::vector<LinPoint>& table, const LinUnits& units) {
    // The table's length: the points up to the last one that is not (0, 0), as an import reads it back.
    const std::size_t used = lin_table_length(table);
    const auto column = [](const char* name, const std::string& unit) {
        return unit.empty() ? std::string(name) : std::string(name) + " [" + unit + "]";
    };
    std::string text = column("level", units.level) + ',' + column("volume", units.volume) + '\n';
    for (std::size_t k = 0; k < used; ++k)
        text += format_value(table[k].level) + ',' + format_value(table[k].volume) + '\n';
    return text;
}

std::size_t lin_table_length(const std::vector<LinPoint>& table) {
    std::size_t used = table.size();
    while (used > 0 && table[used - 1].level == 0 && table[used - 1].volume == 0) --used;
    return used;
}

void write_lin_csv(const std::string& path, const std::vector<LinPoint>& table, const LinUnits& units) {
    replace_file(path, lin_csv_text(table, units), "'" + path + "'");
}


std::string lin_state_words(const std::string& state) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"EXIT_READ_TABLE", "the table was read from the device"},
        {"EXIT_WRITE_TABLE", "the table was written to the device"},
        {"INVALID", "the device refused the transfer"},
        {"IDLE", "no transfer ran"},
        {"UPLOAD_CANCELED", "the read was cancelled"},
        {"DOWNLOAD_CANCELED", "the write was cancelled"},
    };
    const auto text = trim_blanks(state);
    for (const auto& [raw, words] : kWords)
        if (text == raw) return words;
    std::string lower;
    for (char c : text) lower += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

int parse_lin_point(const std::string& text) {
    const auto v = parse_value(trim_blanks(text));
    if (!v.is_int() || v.as_int() < 0 || v.as_int() >= kLinPoints)
        throw UsageError("table point '" + text + "' is not a number 0 to " + std::to_string(kLinPoints - 1));
    return static_cast<int>(v.as_int());
}

namespace {

// A line per level or volume of rows [first, last) that does not fit its variable.
std::string point_faults(DeviceModel& model, const std::vector<LinPoint>& table, std::size_t first, std::size_t last) {
    std::string faults;
    for (std::size_t k = first; k < last && k < table.size(); ++k)
        for (const auto& [name, value] : {std::pair{level_name(static_cast<int>(k)), table[k].level},
                                          std::pair{volume_name(static_cast<int>(k)), table[k].volume}}) {
            if (!model.registry().has(name, ddk::kVariable)) continue;
            const auto fault = value_fault(*model.compute_variable(name), ddk::Value(value));
            if (!fault.empty())
                faults += (faults.empty() ? "" : "\n") + std::string("row ") + std::to_string(k + 1) + ": " + name +
                          " " + format_value(ddk::Value(value)) + " " + fault;
        }
    return faults;
}

}  // namespace

void check_lin_order(const std::vector<LinPoint>& table) {
    // The table is its points up to the last that is not (0, 0): a point set beyond points still
    // (0, 0) would make a table whose levels do not rise, which no entry path takes.
    const auto used = lin_table_length(table);
    try {
        check_lin_table(std::vector<LinPoint>(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(used)));
    } catch (const UsageError& e) {
        throw UsageError(std::string(e.what()) + " (a table's levels rise from its first point to the last that is "
                         "not (0, 0); points are numbered from 0, rows from 1)");
    }
}

void check_lin_points(DeviceModel& model, const std::vector<LinPoint>& table) {
    if (auto faults = point_faults(model, table, 0, table.size()); !faults.empty()) throw UsageError(faults);
}

void check_lin_table(DeviceModel& model, const std::vector<LinPoint>& table) {
    if (auto faults = point_faults(model, table, 0, table.size()); !faults.empty()) throw UsageError(faults);
    check_lin_table(table);
}

std::vector<LinPoint> lin_edit_point(DeviceModel& model, int k, const LinPoint& point) {
    if (k < 0 || k >= kLinPoints) throw UsageError("table point " + std::to_string(k) + " is not 0 to " + std::to_string(kLinPoints - 1));
    auto table = lin_table(model);
    table[static_cast<std::size_t>(k)] = point;
    // Only the point edited is judged: the other points may still be waiting for their values.
    const auto at = static_cast<std::size_t>(k);
    if (auto faults = point_faults(model, table, at, at + 1); !faults.empty()) throw UsageError(faults);
    check_lin_order(table);
    return table;
}

std::vector<LinPoint> lin_edit_import(DeviceModel& model, const std::vector<LinPoint>& rows) {
    if (rows.empty()) throw UsageError("the table to import has no rows");
    check_lin_table(model, rows);
    // A table of fewer rows is a shorter table: the points after it are cleared.
    std::vector<LinPoint> table(kLinPoints);
    for (std::size_t k = 0; k < rows.size() && k < table.size(); ++k) table[k] = rows[k];
    return table;
}

void store_lin_table(DeviceModel& model, const std::vector<LinPoint>& table) {
    for (std::size_t k = 0; k < table.size(); ++k) set_lin_point(model, static_cast<int>(k), table[k]);
}

void store_lin_table_in(DataSet& data, const std::vector<LinPoint>& table) {
    for (std::size_t k = 0; k < table.size(); ++k) {
        data.set(level_name(static_cast<int>(k)), ddk::Value(table[k].level));
        data.set(volume_name(static_cast<int>(k)), ddk::Value(table[k].volume));
    }
}

}  // namespace host
