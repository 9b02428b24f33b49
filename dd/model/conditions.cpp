#include "model/conditions.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace dd {

namespace {

// The references reads hand the kernel, one per variable name and thread, made once: conditions
// and limits read the same few variables over and over. Entries are never replaced or removed, so
// a reference handed out stays in place while the kernel uses it.
const ddk::ItemRefPtr& variable_ref(std::string_view name) {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    thread_local std::unordered_map<std::string, ddk::ItemRefPtr, Hash, std::equal_to<>> refs;
    // Before hashing, a small table by where the name is: callers pass the same few literals.
    struct Recent {
        const char* data = nullptr;
        const std::string* name = nullptr;
        const ddk::ItemRefPtr* ref = nullptr;
    };
    thread_local std::array<Recent, 64> recent{};
    auto& r = recent[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) % recent.size()];
    if (r.data == name.data() && *r.name == name) return *r.ref;
    auto it = refs.find(name);
    if (it == refs.end()) it = refs.emplace(std::string(name), ddk::make_ref(std::string(name), ddk::kVariable)).first;
    r = {name.data(), &it->first, &it->second};
    return it->second;
}

}  // namespace

ddk::Value read(ddk::IKernel& kernel, std::string_view variable) {
    const auto& ref = variable_ref(variable);
    // (a reference a kernel changed is not handed out again)
    if (ref->Name == variable && ref->Kind == ddk::kVariable) return kernel.GetVariable(ref)->Value;
    return kernel.GetVariable(ddk::make_ref(std::string(variable), ddk::kVariable))->Value;
}

namespace {

// A text that is a number literal converts to that number; otherwise none.
std::optional<double> text_number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return d;
}

template <class T>
bool apply(const T& a, Cmp op, const T& b) {
    switch (op) {
        case Cmp::Eq: return a == b;
        case Cmp::Ne: return a != b;
        case Cmp::Lt: return a < b;
        case Cmp::Le: return a <= b;
        case Cmp::Gt: return a > b;
        case Cmp::Ge: return a >= b;
    }
    return false;
}

}  // namespace

bool compare(const ddk::Value& left, Cmp op, const ddk::Value& right) {
    if (left.is_null() || right.is_null()) return false;
    const bool lt = left.is_text(), rt = right.is_text();
    if (left.is_int() && right.is_int()) return apply(left.as_int(), op, right.as_int());
    if (!lt && !rt) return apply(left.number(), op, right.number());  // numbers or empty
    if (lt && rt) return apply(left.as_text(), op, right.as_text());
    // One text and one number or empty.
    const ddk::Value& text = lt ? left : right;
    const ddk::Value& other = lt ? right : left;
    if (other.is_empty()) return lt ? apply(left.as_text(), op, std::string()) : apply(std::string(), op, right.as_text());
    if (auto n = text_number(text.as_text())) {
        return lt ? apply(*n, op, other.number()) : apply(other.number(), op, *n);
    }
    // A text that is no number never equals a number; order texts after numbers.
    switch (op) {
        case Cmp::Eq: return false;
        case Cmp::Ne: return true;
        case Cmp::Lt:
        case Cmp::Le: return !lt;
        case Cmp::Gt:
        case Cmp::Ge: return lt;
    }
    return false;
}

bool truthy(const ddk::Value& v) {
    if (v.is_null() || v.is_empty()) return false;
    if (v.is_text()) {
        auto n = text_number(v.as_text());
        return n && *n != 0;
    }
    return v.number() != 0;
}

namespace {

bool arith(const ddk::Value& v) { return v.is_number() || v.is_empty(); }
ddk::Value as_num(const ddk::Value& v) { return v.is_empty() ? ddk::Value(0) : v; }

}  // namespace

ddk::Value add(const ddk::Value& a, const ddk::Value& b) {
    if (!arith(a) || !arith(b)) return ddk::Null{};
    auto x = as_num(a), y = as_num(b);
    if (x.is_int() && y.is_int()) return ddk::Value(static_cast<long long>(x.as_int() + y.as_int()));
    return x.number() + y.number();
}

ddk::Value sub(const ddk::Value& a, const ddk::Value& b) {
    if (!arith(a) || !arith(b)) return ddk::Null{};
    auto x = as_num(a), y = as_num(b);
    if (x.is_int() && y.is_int()) return ddk::Value(static_cast<long long>(x.as_int() - y.as_int()));
    return x.number() - y.number();
}

ddk::Value mul(const ddk::Value& a, const ddk::Value& b) {
    if (!arith(a) || !arith(b)) return ddk::Null{};
    auto x = as_num(a), y = as_num(b);
    if (x.is_int() && y.is_int()) return ddk::Value(static_cast<long long>(x.as_int() * y.as_int()));
    return x.number() * y.number();
}

ddk::Value div(const ddk::Value& a, const ddk::Value& b) {
    if (!arith(a) || !arith(b)) return ddk::Null{};
    return as_num(a).number() / as_num(b).number();
}

ddk::Value neg(const ddk::Value& a) {
    if (!arith(a)) return ddk::Null{};
    auto x = as_num(a);
    if (x.is_int()) return ddk::Value(static_cast<long long>(-x.as_int()));
    return -x.number();
}

}  // namespace dd
