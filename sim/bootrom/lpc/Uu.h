#ifndef LPCROM_UU_H
#define LPCROM_UU_H

// UU-encoded lines as the LPC ISP data commands carry them: a length
// character, then four characters per three bytes, each character 32 plus
// six bits (a zero written as the grave accent).

#include <string>

namespace lpcrom {

inline constexpr size_t kUuLineBytes = 45;

// The bytes of one line (without its line end). False, with what could be
// decoded, when the line is shorter than its length character says.
bool UuDecode(const std::string& line, std::string& bytes);
// One line (without line end) of at most kUuLineBytes bytes.
std::string UuEncode(const std::string& bytes);

}  // namespace lpcrom

#endif
