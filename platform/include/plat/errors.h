#pragma once

#include <cstdint>

// Windows system error numbers as the platform layer reports them (the value GetLastError would
// give). Our own declarations: only the numbers the system needs, under our own names.
namespace plat {

using WinError = std::uint32_t;

inline constexpr WinError kErrorSuccess = 0;
inline constexpr WinError kErrorInvalidFunction = 1;
inline constexpr WinError kErrorFileNotFound = 2;
inline constexpr WinError kErrorPathNotFound = 3;
inline constexpr WinError kErrorTooManyOpenFiles = 4;
inline constexpr WinError kErrorAccessDenied = 5;
inline constexpr WinError kErrorInvalidHandle = 6;
inline constexpr WinError kErrorNotEnoughMemory = 8;
inline constexpr WinError kErrorInvalidData = 13;
inline constexpr WinError kErrorOutOfMemory = 14;
inline constexpr WinError kErrorWriteProtect = 19;
inline constexpr WinError kErrorNotReady = 21;
inline constexpr WinError kErrorBadCommand = 22;
inline constexpr WinError kErrorCrc = 23;
inline constexpr WinError kErrorSeek = 25;
inline constexpr WinError kErrorSectorNotFound = 27;
inline constexpr WinError kErrorWriteFault = 29;
inline constexpr WinError kErrorReadFault = 30;
inline constexpr WinError kErrorGenFailure = 31;
inline constexpr WinError kErrorSharingViolation = 32;
inline constexpr WinError kErrorLockViolation = 33;
inline constexpr WinError kErrorHandleEof = 38;
inline constexpr WinError kErrorNotSupported = 50;
inline constexpr WinError kErrorDevNotExist = 55;
inline constexpr WinError kErrorFileExists = 80;
inline constexpr WinError kErrorInvalidParameter = 87;
inline constexpr WinError kErrorBrokenPipe = 109;
inline constexpr WinError kErrorDiskFull = 112;
inline constexpr WinError kErrorCallNotImplemented = 120;
inline constexpr WinError kErrorInsufficientBuffer = 122;
inline constexpr WinError kErrorInvalidName = 123;
inline constexpr WinError kErrorNegativeSeek = 131;
inline constexpr WinError kErrorBusy = 170;
inline constexpr WinError kErrorAlreadyExists = 183;
inline constexpr WinError kErrorBadExeFormat = 193;
inline constexpr WinError kErrorFilenameExcedRange = 206;
inline constexpr WinError kErrorFileTooLarge = 223;
inline constexpr WinError kErrorMoreData = 234;
inline constexpr WinError kWaitTimeout = 258;
inline constexpr WinError kErrorNoMoreItems = 259;
inline constexpr WinError kErrorOperationAborted = 995;
inline constexpr WinError kErrorIoIncomplete = 996;
inline constexpr WinError kErrorIoPending = 997;
inline constexpr WinError kErrorNoaccess = 998;
inline constexpr WinError kErrorCantOpenAnonymous = 1347;
inline constexpr WinError kErrorIoDevice = 1117;
inline constexpr WinError kErrorDeviceNotConnected = 1167;
inline constexpr WinError kErrorNotFound = 1168;
inline constexpr WinError kErrorNoSystemResources = 1450;
inline constexpr WinError kErrorTimeout = 1460;
inline constexpr WinError kErrorUnsupportedType = 1630;
inline constexpr WinError kErrorDeviceNotAvailable = 4319;

// Device-installation errors (the customer-error range with the error severity bits).
inline constexpr WinError kErrorNoSuchDevinst = 0xE000020Bu;
inline constexpr WinError kErrorNoSuchDeviceInterface = 0xE0000225u;
inline constexpr WinError kErrorNoDriverSelected = 0xE0000203u;

// COM result codes (signed 32-bit), as the WMI calls return them.
using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kWbemEInvalidNamespace = static_cast<HResult>(0x8004100Eu);
inline constexpr HResult kWbemEInvalidClass = static_cast<HResult>(0x80041010u);
inline constexpr HResult kWbemEInvalidQuery = static_cast<HResult>(0x80041017u);

// The Windows error number that stands for a POSIX errno value (ENOENT -> 2, EACCES -> 5, ...);
// kErrorGenFailure for values without a closer match, 0 for 0.
WinError win_error_from_errno(int err);

}  // namespace plat
