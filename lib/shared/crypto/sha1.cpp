/*
 * Computes the SHA-1 digest incrementally. Input copies bytes into the 64-byte Message_Block and
 * compresses it into the five-word state H each time the block fills. Length_Low and Length_High
 * count the message bits as one 64-bit number. Result pads the message once, sets Computed and
 * copies H out. After that, or after a length overflow, the Computed and Corrupted flags turn
 * further Input into corruption until Reset restores the initial state.
 */
#include "shared/crypto/sha1.h"

namespace vorn {

SHA1::SHA1() {
    Reset();
}

void SHA1::Reset() {
    H[0] = 0x67452301u;
    H[1] = 0xEFCDAB89u;
    H[2] = 0x98BADCFEu;
    H[3] = 0x10325476u;
    H[4] = 0xC3D2E1F0u;
    Length_Low = 0;
    Length_High = 0;
    Message_Block_Index = 0;
    Computed = false;
    Corrupted = false;
}

void SHA1::Input(const unsigned char* message_array, uint32_t length) {
    if (length == 0) return;
    if (Computed || Corrupted) {
        Corrupted = true;
        return;
    }
    for (uint32_t i = 0; i < length && !Corrupted; ++i) {
        Message_Block[Message_Block_Index++] = message_array[i];
        // The bit count grows by 8 per byte. A wrap of the low word carries into the high word,
        // and a wrap of the high word means the message reached 2^64 bits.
        Length_Low += 8;
        if (Length_Low == 0) {
            ++Length_High;
            if (Length_High == 0) Corrupted = true;
        }
        // ProcessMessageBlock sets the index back to 0, so the next byte starts a new block.
        if (Message_Block_Index == 64) ProcessMessageBlock();
    }
}

void SHA1::Input(const char* message_array, uint32_t length) {
    Input(reinterpret_cast<const unsigned char*>(message_array), length);
}

void SHA1::Input(unsigned char message_element) {
    Input(&message_element, 1);
}

void SHA1::Input(char message_element) {
    Input(reinterpret_cast<const unsigned char*>(&message_element), 1);
}

SHA1& SHA1::operator<<(const unsigned char* message_array) {
    // Bytes are fed one at a time up to the terminating zero, which is not hashed.
    for (; *message_array != 0; ++message_array) Input(message_array, 1);
    return *this;
}

SHA1& SHA1::operator<<(const char* message_array) {
    return *this << reinterpret_cast<const unsigned char*>(message_array);
}

SHA1& SHA1::operator<<(unsigned char message_element) {
    Input(&message_element, 1);
    return *this;
}

SHA1& SHA1::operator<<(char message_element) {
    Input(message_element);
    return *this;
}

bool SHA1::Result(uint32_t* message_digest_array) {
    if (Corrupted) return false;
    if (!Computed) {
        // Padding happens only on the first call, so repeated Result calls return the same five
        // words. The caller's array must hold five words.
        PadMessage();
        Computed = true;
    }
    for (int i = 0; i < 5; ++i) message_digest_array[i] = H[i];
    return true;
}

void SHA1::ProcessMessageBlock() {
    uint32_t W[80];
    for (int t = 0; t < 16; ++t) {
        W[t] = (uint32_t(Message_Block[t * 4]) << 24) | (uint32_t(Message_Block[t * 4 + 1]) << 16) |
               (uint32_t(Message_Block[t * 4 + 2]) << 8) | uint32_t(Message_Block[t * 4 + 3]);
    }
    // Each later schedule word is the XOR of four earlier words, rotated left by one bit.
    for (int t = 16; t < 80; ++t) W[t] = CircularShift(1, W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16]);

    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        // The 80 steps fall in four runs of 20, and each run has its own mixing function and
        // constant.
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t temp = CircularShift(5, a) + f + e + W[t] + k;
        e = d;
        d = c;
        c = CircularShift(30, b);
        b = a;
        a = temp;
    }
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    Message_Block_Index = 0;
}

// A 1 bit, zeros up to 56 bytes into a block, then the 64-bit big-endian bit length.
void SHA1::PadMessage() {
    Message_Block[Message_Block_Index++] = 0x80;
    // The 8-byte length needs bytes 56 to 63. If the 0x80 byte landed past 56, this block is
    // finished with zeros and processed, and the length goes into a further block. For example, 60
    // message bytes leave the index at 61 and take two blocks, while 55 leave it at 56 and fit in
    // one.
    if (Message_Block_Index > 56) {
        while (Message_Block_Index < 64) Message_Block[Message_Block_Index++] = 0;
        ProcessMessageBlock();
    }
    while (Message_Block_Index < 56) Message_Block[Message_Block_Index++] = 0;
    for (int i = 0; i < 4; ++i) {
        Message_Block[56 + i] = static_cast<unsigned char>(Length_High >> (24 - 8 * i));
        Message_Block[60 + i] = static_cast<unsigned char>(Length_Low >> (24 - 8 * i));
    }
    ProcessMessageBlock();
}

}  // namespace vorn
