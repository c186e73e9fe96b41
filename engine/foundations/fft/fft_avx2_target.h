// The settings fft_stages.inc is compiled with for AVX2 (fft_avx2.cpp and
// fft_avx2_rows.cpp): four lanes, code for AVX2 only, called only when the
// processor has it. The including file undefines them after the passes.
#pragma once

#define FFT_LANES 4
#define FFT_TARGET __attribute__((target("avx2")))
// The real forward transform's first and last passes are long chains of
// dependent adds over few loop trips; scheduled before register allocation
// they run about a tenth faster (same operations, same bits). The other
// passes run as fast or faster without.
#if defined(__GNUC__) && !defined(__clang__)
#define FFT_SCHEDULED __attribute__((optimize("schedule-insns", "sched-pressure")))
#endif
