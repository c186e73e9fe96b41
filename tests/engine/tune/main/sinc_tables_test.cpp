// The shared Kaiser fractional-delay table against numpy (np.sinc, np.i0,
// rows normalised) and its structure.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/tune/main/sinc_tables.h"

namespace zent::tune::main {
namespace {

// Each row holds 16 weights for one delay, in steps of 1/128 sample between taps 7 and 8. Row 100
// is 100/128 = 0.78 of the way, so tap 8 carries 0.92 and tap 7 only 0.25.
TEST(KaiserSincTable, RowsAgainstNumpy) {
  const KaiserTable& t = kaiserSincTable();
  struct Case {
    size_t row;
    double taps[16];
  };
  const Case cases[] = {
      {1, {-2.6094244476986948e-05, 0.00010672822698386222, -0.00030512038713756873, 0.00071617721809336219,
           -0.0015022936530896822, 0.0030629921729559448, -0.0073027819760280756, 0.99989825136144039,
           0.007431447877158783, -0.0030986574942163552, 0.0015190406386122038, -0.00072500308544958068,
           0.00030960294979697107, -0.00010872594838190857, 2.6794328929276145e-05, -2.3579851906580666e-06}},
      {64, {-0.0004074246126034108, 0.0023134312537471517, -0.0076509042329034986, 0.019536803083894265,
            -0.042913236012765185, 0.08759559042989884, -0.18585303666839498, 0.62737877675912679,
            0.62737877675912679, -0.18585303666839498, 0.08759559042989884, -0.042913236012765185,
            0.019536803083894265, -0.0076509042329034986, 0.0023134312537471517, -0.0004074246126034108}},
      {100, {-0.00012552728084918175, 0.00097314675346913955, -0.0035827294151589226, 0.0097020983271301695,
             -0.022055474565513836, 0.045579236004463147, -0.093972246518120917, 0.24940144116608462,
             0.92056504281441642, -0.15184176403281785, 0.067893050887457534, -0.033405183596475464,
             0.015648276716993481, -0.0064471880147685045, 0.0021299791333867176, -0.00046215837969652726}},
  };
  for (const Case& c : cases) {
    // The tolerance is absolute: against the smallest listed tap, about 2.4e-6, 1e-14 still checks
    // some eight digits.
    for (size_t j = 0; j < 16; ++j) EXPECT_NEAR(t[c.row][j], c.taps[j], 1e-14) << c.row << " tap " << j;
  }
}

TEST(KaiserSincTable, Structure) {
  const KaiserTable& t = kaiserSincTable();
  EXPECT_EQ(&t, &kaiserSincTable());  // one shared table
  for (size_t j = 0; j < 16; ++j) {
    // Compared exactly, since a whole-sample delay must copy one input sample unchanged. Sines of
    // multiples of pi rarely round to zero, so tiny residues in the other taps would fail here.
    EXPECT_EQ(t[0][j], j == 7 ? 1 : 0);
    EXPECT_EQ(t[128][j], j == 8 ? 1 : 0);
    EXPECT_EQ(t[64][j], t[64][15 - j]);  // half a sample: symmetric between taps 7 and 8
  }
  // The bound is inclusive because row 128, a full sample, is stored too, making 129 rows. A unit
  // sum keeps a constant signal at its level whatever the fraction.
  for (size_t i = 0; i <= 128; ++i) {
    double sum = 0;
    for (double v : t[i]) sum += v;
    EXPECT_NEAR(sum, 1, 1e-15) << i;
  }
}

}  // namespace
}  // namespace zent::tune::main
