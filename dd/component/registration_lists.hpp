// The names the component registers, per kind, in registration order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dd {

struct RelationName {
    std::string_view name;
    std::int32_t kind;  // 5 refresh relation, 6 unit relation
};

// The names of the catalogue rows (variables/record.hpp), in their order.
const std::vector<std::string_view>& variable_names();
extern const std::array<std::string_view, 26> kCommandNames;
extern const std::array<std::string_view, 62> kMenuNames;
extern const std::array<std::string_view, 28> kMethodNames;
extern const std::array<RelationName, 23> kRelationNames;
extern const std::array<std::string_view, 9> kArrayNames;
extern const std::array<std::string_view, 14> kCollectionNames;

}  // namespace dd
