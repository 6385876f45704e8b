// Base64 of our own: the standard alphabet, '=' padding, no line breaks (what Python's
// `base64.b64encode` writes). The decoder is strict: any character outside the alphabet, a
// length that is not a multiple of four or misplaced padding is an error, not skipped.
#include "wirecodec.hpp"

#include <array>

namespace velmoran::wirepack {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group.
struct encode_table {
    std::array<std::uint16_t, 4096> pairs{};
    constexpr encode_table() {
        for (unsigned i = 0; i < 4096; ++i) {
            const auto hi = static_cast<unsigned char>(ALPHABET[i >> 6]);
            const auto lo = static_cast<unsigned char>(ALPHABET[i & 63]);
            // Stored in memory order: first character first.
            pairs[i] = static_cast<std::uint16_t>(hi | (lo << 8));
        }
    }
};

constexpr std::uint32_t BAD = 0x01000000u;

// The value of each character already shifted into place for each of the four positions.
struct decode_table {
    std::array<std::uint32_t, 256> at[4]{};
    constexpr decode_table() {
        for (auto &t : at) {
            t.fill(BAD);
        }
        for (unsigned v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(ALPHABET[v]);
            at[0][c] = v << 18;
            at[1][c] = v << 12;
            at[2][c] = v << 6;
            at[3][c] = v;
        }
    }
};

constexpr encode_table ENC;
constexpr decode_table DEC;

inline bool in_alphabet(unsigned char c) { return DEC.at[3][c] != BAD; }

}  // namespace

std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

void base64_encode(const unsigned char *s, std::size_t n, char *out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(s[i]) << 16) | (std::uint32_t(s[i + 1]) << 8) | s[i + 2];
        std::memcpy(out, &ENC.pairs[v >> 12], 2);
        std::memcpy(out + 2, &ENC.pairs[v & 0xfff], 2);
        out += 4;
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(s[i]) << 16;
        out[0] = ALPHABET[(v >> 18) & 63];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(s[i]) << 16) | (std::uint32_t(s[i + 1]) << 8);
        out[0] = ALPHABET[(v >> 18) & 63];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = ALPHABET[(v >> 6) & 63];
        out[3] = '=';
    }
}

bool base64_decode(const char *src, std::size_t n, byte_buffer &out, std::size_t &bad_at, std::string &why) {
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    out.clear();
    if (n % 4 != 0) {
        // Point at the first stray character, if any, else blame the length.
        for (std::size_t k = 0; k < n; ++k) {
            if (!in_alphabet(s[k]) && s[k] != '=') {
                bad_at = k;
                why = "a character outside the Base64 alphabet";
                return false;
            }
        }
        bad_at = n;
        why = std::to_string(n) + " characters, which is not a multiple of 4";
        return false;
    }
    if (n == 0) {
        return true;
    }
    std::size_t pad = 0;
    if (s[n - 1] == '=') {
        pad = s[n - 2] == '=' ? 2 : 1;
    }
    unsigned char *o = reinterpret_cast<unsigned char *>(out.extend(n / 4 * 3));
    const std::size_t full = (n / 4 - 1) * 4;  // every quad but the last
    std::size_t i = 0;
    for (; i < full; i += 4) {
        const std::uint32_t v = DEC.at[0][s[i]] | DEC.at[1][s[i + 1]] | DEC.at[2][s[i + 2]] | DEC.at[3][s[i + 3]];
        if (v & BAD) {
            break;
        }
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    if (i < full) {
        for (std::size_t k = i; k < i + 4; ++k) {
            if (!in_alphabet(s[k])) {
                bad_at = k;
                why = s[k] == '=' ? "padding before the end" : "a character outside the Base64 alphabet";
                return false;
            }
        }
    }
    // The last quad, with its padding.
    const unsigned char a = s[i], b = s[i + 1], c = s[i + 2], d = s[i + 3];
    const unsigned char last[4] = {a, b, pad == 2 ? static_cast<unsigned char>('A') : c,
                                   pad >= 1 ? static_cast<unsigned char>('A') : d};
    const std::uint32_t v = DEC.at[0][last[0]] | DEC.at[1][last[1]] | DEC.at[2][last[2]] | DEC.at[3][last[3]];
    if (v & BAD) {
        for (std::size_t k = 0; k < 4; ++k) {
            if (!in_alphabet(last[k])) {
                bad_at = i + k;
                why = last[k] == '=' ? "misplaced padding" : "a character outside the Base64 alphabet";
                return false;
            }
        }
    }
    o[0] = static_cast<unsigned char>(v >> 16);
    if (pad < 2) {
        o[1] = static_cast<unsigned char>(v >> 8);
    }
    if (pad < 1) {
        o[2] = static_cast<unsigned char>(v);
    }
    out.commit(n / 4 * 3 - pad);
    return true;
}

}  // namespace velmoran::wirepack
