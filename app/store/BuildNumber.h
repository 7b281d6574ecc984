#ifndef QUORVEL_BUILDNUMBER_H
#define QUORVEL_BUILDNUMBER_H

#include <cstdint>
#include <string>

// Build numbers as texts come with them: from the command line (-b), from
// the update server's replies, and from the store's attributes ("125.bird").
// Leading blanks are skipped and the digits read up to the first other
// character, so "125\r" and "125.bird" are both 125.

// False when the text has no digit there or the value does not fit 32 bits;
// `value` is left as it was then.
bool ParseBuildNumber(const std::string& text, uint32_t* value);

// Like ParseBuildNumber, giving 0 for a text that holds no build number (and
// logging it under DEBUG_Quorvel).
uint32_t BuildNumberOrZero(const std::string& text);

#endif
