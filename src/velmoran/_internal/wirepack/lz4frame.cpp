// The LZ4 stage: the frame format with the library's default settings (64 KiB linked blocks,
// no checksums, fast level) and the content size stored, as `lz4.frame.compress` writes it.
// Decompression never grows past the caller's limit, whatever the frame header declares.
#include "wirepack.hpp"

#include <lz4frame.h>

#include <algorithm>
#include <memory>

namespace velmoran::wirepack {

namespace {

// Deleters let the thread-local unique_ptrs free their LZ4 contexts when the thread ends.
struct cctx_deleter {
    void operator()(LZ4F_cctx *c) const { LZ4F_freeCompressionContext(c); }
};
struct dctx_deleter {
    void operator()(LZ4F_dctx *d) const { LZ4F_freeDecompressionContext(d); }
};

// One context of each kind per thread: reusing them spares the set-up of every message.
thread_local std::unique_ptr<LZ4F_cctx, cctx_deleter> t_cctx;
thread_local std::unique_ptr<LZ4F_dctx, dctx_deleter> t_dctx;

// Created lazily, once per thread; a failed creation is reported as bad_alloc.
LZ4F_cctx *compression_context() {
    if (!t_cctx) {
        LZ4F_cctx *c = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION))) {
            throw std::bad_alloc();
        }
        t_cctx.reset(c);
    }
    return t_cctx.get();
}

// A reused decompression context is reset first, since lz4_decompress can return midway through a
// frame and leave state behind that would spoil the next one.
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

// contentSize is stored so that lz4_decompress can check the limit and size its first allocation.
// The buffer gets the worst-case frame bound, so each of Begin, Update and End writes into the
// remaining room bound - pos, and commit keeps only the pos bytes actually written.
void lz4_compress(const char *src, std::size_t n, byte_buffer &out) {
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.contentSize = n;
    out.clear();
    const std::size_t bound = LZ4F_compressFrameBound(n, &prefs);
    char *dst = out.extend(bound);
    LZ4F_cctx *cctx = compression_context();
    std::size_t pos = 0;
    size_t r = LZ4F_compressBegin(cctx, dst, bound, &prefs);
    if (LZ4F_isError(r)) {
        throw std::runtime_error("LZ4 compression failed: " + lz4_reason(r));
    }
    pos += r;
    r = LZ4F_compressUpdate(cctx, dst + pos, bound - pos, src, n, nullptr);
    if (LZ4F_isError(r)) {
        throw std::runtime_error("LZ4 compression failed: " + lz4_reason(r));
    }
    pos += r;
    r = LZ4F_compressEnd(cctx, dst + pos, bound - pos, nullptr);
    if (LZ4F_isError(r)) {
        throw std::runtime_error("LZ4 compression failed: " + lz4_reason(r));
    }
    pos += r;
    out.commit(pos);
}

// Failures are returned, not thrown: an empty string means success with out holding exactly the
// content; otherwise the text says why and out is left cleared.
std::string lz4_decompress(const char *src, std::size_t n, byte_buffer &out, std::size_t limit) {
    out.clear();
    if (n == 0) {
        return "the LZ4 frame is empty";
    }
    LZ4F_dctx *dctx = decompression_context();
    LZ4F_frameInfo_t info = LZ4F_INIT_FRAMEINFO;
    // In and out: the whole input goes in, and the header's length comes back, which is where
    // decompression starts.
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
    // An unknown size (0) guesses n * 4, and the input caps the guess: for n = 1000 the cap is
    // min(4000, limit, 256065) = 4000; a header lying with a huge size over n = 100 bytes gets at
    // most 91136; the floor is 64.
    cap = std::min({cap, limit, n * 256 + 65536});
    cap = std::max<std::size_t>(cap, 64);
    out.reserve(cap);
    std::size_t in = header;
    std::size_t produced = 0;
    while (true) {
        // Capacity may round above the limit, so room is clamped to it and output can never pass
        // limit bytes.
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
        // The output is full: at the limit that is too large, otherwise capacity doubles (4000 to
        // 8000, capped at limit) and the same input position is tried again.
        if (produced == room) {
            if (room >= limit) {
                out.clear();
                return "the LZ4 frame decompresses to more than the limit of " + std::to_string(limit) +
                       " bytes (MAX_UNPACKED_SIZE)";
            }
            out.reserve(std::min(limit, room * 2));
            continue;
        }
        // All input was consumed but r is not 0, so the frame has not ended.
        if (in == n) {
            out.clear();
            return "the LZ4 frame is truncated";
        }
        // Neither side moved, so looping again would never end.
        if (src_size == 0 && dst_size == 0) {
            out.clear();
            return "the LZ4 frame is corrupt (no progress)";
        }
    }
    // The frame ended before the input did.
    if (in != n) {
        out.clear();
        return std::to_string(n - in) + " bytes of trailing data after the LZ4 frame";
    }
    // Trims out from its reserved capacity to the bytes produced.
    out.resize(produced);
    return {};
}

}  // namespace velmoran::wirepack
