#include "host/plant/versions.hpp"

#include <sstream>

#include <fmt/format.h>

namespace host::plant {

VersionRef parse_version_ref(const std::string& text) {
    VersionRef ref;
    ref.text = text;
    ref.device = text;
    // A tag may hold '@' itself: only a number after the last one names a version.
    if (const auto at = text.rfind('@'); at != std::string::npos) {
        const auto number = text.substr(at + 1);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            if (number.size() > 9 || std::stoi(number) == 0)
                throw UsageError("'" + text + "': versions are numbered from 1");
            ref.device = text.substr(0, at);
            ref.number = std::stoi(number);
        }
    }
    if (ref.device.empty()) throw UsageError("'" + text + "' names no device (TAG or TAG@VERSION)");
    return ref;
}

store::DeviceRecord find_device(store::Store& store, const std::string& tag_or_uid) {
    auto d = store.find_device(tag_or_uid);
    if (!d) throw UsageError("no device '" + tag_or_uid + "' in the inventory (ddhost plant list shows it)");
    return *d;
}

store::Version find_version(store::Store& store, const store::DeviceRecord& device, const VersionRef& ref) {
    if (!ref.number) throw UsageError("'" + ref.text + "' names no version (TAG@VERSION)");
    auto v = store.version(device.uid, *ref.number);
    if (!v) {
        const auto all = store.versions(device.uid);
        throw UsageError(all.empty() ? fmt::format("{} has no stored version (ddhost plant backup stores one)", ref.device)
                                     : fmt::format("{} has no version {} (versions 1 to {})", ref.device, *ref.number,
                                                   all.back().number));
    }
    return *v;
}

DataSet version_dataset(const store::Version& version) {
    std::istringstream in(version.dataset);
    return read_dataset(in, fmt::format("version {} of {}", version.number, version.uid));
}

std::string version_changes(DeviceModel& model, const DataSet* before, const DataSet& after) {
    if (!before) return fmt::format("first version, {} values", after.values.size());
    std::string out;
    for (const auto& d : compare_datasets(model, *before, after, "en"))
        out += fmt::format("{}{} ({}): {} -> {}", out.empty() ? "" : "\n", d.name, d.label, d.left, d.right);
    return out;
}

bool same_configuration(DeviceModel& model, const DataSet& a, const DataSet& b) {
    return compare_datasets(model, a, b, "en").empty();
}

std::vector<std::string> difference_lines(const std::vector<ValueDifference>& diffs, const std::string& left,
                                          const std::string& right) {
    std::vector<std::string> out;
    for (const auto& d : diffs) out.push_back(fmt::format("{} ({}): {} {}, {} {}", d.name, d.label, left, d.left, right, d.right));
    return out;
}

}  // namespace host::plant
