#ifndef QUORVEL_FUZZ_STREAM_H
#define QUORVEL_FUZZ_STREAM_H

// A byte stream over a fuzz input, for clients that read a peer through an
// aStream: reads hand out the input's bytes and then aErrEOF, as a line that
// fell silent for good; what the client writes is kept for the target to
// look at. Its wait answers at once, so nothing sleeps.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aStream.h"

class FuzzStream {
public:
    // The stream; destroying it (aStream_Destroy) releases the record.
    static aStreamRef Create(const uint8_t* data, size_t size, FuzzStream** record = nullptr)
    {
        FuzzStream* stream = new FuzzStream(data, size);
        aStreamRef created = aStream_Create(_get, _put, _write, _delete, stream);
        if (!created)
            __builtin_trap();
        aStream_SetWait(created, _wait);
        if (record)
            *record = stream;
        return created;
    }

    const std::vector<uint8_t>& written() const { return written_; }
    void forgetWritten() { written_.clear(); }
    size_t unread() const { return size_ - at_; }

private:
    FuzzStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    static aErr _get(uint8_t* byte, void* reference)
    {
        FuzzStream* stream = static_cast<FuzzStream*>(reference);
        if (stream->at_ == stream->size_)
            return aErrEOF;
        *byte = stream->data_[stream->at_++];
        return aErrNone;
    }
    static aErr _put(const uint8_t* byte, void* reference)
    {
        static_cast<FuzzStream*>(reference)->written_.push_back(*byte);
        return aErrNone;
    }
    static aErr _write(const uint8_t* data, size_t length, void* reference)
    {
        std::vector<uint8_t>& written = static_cast<FuzzStream*>(reference)->written_;
        written.insert(written.end(), data, data + length);
        return aErrNone;
    }
    static aErr _delete(void* reference)
    {
        delete static_cast<FuzzStream*>(reference);
        return aErrNone;
    }
    static aErr _wait(uint32_t, void*) { return aErrNone; }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<uint8_t> written_;
};

#endif
