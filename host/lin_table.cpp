/*
 * Moves a linearization table of points (level, volume) between the model's value store, data sets
 * and CSV text. Point k lives in two variables whose names are profile prefixes followed by k, so
 * every path goes through level_name and volume_name. Tables are judged two ways: each value
 * against its variable through value_fault, and the levels as strictly rising. The edit functions
 * build a complete table from the store or from imported rows and return it without storing; the
 * caller then writes it with store_lin_table or store_lin_table_in.
 */
#include "host/lin_table.hpp"

#include <fstream>

#include "host/dataset.hpp"
#include "host/menu_view.hpp"
#include "host/profile.hpp"
#include "host/session_sender.hpp"
#include "host/value_check.hpp"
#include "host/values.hpp"

namespace host {

namespace {

// For example, point 3 becomes the level prefix followed by "3"; the names must match the
// component's variables exactly.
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
    // The index is checked before either value is set, so a bad index never writes half a point.
    if (k < 0 || k >= kLinPoints) throw UsageError("table point " + std::to_string(k) + " is not 0 to 31");
    model.values().set(level_name(k), point.level);
    model.values().set(volume_name(k), point.volume);
}

void check_lin_table(const std::vector<LinPoint>& table) {
    if (table.size() > static_cast<std::size_t>(kLinPoints))
        throw UsageError("the table has " + std::to_string(table.size()) + " rows, at most 32");
    // Levels must rise strictly. For example, levels 0, 5, 5 fail at i = 2, reported as row 3:
    // "level 5 does not rise above 5". A table of zero or one row passes.
    for (std::size_t i = 1; i < table.size(); ++i)
        if (!(table[i].level > table[i - 1].level))
            throw UsageError("row " + std::to_string(i + 1) + ": level " + format_value(table[i].level) +
                             " does not rise above " + format_value(table[i - 1].level));
}

std::vector<LinPoint> read_lin_csv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read '" + path + "'");
    return parse_lin_csv(in, path);
}

std::vector<LinPoint> parse_lin_csv(std::istream& in, const std::string& path) {
    // Rows are the table's rows, numbered from 1 as in every other message about the table (the
    // header and blank lines are not rows); the file's line is added where a line cannot be read.
    std::vector<LinPoint> table;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Removes a carriage return left by CRLF line endings before the line is parsed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are skipped: they still advance the line number but take no row number.
        if (trim_blanks(line).empty()) continue;
        const auto comma = line.find(',');
        // A line without a comma yields two empty values, which are not numbers, so it fails below
        // unless it is the header.
        const auto a = comma == std::string::npos ? ddk::Value() : parse_value(trim_blanks(line.substr(0, comma)));
        const auto b = comma == std::string::npos ? ddk::Value() : parse_value(trim_blanks(line.substr(comma + 1)));
        const std::string row = "row " + std::to_string(table.size() + 1) + " (line " + std::to_string(number) + ")";
        if (!a.is_number() || !b.is_number()) {
            // Only the file's first line may be a non-numeric header; a header on any later line,
            // even after a leading blank line, is an error.
            if (number == 1) continue;  // header
            throw UsageError(path + ": " + row + " is no pair of numbers 'level,volume'");
        }
        // Checked before the row is added, so the row past the limit is the one named in the
        // message.
        if (table.size() == static_cast<std::size_t>(kLinPoints))
            throw UsageError(path + ": " + row + ": the table has at most 32 rows");
        table.push_back({a.number(), b.number()});
    }
    // A file holding only a header or blank lines has no rows and is refused.
    if (table.empty()) throw UsageError(path + ": the table has no rows");
    return table;
}

std::string lin_csv_text(const std::vector<LinPoint>& table) {
    // The table's length: the points up to the last one that is not (0, 0), as an import reads it back.
    std::size_t used = table.size();
    while (used > 0 && table[used - 1].level == 0 && table[used - 1].volume == 0) --used;
    std::string text = "level,volume\n";
    for (std::size_t k = 0; k < used; ++k)
        text += format_value(table[k].level) + ',' + format_value(table[k].volume) + '\n';
    return text;
}

void write_lin_csv(const std::string& path, const std::vector<LinPoint>& table) {
    replace_file(path, lin_csv_text(table), "'" + path + "'");
}


int parse_lin_point(const std::string& text) {
    const auto v = parse_value(trim_blanks(text));
    // The text must parse as an integer within the table's indices; a real such as "3.0" or a
    // negative number is refused.
    if (!v.is_int() || v.as_int() < 0 || v.as_int() >= kLinPoints)
        throw UsageError("table point '" + text + "' is not a number 0 to 31");
    return static_cast<int>(v.as_int());
}

namespace {

// A line per level or volume of rows [first, last) that does not fit its variable.
std::string point_faults(DeviceModel& model, const std::vector<LinPoint>& table, std::size_t first, std::size_t last) {
    std::string faults;
    // The table's size also bounds the loop, so a range running past the table's end is cut short
    // instead of indexing out of bounds.
    for (std::size_t k = first; k < last && k < table.size(); ++k)
        for (const auto& [name, value] : {std::pair{level_name(static_cast<int>(k)), table[k].level},
                                          std::pair{volume_name(static_cast<int>(k)), table[k].volume}}) {
            // A point variable the model does not define is not judged, so a model without some of
            // them still passes.
            if (!model.registry().find(name, ddk::kVariable)) continue;
            const auto fault = value_fault(*model.compute_variable(name), ddk::Value(value));
            // Faults are joined by newlines into one message, each as "row n: name value fault",
            // with rows counted from 1.
            if (!fault.empty())
                faults += (faults.empty() ? "" : "\n") + std::string("row ") + std::to_string(k + 1) + ": " + name +
                          " " + format_value(ddk::Value(value)) + " " + fault;
        }
    return faults;
}

}  // namespace

void check_lin_points(DeviceModel& model, const std::vector<LinPoint>& table) {
    // Judges only whether each value fits its variable; the order of the levels is not checked
    // here.
    if (auto faults = point_faults(model, table, 0, table.size()); !faults.empty()) throw UsageError(faults);
}

void check_lin_table(DeviceModel& model, const std::vector<LinPoint>& table) {
    // Value faults are reported before the rising-level check, so a table failing both reports its
    // values first.
    if (auto faults = point_faults(model, table, 0, table.size()); !faults.empty()) throw UsageError(faults);
    check_lin_table(table);
}

std::vector<LinPoint> lin_edit_point(DeviceModel& model, int k, const LinPoint& point) {
    if (k < 0 || k >= kLinPoints) throw UsageError("table point " + std::to_string(k) + " is not 0 to 31");
    // The edit works on a copy made from the store; the store itself is not changed here.
    auto table = lin_table(model);
    table[static_cast<std::size_t>(k)] = point;
    // Only the point edited is judged: the other points may still be waiting for their values.
    const auto at = static_cast<std::size_t>(k);
    if (auto faults = point_faults(model, table, at, at + 1); !faults.empty()) throw UsageError(faults);
    return table;
}

std::vector<LinPoint> lin_edit_import(DeviceModel& model, const std::vector<LinPoint>& rows) {
    // An empty import is refused before any check, since clearing the whole table this way is not
    // allowed.
    if (rows.empty()) throw UsageError("the table to import has no rows");
    check_lin_table(model, rows);
    // A table of fewer rows is a shorter table: the points after it are cleared.
    std::vector<LinPoint> table(kLinPoints);
    // check_lin_table has already refused more rows than points, so every row fits; points after
    // the rows keep their default.
    for (std::size_t k = 0; k < rows.size() && k < table.size(); ++k) table[k] = rows[k];
    return table;
}

void store_lin_table(DeviceModel& model, const std::vector<LinPoint>& table) {
    // Each point goes through set_lin_point, so its index is checked before both values are
    // written.
    for (std::size_t k = 0; k < table.size(); ++k) set_lin_point(model, static_cast<int>(k), table[k]);
}

void store_lin_table_in(DataSet& data, const std::vector<LinPoint>& table) {
    // Every point is written, trailing (0, 0) points included, unlike the CSV text.
    for (std::size_t k = 0; k < table.size(); ++k) {
        data.set(level_name(static_cast<int>(k)), ddk::Value(table[k].level));
        data.set(volume_name(static_cast<int>(k)), ddk::Value(table[k].volume));
    }
}

}  // namespace host
