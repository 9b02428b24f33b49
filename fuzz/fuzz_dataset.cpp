// Data set files: any bytes are a data set or a UsageError, and a data set written out reads back
// as the same values.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "host/model/model.hpp"
#include "host/workflows/workflows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    host::DataSet d;
    try {
        d = host::read_dataset(in, "fuzz");
    } catch (const host::UsageError&) {
        return 0;
    }
    std::istringstream again(d.to_json().dump());
    const auto e = host::read_dataset(again, "fuzz");
    if (e.values.size() != d.values.size()) std::abort();
    for (std::size_t i = 0; i < d.values.size(); ++i)
        if (e.values[i].first != d.values[i].first) std::abort();
    return 0;
}
