/*
 * Resolves array elements, array-element members and collection members through the kernel, and
 * formats the diagnostics the model reports when an array reference leads nowhere. A shared
 * element lookup fetches the array definition by name and asks the kernel for the element at the
 * index. The array-based lookups report to the model's diagnostics, while the collection lookup
 * only returns null.
 */
#include "model/references.hpp"

#include <cstdio>

namespace dd {

std::string diagnostic_text(const Site& site, std::string_view message) {
    char pos[32];
    std::snprintf(pos, sizeof pos, "%4d,%3d", site.line, site.column);
    std::string text(site.path);
    text += ':';
    text += pos;
    text += ": ";
    text += message;
    return text;
}

namespace {

ddk::ItemDefPtr element(ddk::IKernel& kernel, std::string_view array, const ddk::Value& index) {
    auto array_def = kernel.GetItemArray(ddk::make_ref(std::string(array), ddk::kItemArray));
    auto view = array_def->Item()->AsItemArray();
    return kernel.GetElement(view, index);
}

}  // namespace

ddk::ItemRefPtr element_ref(ddk::IKernel& kernel, ddk::IComponentModel& model, std::string_view array,
                            const ddk::Value& index, const Site& site) {
    auto el = element(kernel, array, index);
    if (!el) {
        model.Diagnostics().Report(diagnostic_text(site, kEvaluatesToNothing));
        return nullptr;
    }
    return el->Ref;
}

ddk::ItemRefPtr member_ref(ddk::IKernel& kernel, ddk::IComponentModel& model, std::string_view array,
                           const ddk::Value& index, std::string_view member, const Site& site) {
    auto el = element(kernel, array, index);
    ddk::ItemDefPtr found;
    if (!el) {
        // found stays null here, so the test below reports a second time.
        model.Diagnostics().Report(diagnostic_text(site, kEvaluatesToNothing));
    } else {
        found = kernel.GetMember(el->AsCollection(), std::string(member));
    }
    if (!found) {
        model.Diagnostics().Report(diagnostic_text(site, kEvaluatesToNothing));
        return nullptr;
    }
    auto ref = found->Ref;
    // A member that is found but is of another kind is rejected, so callers only get variable
    // references.
    if (ref->Kind != ddk::kVariable) {
        model.Diagnostics().Report(diagnostic_text(site, kMustBeVariable));
        return nullptr;
    }
    return ref;
}

ddk::ItemRefPtr collection_member_ref(ddk::IKernel& kernel, std::string_view collection, std::string_view member) {
    auto def = kernel.GetCollection(ddk::make_ref(std::string(collection), ddk::kCollection));
    auto found = kernel.GetMember(def->Item()->AsCollection(), std::string(member));
    return found ? found->Ref : nullptr;
}

}  // namespace dd
