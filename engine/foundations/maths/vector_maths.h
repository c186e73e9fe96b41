// The facade's correctly rounded functions over whole blocks: the same bits
// as the scalar functions of maths.h for every value, several at a time.
//
// A portable form calls the scalar facade per value. The AVX2 form, which
// runs where the kernel choice (kernel_choice.h) uses both AVX2 and fused
// multiply-add, computes four values at once with a fast
// approximation and a bound on its error, and hands to the scalar facade the
// rare value whose rounding that bound leaves open, and every value outside
// the approximation's range (NaN, infinities, huge and tiny arguments). exp,
// log and tanh also have an AVX-512 form, the AVX2 one's computation eight
// values at once, which runs where the choice uses AVX-512 as well. All
// give the scalar facade's bits under the caller's MXCSR, flush-to-zero and
// denormals-are-zero included.
//
// None of these allocate, lock or make system calls; the audio thread may
// call them. An output may be the input array itself; two outputs must not
// overlap.
#pragma once

namespace zent::maths {

// s[i] = sin(x[i]) and c[i] = cos(x[i]) for i in [0, n).
void sinCosBlock(const double* x, int n, double* s, double* c);
// out[i] = sin(x[i]), resp. cos(x[i]), for i in [0, n).
void sinBlock(const double* x, int n, double* out);
void cosBlock(const double* x, int n, double* out);
// out[i] = exp(x[i]), log(x[i]), resp. tanh(x[i]), for i in [0, n).
void expBlock(const double* x, int n, double* out);
void logBlock(const double* x, int n, double* out);
void tanhBlock(const double* x, int n, double* out);

// Whether the blocks above run the AVX2 form, resp. (exp, log and tanh) the
// AVX-512 one.
bool vectorMathsAvx2();
bool vectorMathsAvx512();

// The forms, for tests and benchmarks. The AVX2 and AVX-512 forms return how
// many values they handed to the scalar facade; call them only when
// vectorMathsAvx2(), resp. vectorMathsAvx512().
void sinCosBlockGeneric(const double* x, int n, double* s, double* c);
void sinBlockGeneric(const double* x, int n, double* out);
void cosBlockGeneric(const double* x, int n, double* out);
int sinCosBlockAvx2(const double* x, int n, double* s, double* c);
int sinBlockAvx2(const double* x, int n, double* out);
int cosBlockAvx2(const double* x, int n, double* out);
void expBlockGeneric(const double* x, int n, double* out);
void logBlockGeneric(const double* x, int n, double* out);
void tanhBlockGeneric(const double* x, int n, double* out);
int expBlockAvx2(const double* x, int n, double* out);
int logBlockAvx2(const double* x, int n, double* out);
int tanhBlockAvx2(const double* x, int n, double* out);
int expBlockAvx512(const double* x, int n, double* out);
int logBlockAvx512(const double* x, int n, double* out);
int tanhBlockAvx512(const double* x, int n, double* out);

}  // namespace zent::maths
