// Reading current values and evaluating conditional attributes.
//
// Every read goes through the kernel with a fresh item reference, so a variable tested three
// times is read three times. Comparisons never short-circuit: the combinators take values that
// the caller has already evaluated. An empty value compares as 0 with numbers and as "" with
// texts; a null value makes every comparison that involves it false.
#pragma once

#include <initializer_list>
#include <string_view>

#include "ddk/services.hpp"

namespace dd {

// The current value of a variable, read through the kernel.
ddk::Value read(ddk::IKernel& kernel, std::string_view variable);

enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };
bool compare(const ddk::Value& left, Cmp op, const ddk::Value& right);

inline bool eq(const ddk::Value& l, const ddk::Value& r) { return compare(l, Cmp::Eq, r); }
inline bool ne(const ddk::Value& l, const ddk::Value& r) { return compare(l, Cmp::Ne, r); }
inline bool lt(const ddk::Value& l, const ddk::Value& r) { return compare(l, Cmp::Lt, r); }
inline bool le(const ddk::Value& l, const ddk::Value& r) { return compare(l, Cmp::Le, r); }
inline bool gt(const ddk::Value& l, const ddk::Value& r) { return compare(l, Cmp::Gt, r); }
inline bool ge(const ddk::Value& l, const ddk::Value& r) { return compare(l, Cmp::Ge, r); }

// OR and AND over truth values that have all been evaluated already.
inline bool any(std::initializer_list<bool> v) {
    bool r = false;
    for (bool b : v) r = r || b;
    return r;
}
inline bool all(std::initializer_list<bool> v) {
    bool r = true;
    for (bool b : v) r = r && b;
    return r;
}

// A value used as a condition: true when it is not 0 (empty counts as 0, null as false).
bool truthy(const ddk::Value& v);

// Arithmetic. Integers stay integers under +, - and *; division always yields a real. Empty
// counts as 0; null or text operands give null.
ddk::Value add(const ddk::Value& a, const ddk::Value& b);
ddk::Value sub(const ddk::Value& a, const ddk::Value& b);
ddk::Value mul(const ddk::Value& a, const ddk::Value& b);
ddk::Value div(const ddk::Value& a, const ddk::Value& b);
ddk::Value neg(const ddk::Value& a);

}  // namespace dd
