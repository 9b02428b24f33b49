// The linearisation table: points of level and volume (as many as the profile says), checked, read from and written to CSV,
// and moved to and from the device by the component's table-transfer methods.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "host/workflows/dataset.hpp"
#include "host/link/session.hpp"
#include "host/workflows/profile.hpp"
#include "host/workflows/workflow_types.hpp"

namespace host {

struct LinPoint {
    double level = 0;
    double volume = 0;
};
// The table's size, for every part of the host and for the browser's page (the API tells it).
inline constexpr int kLinPoints = kProfile.table_points;

// The table as the store holds it (point k: level and volume variables of the profile).
std::vector<LinPoint> lin_table(DeviceModel& model);
void set_lin_point(DeviceModel& model, int k, const LinPoint& point);
// A point's number as a user gives it ("7", "07", "+7"); throws UsageError unless 0 to 31.
int parse_lin_point(const std::string& text);
// Levels must rise from row to row; throws UsageError naming the first row (from 1) that does not.
void check_lin_table(const std::vector<LinPoint>& table);
// The same, and every level and volume against its variable as computed now (a float that fits,
// within its limits); throws UsageError with a line per bad value.
void check_lin_table(DeviceModel& model, const std::vector<LinPoint>& table);
// Every level and volume against its variable alone; throws UsageError with a line per bad value.
void check_lin_points(DeviceModel& model, const std::vector<LinPoint>& table);
// The units of the table's levels and volumes as shown ("m", "usgal"); empty when not known.
struct LinUnits {
    std::string level, volume;
};
// The units the table is in now: those of the measured level and of the measured value.
LinUnits lin_units(DeviceModel& model);

// A table's CSV file: its rows and the units its header names ("level [ft],volume [usgal]").
struct LinCsv {
    std::vector<LinPoint> rows;
    std::string level_unit, volume_unit;  // empty when the header names none
};
// "level,volume" rows, 1 to 32, or "level;volume" rows with decimal commas (the first line's
// separator holds for the file). The first line is a header when none of its fields reads as a
// number. Rows are numbered from 1, the header not counted, in every message.
LinCsv read_lin_csv(const std::string& path);
LinCsv parse_lin_csv_file(std::istream& in, const std::string& source);
std::vector<LinPoint> parse_lin_csv(std::istream& in, const std::string& source);
// Refuses (UsageError naming both) a file whose header names another unit than the table's.
void check_lin_units(const LinCsv& csv, const LinUnits& table, const std::string& source);
// The table's length: its points up to the last that is not (0, 0).
std::size_t lin_table_length(const std::vector<LinPoint>& table);
// Those points as CSV text, the header naming the units where they are known.
std::string lin_csv_text(const std::vector<LinPoint>& table, const LinUnits& units = {});
// Writes lin_csv_text to a file.
void write_lin_csv(const std::string& path, const std::vector<LinPoint>& table, const LinUnits& units = {});
// Refuses (UsageError naming the row) a table whose levels do not rise up to its length.
void check_lin_order(const std::vector<LinPoint>& table);

// The table after an edit: `set` changes point k (its level and volume judged against their
// variables, the table's order as a whole), `import` makes the rows the table (the points
// after them cleared to 0, as a table of that length means).
// The result is checked as a whole (check_lin_table with the model) before it is returned.
std::vector<LinPoint> lin_edit_point(DeviceModel& model, int k, const LinPoint& point);
std::vector<LinPoint> lin_edit_import(DeviceModel& model, const std::vector<LinPoint>& rows);
// Puts a table into the store, or into a data set's values.
void store_lin_table(DeviceModel& model, const std::vector<LinPoint>& table);
void store_lin_table_in(DataSet& data, const std::vector<LinPoint>& table);

// The method callbacks of `callbacks` that also report a table transfer's progress variable as
// progress (point k of 32), for any run of a table method.
MethodCallbacks with_table_progress(const WorkflowCallbacks& callbacks);

// The state a table transfer ended in, in words for a user ("EXIT_READ_TABLE": "the table was read
// from the device"); a state without words of its own is shown in lower case.
std::string lin_state_words(const std::string& state);

// Moves the table with the component's read or write method, reporting the progress to
// callbacks.progress. Returns the text of the state the status variable ends in; throws
// WorkflowError when the method aborts.
std::string lin_transfer(DeviceModel& model, Session& session, bool write, const WorkflowCallbacks& callbacks = {});

}  // namespace host
