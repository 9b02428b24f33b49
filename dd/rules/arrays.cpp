// Procedure table of the item arrays: the map from the device's parameter index to the
// parameter's variable and to its unit variable (built from the catalogue rows), the
// dynamic-variable array, the display formats, the device identifier and the four views of the
// linearisation table. Contents are fixed; one procedure fills an array definition from its row.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/procedures.hpp"
#include "variables/record.hpp"

namespace dd {

namespace {

struct Element {
    std::int16_t index;
    std::string_view item;
    std::int32_t kind = ddk::kVariable;
    std::string_view description = "";
    std::string_view help = "";
};

// Elements `first` + i referring to `prefix` followed by i, for i = 0 to count - 1.
struct Series {
    std::int16_t first;
    std::string_view prefix;
    std::int16_t count;
};

struct ItemArray {
    std::string_view name;
    const char* label;  // none: the label stays as the host created it
    std::span<const Element> elements;
    Series series{};
};

constexpr Element kHartVar[] = {{1, "device_id", ddk::kVariable, "Dev id"}};

// The order of the elements of `variable_array_val` and `variable_array_unit`, by parameter
// number. The host sees the elements in this order, which is neither the catalogue's nor the same
// for the two arrays, so it is kept here; the variable and the unit variable of each parameter
// are columns of its catalogue row. A parameter missing from the unit order (the newer ones
// among them) has no element in the unit array.
constexpr std::int16_t kValueOrder[] = {
    59, 36, 736, 202, 203, 737, 738, 45, 62, 83, 34, 52, 107, 122, 53, 109, 88, 68, 46, 126, 55, 26, 61, 58, 57,
    60, 56, 121, 244, 82, 110, 245, 246, 38, 98, 42, 47, 13, 14, 123, 450, 207, 33, 66, 67, 37, 54, 451, 452, 118,
    117, 108, 114, 43, 740, 127, 211, 205, 134, 90, 135, 247, 193, 91, 92, 771, 772, 773, 95, 153, 154, 155, 735,
    997, 741, 742, 966, 967, 968, 969, 87, 136, 998, 162, 102, 140, 999, 366, 142, 143, 187, 145, 148, 171, 172,
    173, 174, 175, 448, 150, 152, 176, 970, 920, 177, 40, 160, 158, 159, 165, 166, 167, 85, 459, 972, 915, 916,
    917, 918, 919, 921, 197, 199, 200, 449, 78, 186, 181, 204, 63, 120, 461, 64, 65, 80, 132, 133, 2, 3, 111, 35,
    0, 44, 48, 250, 371, 81, 192, 25, 130, 460, 965,
};
constexpr std::int16_t kUnitOrder[] = {
    59, 36, 202, 203, 45, 62, 83, 34, 52, 107, 122, 53, 109, 88, 68, 46, 126, 55, 26, 61, 58, 57, 60, 56, 121, 39,
    244, 82, 110, 245, 246, 38, 98, 42, 47, 13, 14, 123, 206, 207, 33, 66, 67, 37, 54, 451, 452, 118, 117, 108,
    114, 43, 105, 127, 211, 205, 134, 90, 135, 247, 193, 91, 92, 146, 95, 153, 154, 155, 156, 157, 94, 96, 87, 136,
    138, 162, 102, 140, 139, 366, 142, 143, 187, 145, 148, 171, 172, 173, 174, 175, 448, 150, 152, 176, 177, 40,
    160, 158, 159, 165, 166, 167, 85, 459, 197, 199, 200, 78, 449, 186, 181, 204, 63, 120, 64, 65, 80, 132, 133, 2,
    3, 111, 35, 0, 44, 48, 250, 371, 81, 192, 25, 130, 460, 965,
};

// Parameters of the unit array that no variable of the component holds.
constexpr Element kUnitsWithoutVariable[] = {
    {39, "nul_unit"}, {206, "nul_unit"}, {105, "nul_unit"}, {146, "nul_unit"}, {156, "parDistanceUnit"},
    {157, "parDistanceUnit"}, {94, "nul_unit"}, {96, "nul_unit"}, {138, "nul_unit"}, {139, "nul_unit"},
};

constexpr Element kFormatTable[] = {{0, "format"}, {88, "format"}, {89, "format"}};

constexpr Element kDynamicVariables[] = {
    {1, "var_collection_level_1", ddk::kCollection, "PV",
     "Primary Variable- Digital representation that tracks the Analog Output(if it exists) Number 1, under normal "
     "operating modes."}};

// The linearisation points by table position (0 to 31) and by parameter index (212 to 243).
constexpr std::int16_t kPoints = 32;
constexpr std::int16_t kFirstPointParameter = 212;

// The elements of `variable_array_val` and `variable_array_unit`, from the catalogue rows in the
// orders above. A parameter of a row missing from its order, or a number of an order without its
// row, is a fault of the component.
struct ParameterArrays {
    std::vector<Element> values;
    std::vector<Element> units;
};

const ParameterArrays& parameter_arrays() {
    static const ParameterArrays arrays = [] {
        std::map<std::int16_t, const vars::VarSpec*> rows;
        for (const auto& spec : vars::catalogue()) {
            if (spec.parameter.number < 0) continue;
            if (!rows.emplace(spec.parameter.number, &spec).second)
                throw std::logic_error("parameter " + std::to_string(spec.parameter.number) + " held twice");
        }
        auto row = [&rows](std::int16_t number) {
            auto it = rows.find(number);
            return it == rows.end() ? nullptr : it->second;
        };
        ParameterArrays out;
        for (auto number : kValueOrder) {
            const auto* spec = row(number);
            if (!spec) throw std::logic_error("no variable holds parameter " + std::to_string(number));
            out.values.push_back({number, spec->name});
        }
        std::set<std::int16_t> in_unit_array;
        for (auto number : kUnitOrder) {
            in_unit_array.insert(number);
            if (const auto* spec = row(number)) {
                out.units.push_back({number, spec->parameter.unit});
                continue;
            }
            const auto* other = std::find_if(std::begin(kUnitsWithoutVariable), std::end(kUnitsWithoutVariable),
                                             [number](const Element& e) { return e.index == number; });
            if (other == std::end(kUnitsWithoutVariable))
                throw std::logic_error("no unit for parameter " + std::to_string(number));
            out.units.push_back(*other);
        }
        if (out.values.size() != rows.size()) throw std::logic_error("a parameter is missing from the value order");
        for (const auto& [number, spec] : rows)
            if (spec->parameter.unit != "nul_unit" && !in_unit_array.count(number))
                throw std::logic_error("parameter " + std::to_string(number) + " is missing from the unit order");
        return out;
    }();
    return arrays;
}

const std::vector<ItemArray>& item_arrays() {
    static const std::vector<ItemArray> arrays = {
        {"hart_var", nullptr, kHartVar},
        {"variable_array_val", "VARIABLE_ARRAY_VALUE", parameter_arrays().values},
        {"variable_array_unit", "VARIABLE_ARRAY_UNIT", parameter_arrays().units},
        {"format_table", "FORMAT_TABLE", kFormatTable},
        {"dynamic_variables", nullptr, kDynamicVariables},
        {"XValue_00_00", nullptr, {}, {0, "LEInputLevelManual_1_", kPoints}},
        {"XValue_00_00_com", nullptr, {}, {kFirstPointParameter, "LEInputLevelManual_1_", kPoints}},
        {"YValue_00_00", nullptr, {}, {0, "LE_InputVolume_1_", kPoints}},
        {"YValue_00_00_com", nullptr, {}, {kFirstPointParameter, "LE_InputVolume_1_", kPoints}},
    };
    return arrays;
}

void add_element(ddk::ElementList& list, std::int16_t index, std::string name, std::int32_t kind,
                 std::string_view description, std::string_view help) {
    auto element = std::make_shared<ddk::ElementDef>();
    element->Index = index;
    element->Ref = ddk::make_ref(std::move(name), kind);
    element->Description = std::string(description);
    element->Help = std::string(help);
    list.Add(element, 0, 0);
}

// The label where the array has one, then a new element list filled in order.
std::shared_ptr<ddk::ItemArrayDef> fill_array(const ItemArray& a, std::shared_ptr<ddk::ItemArrayDef> obj) {
    if (a.label) obj->Label = a.label;
    auto elements = std::make_shared<ddk::ElementList>();
    obj->Elements = elements;
    for (const auto& e : a.elements) add_element(*elements, e.index, std::string(e.item), e.kind, e.description, e.help);
    for (std::int16_t i = 0; i < a.series.count; ++i)
        add_element(*elements, static_cast<std::int16_t>(a.series.first + i),
                    std::string(a.series.prefix) + std::to_string(i), ddk::kVariable, "", "");
    return obj;
}

}  // namespace

const ProcedureTable<Procedure<ddk::ItemArrayDef>>& array_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::ItemArrayDef>> t;
        for (const auto& a : item_arrays())
            t.emplace(a.name, [&a](ddk::IKernel&, ddk::IComponentModel&, std::shared_ptr<ddk::ItemArrayDef> obj) {
                return fill_array(a, std::move(obj));
            });
        return t;
    }();
    return table;
}

}  // namespace dd
