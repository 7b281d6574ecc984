/*
 * Reads a decimal build number from text that may have leading blanks and trailing non-digits,
 * checking that it fits in 32 bits.
 */
#include "BuildNumber.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "Log.h"

bool ParseBuildNumber(const std::string& text, uint32_t* value)
{
    const char* start = text.c_str();
    while (isspace(static_cast<unsigned char>(*start)))
        ++start;
    // Needs a digit here, so a sign such as "-1" or "+5" is refused even though strtoull would
    // take it.
    if (!isdigit(static_cast<unsigned char>(*start)))
        return false;
    errno = 0;
    unsigned long long number = strtoull(start, nullptr, 10);
    // For example, "4294967296" is past UINT32_MAX and is refused.
    if (errno == ERANGE || number > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

uint32_t BuildNumberOrZero(const std::string& text)
{
    uint32_t value = 0;
    if (!ParseBuildNumber(text, &value))
        Log::log(DEBUG_Quorvel, "Error: Could not convert %s to int.\n", text.c_str());
    return value;
}
