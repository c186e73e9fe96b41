// Pieces the recorder's writer and its take finish share.
#pragma once

#include <xmmintrin.h>

namespace zent::engine::live {

// At least one block of zero samples (blocks have at most 8192 frames).
const float* silenceBlock();

// Flush-to-zero and denormals-are-zero while it lives; the previous bits
// come back after.
class FlushDenormals {
 public:
  FlushDenormals() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040); }
  ~FlushDenormals() { _mm_setcsr(saved); }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved;
};

}  // namespace zent::engine::live
