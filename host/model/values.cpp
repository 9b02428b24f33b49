/*
 * Implements the value store, where the pending layers of running methods stand over the stored
 * entries, and the text form of values. get and origin search the layers from the last pushed to
 * the first, then the stored entries. set drops the name from every layer, so a stored fact wins
 * at once. The generation is renewed when set adds a new name, and when the store is cleared,
 * copied or assigned; a new value under a known name keeps it. parse_value and format_value are
 * meant to read back each other's output.
 */
#include "host/model/values.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>

namespace host {

const ddk::Value& ValueStore::get(const std::string& name) const {
    // Names found nowhere get a reference to this default Value, so callers always get a valid
    // reference.
    static const ddk::Value empty;
    // The innermost run's layer is searched first, so a nested run's pending value hides an outer
    // one's.
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer)
        if (auto it = (*layer)->find(name); it != (*layer)->end()) return it->second;
    auto it = values_.find(name);
    return it == values_.end() ? empty : it->second.value;
}

void ValueStore::set(const std::string& name, ddk::Value v, Origin origin) {
    for (auto* layer : layers_) layer->erase(name);
    // try_emplace tells whether the name is new; only a first store renews the generation.
    auto [it, added] = values_.try_emplace(name);
    it->second = Entry{std::move(v), origin};
    if (added) renew();
}

const ddk::Value* ValueStore::stored(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second.value;
}

// Generations are unique over all stores, so that a store assigned another's entries never
// shows a generation an answer about its former entries was given under.
std::uint64_t ValueStore::next_generation() {
    // Shared by every store on every thread; it starts at 0, so the first generation handed out is
    // 1.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void ValueStore::renew() { generation_ = next_generation(); }

Origin ValueStore::origin(const std::string& name) const {
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer)
        if ((*layer)->count(name)) return Origin::Edited;
    auto it = values_.find(name);
    return it == values_.end() ? Origin::Unknown : it->second.origin;
}

void ValueStore::forget(const std::string& name) {
    if (auto it = values_.find(name); it != values_.end()) it->second.origin = Origin::Unknown;
}

const char* origin_name(Origin o) {
    switch (o) {
        case Origin::Device: return "device";
        case Origin::Edited: return "edited";
        case Origin::DataSet: return "data set";
        // Falls through to the shared return, so a value outside the enumerators also reads
        // "unknown".
        case Origin::Unknown: break;
    }
    return "unknown";
}

void ValueStore::pop_layer(PendingValues* layer) {
    // Only the first matching pointer is removed; a layer that was never pushed is ignored.
    for (auto it = layers_.begin(); it != layers_.end(); ++it)
        if (*it == layer) {
            layers_.erase(it);
            return;
        }
}

ddk::Value parse_value(const std::string& text) {
    if (text == "@empty") return ddk::Empty{};
    if (text == "@null") return ddk::Null{};
    const char* b = text.data();
    const char* e = b + text.size();
    // A leading '+' is skipped, since from_chars accepts '-' but not '+'.
    const char* start = (b != e && *b == '+') ? b + 1 : b;
    // Without '.', 'e' or 'E' only an integer is tried: "+12" gives 12, while "12x", " 12" or an
    // out-of-range number stay text.
    if (text.find_first_of(".eE") == std::string::npos) {
        long long i = 0;
        auto [p, ec] = std::from_chars(start, e, i);
        // p == e demands the whole text be used; start != e rejects "" and a lone "+".
        if (ec == std::errc() && p == e && start != e) return ddk::Value(i);
    } else {
        double d = 0;
        auto [p, ec] = std::from_chars(start, e, d);
        if (ec == std::errc() && p == e && start != e) return ddk::Value(d);
    }
    return ddk::Value(text);
}

std::string trim_blanks(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

std::string format_value(const ddk::Value& v) {
    if (v.is_empty()) return "@empty";
    if (v.is_null()) return "@null";
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v.as_real());
        std::string s = buf;
        // %.17g prints 2.0 as "2", which would read back as an integer, so ".0" is added to give
        // "2.0"; "inf" and "nan" contain 'n' and get nothing added.
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return s;
    }
    return v.as_text();
}

}  // namespace host
