// Codes the transmitter, its description and the host agree on: the access codes of the unlock
// parameter (parOperationCode) and the states reported to the linearisation tool through its
// status callback (StatusCallback_StdLin). Header only, standard library only.
#pragma once

#include <cstdint>

namespace ktv {

// --- Access codes of the unlock parameter ---------------------------------------------------

// User level: the user parameters may be written.
inline constexpr std::int32_t kUserCode = 716;
// Service level: the service parameters may be written as well.
inline constexpr std::int32_t kServiceCode = 572;
// Service level with the debug parameters.
inline constexpr std::int32_t kDebugCode = 858;
// Shows the service parameters without unlocking them.
inline constexpr std::int32_t kServiceViewCode = 931;
// In german WHG mode, lets the operation mode be written (and so WHG mode be left); offline, the
// largest value the unlock parameter takes in WHG mode.
inline constexpr std::int32_t kWhgServiceCode = 47214;
// Marks a device that keeps its operation mode and that a download must not touch; shows the
// service parameters.
inline constexpr std::int32_t kNoDownloadCode = 47215;

// --- Selections of the linearisation parameter (parLinearisation) ----------------------------

// The 32-point table the user enters (and the linearisation tool transfers).
inline constexpr std::int16_t kManualTableEntry = 241;

// --- States reported through the status callback (its enumeration, variables/catalogue) ------

namespace callback {
inline constexpr std::int32_t kIdle = 0;
inline constexpr std::int32_t kUploadStarted = 1;
inline constexpr std::int32_t kUploadEnded = 2;
inline constexpr std::int32_t kUploadCanceled = 3;
inline constexpr std::int32_t kDownloadStarted = 4;
inline constexpr std::int32_t kDownloadEnded = 5;
inline constexpr std::int32_t kDownloadCanceled = 6;
inline constexpr std::int32_t kEntryReadTable = 7;
inline constexpr std::int32_t kExitReadTable = 8;
inline constexpr std::int32_t kEntryWriteTable = 9;
inline constexpr std::int32_t kExitWriteTable = 10;
inline constexpr std::int32_t kEntryPreUpload = 11;
inline constexpr std::int32_t kExitPreUpload = 12;
inline constexpr std::int32_t kEntryPostUpload = 13;
inline constexpr std::int32_t kExitPostUpload = 14;
inline constexpr std::int32_t kEntryPreDownload = 15;
inline constexpr std::int32_t kExitPreDownload = 16;
inline constexpr std::int32_t kEntryPostDownload = 17;
inline constexpr std::int32_t kExitPostDownload = 18;
inline constexpr std::int32_t kPreActivate = 19;
inline constexpr std::int32_t kPostActivate = 20;
inline constexpr std::int32_t kInvalid = 21;
}  // namespace callback

}  // namespace ktv
