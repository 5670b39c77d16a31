// SHA-1 message digest (FIPS 180-4).
//
// Feed bytes with Input or operator<<, then call Result once the message is complete. The
// first Result fixes the digest; input after it marks the object corrupted, and so does a
// message of 2^64 bits or more. A corrupted object's Result returns false and writes
// nothing until Reset. Input of zero bytes never changes anything.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>

namespace vorn {

class SHA1 {
public:
    SHA1();
    virtual ~SHA1() = default;

    void Reset();

    void Input(const unsigned char* message_array, uint32_t length);
    void Input(const char* message_array, uint32_t length);
    void Input(unsigned char message_element);
    void Input(char message_element);

    // A zero-terminated text: every byte before the first zero byte.
    SHA1& operator<<(const char* message_array);
    SHA1& operator<<(const unsigned char* message_array);
    SHA1& operator<<(char message_element);
    SHA1& operator<<(unsigned char message_element);

    // The five digest words in host order; the standard digest bytes are each word in
    // big-endian order. false (and nothing written) when the object is corrupted.
    bool Result(uint32_t* message_digest_array);

private:
    void ProcessMessageBlock();
    void PadMessage();
    static uint32_t CircularShift(int bits, uint32_t word) {
        return (word << bits) | (word >> (32 - bits));
    }

    uint32_t H[5];
    uint32_t Length_Low;   // message length in bits, low word
    uint32_t Length_High;  // message length in bits, high word
    unsigned char Message_Block[64];
    int32_t Message_Block_Index;
    bool Computed;
    bool Corrupted;
};

}  // namespace vorn
