// The menu tree as a user sees it: a menu computed with its submenus, every entry with its
// label in the chosen language, variables with their formatted value and unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/views/json_view.hpp"
#include "host/model/model.hpp"

namespace host {

struct MenuViewOptions {
    std::string language = "en";  // two lower-case letters; texts without it fall back to English
    int depth = 0;                 // levels of entries shown below the menu; 0 shows all
    bool all = false;              // also show variables and methods that are not valid now
};

// One line of the tree.
struct MenuNode {
    std::string kind;                  // "menu", "variable", "method", "none" (unresolved), or another kind word
    std::string name;                  // the item's name; empty for an unresolved entry
    std::optional<std::string> label;  // in the chosen language; none when the item has no label
    std::optional<std::string> value;  // variables: the formatted value
    std::optional<std::string> unit;   // variables with a unit text
    bool read_only = false;            // READ_ONLY entry, or a variable that cannot be written
    bool valid = true;                 // false only for items shown with `all`
    bool expanded = false;             // menus: whether the entries were computed and shown
    bool cycle = false;                // menus: already open above, not opened again
    std::vector<MenuNode> children;
};

// Where the tree's items come from: computed definitions by name.
class MenuSource {
public:
    virtual ~MenuSource() = default;
    virtual bool has(const std::string& name, std::int32_t kind) = 0;
    virtual ddk::MenuDefPtr menu(const std::string& name) = 0;
    virtual ddk::VariableDefPtr variable(const std::string& name) = 0;  // with its current value
    virtual ddk::MethodDefPtr method(const std::string& name) = 0;      // attributes and validity
};

// A loaded device model as the source.
class ModelMenuSource final : public MenuSource {
public:
    explicit ModelMenuSource(DeviceModel& model) : model_(model) {}
    bool has(const std::string& name, std::int32_t kind) override;
    ddk::MenuDefPtr menu(const std::string& name) override;
    ddk::VariableDefPtr variable(const std::string& name) override;
    ddk::MethodDefPtr method(const std::string& name) override;

private:
    DeviceModel& model_;
};

// Computes `menu` and its submenus; a submenu already open above is shown but not opened
// again. Throws UsageError for a name that is not a menu and for a malformed language code.
MenuNode build_menu_tree(MenuSource& source, const std::string& menu, const MenuViewOptions& options = {});
MenuNode build_menu_tree(DeviceModel& model, const std::string& menu, const MenuViewOptions& options = {});

// The indented text form; every line ends with a line break.
std::string render_menu_tree(const MenuNode& root);
// The same tree as data.
Json menu_tree_json(const MenuNode& root);

// The segment of `language` in a multilingual text, else the English one; never a tag.
std::string localized(std::string_view text, std::string_view language);

// A variable's current value as text, by its computed type: arithmetic values through the
// display format, enumerations by their entry texts, packed ASCII as text, dates as ISO dates,
// empty and null values as "—".
std::string format_variable_value(const ddk::VariableDef& def, std::string_view language);

// A number through a display format ("9.3f", "5u", "%G", with or without the percent sign).
// The format must hold exactly one conversion of a kind that fits the value; anything else is
// replaced by "%G". `integer_type` allows integer conversions (for integer variables).
std::string format_number(const ddk::Value& value, std::string_view format, bool integer_type);

}  // namespace host
