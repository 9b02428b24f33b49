#include "host/views/menu_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "ddk/texts.hpp"
#include "host/model/values.hpp"

namespace host {

namespace {

constexpr const char* kNoValue = "—";

// ---- display formats -------------------------------------------------------------------------

// One printf conversion taken apart, to be put together again from checked pieces only.
struct Conversion {
    std::string prefix, flags, width, precision, suffix;  // prefix and suffix keep their "%%"
    char conversion = 'G';
    bool integer() const { return std::string_view("diouxX").find(conversion) != std::string_view::npos; }
    bool is_signed() const { return conversion == 'd' || conversion == 'i'; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Literal text up to the next conversion; "%%" stays as it is. Returns the position of the
// conversion's '%', or npos at the end.
std::size_t literal(std::string_view f, std::size_t i, std::string& out) {
    while (i < f.size()) {
        if (f[i] == '%') {
            if (i + 1 < f.size() && f[i + 1] == '%') {
                out += "%%";
                i += 2;
                continue;
            }
            return i;
        }
        out += f[i++];
    }
    return std::string_view::npos;
}

std::optional<Conversion> parse_format(std::string_view format) {
    // Formats of the device description carry no percent sign: "9.3f" is "%9.3f".
    std::string with_percent;
    const bool bare = format.find('%') == std::string_view::npos;
    if (bare) {
        with_percent = "%" + std::string(format);
        format = with_percent;
    }
    Conversion c;
    std::size_t i = literal(format, 0, c.prefix);
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos && c.flags.size() < 5)
        c.flags += format[i++];
    while (i < format.size() && is_digit(format[i]) && c.width.size() < 2) c.width += format[i++];
    if (i < format.size() && format[i] == '.') {
        c.precision = ".";
        ++i;
        while (i < format.size() && is_digit(format[i]) && c.precision.size() < 3) c.precision += format[i++];
    }
    // Length modifiers are dropped: the value is passed with a type of our own choosing.
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    if (i >= format.size() || std::string_view("diouxXeEfFgG").find(format[i]) == std::string_view::npos)
        return std::nullopt;
    c.conversion = format[i++];
    // A second conversion anywhere after the first makes the format unusable.
    if (literal(format, i, c.suffix) != std::string_view::npos) return std::nullopt;
    // A bare format is the conversion alone.
    if (bare && !c.suffix.empty()) return std::nullopt;
    return c;
}

// Prints one value through a checked conversion: integers as long long (or unsigned long
// long), everything else as double.
template <class T>
std::string print(const Conversion& c, T value) {
    std::string f = c.prefix + "%" + c.flags + c.width + c.precision;
    if constexpr (std::is_integral_v<T>) f += "ll";
    f += c.conversion;
    f += c.suffix;
    auto arg = [&] {
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return static_cast<long long>(value);
        else if constexpr (std::is_integral_v<T>) return static_cast<unsigned long long>(value);
        else return static_cast<double>(value);
    }();
    int n = std::snprintf(nullptr, 0, f.c_str(), arg);
    if (n < 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), f.c_str(), arg);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A value as a whole number, when it is one.
std::optional<long long> whole(const ddk::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) {
        double d = v.as_real();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::string hex(long long n) {
    Conversion c;
    c.conversion = 'X';
    return "0x" + print(c, n);
}

std::string general(const ddk::Value& v) {
    if (v.is_empty() || v.is_null()) return kNoValue;
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return print(Conversion{}, v.as_real());
    return v.as_text();
}

// ---- typed values ------------------------------------------------------------------------------

std::string enumerated(const ddk::VariableDef& def, const ddk::Value& v, std::string_view language) {
    auto n = whole(v);
    if (!n) return general(v);
    if (*n >= INT32_MIN && *n <= INT32_MAX)
        if (auto e = def.TypeDef->Enum(static_cast<std::int32_t>(*n)); e && e->Description)
            return localized(*e->Description, language);
    return std::to_string(*n);
}

std::string bits(const ddk::VariableDef& def, const ddk::Value& v, std::string_view language) {
    auto n = whole(v);
    if (!n || *n < 0) return general(v);
    long long rest = *n;
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    for (const auto& b : def.TypeDef->bits) {
        if (!b || b->Value == 0 || (*n & b->Value) != b->Value) continue;
        add(b->Description ? localized(*b->Description, language) : hex(b->Value));
        rest &= ~static_cast<long long>(b->Value);
    }
    if (rest != 0) add(hex(rest));
    return out.empty() ? "(none)" : out;
}

std::string index_value(const ddk::VariableDef& def, const ddk::Value& v, std::string_view language) {
    auto n = whole(v);
    if (!n) return general(v);
    std::string out = std::to_string(*n);
    const auto& array = def.TypeDef->IndexedArray;
    if (array && array->Elements)
        for (const auto& e : array->Elements->entries)
            if (e && e->Index == *n && e->Description && !e->Description->empty())
                return out + " (" + localized(*e->Description, language) + ")";
    return out;
}

// A HART date held as one number: day, month and year minus 1900, one byte each.
std::string date(const ddk::Value& v) {
    auto n = whole(v);
    if (!n) return general(v);
    const long long day = (*n >> 16) & 0xFF, month = (*n >> 8) & 0xFF, year = 1900 + (*n & 0xFF);
    if (*n < 0 || *n > 0xFFFFFF || day < 1 || day > 31 || month < 1 || month > 12) return std::to_string(*n);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", year, month, day);
    return buf;
}

// ---- the tree ----------------------------------------------------------------------------------

std::optional<std::string> text_of(const std::optional<std::string>& text, std::string_view language) {
    if (!text) return std::nullopt;
    return localized(*text, language);
}

const char* kind_word(std::int32_t kind) {
    switch (kind) {
        case ddk::kVariable: return "variable";
        case ddk::kCommand: return "command";
        case ddk::kMenu: return "menu";
        case ddk::kEditDisplay: return "edit display";
        case ddk::kMethod: return "method";
        case ddk::kRefreshRelation: return "refresh relation";
        case ddk::kUnitRelation: return "unit relation";
        case ddk::kWriteAsOneRelation: return "write-as-one relation";
        case ddk::kItemArray: return "item array";
        case ddk::kCollection: return "collection";
    }
    return "item";
}

class TreeBuilder {
public:
    TreeBuilder(MenuSource& source, const MenuViewOptions& options) : source_(source), options_(options) {}

    MenuNode menu(const std::string& name, int level) {
        auto def = source_.menu(name);
        MenuNode node;
        node.kind = "menu";
        node.name = name;
        node.label = text_of(def->Label, options_.language);
        if (std::find(path_.begin(), path_.end(), name) != path_.end()) {
            node.cycle = true;
            return node;
        }
        if (options_.depth > 0 && level >= options_.depth) return node;
        node.expanded = true;
        // The entries of this computation; opening a submenu may compute this menu again.
        auto items = def->Items;
        path_.push_back(name);
        if (items)
            for (const auto& item : items->entries)
                if (item)
                    if (auto child = entry(*item, level + 1)) node.children.push_back(std::move(*child));
        path_.pop_back();
        return node;
    }

private:
    std::optional<MenuNode> entry(const ddk::MenuItemDef& item, int level) {
        const bool read_only = item.Qualifier(ddk::kQualifierReadOnly);
        if (!item.Ref) {
            MenuNode node;
            node.kind = "none";
            node.read_only = read_only;
            return node;
        }
        const auto& ref = *item.Ref;
        const bool registered = source_.has(ref.Name, ref.Kind);
        MenuNode node;
        if (registered && ref.Kind == ddk::kMenu) {
            node = menu(ref.Name, level);
        } else if (registered && ref.Kind == ddk::kVariable) {
            auto def = source_.variable(ref.Name);
            node.valid = def->Validity;
            node.label = text_of(def->Label, options_.language);
            node.value = trim_blanks(format_variable_value(*def, options_.language));
            if (auto unit = text_of(def->ConstantUnit, options_.language); unit && !unit->empty()) node.unit = unit;
            node.read_only = def->handling && !(*def->handling)[ddk::kHandlingWrite];
        } else if (registered && ref.Kind == ddk::kMethod) {
            auto def = source_.method(ref.Name);
            node.valid = def->Validity;
            node.label = text_of(def->Label, options_.language);
        }
        node.kind = kind_word(ref.Kind);
        node.name = ref.Name;
        node.read_only = node.read_only || read_only;
        if (!node.valid && !options_.all) return std::nullopt;
        return node;
    }

    MenuSource& source_;
    const MenuViewOptions& options_;
    std::vector<std::string> path_;
};

// The text of one line: label (or name), value and unit, and the marks.
std::string line_text(const MenuNode& n) {
    std::string text;
    if (n.kind == "none")
        text = "(unresolved reference)";
    else
        text = n.label && !n.label->empty() ? *n.label : n.name;
    // Trailing blanks pad a label for fixed-width displays; here they would only push the value away.
    text.erase(text.find_last_not_of(' ') + 1);
    if (n.value) {
        text += ": " + *n.value;
        if (n.unit) text += " " + *n.unit;
    }
    std::vector<std::string> marks;
    if (n.kind != "menu" && n.kind != "variable" && n.kind != "none") marks.push_back(n.kind);
    if (n.read_only) marks.push_back("read-only");
    if (!n.valid) marks.push_back("n/a");
    if (n.cycle) marks.push_back("cycle");
    else if (n.kind == "menu" && !n.expanded) marks.push_back("...");
    if (!marks.empty()) {
        text += "  [";
        for (std::size_t i = 0; i < marks.size(); ++i) text += (i ? ", " : "") + marks[i];
        text += "]";
    }
    return text;
}

// Writes `text` at `indent`; every line break inside it starts a new line at the same indent.
void write_lines(std::string& out, const std::string& indent, const std::string& text) {
    std::size_t i = 0;
    while (true) {
        std::size_t br = text.find_first_of("\r\n", i);
        std::string line = indent + text.substr(i, br == std::string::npos ? std::string::npos : br - i);
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
        if (br == std::string::npos) break;
        i = br + ((text[br] == '\r' && br + 1 < text.size() && text[br + 1] == '\n') ? 2 : 1);
    }
}

void render(std::string& out, const MenuNode& n, std::size_t depth) {
    write_lines(out, std::string(2 * depth, ' '), line_text(n));
    for (const auto& c : n.children) render(out, c, depth + 1);
}

}  // namespace

std::string localized(std::string_view text, std::string_view language) { return ddk::text_in(text, language); }

std::string format_number(const ddk::Value& value, std::string_view format, bool integer_type) {
    if (!value.is_number()) return general(value);
    auto c = parse_format(format);
    if (c && c->integer()) {
        auto n = integer_type ? whole(value) : std::nullopt;
        if (n && c->is_signed()) return print(*c, *n);
        if (n && *n >= 0) return print(*c, static_cast<unsigned long long>(*n));
        c.reset();
    }
    if (!c) c = Conversion{};
    return print(*c, value.number());
}

std::string format_variable_value(const ddk::VariableDef& def, std::string_view language) {
    const auto& v = def.Value;
    if (v.is_empty() || v.is_null()) return kNoValue;
    if (!def.TypeDef || !def.TypeDef->Type) return general(v);
    switch (*def.TypeDef->Type) {
        case ddk::kFloat:
        case ddk::kInteger:
        case ddk::kUnsignedInteger:
            return format_number(v, def.TypeDef->DisplayFormat.value_or("%G"), *def.TypeDef->Type != ddk::kFloat);
        case ddk::kEnumerated: return enumerated(def, v, language);
        case ddk::kBitEnumerated: return bits(def, v, language);
        case ddk::kIndex: return index_value(def, v, language);
        case ddk::kDate: return date(v);
        case ddk::kPackedAscii:
        default: return general(v);
    }
}

bool ModelMenuSource::has(const std::string& name, std::int32_t kind) {
    return model_.registry().find(name, kind) != nullptr;
}
ddk::MenuDefPtr ModelMenuSource::menu(const std::string& name) { return model_.compute_menu(name); }
ddk::VariableDefPtr ModelMenuSource::variable(const std::string& name) { return model_.compute_variable(name); }
ddk::MethodDefPtr ModelMenuSource::method(const std::string& name) { return model_.compute_method(name); }

MenuNode build_menu_tree(DeviceModel& model, const std::string& menu, const MenuViewOptions& options) {
    ModelMenuSource source(model);
    return build_menu_tree(source, menu, options);
}

MenuNode build_menu_tree(MenuSource& source, const std::string& menu, const MenuViewOptions& options) {
    const auto& lang = options.language;
    if (lang.size() != 2 || lang[0] < 'a' || lang[0] > 'z' || lang[1] < 'a' || lang[1] > 'z')
        throw UsageError("language code must be two lower-case letters, got '" + lang + "'");
    if (options.depth < 0) throw UsageError("depth must not be negative");
    if (!source.has(menu, ddk::kMenu)) throw UsageError("unknown menu '" + menu + "'");
    return TreeBuilder(source, options).menu(menu, 0);
}

std::string render_menu_tree(const MenuNode& root) {
    std::string out;
    render(out, root, 0);
    return out;
}

Json menu_tree_json(const MenuNode& n) {
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    Json j{{"label", opt(n.label)},
           {"kind", n.kind},
           {"name", n.name.empty() ? Json(nullptr) : Json(n.name)},
           {"value", opt(n.value)},
           {"unit", opt(n.unit)},
           {"read_only", n.read_only},
           {"valid", n.valid}};
    if (n.kind == "menu") {
        j["expanded"] = n.expanded;
        j["cycle"] = n.cycle;
    }
    Json children = Json::array();
    for (const auto& c : n.children) children.push_back(menu_tree_json(c));
    j["children"] = std::move(children);
    return j;
}

}  // namespace host
