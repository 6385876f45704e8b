// The LZ4 stage: the LZ4 frame format as `lz4.frame.compress` writes it with its defaults
// (64 KiB linked blocks, content size stored, no checksums, the fast level), and any frame
// on the way back. Decompression never grows past the caller's limit, whatever the frame
// header declares.
//
// Frames are written with liblz4's streaming block compressor and a frame header of our
// own: a per-thread stream that is only fast-reset between messages spares the set-up
// (clearing a 16 KiB table) that the library's frame API pays on every small message.
#include "wirecodec.hpp"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <memory>

namespace velmoran::wirepack {

namespace {

constexpr std::size_t BLOCK_SIZE = 64 * 1024;  // block maximum size id 4
constexpr std::uint32_t FRAME_MAGIC = 0x184D2204u;
constexpr std::uint8_t FLG = 0x48;  // version 01, linked blocks, content size present
constexpr std::uint8_t BD = 0x40;   // 64 KiB blocks
constexpr std::uint32_t UNCOMPRESSED_BLOCK = 0x80000000u;

void put_le32(char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>(v >> (8 * i));
    }
}

// XXH32 with seed 0 of fewer than 16 bytes: the frame header's checksum byte.
std::uint32_t xxh32_small(const unsigned char *p, std::size_t n) {
    constexpr std::uint32_t P1 = 2654435761u, P2 = 2246822519u, P3 = 3266489917u, P4 = 668265263u, P5 = 374761393u;
    auto rotl = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t h = P5 + static_cast<std::uint32_t>(n);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint32_t k = std::uint32_t(p[i]) | (std::uint32_t(p[i + 1]) << 8) | (std::uint32_t(p[i + 2]) << 16) |
                                (std::uint32_t(p[i + 3]) << 24);
        h = rotl(h + k * P3, 17) * P4;
    }
    for (; i < n; ++i) {
        h = rotl(h + p[i] * P5, 11) * P1;
    }
    h ^= h >> 15;
    h *= P2;
    h ^= h >> 13;
    h *= P3;
    h ^= h >> 16;
    return h;
}

struct stream_deleter {
    void operator()(LZ4_stream_t *s) const { LZ4_freeStream(s); }
};
struct dctx_deleter {
    void operator()(LZ4F_dctx *d) const { LZ4F_freeDecompressionContext(d); }
};

// One stream and one decompression context per thread, reused from message to message.
thread_local std::unique_ptr<LZ4_stream_t, stream_deleter> t_stream;
thread_local std::unique_ptr<LZ4F_dctx, dctx_deleter> t_dctx;

LZ4_stream_t *compression_stream() {
    if (!t_stream) {
        LZ4_stream_t *s = LZ4_createStream();
        if (s == nullptr) {
            throw std::bad_alloc();
        }
        t_stream.reset(s);
    } else {
        LZ4_resetStream_fast(t_stream.get());
    }
    return t_stream.get();
}

LZ4F_dctx *decompression_context() {
    if (!t_dctx) {
        LZ4F_dctx *d = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) {
            throw std::bad_alloc();
        }
        t_dctx.reset(d);
    } else {
        LZ4F_resetDecompressionContext(t_dctx.get());
    }
    return t_dctx.get();
}

std::string lz4_reason(size_t code) { return LZ4F_getErrorName(code); }

}  // namespace

void lz4_compress(const char *src, std::size_t n, byte_buffer &out) {
    if (n > LZ4_MAX_INPUT_SIZE) {
        throw std::length_error("a message of more than 2 GB cannot be compressed");
    }
    const std::size_t blocks = (n + BLOCK_SIZE - 1) / BLOCK_SIZE;
    const std::size_t bound = 19 + blocks * (4 + LZ4_COMPRESSBOUND(BLOCK_SIZE)) + 4;
    out.clear();
    char *const start = out.extend(bound);
    char *dst = start;

    // Header: magic, descriptor (FLG, BD, content size), header checksum.
    put_le32(dst, FRAME_MAGIC);
    unsigned char desc[10] = {FLG, BD};
    for (int i = 0; i < 8; ++i) {
        desc[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    std::memcpy(dst + 4, desc, sizeof desc);
    dst[14] = static_cast<char>((xxh32_small(desc, sizeof desc) >> 8) & 0xff);
    dst += 15;

    // Linked blocks: each one may refer back into the 64 KiB before it, which stay in place.
    LZ4_stream_t *stream = compression_stream();
    for (std::size_t off = 0; off < n; off += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min(BLOCK_SIZE, n - off));
        const int packed = LZ4_compress_fast_continue(stream, src + off, dst + 4, len, LZ4_COMPRESSBOUND(len), 1);
        if (packed > 0 && packed < len) {
            put_le32(dst, static_cast<std::uint32_t>(packed));
            dst += 4 + packed;
        } else {
            put_le32(dst, static_cast<std::uint32_t>(len) | UNCOMPRESSED_BLOCK);
            std::memcpy(dst + 4, src + off, static_cast<std::size_t>(len));
            dst += 4 + len;
        }
    }
    put_le32(dst, 0);  // end mark
    dst += 4;
    out.commit(static_cast<std::size_t>(dst - start));
}

std::string lz4_decompress(const char *src, std::size_t n, byte_buffer &out, std::size_t limit) {
    out.clear();
    if (n == 0) {
        return "the LZ4 frame is empty";
    }
    LZ4F_dctx *dctx = decompression_context();
    LZ4F_frameInfo_t info = LZ4F_INIT_FRAMEINFO;
    std::size_t header = n;
    size_t r = LZ4F_getFrameInfo(dctx, &info, src, &header);
    if (LZ4F_isError(r)) {
        return "not an LZ4 frame, or its header is truncated (" + lz4_reason(r) + ")";
    }
    if (info.contentSize > limit) {
        return "the LZ4 frame declares " + std::to_string(info.contentSize) +
               " bytes of content, more than the limit of " + std::to_string(limit) + " bytes (MAX_UNPACKED_SIZE)";
    }
    // LZ4 expands at most about 255-fold, so the input bounds a first allocation even when
    // the declared size is a lie.
    std::size_t cap = info.contentSize ? static_cast<std::size_t>(info.contentSize) : n * 4;
    cap = std::min({cap, limit, n * 256 + 65536});
    cap = std::max<std::size_t>(cap, 64);
    out.reserve(cap);
    std::size_t in = header;
    std::size_t produced = 0;
    while (true) {
        const std::size_t room = std::min(out.capacity(), limit);
        std::size_t dst_size = room - produced;
        std::size_t src_size = n - in;
        r = LZ4F_decompress(dctx, out.data() + produced, &dst_size, src + in, &src_size, nullptr);
        if (LZ4F_isError(r)) {
            out.clear();
            return "the LZ4 frame is corrupt (" + lz4_reason(r) + ")";
        }
        in += src_size;
        produced += dst_size;
        if (r == 0) {
            break;  // end of the frame
        }
        if (produced == room) {
            if (room >= limit) {
                out.clear();
                return "the LZ4 frame decompresses to more than the limit of " + std::to_string(limit) +
                       " bytes (MAX_UNPACKED_SIZE)";
            }
            out.reserve(std::min(limit, room * 2));
            continue;
        }
        if (in == n) {
            out.clear();
            return "the LZ4 frame is truncated";
        }
        if (src_size == 0 && dst_size == 0) {
            out.clear();
            return "the LZ4 frame is corrupt (no progress)";
        }
    }
    if (in != n) {
        out.clear();
        return std::to_string(n - in) + " bytes of trailing data after the LZ4 frame";
    }
    out.resize(produced);
    return {};
}

}  // namespace velmoran::wirepack
