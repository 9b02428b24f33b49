// The command procedure: number and operation, the transactions with their request and reply
// items, then the response codes.
#include "commands/record.hpp"


#include "model/conditions.hpp"

namespace dd::cmds {

namespace {

constexpr std::string_view kPrimaryVariables = "dynamic_variables";
constexpr Item kStatusItems[] = {var("response_code"), var("device_status")};

ddk::DataItemDefPtr make_item(const Item& row, ddk::IKernel& kernel, ddk::IComponentModel& model) {
    auto item = std::make_shared<ddk::DataItemDef>();
    if (row.form == Form::Constant) {
        item->Kind = ddk::kConstantItem;
        item->Constant = row.constant;
        return item;
    }
    item->Kind = ddk::kReferenceItem;
    switch (row.form) {
        case Form::Member:
            item->Ref = member_ref(kernel, model, kPrimaryVariables, 1, row.name, row.site);
            break;
        case Form::Element:
            item->Ref = element_ref(kernel, model, row.name, dd::read(kernel, row.index), row.site);
            break;
        default:
            item->Ref = ddk::make_ref(std::string(row.name), ddk::kVariable);
            break;
    }
    item->Mask = row.mask;
    if (row.form == Form::IndexVariable) {
        item->InfoFlag = true;
        item->IndexFlag = true;
    }
    return item;
}

// The items go in from the last wire position to the first, each in front of the ones before.
void fill(ddk::DataItemList& list, std::span<const Item> items, ddk::IKernel& kernel, ddk::IComponentModel& model) {
    for (auto row = items.rbegin(); row != items.rend(); ++row) list.Insert(make_item(*row, kernel, model), 1, 0);
}

std::string description(const ResponseCode& code) {
    std::string text;
    for (auto segment : code.segments) text += segment;
    return text;
}

}  // namespace

ddk::CommandDefPtr compute(const Command& command, ddk::IKernel& kernel, ddk::IComponentModel& model,
                           ddk::CommandDefPtr obj) {
    obj->Number = command.number;
    obj->Operation = command.operation;
    for (const auto& t : command.transactions) {
        auto transaction = std::make_shared<ddk::TransactionDef>();
        transaction->Number = t.number;
        transaction->Request = std::make_shared<ddk::DataItemList>();
        fill(*transaction->Request, t.request, kernel, model);
        transaction->Reply = std::make_shared<ddk::DataItemList>();
        fill(*transaction->Reply, t.reply, kernel, model);
        fill(*transaction->Reply, kStatusItems, kernel, model);
        obj->Transactions->Add(transaction);
    }
    obj->ResponseCodes = std::make_shared<ddk::ResponseCodeList>();
    for (const ResponseCode* code : command.codes) {
        auto entry = std::make_shared<ddk::ResponseCodeDef>();
        entry->Code = code->code;
        entry->Kind = code->kind;
        entry->Description = description(*code);
        entry->Help = "";
        obj->ResponseCodes->Add(entry);
    }
    return obj;
}

}  // namespace dd::cmds
