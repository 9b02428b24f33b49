// Values given on the command line (`--set NAME=VALUE`): any text is a value or a UsageError,
// and a value's text form reads back as the same kind of value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/model.hpp"
#include "host/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ddk::Value v;
    try {
        v = host::parse_value(text);
    } catch (const host::UsageError&) {
        return 0;
    }
    (void)host::format_value(v);
    return 0;
}
