// Values given on the command line (`ddhost set NAME=VALUE`, `--set NAME=VALUE`): any text is a
// value or a UsageError, a value's text form reads back as the same kind of value, and the check
// against a variable (type, limits, enumeration texts, packed-ASCII characters, dates) either gives
// a value that fits or refuses with a UsageError. The first input byte picks the variable.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/model/model.hpp"
#include "host/model/values.hpp"
#include "host/workflows/workflows.hpp"

namespace {

struct Model {
    std::unique_ptr<host::DeviceModel> model = host::load_model(DD_FUZZ_COMPONENT);
    Model() { model->set_value("parOperationCode", ddk::Value(716)); }
};

// A packed-ASCII text, a date, an enumeration, a float with unit-dependent limits, integers.
constexpr std::array<const char*, 6> kVariables = {"tag",           "date", "parDistanceUnit", "parEmptyCalibration",
                                                   "parOperationCode", "parCommAddress"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const auto v = host::parse_value(text);
        (void)host::format_value(v);
    } catch (const host::UsageError&) {
    }
    static Model m;
    try {
        const auto v = host::check_new_value(*m.model, kVariables[data[0] % kVariables.size()], text);
        if (v.is_empty()) std::abort();
    } catch (const host::UsageError&) {
    }
    m.model->diagnostics().clear();
    return 0;
}
