/*
 * Translates platform error codes into text for people, and errno values into those codes. Both
 * are plain lookups without state, so any thread may call them. A failed system call typically
 * passes through ErrorFromErrno first, and the resulting code can then go to ErrorText.
 */
#include "platform/error.h"

#include <cerrno>

#include "platform/socket_error.h"

namespace kyx::platform {

std::string ErrorText(ErrorCode code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorNotEnoughMemory:
      return "Not enough memory resources are available.";
    case kErrorInvalidData:
      return "The data is invalid.";
    case kErrorNotSupported:
      return "The request is not supported.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorModNotFound:
      return "The specified module could not be found.";
    case kErrorProcNotFound:
      return "The specified procedure could not be found.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorMoreData:
      return "More data is available.";
    case kErrorNoMoreItems:
      return "No more data is available.";
    case kErrorNotOwner:
      return "Attempt to release mutex not owned by caller.";
    case kErrorTooManyPosts:
      return "Too many posts were made to a semaphore.";
    case kErrorBadDb:
      return "The configuration registry database is corrupt.";
    case kErrorKeyDeleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case kErrorInvalidWindowHandle:
      return "Invalid window handle.";
    case kErrorInvalidThreadId:
      return "Invalid thread identifier.";
    case kErrorTimeout:
      return "This operation returned because the timeout period expired.";
    case kErrorNotEnoughQuota:
      return "Not enough quota is available to process this command.";
    default:
      // Codes not listed above are offered to the socket table, where null means no match. Only
      // then is the number itself put into the text, as in "Unknown error 9999.".
      if (const char* text = SocketErrorText(code)) return text;
      return "Unknown error " + std::to_string(code) + ".";
  }
}

// Several errno values share one code, so the mapping cannot be reversed. Pass a saved errno,
// since any later library call may change it.
ErrorCode ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
    // A path whose middle part is not a directory counts as not found.
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
    // EAGAIN is grouped with memory shortage, as when a thread cannot be created for lack of
    // resources. A would-block result also lands here, because EWOULDBLOCK has the same value on
    // Linux; listing it too would be a duplicate case.
    case EAGAIN:
      return kErrorNotEnoughMemory;
    case EINVAL:
    case ENAMETOOLONG:
      return kErrorInvalidParameter;
    case EEXIST:
      return kErrorAlreadyExists;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ENOSYS:
    case ENOTSUP:
      return kErrorNotSupported;
    default:
      // Any other value, such as EIO, becomes invalid data, so a nonzero errno never turns into
      // success.
      return kErrorInvalidData;
  }
}

}  // namespace kyx::platform
