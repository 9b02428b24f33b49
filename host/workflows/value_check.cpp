#include "host/workflows/value_check.hpp"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "hart/codec.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/profile.hpp"
#include "host/model/values.hpp"

namespace host {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "45 m, 44 ft, ..." for the entries of an enumeration (shortened when long).
std::string choices_of(const ddk::VarTypeDef& type) {
    std::string choices;
    for (const auto& e : type.enums) {
        if (!choices.empty()) choices += ", ";
        choices += std::to_string(e->Value);
        if (e->Description) choices += " " + trim_blanks(localized(*e->Description, "en"));
        if (choices.size() > 400) {
            choices += ", ...";
            break;
        }
    }
    return choices;
}

std::string range_text(const ddk::Value& lo, const ddk::Value& hi) {
    return (lo.is_number() ? format_value(lo) : std::string("-inf")) + " to " +
           (hi.is_number() ? format_value(hi) : std::string("inf"));
}

}  // namespace

bool is_local(const ddk::VariableDef& def) { return def.ClassFlags.Get(kProfile.local_class); }

ddk::EnumValueDefPtr enum_entry(const ddk::VarTypeDef& type, const ddk::Value& value) {
    if (!value.is_number()) return nullptr;
    const double v = value.number();
    // Entries are 32-bit codes: anything else names none (and is never converted to one).
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::floor(v)) return nullptr;
    return type.Enum(static_cast<std::int32_t>(v));
}

ddk::Value parse_for_variable(const ddk::VariableDef& def, const std::string& text) {
    const auto& type = *def.TypeDef;
    const std::int32_t code = type.Type.value_or(ddk::kFloat);
    if (code == ddk::kPackedAscii) return ddk::Value(text);
    if (code == ddk::kDate) {
        try {
            return ddk::Value(static_cast<long long>(hart::date_number(hart::parse_date(text))));
        } catch (const std::exception&) {
            throw UsageError("is no date (YYYY-MM-DD)");
        }
    }
    if (code == ddk::kEnumerated || code == ddk::kIndex || code == ddk::kBitEnumerated) {
        for (const auto& e : type.enums)
            if (e->Description && lower(trim_blanks(localized(*e->Description, "en"))) == lower(trim_blanks(text)))
                return ddk::Value(static_cast<long long>(e->Value));
    }
    const auto parsed = parse_value(text);
    if (!parsed.is_number() && (code == ddk::kEnumerated || code == ddk::kIndex) && !type.enums.empty())
        throw UsageError("is not one of the entries (" + choices_of(type) + ")");
    if (!parsed.is_number()) throw UsageError("is no number");
    if (code != ddk::kFloat) {
        if (!parsed.is_int()) throw UsageError("is no integer");
        return ddk::Value(static_cast<long long>(parsed.as_int()));
    }
    return ddk::Value(parsed.number());
}

std::string value_fault(const ddk::VariableDef& def, const ddk::Value& value) {
    const auto& type = *def.TypeDef;
    const std::int32_t code = type.Type.value_or(ddk::kFloat);
    const std::int32_t size = type.Size.value_or(4);
    if (value.is_empty() || value.is_null()) return "has no value (null)";

    if (code == ddk::kPackedAscii) {
        if (!value.is_text()) return "is no text";
        const auto& text = value.as_text();
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c > 0x5F) {
                std::size_t length = 1;
                return "has the character " + hart::describe_character(text, i, length) +
                       ", outside the packed-ASCII set (blank, digits, upper-case letters, signs)";
            }
        }
        if (static_cast<std::int32_t>(text.size()) > size)
            return "is longer than " + std::to_string(size) + " characters";
        return {};
    }
    if (code == ddk::kDate) {
        try {
            if (value.is_text()) hart::parse_date(value.as_text());
            else if (value.is_int()) hart::parse_date(hart::format_date(hart::date_of_number(value.as_int())));
            else return "is no date";
        } catch (const std::exception&) {
            return "is no date that exists";
        }
        return {};
    }
    if (!value.is_number()) return "is no number";
    if (!std::isfinite(value.number())) return "is no finite number";
    const bool integer = code != ddk::kFloat;
    if (integer) {
        if (!value.is_int()) return "is no integer";
        const long long v = value.as_int();
        const int bits = std::min<int>(8 * std::max<int>(size, 1), 62);
        const long long umax = (1LL << bits) - 1;
        if (code == ddk::kInteger) {
            if (v < -(1LL << (bits - 1)) || v > (1LL << (bits - 1)) - 1)
                return "does not fit " + std::to_string(size) + " bytes";
        } else if (v < 0 || v > umax) {
            return "does not fit " + std::to_string(size) + " unsigned bytes";
        }
        if ((code == ddk::kEnumerated || code == ddk::kIndex) && !type.enums.empty() && !enum_entry(type, value)) {
            return "is not one of the values of the enumeration (" + choices_of(type) + ")";
        }
        if (code == ddk::kBitEnumerated && !type.bits.empty()) {
            long long known = 0;
            for (const auto& b : type.bits) known |= b->Value;
            if (v & ~known) return "sets bits the enumeration does not define";
        }
    } else if (std::fabs(value.number()) > 3.4028234663852886e38) {
        return "does not fit a 4-byte float";
    } else if (const double v = value.number(); v != 0 && !std::isnormal(static_cast<float>(v))) {
        // The device holds a 4-byte float: this would arrive as 0 or lose its digits.
        return fmt::format("is too close to 0 for the device's 4-byte float (it would be sent as {:g}; the smallest "
                           "is {:g})", static_cast<double>(static_cast<float>(v)), static_cast<double>(FLT_MIN));
    }
    if (!type.MinValue.empty() || !type.MaxValue.empty()) {
        std::set<std::int32_t> keys;
        for (const auto& [k, _] : type.MinValue) keys.insert(k);
        for (const auto& [k, _] : type.MaxValue) keys.insert(k);
        bool fits = false;
        std::string ranges;
        for (auto k : keys) {
            auto lo = type.MinValue.count(k) ? type.MinValue.at(k) : ddk::Value();
            auto hi = type.MaxValue.count(k) ? type.MaxValue.at(k) : ddk::Value();
            const double v = value.number();
            const bool ok = (!lo.is_number() || v >= lo.number() - 1e-9 * std::abs(lo.number())) &&
                            (!hi.is_number() || v <= hi.number() + 1e-9 * std::abs(hi.number()));
            fits = fits || ok;
            if (!ranges.empty()) ranges += ", ";
            ranges += range_text(lo, hi);
        }
        if (!fits) return "is out of range (" + ranges + ")";
    }
    return {};
}

std::string kind_fault(const ddk::VariableDef& def, const ddk::Value& value) {
    const std::int32_t code = def.TypeDef->Type.value_or(ddk::kFloat);
    if (value.is_empty() || value.is_null()) return "has no value (null)";
    if (code == ddk::kPackedAscii) return value.is_text() ? std::string() : "is no text";
    if (code == ddk::kDate) return value.is_int() || value.is_text() ? std::string() : "is no date";
    if (!value.is_number()) return "is no number";
    if (!std::isfinite(value.number())) return "is no finite number";
    if (code != ddk::kFloat && !value.is_int()) return "is no integer";
    return {};
}

ddk::Value check_new_value(DeviceModel& model, const std::string& variable, const std::string& text) {
    if (!model.registry().has(variable, ddk::kVariable)) throw UsageError("no variable named '" + variable + "'");
    auto def = model.compute_variable(variable);
    if (!def->Validity) throw UsageError(variable + ": does not apply now (not valid)");
    if (def->handling && !(*def->handling)[ddk::kHandlingWrite])
        throw UsageError(variable + ": cannot be written now (read-only)");
    ddk::Value value;
    try {
        value = parse_for_variable(*def, text);
    } catch (const UsageError& e) {
        throw UsageError(variable + ": '" + text + "' " + e.what());
    }
    if (auto fault = value_fault(*def, value); !fault.empty()) throw UsageError(variable + ": '" + text + "' " + fault);
    return value;
}

std::string unit_variable_of(DeviceModel& model, const std::string& variable) {
    for (const auto& entry : model.relation_list().entries) {
        if (!entry.ref || entry.ref->Kind != ddk::kUnitRelation) continue;
        auto rel = model.compute_unit_relation(entry.ref->Name);
        if (!rel || !rel->UnitItem || !rel->DependentItems) continue;
        for (const auto& d : rel->DependentItems->entries)
            if (d && d->Name == variable) return rel->UnitItem->Name;
    }
    return {};
}

std::string unit_text(DeviceModel& model, const std::string& variable) {
    auto def = model.compute_variable(variable);
    if (def->ConstantUnit) {
        auto unit = localized(*def->ConstantUnit, "en");
        if (!unit.empty()) return unit;
    }
    const auto unit_var = unit_variable_of(model, variable);
    if (unit_var.empty()) return {};
    // Through the kernel, so that a caller recording what the unit depends on sees the unit variable.
    const auto v = model.kernel().GetVariable(ddk::make_ref(unit_var, ddk::kVariable))->Value;
    if (!v.is_number()) return {};
    auto udef = model.compute_variable(unit_var);
    if (auto e = enum_entry(*udef->TypeDef, v); e && e->Description)
        return localized(*e->Description, "en");
    return {};
}

std::string formatted_value(DeviceModel& model, const std::string& variable) {
    auto def = model.compute_variable(variable);
    def->Value = model.values().get(variable);
    std::string s = format_variable_value(*def, "en");
    const auto unit = unit_text(model, variable);
    if (!unit.empty()) s += " " + unit;
    return s;
}

UnlockedView::UnlockedView(DeviceModel& model, std::int32_t code) : model_(model) {
    if (code < 0) code = kProfile.access_write;
    for (const auto* name : {kProfile.unlock_parameter, kProfile.unlock_diagnostic})
        if (model_.registry().has(name, ddk::kVariable))
            layer_[name] = ddk::Value(static_cast<long long>(code));
    model_.values().push_layer(&layer_);
}

UnlockedView::~UnlockedView() { model_.values().pop_layer(&layer_); }

}  // namespace host
