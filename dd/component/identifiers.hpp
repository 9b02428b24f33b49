// The identifiers of the component's classes, their default interfaces and its type library.
#pragma once

#include "ddk/com.hpp"

namespace dd {

// Each class id and default interface id appears in the server description, the type library text
// and, for the interface ids, the embedded identifier resources. Editing one here changes it in
// all of these together.
inline constexpr ddk::Guid CLSID_KernelInformation = ddk::Guid::parse("b11d9ac3-9132-4a1b-9a57-60db89b68682");
inline constexpr ddk::Guid CLSID_DDDataModel = ddk::Guid::parse("c2472c33-a5e9-4478-a0d6-7d2afd2fd4b3");
inline constexpr ddk::Guid IID__KernelInformation = ddk::Guid::parse("0d5621c7-2c4c-4e71-a9f2-e61335513d5a");
inline constexpr ddk::Guid IID__DDDataModel = ddk::Guid::parse("6e4710b0-61cf-461d-b6e5-547afac08925");
inline constexpr ddk::Guid LIBID_Component = ddk::Guid::parse("7f58dd85-9a2d-4567-868b-69eadcce6368");

// Used both as the server description's library name and as the library line of the type library.
inline constexpr const char* kLibraryName = "QPK5A_3C_0401";

// The component's identity.
inline constexpr const char* kServerName = "QPK5A_3C_0401.dll";
// Returned as-is by KernelInformation and listed as named strings in the server description.
inline constexpr const char* kDeviceName = "Sondrix M / KTV 7x / V4.xx";
inline constexpr const char* kDeviceDescription = "Level (Microwave)";
inline constexpr const char* kManufacturerName = "Quorvel";
inline constexpr const char* kLocalVersion = " 1.4.188.39";

}  // namespace dd
