#ifndef QUORVEL_QUORVEL_OUTPUT_H
#define QUORVEL_QUORVEL_OUTPUT_H

// Reading what a Quorvel run printed on standard output.

#include <string>
#include <vector>

namespace testsupport {

// The line every run starts with.
extern const char* const QUORVEL_VERSION_LINE;

// Standard output without the version line, which must come first (a test
// that reads it fails otherwise), and with the digits of "Update time: ..."
// replaced by N, so an update's lines compare whole.
std::vector<std::string> OutputLines(const std::string& out);

}  // namespace testsupport

#endif
