#pragma once

// The numbers the service's functions return, and the space each belongs to.
//
// Three number spaces meet in the service; every function says which one it returns:
//  - service errors (this header): internal operations return an int, 0 for success, otherwise a
//    negated errno-style number or one of the product's own codes below. A failed driver command
//    gives -5 whatever the driver answered. A function returning int whose comment names no other
//    space returns this one.
//  - Windows errors (plat::WinError, plat/errors.h): what the platform layer answers, 0 for
//    success, otherwise a positive Windows error number. Functions returning plat::WinError hand
//    these on unchanged; a few int functions of the storage layer give "the negated Windows error"
//    and say so, as the event database's give "the negated SQLite result code".
//  - gRPC status codes (grpc::StatusCode, with a message): what the management calls answer,
//    0 OK; the core uses 2 UNKNOWN, 3 INVALID_ARGUMENT, 5 NOT_FOUND, 6 ALREADY_EXISTS,
//    8 RESOURCE_EXHAUSTED, 9 FAILED_PRECONDITION, 12 UNIMPLEMENTED, 13 INTERNAL, 14 UNAVAILABLE.
//    Batch calls answer OK and carry one such code per item.
// Process exit codes and the service manager's codes are listed where they are made (host/).

inline constexpr int kOk = 0;

// Negated errno-style numbers (the Linux errno values).
inline constexpr int kErrFailed = -1;         // EPERM: a failure with nothing more to say
inline constexpr int kErrNotFound = -2;       // ENOENT: no such drive, group, record or file
inline constexpr int kErrIo = -5;             // EIO: input/output error, every failed driver command
inline constexpr int kErrBadHandle = -9;      // EBADF
inline constexpr int kErrTryAgain = -11;      // EAGAIN: not done yet (a cache still flushing), or a device not open
inline constexpr int kErrNoMemory = -12;      // ENOMEM: memory, DMA space or a table could not be had
inline constexpr int kErrDenied = -13;        // EACCES: refused by the device (a SED command)
inline constexpr int kErrBusy = -16;          // EBUSY
inline constexpr int kErrNoDevice = -19;      // ENODEV
inline constexpr int kErrInvalid = -22;       // EINVAL: invalid argument or state
inline constexpr int kErrNoFreeId = -28;      // ENOSPC: no free drive ID
inline constexpr int kErrNotRun = -40;        // a command line could not be started
inline constexpr int kErrAlready = -103;      // already started
inline constexpr int kErrTimedOut = -110;     // ETIMEDOUT

// The product's own codes.
inline constexpr int kErrNotSupported = -129;  // not supported by this kind of drive
inline constexpr int kErrNotAvailable = -130;  // not available on this platform
inline constexpr int kErrTooLarge = -132;      // too large (a record or a metadata area)
