// The method record and the runtime a running method reaches the host through.
#pragma once

#include "ddk/item.hpp"

namespace ddk {

// A method item with class flags, an optional label and help, and a validity flag; AsMethod is the
// typed downcast from ItemDef.
class MethodDef : public ItemDef {
public:
    ::ddk::MethodClassFlags ClassFlags;
    std::optional<std::string> Label;
    std::optional<std::string> Help;
    // Starts true, so a method counts as valid until something clears it.
    bool Validity = true;

    // Returns this same object as a MethodDef through shared_from_this, so it only works on an
    // object already owned by a std::shared_ptr.
    std::shared_ptr<MethodDef> AsMethod() override {
        return std::static_pointer_cast<MethodDef>(shared_from_this());
    }
};
using MethodDefPtr = std::shared_ptr<MethodDef>;

// The host's context object of one method run; the component only hands it on.
class MethodContext {
public:
    virtual ~MethodContext() = default;
};
using MethodContextPtr = std::shared_ptr<MethodContext>;

// A byte array sized by the method before a send with status.
class StatusBytes {
public:
    std::int32_t Size() const { return static_cast<std::int32_t>(bytes.size()); }
    // Replaces the whole contents with n zero bytes, so earlier bytes are lost. A negative n is
    // clamped to 0: Size(-3) leaves an empty array, while Size(4) gives four zeros.
    void Size(std::int32_t n) { bytes.assign(static_cast<std::size_t>(n < 0 ? 0 : n), 0); }
    // Uses at(), so an index outside 0..Size()-1 throws std::out_of_range; a negative i converts
    // to a huge size_t and throws as well.
    std::uint8_t Element(std::int32_t i) const { return bytes.at(static_cast<std::size_t>(i)); }
    std::vector<std::uint8_t> bytes;
};
using StatusBytesPtr = std::shared_ptr<StatusBytes>;

// Handling actions of the runtime.
inline constexpr std::int32_t kActionContinue = 0;
// Passed as the action argument of the Set...Handling calls below, together with a mask where the
// call takes one.
inline constexpr std::int32_t kActionAbort = 1;

// The host's runtime of one method run.
class MethodRuntime {
public:
    virtual ~MethodRuntime() = default;

    virtual std::int16_t IntValue(const std::string& name) = 0;
    virtual std::int32_t LongValue(const std::string& name) = 0;
    virtual double FloatValue(const std::string& name) = 0;
    virtual bool AssignInt(const std::string& name, std::int16_t value) = 0;
    virtual bool AssignLong(const std::string& name, std::int32_t value) = 0;
    virtual bool AssignFloat(const std::string& name, float value) = 0;
    virtual bool AssignVariable(const std::string& destination, const std::string& source) = 0;
    virtual std::int32_t SaveValues() = 0;

    virtual std::int32_t SendCommand(std::int32_t command) = 0;
    virtual std::int32_t SendCommandTrans(std::int32_t command, std::int32_t transaction) = 0;
    // Takes the status buffer by reference; per the StatusBytes comment, the method sizes it
    // before this call.
    virtual std::int32_t SendWithStatus(std::int32_t command, StatusBytes& status) = 0;
    virtual void DisplayResponseStatus(std::int32_t command, std::int32_t response_code) = 0;

    virtual void SetPromptValues(std::shared_ptr<std::vector<std::string>> values) = 0;
    virtual std::int32_t Acknowledge(const std::string& prompt, std::int16_t zero) = 0;

    virtual void SetCommStatusHandling(std::int32_t mask, std::int32_t action) = 0;
    virtual void SetDeviceStatusHandling(std::int32_t mask, std::int32_t action) = 0;
    virtual void SetXmtrDeviceStatusHandling(std::int32_t mask, std::int32_t action) = 0;
    virtual void SetAllResponseCodesHandling(std::int32_t action) = 0;
    virtual void SetXmtrAllResponseCodesHandling(std::int32_t action) = 0;
    virtual void SetNoDeviceHandling(std::int32_t action) = 0;

    virtual bool AddAbortMethod(const std::string& name) = 0;
    virtual bool Aborted() = 0;
    virtual std::vector<ItemRefPtr> AbortMethods() = 0;
};
using MethodRuntimePtr = std::shared_ptr<MethodRuntime>;

}  // namespace ddk
