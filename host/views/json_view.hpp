// The machine-readable views of the computed item model. The schema is a public interface:
// fields are added, never renamed or dropped.
#pragma once

#include <nlohmann/json.hpp>

#include "host/model/model.hpp"

namespace host {

using Json = nlohmann::ordered_json;

Json value_json(const ddk::Value& v);
Json ref_json(const ddk::ItemRefPtr& ref);
Json component_json(ddk::IKernelInformation& info);
Json registration_json(DeviceModel& model);
Json variable_json(const ddk::VariableDef& def);
Json command_json(const ddk::CommandDef& def);
Json menu_json(const ddk::MenuDef& def);
Json method_json(const ddk::MethodDef& def);
Json refresh_relation_json(const ddk::RefreshRelationDef& def);
Json unit_relation_json(const ddk::UnitRelationDef& def);
Json array_json(const ddk::ItemArrayDef& def);
Json collection_json(const ddk::CollectionDef& def);

// Computes every registered item once, kinds in the order variables, commands, menus,
// methods, relations, arrays, collections, and returns the whole model.
Json dump_json(DeviceModel& model);

// The item kinds `describe` accepts: variable, command, menu, method, relation, array, collection.
// Computes one item and returns the dump's sections holding just that item, with diagnostics.
Json describe_json(DeviceModel& model, const std::string& kind, const std::string& name);

// The number of registered items per kind as one line.
std::string count_line(const Registry& registry);

}  // namespace host
