// The binary boundary of a component library: the entry points a host resolves by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ddk/com.hpp"

#define DDK_EXPORT extern "C" __attribute__((visibility("default")))

namespace ddk::abi {

inline constexpr const char* kGetClassObject = "DllGetClassObject";
inline constexpr const char* kCanUnloadNow = "DllCanUnloadNow";
inline constexpr const char* kRegisterServer = "DllRegisterServer";
inline constexpr const char* kUnregisterServer = "DllUnregisterServer";
inline constexpr const char* kFindResource = "DdkFindResource";

using GetClassObjectFn = HResult (*)(const Guid* clsid, const Guid* iid, void** out);
using CanUnloadNowFn = HResult (*)();
using RegisterServerFn = HResult (*)();
using UnregisterServerFn = HResult (*)();
// Looks up resource `name` of resource type `type`; S_OK with the bytes, or S_FALSE when absent.
using FindResourceFn = HResult (*)(const char* type, const char* name, const std::uint8_t** data,
                                   std::size_t* size);

// Resource types.
inline constexpr const char* kResIconGroup = "GROUP_ICON";
inline constexpr const char* kResString = "STRING";
inline constexpr const char* kResCustom = "CUSTOM";
inline constexpr const char* kResTypeLib = "TYPELIB";
inline constexpr const char* kResVersion = "VERSION";

}  // namespace ddk::abi
