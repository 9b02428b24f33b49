// Linearisation table imports: any bytes are a table of at most 32 points or a UsageError naming
// the row, and a table that passes its check keeps rising levels.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "host/model/model.hpp"
#include "host/workflows/workflows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<host::LinPoint> table;
    try {
        table = host::parse_lin_csv(in, "fuzz.csv");
        if (table.size() > static_cast<std::size_t>(host::kLinPoints)) std::abort();
        host::check_lin_table(table);
    } catch (const host::UsageError&) {
        return 0;
    }
    for (std::size_t i = 1; i < table.size(); ++i)
        if (!(table[i].level > table[i - 1].level)) std::abort();
    return 0;
}
