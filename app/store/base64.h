#ifndef QUORVEL_BASE64_H
#define QUORVEL_BASE64_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Decodes standard Base64 ("A"-"Z", "a"-"z", "0"-"9", "+", "/", "=" padding).
// Returns the bytes followed by a NUL that `outLength` does not count, or
// null when the length is not a multiple of four, a character lies outside
// the alphabet (an "=" anywhere but in the last two places counts as one),
// or memory runs out. An empty text gives an empty buffer, not null.
std::unique_ptr<uint8_t[]> base64_decode(const char* text, size_t length, size_t* outLength);

// The same decoding for a text that arrives in pieces of any size (a
// download): the bytes of each complete group of four characters go to the
// sink as soon as the group is in, so the text itself is never held.
class Base64Decoder {
public:
    // Receives decoded bytes; called only with at least one byte.
    typedef std::function<void(const uint8_t* bytes, size_t length)> Sink;

    explicit Base64Decoder(Sink sink) : sink_(std::move(sink)) {}

    // Takes the next piece of the text. False once the text is known not to
    // be Base64 (a character outside the alphabet, padding before the end);
    // later pieces are then ignored.
    bool Feed(const char* text, size_t length);
    // True when everything taken is one valid Base64 text: no character
    // refused and no incomplete group left. An empty text is valid.
    bool Finish() const;
    // Bytes handed to the sink so far.
    size_t decoded() const { return decoded_; }

private:
    Sink sink_;
    uint8_t group_[4] = {};
    size_t held_ = 0;       // characters of the current group taken
    bool padded_ = false;   // a group with padding was the last one allowed
    bool failed_ = false;
    size_t decoded_ = 0;
};

#endif
