#include "aError.h"

static const char* const ERROR_TEXT[aERR_COUNT] = {
    "aErrNone", "aErrMemory", "aErrParam", "aErrNotFound", "aErrFileNameLength",
    "aErrBusy", "aErrIO", "aErrMode", "aErrWrite", "aErrRead",
    "aErrEOF", "aErrNotReady", "aErrPermission", "aErrRange", "aErrSize",
    "aErrOverrun", "aErrParse", "aErrConfiguration", "aErrTimeout", "aErrInitialization",
    "aErrVersion", "aErrUnimplemented", "aErrDuplicate", "aErrCancel", "aErrPacket",
    "aErrConnection", "aErrIndexRange", "aErrShortCommand", "aErrInvalidEntity", "aErrInvalidOption",
    "aErrResource", "aErrMedia", "aErrAsyncReturn", "aErrStreamStale", "aErrUnknown",
};

static const char* const ERROR_DESCRIPTION[aERR_COUNT] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Lumastrix command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

static uint32_t sRow(uint32_t code)
{
    return code < aERR_COUNT ? code : static_cast<uint32_t>(aErrUnknown);
}

const char* aError_GetErrorText(uint32_t code)
{
    return ERROR_TEXT[sRow(code)];
}

const char* aError_GetErrorDescription(uint32_t code)
{
    return ERROR_DESCRIPTION[sRow(code)];
}
