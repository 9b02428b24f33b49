/*
 * Reads, writes and checks data sets: JSON with an identity object, a version, a timestamp and a
 * "values" object of named scalars. Loading checks the path and size, then streams the text
 * through a SAX reader that builds the DataSet in one pass. Saving writes the ordered JSON through
 * ddk::replace_file. apply_dataset puts the values into a model and returns the names it does not
 * know. dataset_device and the check functions compare a data set's identity with a device or with
 * what a component describes.
 */
#include "host/workflows/dataset.hpp"

#include <ddk/atomic_file.hpp>
#include <fmt/format.h>

#include "host/views/json_view.hpp"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "host/workflows/profile.hpp"
#include "host/link/session.hpp"
#include "host/model/values.hpp"

namespace host {

namespace {

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

void replace_file(const std::string& path, const std::string& text, const std::string& what) {
    try {
        ddk::replace_file(path, text);
    } catch (const std::system_error& e) {
        // EISDIR gets its own wording; every other system error is passed on with its message as
        // an OutputError.
        if (e.code().value() == EISDIR) throw OutputError("cannot write " + what + ": it is a directory");
        throw OutputError("cannot write " + what + ": " + e.code().message());
    }
}

// Checked before anything is written. An existing directory is refused, and an existing
// non-regular file only needs write access. For a regular file or a missing path, the parent
// folder must exist and be writable; a bare name such as "out.json" has the folder ".".
void check_output_path(const std::string& path, const std::string& what) {
    if (path.empty()) throw UsageError("no file named for " + what);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw UsageError("cannot write " + what + ": it is a directory");
        if (!S_ISREG(st.st_mode)) {
            if (::access(path.c_str(), W_OK) != 0) throw UsageError("cannot write " + what + ": " + error_text(errno));
            return;
        }
    }
    const auto parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UsageError("cannot write " + what + ": the folder '" + dir + "' does not exist");
    if (::access(dir.c_str(), W_OK) != 0) throw UsageError("cannot write " + what + ": " + error_text(errno));
}


// A linear search over the values in their insertion order.
const ddk::Value* DataSet::find(const std::string& name) const {
    for (const auto& [n, v] : values)
        if (n == name) return &v;
    return nullptr;
}

// An existing name is replaced in place and keeps its position; a new name is appended.
void DataSet::set(const std::string& name, ddk::Value value) {
    for (auto& [n, v] : values)
        if (n == name) {
            v = std::move(value);
            return;
        }
    values.emplace_back(name, std::move(value));
}

nlohmann::ordered_json DataSet::to_json() const {
    nlohmann::ordered_json vals = nlohmann::ordered_json::object();
    // Empty values are left out of the written JSON.
    for (const auto& [n, v] : values)
        if (!v.is_empty()) vals[n] = value_json(v);
    return nlohmann::ordered_json{{"identity", identity}, {"version", version}, {"timestamp", timestamp},
                                  {"values", vals}};
}

namespace {

// Builds a data set while the JSON text is read, in time linear in its size (a tree of ordered
// objects would look every key up among those before it). Values must be scalars; other
// top-level members and members of the identity that are no scalars are skipped.
class DataSetReader final : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    DataSet data;
    bool had_values = false;
    std::string fault;  // a reason the text is no data set, beyond its syntax

    bool null() override { return scalar(ddk::Value(ddk::Null{}), nullptr); }
    // Booleans and binary give an empty Value; under "values" this fails the scalar check, while
    // under "identity" the raw JSON is kept.
    bool boolean(bool b) override { return scalar(ddk::Value(), b); }
    bool number_integer(number_integer_t v) override { return scalar(ddk::Value(static_cast<long long>(v)), v); }
    bool number_unsigned(number_unsigned_t v) override {
        // Values above the long long range, such as 18446744073709551615, become doubles.
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<long long>::max()))
            return scalar(ddk::Value(static_cast<double>(v)), v);
        return scalar(ddk::Value(static_cast<long long>(v)), v);
    }
    bool number_float(number_float_t v, const string_t&) override { return scalar(ddk::Value(v), v); }
    bool string(string_t& v) override { return scalar(ddk::Value(v), v); }
    bool binary(binary_t&) override { return scalar(ddk::Value(), nullptr); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Depth 1 is inside the top object, so its keys name sections; depth-2 keys name identity
    // fields or values, and deeper keys are ignored.
    bool key(string_t& k) override {
        if (depth_ == 1) top_key_ = k;
        else if (depth_ == 2) key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The library's text without its own prefix ("[json.exception.parse_error.101] ").
        std::string what = e.what();
        // Returning false stops the parse, and read_dataset then reports the fault.
        if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string::npos)
            what.erase(0, end + 2);
        fault = what;
        return false;
    }

private:
    // Depth 2 opens a section named by the last top-level key; a container at depth 3 under
    // "values" is refused.
    bool open(bool array) {
        ++depth_;
        if (depth_ == 1) return true;
        if (depth_ == 2) {
            section_ = top_key_;
            if (section_ == "values") {
                // Values are named: a list of them would give each the name of whatever came before.
                if (array) {
                    fault = "\"values\" is a list, not an object of names and values";
                    return false;
                }
                had_values = true;
            }
            return true;
        }
        if (depth_ == 3 && section_ == "values") {
            fault = "the value of '" + key_ + "' is neither number, text nor null";
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        // Leaving a section clears its name, so later scalars at depth 1 are not taken as section
        // members.
        if (depth_ == 1) section_.clear();
        return true;
    }
    template <class J>
    bool scalar(ddk::Value value, const J& raw) {
        // The whole text is a single scalar.
        if (depth_ == 0) {
            fault = "not a data set (no \"values\" object)";
            return false;
        }
        // At the top level, only text "version" and "timestamp" are taken; other scalars are
        // skipped.
        if (depth_ == 1) {
            if (top_key_ == "version" && value.is_text()) data.version = value.as_text();
            if (top_key_ == "timestamp" && value.is_text()) data.timestamp = value.as_text();
            return true;
        }
        if (depth_ != 2) return true;
        if (section_ == "identity") {
            // The raw JSON is kept so that integers stay integers for dataset_device.
            data.identity[key_] = nlohmann::ordered_json(raw);
            return true;
        }
        if (section_ != "values") return true;
        if (!value.is_number() && !value.is_text() && !value.is_null()) {
            fault = "the value of '" + key_ + "' is neither number, text nor null";
            return false;
        }
        // index_ keeps each name's position, so a repeated name keeps its first place with the
        // last value.
        if (auto it = index_.find(key_); it != index_.end()) {
            data.values[it->second].second = std::move(value);  // a name given twice: the last holds
        } else {
            index_.emplace(key_, data.values.size());
            data.values.emplace_back(key_, std::move(value));
        }
        return true;
    }

    int depth_ = 0;
    std::string top_key_, section_, key_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

DataSet read_dataset(std::istream& in, const std::string& source) {
    DataSetReader reader;
    bool ok = false;
    try {
        // sax_parse returns false when the reader stops it; an exception raised while reading the
        // stream is recorded as the fault.
        ok = nlohmann::ordered_json::sax_parse(in, &reader);
    } catch (const std::exception& e) {
        reader.fault = e.what();  // the stream could not be read
    }
    if (!ok || !reader.fault.empty())
        throw UsageError("data set '" + source + "' is malformed: " +
                         (reader.fault.empty() ? std::string("it cannot be read") : reader.fault));
    // Even an empty "values" object is enough; its absence is refused.
    if (!reader.had_values) throw UsageError("data set '" + source + "': not a data set (no \"values\" object)");
    return std::move(reader.data);
}

DataSet load_dataset(const std::string& path) {
    if (path.empty()) throw UsageError("no data set file named");
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) throw UsageError("cannot read the data set '" + path + "': no such file");
    if (std::filesystem::is_directory(status)) throw UsageError("cannot read the data set '" + path + "': it is a folder");
    // The size is only checked for regular files; a size that cannot be read skips the check.
    if (std::filesystem::is_regular_file(status)) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size > kMaxDataSetBytes)
            throw UsageError(fmt::format("the data set '{}' has {} bytes, more than a data set of this device can hold "
                                         "(at most {})", path, size, kMaxDataSetBytes));
    }
    std::ifstream in(path);
    // errno here is what the failed open left behind.
    if (!in) throw UsageError("cannot read the data set '" + path + "': " + std::strerror(errno));
    return read_dataset(in, path);
}

void save_dataset(const DataSet& data, const std::string& path) {
    // Indented by 2 with a trailing newline, then written whole through replace_file.
    replace_file(path, data.to_json().dump(2) + '\n', "the data set '" + path + "'");
}

std::vector<std::string> apply_dataset(DeviceModel& model, const DataSet& data) {
    std::vector<std::string> unknown;
    for (const auto& [n, v] : data.values) {
        // Only names the registry has as variables are set, with Origin::DataSet; the others are
        // returned in data-set order.
        if (model.registry().has(n, ddk::kVariable)) model.values().set(n, v, Origin::DataSet);
        else unknown.push_back(n);
    }
    // The device's copies of a parameter hold what the data set holds for the parameter.
    for (const auto& a : kProfile.aliases)
        if (!data.find(a.copy) && data.find(a.main) && model.registry().has(a.copy, ddk::kVariable))
            model.values().set(a.copy, *data.find(a.main), Origin::DataSet);
    return unknown;
}

DataSetDevice dataset_device(const DataSet& data) {
    const auto field = [&](const char* key) -> long long {
        // Manufacturer, device type and revision must be integers; device_id and tag are optional
        // and keep their defaults when absent or of another type.
        if (!data.identity.contains(key) || !data.identity[key].is_number_integer())
            throw UsageError(std::string("the data set names no ") + key);
        return data.identity[key].get<long long>();
    };
    DataSetDevice d;
    d.manufacturer = field("manufacturer");
    d.device_type = field("device_type");
    d.device_revision = field("device_revision");
    if (data.identity.contains("device_id") && data.identity["device_id"].is_number_integer())
        d.device_id = data.identity["device_id"].get<long long>();
    if (data.identity.contains("tag") && data.identity["tag"].is_string()) d.tag = data.identity["tag"].get<std::string>();
    return d;
}

void check_dataset_type(const DataSet& data, long long manufacturer, long long device_type, long long device_revision,
                        const std::string& against) {
    const auto d = dataset_device(data);
    // All three must match; `against` ends the message with what they were compared to.
    if (d.manufacturer != manufacturer || d.device_type != device_type || d.device_revision != device_revision)
        throw UsageError(fmt::format("the data set is of another device (manufacturer {}, device type {}, revision {}), {}",
                                     d.manufacturer, d.device_type, d.device_revision, against));
}

void check_dataset_for_model(DeviceModel& model, const DataSet& data) {
    const auto [manufacturer, type] = described_device(model);
    // Taken from the first minimum value of transmitter_revision's type; it stays -1 when the
    // component gives none, and then a data set naming any other revision is refused.
    long long revision = -1;
    if (model.registry().has("transmitter_revision", ddk::kVariable)) {
        auto def = model.compute_variable("transmitter_revision");
        if (def && def->TypeDef && !def->TypeDef->MinValue.empty()) {
            const auto& lo = def->TypeDef->MinValue.begin()->second;
            if (lo.is_number()) revision = static_cast<long long>(lo.number());
        }
    }
    check_dataset_type(data, manufacturer, type, revision,
                       "the component describes manufacturer " + std::to_string(manufacturer) + ", device type " +
                           std::to_string(type) + ", revision " + std::to_string(revision));
}

}  // namespace host
