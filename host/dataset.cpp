/*
 * Reads, writes and applies data sets: named values plus an identity object, a version and a
 * timestamp, kept as JSON. load_dataset opens a file and read_dataset parses it through
 * DataSet::from_json, rethrowing any parse or shape error with the source named. save_dataset
 * serializes through to_json and writes via replace_file, which builds a temporary file and
 * renames it over the target so the old content is replaced in one step. apply_dataset copies
 * values into a DeviceModel, while dataset_device, check_dataset_type and check_dataset_for_model
 * refuse a data set whose manufacturer, device type or revision differ. check_output_path tests a
 * destination without writing to it.
 */
#include "host/dataset.hpp"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/profile.hpp"
#include "host/session.hpp"
#include "host/values.hpp"

namespace host {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// Writes all of `text` to an open descriptor; false with errno set when it cannot.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A short write leaves the rest for the next pass, and a call interrupted by a signal
        // (EINTR) is retried rather than failing.
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void replace_file(const std::string& path, const std::string& text, const std::string& what) {
    struct stat st {};
    // Only an existing file that is not regular takes this in-place path; a missing path or a
    // regular file goes on to the temporary-file route below.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) throw UsageError("cannot write " + what + ": it is a directory");
        // A device or a pipe (/dev/stdout, a fifo) is written in place, never replaced.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw UsageError("cannot write " + what + ": " + error_text(errno));
        const bool ok = write_all(fd, text);
        // errno is saved before close(), which may overwrite it, so the message names the write's
        // own error.
        const int error = errno;
        ::close(fd);
        if (!ok) throw UsageError("cannot write " + what + ": " + error_text(error));
        return;
    }
    // The temporary sits beside the target so rename() stays within one folder; the process id
    // keeps processes apart, e.g. data.json in process 4021 is written first as
    // data.json.tmp.4021.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw UsageError("cannot write " + what + ": " + error_text(errno));
    // fsync flushes the bytes to storage before rename() puts them under the real name.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    int error = errno;
    // A close() failure counts only when everything before it succeeded, so the first error is the
    // one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw UsageError("cannot write " + what + ": " + error_text(error));
    }
    // On failure the temporary is removed and the target is left as it was.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        throw UsageError("cannot write " + what + ": " + error_text(error));
    }
}

// Throws unless `path` looks writable: an existing device or pipe must be writable, otherwise the
// parent folder must exist and be writable; a regular file falls through to the folder check.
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
    // For "out.json" the parent is empty, so "." is checked; for "a/b.json" it is "a".
    const auto parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UsageError("cannot write " + what + ": the folder '" + dir + "' does not exist");
    if (::access(dir.c_str(), W_OK) != 0) throw UsageError("cannot write " + what + ": " + error_text(errno));
}


// Linear search in insertion order; the first entry with the name wins.
const ddk::Value* DataSet::find(const std::string& name) const {
    for (const auto& [n, v] : values)
        if (n == name) return &v;
    return nullptr;
}

// An existing name is overwritten in place, keeping its position; a new name is appended, so set()
// never adds a duplicate.
void DataSet::set(const std::string& name, ddk::Value value) {
    for (auto& [n, v] : values)
        if (n == name) {
            v = std::move(value);
            return;
        }
    values.emplace_back(name, std::move(value));
}

// A value that is none of integer, real, text or null is left out of the output.
nlohmann::ordered_json DataSet::to_json() const {
    nlohmann::ordered_json vals = nlohmann::ordered_json::object();
    for (const auto& [n, v] : values) {
        if (v.is_int()) vals[n] = v.as_int();
        else if (v.is_real()) vals[n] = v.as_real();
        else if (v.is_text()) vals[n] = v.as_text();
        else if (v.is_null()) vals[n] = nullptr;
    }
    return nlohmann::ordered_json{{"identity", identity}, {"version", version}, {"timestamp", timestamp},
                                  {"values", vals}};
}

DataSet DataSet::from_json(const nlohmann::ordered_json& j) {
    DataSet d;
    if (!j.is_object() || !j.contains("values") || !j["values"].is_object())
        throw UsageError("not a data set (no \"values\" object)");
    if (j.contains("identity") && j["identity"].is_object()) d.identity = j["identity"];
    if (j.contains("version") && j["version"].is_string()) d.version = j["version"].get<std::string>();
    if (j.contains("timestamp") && j["timestamp"].is_string()) d.timestamp = j["timestamp"].get<std::string>();
    for (const auto& [n, v] : j["values"].items()) {
        if (v.is_number_integer()) d.values.emplace_back(n, ddk::Value(v.get<long long>()));
        else if (v.is_number()) d.values.emplace_back(n, ddk::Value(v.get<double>()));
        else if (v.is_string()) d.values.emplace_back(n, ddk::Value(v.get<std::string>()));
        else if (v.is_null()) d.values.emplace_back(n, ddk::Value(ddk::Null{}));
        else throw UsageError("data set value of '" + n + "' is neither number, text nor null");
    }
    return d;
}

// Both JSON parse errors and shape errors come back as UsageError with the source named, e.g.
// "data set 'x.json': not a data set ...".
DataSet read_dataset(std::istream& in, const std::string& source) {
    try {
        return DataSet::from_json(nlohmann::ordered_json::parse(in));
    } catch (const nlohmann::json::exception& e) {
        throw UsageError("data set '" + source + "' is malformed: " + e.what());
    } catch (const UsageError& e) {
        throw UsageError("data set '" + source + "': " + e.what());
    }
}

DataSet load_dataset(const std::string& path) {
    std::ifstream in(path);
    // A missing or unreadable file fails here, before any parsing.
    if (!in) throw UsageError("cannot read the data set '" + path + "'");
    return read_dataset(in, path);
}

void save_dataset(const DataSet& data, const std::string& path) {
    // dump(2) indents by two spaces, and a newline ends the file.
    replace_file(path, data.to_json().dump(2) + '\n', "the data set '" + path + "'");
}

// Only names the model's registry knows as variables are set; others are ignored. Then each alias
// copy the data set lacks takes its main parameter's value, if the copy is a model variable; a
// copy present in the data set keeps its own.
void apply_dataset(DeviceModel& model, const DataSet& data) {
    for (const auto& [n, v] : data.values)
        if (model.registry().find(n, ddk::kVariable)) model.values().set(n, v, Origin::DataSet);
    // The device's copies of a parameter hold what the data set holds for the parameter.
    for (const auto& a : kProfile.aliases)
        if (!data.find(a.copy) && data.find(a.main) && model.registry().find(a.copy, ddk::kVariable))
            model.values().set(a.copy, *data.find(a.main), Origin::DataSet);
}

// manufacturer, device_type and device_revision must be integers in the identity, else it throws
// naming the key; device_id and tag are optional and stay at their defaults when absent or of
// another type.
DataSetDevice dataset_device(const DataSet& data) {
    const auto field = [&](const char* key) -> long long {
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

// All three numbers must match; `against` ends the message with what they were compared to.
void check_dataset_type(const DataSet& data, long long manufacturer, long long device_type, long long device_revision,
                        const std::string& against) {
    const auto d = dataset_device(data);
    if (d.manufacturer != manufacturer || d.device_type != device_type || d.device_revision != device_revision)
        throw UsageError("the data set is of another device (manufacturer " + std::to_string(d.manufacturer) +
                         ", device type " + std::to_string(d.device_type) + ", revision " +
                         std::to_string(d.device_revision) + "), " + against);
}

void check_dataset_for_model(DeviceModel& model, const DataSet& data) {
    const auto [manufacturer, type] = described_device(model);
    // -1 stays the revision when the model has no transmitter_revision variable or no numeric
    // lower bound, so only a data set whose revision is also -1 then matches.
    long long revision = -1;
    if (model.registry().find("transmitter_revision", ddk::kVariable)) {
        auto def = model.compute_variable("transmitter_revision");
        if (def && def->TypeDef && !def->TypeDef->MinValue.empty()) {
            // The revision is read from the first entry of the variable type's MinValue, used only
            // when it is a number.
            const auto& lo = def->TypeDef->MinValue.begin()->second;
            if (lo.is_number()) revision = static_cast<long long>(lo.number());
        }
    }
    check_dataset_type(data, manufacturer, type, revision,
                       "the component describes manufacturer " + std::to_string(manufacturer) + ", device type " +
                           std::to_string(type) + ", revision " + std::to_string(revision));
}

}  // namespace host
