// Equaliser band records and the filters made from them.
//
// A band is 20 doubles, one per field (EqBandFieldIndex); field i is fed by
// the equaliser parameter "b" + band index + eqBandFieldSuffix(i). The
// designers read the on switch, frequency, gain, Q, shape, slope, detector
// source and detector frequency; the other fields belong to the equaliser.
// Mode numbers (shape, slope, detector source) are read with
// zent::maths::toUint32: a non-finite value counts as 0, fractions are
// truncated, and negative or huge values wrap modulo 2^32 (-1 is 4294967295,
// a peak).
//
// Shapes: 0 and 8 or more peak, 1 low shelf, 2 high shelf, 3 high-pass of the
// band's slope, 4 low-pass of the band's slope, 5 notch, 6 band-pass, 7 tilt.
//
// Everything here is pure and reentrant, allocates nothing and may run on the
// rendering thread. No operation fails: NaN frequencies or gains give NaN
// coefficients (the equaliser replaces unset values by the defaults), a slope
// above 8 gives a band without sections, unstable matched results fall back to
// the cookbook forms.
#pragma once

namespace zent::dsp {

inline constexpr int kEqBandFieldCount = 20;
inline constexpr int kEqBandMaxSections = 9;
inline constexpr int kEqBandScratchDoubles = kEqBandMaxSections * 5;  // 45 per band
inline constexpr int kEqMaxDesignedBands = 128;

// Field indices, with each field's parameter suffix and default.
enum EqBandFieldIndex : int {
  kEqBandOn = 0,                  // "on", 0: switched on at 0.5 and above
  kEqBandFrequency = 1,           // "f", 1000 Hz
  kEqBandGain = 2,                // "g", 0 dB
  kEqBandQ = 3,                   // "q", 1
  kEqBandShape = 4,               // "s", 0: see the shapes above
  kEqBandSlope = 5,               // "sl", 3: cut slope index 0..8 (6 to 96 dB per octave)
  kEqBandPlacement = 6,           // "p", 0
  kEqBandDynamic = 7,             // "d", 0: dynamic band on
  kEqBandDynamicRange = 8,        // "dr", -6 dB
  kEqBandDynamicThreshold = 9,    // "dt", -30 dB
  kEqBandDynamicAttack = 10,      // "da", 10 ms
  kEqBandDynamicRelease = 11,     // "dl", 120 ms
  kEqBandDynamicMode = 12,        // "dm", 0
  kEqBandDetectorSource = 13,     // "dk", 0: 1 wide band, 2 key input, else the band's own filter
  kEqBandDetectorFrequency = 14,  // "df", 10 Hz: used only above 10 Hz
  kEqBandStereoLink = 15,         // "dlink", 100 percent
  kEqBandRatio = 16,              // "dra", 4
  kEqBandKnee = 17,               // "dkn", 6 dB
  kEqBandAutoThreshold = 18,      // "dau", 0
  kEqBandNeighbourhood = 19,      // "dnb", 0: neighbourhood reference on
};

enum EqBandShape : unsigned {
  kEqShapePeak = 0,
  kEqShapeLowShelf = 1,
  kEqShapeHighShelf = 2,
  kEqShapeHighPass = 3,
  kEqShapeLowPass = 4,
  kEqShapeNotch = 5,
  kEqShapeBandPass = 6,
  kEqShapeTilt = 7,
};

struct EqBandRecord {
  double fields[kEqBandFieldCount];
};

// Field access without a range check; callers pass 0..19.
double& eqBandField(EqBandRecord& band, int field);
double eqBandField(const EqBandRecord& band, int field);
double eqBandFieldDefault(int field);
// Parameter-name suffix of a field ("on", "f", "g", ...).
const char* eqBandFieldSuffix(int field);
// A band with every field at its default.
EqBandRecord defaultEqBand();

// The band's own cascade from slot 0 of `out` (room for 9 sections); returns
// the number of sections written, 0 to 8.
int designEqBand(const EqBandRecord& band, double* out, double rate);

// One section: what a soloed band lets through.
void designEqListenFilter(const EqBandRecord& band, double* out, double rate);

// One section in front of a dynamic band's level detector.
void designEqDetectorFilter(const EqBandRecord& band, double* out, double rate);

// One section: the wide detector of the neighbourhood reference (Q 0.5).
void designEqDetectorBandPass(const EqBandRecord& band, double* out, double rate);

// Bandwidth correction of the neighbourhood reference, dB; q is clamped to
// 0.7..6 first.
double eqBandwidthDb(double q);

// Automatic gain compensation, dB: designs every band switched on ("on" >= 0.5,
// at most 128) into `scratch` (45 doubles per band, room for 128 bands) and
// returns the gain that brings the mean power response over 48 log-spaced
// frequencies from 30 Hz to 16 kHz back to 0 dB. 0 when no band is on.
double designEqBands(const EqBandRecord* bands, int count, double* scratch, double rate);

}  // namespace zent::dsp
