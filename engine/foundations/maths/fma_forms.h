// The scalar facade's functions whose fast path comes in two forms: the
// portable one, and one compiled with hardware fused multiply-add. tanh,
// asin and atan2 of maths.h run the second where the kernel choice uses
// kFeatureFma (kernel_choice.h), else the first. Both give the same bits
// (the fast paths call fma only explicitly, so the portable form gets the
// same exact product from the maths library); they are named here for the
// tests that run every form.
#pragma once

namespace zent::maths {

double tanhPortable(double x);
double asinPortable(double x);
double atan2Portable(double y, double x);

// Only call where the processor has fused multiply-add
// (dsp::processorHas(dsp::kFeatureFma)).
double tanhFma(double x);
double asinFma(double x);
double atan2Fma(double y, double x);

}  // namespace zent::maths
