// The menu record: a menu as data (label and guarded blocks of entries) and the one procedure
// that fills a host `MenuDef` from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ddk/services.hpp"

namespace dd::menus {

// The conditions that guard a block of entries. Each is evaluated once, before the block,
// reading every variable it names through the kernel.
enum class Guard : std::uint8_t {
    none,            // no condition: the block is always taken
    overspill,       // parOperationMode == 1 (overspill protection, "german WHG")
    print_detail,    // PrintActivate > 1
    service_access,  // the service view, service, debug or no-download code, or PrintActivate > 0
    service_detail,  // the no-download, WHG service, service view, service or debug code
};

// When an entry is READ_ONLY. `inherit` takes the rule of its block.
enum class Ro : std::uint8_t {
    inherit,
    never,
    always,
    when_held,  // when the block's condition holds
};

// What an entry refers to.
enum class Source : std::uint8_t {
    variable,
    menu,
    method,
    member,   // member `member` of the collection `name`
    element,  // element `index` of the item array `name`, reported at `line`, `column` when missing
};

struct Entry {
    std::string_view name;
    Ro ro = Ro::inherit;
    Source source = Source::variable;
    std::string_view member{};
    std::int16_t index = 0;
    std::int16_t line = 0;
    std::int16_t column = 0;
};

constexpr Entry ro(std::string_view variable) { return {variable, Ro::always}; }
constexpr Entry rw(std::string_view variable) { return {variable, Ro::never}; }
constexpr Entry submenu(std::string_view name) { return {name, Ro::inherit, Source::menu}; }
constexpr Entry method(std::string_view name) { return {name, Ro::inherit, Source::method}; }
constexpr Entry member(std::string_view collection, std::string_view name, Ro r = Ro::inherit) {
    return {collection, r, Source::member, name};
}
constexpr Entry element(std::string_view array, std::int16_t index, std::int16_t line, std::int16_t column) {
    return {array, Ro::inherit, Source::element, {}, index, line, column};
}

// A run of entries. Without a guard `entries` is always taken; with one, `entries` when the
// condition holds and `otherwise` when it does not (an empty `otherwise` makes the block
// conditional). `ro` is the READ_ONLY rule of the entries that inherit it.
struct Block {
    Guard guard = Guard::none;
    Ro ro = Ro::never;
    std::span<const Entry> entries;
    std::span<const Entry> otherwise{};
};

struct Menu {
    std::string_view name;
    std::optional<std::string_view> label;  // two menus have none and leave the label untouched
    std::span<const Block> blocks;
};

// The menus of the online tree (with the communication menu) and of the offline tree and the
// host applications, in registration order.
std::span<const Menu> online_menus();
std::span<const Menu> offline_menus();

// Fills `obj` from `menu`: the label, a fresh entry list, the blocks in order.
ddk::MenuDefPtr fill_menu(ddk::IKernel& kernel, ddk::IComponentModel& model, const Menu& menu, ddk::MenuDefPtr obj);

// Whether a block's condition holds now (true for `none`).
bool holds(ddk::IKernel& kernel, Guard guard);

}  // namespace dd::menus
