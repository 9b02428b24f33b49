// References through item arrays and collections, and the diagnostics written when one leads
// nowhere.
#pragma once

#include <string>
#include <string_view>

#include "ddk/services.hpp"

namespace dd {

// Where a reference stands in the device's description: a source path and a position.
struct Site {
    std::string_view path;
    int line;
    int column;
};

inline constexpr std::string_view kEvaluatesToNothing = "reference evaluates to Nothing";
inline constexpr std::string_view kMustBeVariable = "reference must evaluate to variable";

// "path: 694,131: message": the path, a colon, the line right-aligned in 4, a comma, the
// column right-aligned in 3, a colon, a blank and the message.
std::string diagnostic_text(const Site& site, std::string_view message);

// array[index]: the element's reference, or none (after reporting "evaluates to Nothing").
// The element's kind is not tested.
ddk::ItemRefPtr element_ref(ddk::IKernel& kernel, ddk::IComponentModel& model, std::string_view array,
                            const ddk::Value& index, const Site& site);

// array[index].member: the member's reference when it is a variable, else none. A missing
// element reports "evaluates to Nothing" twice, a missing member once, a member of another
// kind "must evaluate to variable" once.
ddk::ItemRefPtr member_ref(ddk::IKernel& kernel, ddk::IComponentModel& model, std::string_view array,
                           const ddk::Value& index, std::string_view member, const Site& site);

// collection.member: the member's reference, or none; no diagnostic.
ddk::ItemRefPtr collection_member_ref(ddk::IKernel& kernel, std::string_view collection, std::string_view member);

}  // namespace dd
