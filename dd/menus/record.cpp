#include "menus/record.hpp"

#include <string>

#include "device_codes.hpp"
#include "model/conditions.hpp"
#include "model/references.hpp"

namespace dd::menus {

namespace {

constexpr std::string_view kMenuSource = "5A/3C/0401/KtvMenu7x010400.dd";

// The unlock parameter compared with one access code; every comparison reads it afresh.
bool unlock_is(ddk::IKernel& k, int code) { return eq(read(k, "parOperationCode"), code); }

ddk::ItemRefPtr reference(ddk::IKernel& kernel, ddk::IComponentModel& model, const Entry& e) {
    switch (e.source) {
        case Source::variable: return ddk::make_ref(std::string(e.name), ddk::kVariable);
        case Source::menu: return ddk::make_ref(std::string(e.name), ddk::kMenu);
        case Source::method: return ddk::make_ref(std::string(e.name), ddk::kMethod);
        case Source::member: return collection_member_ref(kernel, e.name, e.member);
        case Source::element:
            return element_ref(kernel, model, e.name, ddk::Value(static_cast<int>(e.index)),
                               Site{kMenuSource, e.line, e.column});
    }
    return nullptr;
}

bool read_only(Ro block, const Entry& e, bool held) {
    const Ro r = e.ro == Ro::inherit ? block : e.ro;
    return r == Ro::always || (r == Ro::when_held && held);
}

}  // namespace

bool holds(ddk::IKernel& k, Guard guard) {
    switch (guard) {
        case Guard::none: return true;
        case Guard::overspill: return eq(read(k, "parOperationMode"), 1);
        case Guard::print_detail: return gt(read(k, "PrintActivate"), 1);
        case Guard::service_access:
            return any({unlock_is(k, ktv::kServiceViewCode), unlock_is(k, ktv::kServiceCode),
                        unlock_is(k, ktv::kDebugCode), unlock_is(k, ktv::kNoDownloadCode),
                        gt(read(k, "PrintActivate"), 0)});
        case Guard::service_detail:
            return any({unlock_is(k, ktv::kNoDownloadCode), unlock_is(k, ktv::kWhgServiceCode),
                        unlock_is(k, ktv::kServiceViewCode), unlock_is(k, ktv::kServiceCode),
                        unlock_is(k, ktv::kDebugCode)});
    }
    return false;
}

ddk::MenuDefPtr fill_menu(ddk::IKernel& kernel, ddk::IComponentModel& model, const Menu& menu, ddk::MenuDefPtr obj) {
    if (menu.label) obj->Label = std::string(*menu.label);
    obj->Items = std::make_shared<ddk::MenuItemList>();
    for (const Block& block : menu.blocks) {
        const bool held = holds(kernel, block.guard);
        const auto& entries = held ? block.entries : block.otherwise;
        // Without a guard nothing was read and nothing is "held" for the READ_ONLY rule.
        const bool ro_held = block.guard != Guard::none && held;
        for (const Entry& e : entries) {
            auto item = std::make_shared<ddk::MenuItemDef>();
            item->Ref = reference(kernel, model, e);
            if (read_only(block.ro, e, ro_held)) item->SetQualifier(ddk::kQualifierReadOnly, true);
            obj->Items->Add(item, 0, 0);
        }
    }
    return obj;
}

}  // namespace dd::menus
