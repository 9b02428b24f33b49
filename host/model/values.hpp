// The values the host holds for the variables, and the text form users give them in.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ddk/value.hpp"

namespace host {

// Values not yet saved, of one method run; they stand over the store while the run lasts.
using PendingValues = std::unordered_map<std::string, ddk::Value>;

// Where a stored value came from. A device variable whose value is Unknown has not been read in
// this session (or was read before a change that the device derives it from) and must be read
// before anything is decided on it.
enum class Origin : std::uint8_t {
    Unknown,  // never set, or no longer the device's
    Device,   // read from the device in this session, or confirmed by the reply to a write
    Edited,   // set by the user or a method, not (yet) confirmed by the device
    DataSet,  // taken from a data set file
};
const char* origin_name(Origin o);

class ValueStore {
public:
    ValueStore() = default;
    // A copy or an assignment holds other entries: it starts a new generation (see stored()).
    ValueStore(const ValueStore& other) : values_(other.values_), layers_(other.layers_) {}
    ValueStore(ValueStore&& other) noexcept
        : values_(std::move(other.values_)), layers_(std::move(other.layers_)) {
        other.renew();
    }
    ValueStore& operator=(const ValueStore& other) {
        values_ = other.values_;
        layers_ = other.layers_;
        renew();
        return *this;
    }
    ValueStore& operator=(ValueStore&& other) noexcept {
        values_ = std::move(other.values_);
        layers_ = std::move(other.layers_);
        renew();
        other.renew();
        return *this;
    }

    // The current value: the newest pending value of a running method, else the stored one;
    // empty for a variable never set.
    const ddk::Value& get(const std::string& name) const;
    // Stores a value. A stored value is a fact (a user's setting, a device's reply): it replaces
    // any pending value of the same variable.
    void set(const std::string& name, ddk::Value v, Origin origin = Origin::Edited);
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    void clear() {
        values_.clear();
        renew();
    }
    // Where the current value came from: a pending value is Edited, a variable never set Unknown.
    Origin origin(const std::string& name) const;
    // Keeps the value but marks it as no longer the device's (a change it derives from was written).
    void forget(const std::string& name);

    // Pending layers, innermost run last; a layer must be removed before it goes away.
    void push_layer(PendingValues* layer) { layers_.push_back(layer); }
    void pop_layer(PendingValues* layer);
    bool has_layers() const { return !layers_.empty(); }

    // The stored value (pending layers aside), null for a variable never set. The answer holds,
    // and the value it points to stays in place, while generation() is unchanged: it changes when
    // a variable is stored for the first time, when the store is cleared, copied or assigned.
    const ddk::Value* stored(const std::string& name) const;
    std::uint64_t generation() const { return generation_; }

private:
    struct Entry {
        ddk::Value value;
        Origin origin = Origin::Unknown;
    };
    void renew();

    std::unordered_map<std::string, Entry> values_;
    std::vector<PendingValues*> layers_;
    std::uint64_t generation_ = next_generation();
    static std::uint64_t next_generation();
};

// "12" an integer, "1.5" or "2e3" a real, "@empty", "@null", anything else a text.
ddk::Value parse_value(const std::string& text);
// A text without its leading and trailing blanks.
std::string trim_blanks(std::string s);
// The text form of a value as parse_value reads it back (texts as they are).
std::string format_value(const ddk::Value& v);

}  // namespace host
