// The command record: transactions with request and reply data items, and response codes.
#pragma once

#include <algorithm>

#include "ddk/item.hpp"

namespace ddk {

enum OperationCode : std::int32_t { kRead = 0, kWrite = 1, kCommandOp = 2 };
enum DataItemKind : std::int32_t { kConstantItem = 0, kReferenceItem = 1 };

class DataItemDef {
public:
    std::int32_t Kind = 0;
    ItemRefPtr Ref;
    std::int16_t Constant = 0;
    std::int32_t Mask = 0;
    bool InfoFlag = false;
    bool IndexFlag = false;
};
using DataItemDefPtr = std::shared_ptr<DataItemDef>;

// Data items in wire order. `Insert`(item, before, after) places as `insert_at` does: with
// before = 1 the item goes in front.
class DataItemList {
public:
    // Passes `before` and `after` to `insert_at`: with `before` n > 0 the item lands in front of
    // the n-th entry, else with `after` n > 0 behind it. For example, on [A, B, C], Insert(X, 0,
    // 2) gives [A, B, X, C], and Insert(X, 5, 0) clamps to the end.
    void Insert(DataItemDefPtr item, std::int32_t before, std::int32_t after) {
        insert_at(entries, std::move(item), before, after);
    }
    std::vector<DataItemDefPtr> entries;
};
using DataItemListPtr = std::shared_ptr<DataItemList>;

// Request and Reply start out null, so whoever builds a transaction must assign both lists before
// anything walks them.
class TransactionDef {
public:
    std::int32_t Number = 0;
    DataItemListPtr Request;
    DataItemListPtr Reply;
};
using TransactionDefPtr = std::shared_ptr<TransactionDef>;

class TransactionList {
public:
    // Appends in call order and keeps duplicates; nothing here rejects a null pointer.
    void Add(TransactionDefPtr t) { entries.push_back(std::move(t)); }
    std::vector<TransactionDefPtr> entries;
};

class ResponseCodeDef {
public:
    std::int32_t Code = 0;
    std::int32_t Kind = 0;
    std::string Description;
    std::string Help;
};
using ResponseCodeDefPtr = std::shared_ptr<ResponseCodeDef>;

class ResponseCodeList {
public:
    void Add(ResponseCodeDefPtr r) { entries.push_back(std::move(r)); }
    std::vector<ResponseCodeDefPtr> entries;
};

// AsCommand hands back this same record through `self`, which relies on shared_from_this, so the
// record must be owned by a shared_ptr before any view is asked for. Number and Operation stay
// empty until set. Each record gets its own fresh transaction and response-code lists.
class CommandDef : public ItemDef {
public:
    std::shared_ptr<CommandDef> AsCommand() override { return self<CommandDef>(); }
    std::optional<std::int32_t> Number;
    std::optional<std::int32_t> Operation;
    std::shared_ptr<TransactionList> Transactions = std::make_shared<TransactionList>();
    std::shared_ptr<ResponseCodeList> ResponseCodes = std::make_shared<ResponseCodeList>();
};
using CommandDefPtr = std::shared_ptr<CommandDef>;

}  // namespace ddk
