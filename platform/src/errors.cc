/*
 * Maps a POSIX errno value to a Windows error code with one stateless switch. Several errno values
 * share a code, so the result cannot be turned back into the errno.
 */
#include <cerrno>

#include "plat/errors.h"

namespace plat {

WinError win_error_from_errno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case EBUSY: return kErrorBusy;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOSYS: return kErrorCallNotImplemented;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EFBIG: return kErrorFileTooLarge;
    case ENOEXEC: return kErrorBadExeFormat;
    case EIO: return kErrorIoDevice;
    case ENXIO:
    case ENODEV: return kErrorDevNotExist;
    case ETIMEDOUT: return kErrorTimeout;
    // On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP equals ENOTSUP, so adding either as a case
    // of its own would not compile there.
    case EAGAIN: return kErrorNoSystemResources;
    case ENOTSUP: return kErrorNotSupported;
    case ECANCELED: return kErrorOperationAborted;
    // An errno not listed still comes out as a failure.
    default: return kErrorGenFailure;
  }
}

}  // namespace plat
