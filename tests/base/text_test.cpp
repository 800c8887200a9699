// Expected values below were produced by Go's strconv and fmt, except the
// terminal escapes at the end, which are this program's own form.
#include "base/text.h"
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vux::base {
namespace {

// One call of FormatFloat and the text it has to give. The fields stand in the order of the
// function's arguments, so a row reads as a call with its result at the end.
struct FloatCase {
  double v;
  // 'f' writes plain digits without an exponent, 'e' one digit before the point and an exponent,
  // and 'g' picks between the two forms by the size of the exponent.
  char fmt;
  // For 'f' and 'e' this counts digits after the point, for 'g' significant digits. -1 asks for
  // the fewest digits that still read back as the same value, so 0.30000000000000004 keeps all
  // seventeen while 3.5 stays "3.5".
  int prec;
  // The width of the float whose digits are wanted. The rows of this table all use 64; width 32
  // has its own table below.
  int bits;
  const char* want;
};

// Each value runs through 'f', 'e' and 'g' at precisions -1, 0, 2 and 6. A fixed precision rounds
// the exact binary value, with ties to even: 2.5 at 'f' 0 gives "2", 3.5 gives "4", 0.125 at 'f' 2
// gives "0.12". That is why 5e-324 shows as "4.94e-324" at 'e' 2, and why 1e+100 at 'f' 0 ends in
// digits other than zeros while -1 pads its single digit with zeros. 'g' takes precision 0 as 1
// and chooses its form after rounding: 999999.5 at 6 digits becomes 1000000, whose exponent 6
// reaches the precision, hence "1e+06".
const FloatCase kFormatFloat[] = {
{100, 'f', -1, 64, "100"},
{100, 'f', 0, 64, "100"},
{100, 'f', 2, 64, "100.00"},
{100, 'f', 6, 64, "100.000000"},
{100, 'e', -1, 64, "1e+02"},
{100, 'e', 0, 64, "1e+02"},
{100, 'e', 2, 64, "1.00e+02"},
{100, 'e', 6, 64, "1.000000e+02"},
{100, 'g', -1, 64, "100"},
{100, 'g', 0, 64, "1e+02"},
{100, 'g', 2, 64, "1e+02"},
{100, 'g', 6, 64, "100"},
{3.5, 'f', -1, 64, "3.5"},
{3.5, 'f', 0, 64, "4"},
{3.5, 'f', 2, 64, "3.50"},
{3.5, 'f', 6, 64, "3.500000"},
{3.5, 'e', -1, 64, "3.5e+00"},
{3.5, 'e', 0, 64, "4e+00"},
{3.5, 'e', 2, 64, "3.50e+00"},
{3.5, 'e', 6, 64, "3.500000e+00"},
{3.5, 'g', -1, 64, "3.5"},
{3.5, 'g', 0, 64, "4"},
{3.5, 'g', 2, 64, "3.5"},
{3.5, 'g', 6, 64, "3.5"},
{1e-07, 'f', -1, 64, "0.0000001"},
{1e-07, 'f', 0, 64, "0"},
{1e-07, 'f', 2, 64, "0.00"},
{1e-07, 'f', 6, 64, "0.000000"},
{1e-07, 'e', -1, 64, "1e-07"},
{1e-07, 'e', 0, 64, "1e-07"},
{1e-07, 'e', 2, 64, "1.00e-07"},
{1e-07, 'e', 6, 64, "1.000000e-07"},
{1e-07, 'g', -1, 64, "1e-07"},
{1e-07, 'g', 0, 64, "1e-07"},
{1e-07, 'g', 2, 64, "1e-07"},
{1e-07, 'g', 6, 64, "1e-07"},
{1e+21, 'f', -1, 64, "1000000000000000000000"},
{1e+21, 'f', 0, 64, "1000000000000000000000"},
{1e+21, 'f', 2, 64, "1000000000000000000000.00"},
{1e+21, 'f', 6, 64, "1000000000000000000000.000000"},
{1e+21, 'e', -1, 64, "1e+21"},
{1e+21, 'e', 0, 64, "1e+21"},
{1e+21, 'e', 2, 64, "1.00e+21"},
{1e+21, 'e', 6, 64, "1.000000e+21"},
{1e+21, 'g', -1, 64, "1e+21"},
{1e+21, 'g', 0, 64, "1e+21"},
{1e+21, 'g', 2, 64, "1e+21"},
{1e+21, 'g', 6, 64, "1e+21"},
{1e+20, 'f', -1, 64, "100000000000000000000"},
{1e+20, 'f', 0, 64, "100000000000000000000"},
{1e+20, 'f', 2, 64, "100000000000000000000.00"},
{1e+20, 'f', 6, 64, "100000000000000000000.000000"},
{1e+20, 'e', -1, 64, "1e+20"},
{1e+20, 'e', 0, 64, "1e+20"},
{1e+20, 'e', 2, 64, "1.00e+20"},
{1e+20, 'e', 6, 64, "1.000000e+20"},
{1e+20, 'g', -1, 64, "1e+20"},
{1e+20, 'g', 0, 64, "1e+20"},
{1e+20, 'g', 2, 64, "1e+20"},
{1e+20, 'g', 6, 64, "1e+20"},
{-0.0, 'f', -1, 64, "-0"},
{-0.0, 'f', 0, 64, "-0"},
{-0.0, 'f', 2, 64, "-0.00"},
{-0.0, 'f', 6, 64, "-0.000000"},
{-0.0, 'e', -1, 64, "-0e+00"},
{-0.0, 'e', 0, 64, "-0e+00"},
{-0.0, 'e', 2, 64, "-0.00e+00"},
{-0.0, 'e', 6, 64, "-0.000000e+00"},
{-0.0, 'g', -1, 64, "-0"},
{-0.0, 'g', 0, 64, "-0"},
{-0.0, 'g', 2, 64, "-0"},
{-0.0, 'g', 6, 64, "-0"},
{0, 'f', -1, 64, "0"},
{0, 'f', 0, 64, "0"},
{0, 'f', 2, 64, "0.00"},
{0, 'f', 6, 64, "0.000000"},
{0, 'e', -1, 64, "0e+00"},
{0, 'e', 0, 64, "0e+00"},
{0, 'e', 2, 64, "0.00e+00"},
{0, 'e', 6, 64, "0.000000e+00"},
{0, 'g', -1, 64, "0"},
{0, 'g', 0, 64, "0"},
{0, 'g', 2, 64, "0"},
{0, 'g', 6, 64, "0"},
{0.30000000000000004, 'f', -1, 64, "0.30000000000000004"},
{0.30000000000000004, 'f', 0, 64, "0"},
{0.30000000000000004, 'f', 2, 64, "0.30"},
{0.30000000000000004, 'f', 6, 64, "0.300000"},
{0.30000000000000004, 'e', -1, 64, "3.0000000000000004e-01"},
{0.30000000000000004, 'e', 0, 64, "3e-01"},
{0.30000000000000004, 'e', 2, 64, "3.00e-01"},
{0.30000000000000004, 'e', 6, 64, "3.000000e-01"},
{0.30000000000000004, 'g', -1, 64, "0.30000000000000004"},
{0.30000000000000004, 'g', 0, 64, "0.3"},
{0.30000000000000004, 'g', 2, 64, "0.3"},
{0.30000000000000004, 'g', 6, 64, "0.3"},
{1.7976931348623157e+308, 'f', -1, 64, "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
{1.7976931348623157e+308, 'f', 0, 64, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"},
{1.7976931348623157e+308, 'f', 2, 64, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00"},
{1.7976931348623157e+308, 'f', 6, 64, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000"},
{1.7976931348623157e+308, 'e', -1, 64, "1.7976931348623157e+308"},
{1.7976931348623157e+308, 'e', 0, 64, "2e+308"},
{1.7976931348623157e+308, 'e', 2, 64, "1.80e+308"},
{1.7976931348623157e+308, 'e', 6, 64, "1.797693e+308"},
{1.7976931348623157e+308, 'g', -1, 64, "1.7976931348623157e+308"},
{1.7976931348623157e+308, 'g', 0, 64, "2e+308"},
{1.7976931348623157e+308, 'g', 2, 64, "1.8e+308"},
{1.7976931348623157e+308, 'g', 6, 64, "1.79769e+308"},
{5e-324, 'f', -1, 64, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000005"},
{5e-324, 'f', 0, 64, "0"},
{5e-324, 'f', 2, 64, "0.00"},
{5e-324, 'f', 6, 64, "0.000000"},
{5e-324, 'e', -1, 64, "5e-324"},
{5e-324, 'e', 0, 64, "5e-324"},
{5e-324, 'e', 2, 64, "4.94e-324"},
{5e-324, 'e', 6, 64, "4.940656e-324"},
{5e-324, 'g', -1, 64, "5e-324"},
{5e-324, 'g', 0, 64, "5e-324"},
{5e-324, 'g', 2, 64, "4.9e-324"},
{5e-324, 'g', 6, 64, "4.94066e-324"},
{1.23456789e+08, 'f', -1, 64, "123456789"},
{1.23456789e+08, 'f', 0, 64, "123456789"},
{1.23456789e+08, 'f', 2, 64, "123456789.00"},
{1.23456789e+08, 'f', 6, 64, "123456789.000000"},
{1.23456789e+08, 'e', -1, 64, "1.23456789e+08"},
{1.23456789e+08, 'e', 0, 64, "1e+08"},
{1.23456789e+08, 'e', 2, 64, "1.23e+08"},
{1.23456789e+08, 'e', 6, 64, "1.234568e+08"},
{1.23456789e+08, 'g', -1, 64, "1.23456789e+08"},
{1.23456789e+08, 'g', 0, 64, "1e+08"},
{1.23456789e+08, 'g', 2, 64, "1.2e+08"},
{1.23456789e+08, 'g', 6, 64, "1.23457e+08"},
{1e+06, 'f', -1, 64, "1000000"},
{1e+06, 'f', 0, 64, "1000000"},
{1e+06, 'f', 2, 64, "1000000.00"},
{1e+06, 'f', 6, 64, "1000000.000000"},
{1e+06, 'e', -1, 64, "1e+06"},
{1e+06, 'e', 0, 64, "1e+06"},
{1e+06, 'e', 2, 64, "1.00e+06"},
{1e+06, 'e', 6, 64, "1.000000e+06"},
{1e+06, 'g', -1, 64, "1e+06"},
{1e+06, 'g', 0, 64, "1e+06"},
{1e+06, 'g', 2, 64, "1e+06"},
{1e+06, 'g', 6, 64, "1e+06"},
{999999.5, 'f', -1, 64, "999999.5"},
{999999.5, 'f', 0, 64, "1000000"},
{999999.5, 'f', 2, 64, "999999.50"},
{999999.5, 'f', 6, 64, "999999.500000"},
{999999.5, 'e', -1, 64, "9.999995e+05"},
{999999.5, 'e', 0, 64, "1e+06"},
{999999.5, 'e', 2, 64, "1.00e+06"},
{999999.5, 'e', 6, 64, "9.999995e+05"},
{999999.5, 'g', -1, 64, "999999.5"},
{999999.5, 'g', 0, 64, "1e+06"},
{999999.5, 'g', 2, 64, "1e+06"},
{999999.5, 'g', 6, 64, "1e+06"},
{1e-06, 'f', -1, 64, "0.000001"},
{1e-06, 'f', 0, 64, "0"},
{1e-06, 'f', 2, 64, "0.00"},
{1e-06, 'f', 6, 64, "0.000001"},
{1e-06, 'e', -1, 64, "1e-06"},
{1e-06, 'e', 0, 64, "1e-06"},
{1e-06, 'e', 2, 64, "1.00e-06"},
{1e-06, 'e', 6, 64, "1.000000e-06"},
{1e-06, 'g', -1, 64, "1e-06"},
{1e-06, 'g', 0, 64, "1e-06"},
{1e-06, 'g', 2, 64, "1e-06"},
{1e-06, 'g', 6, 64, "1e-06"},
{1.5e-06, 'f', -1, 64, "0.0000015"},
{1.5e-06, 'f', 0, 64, "0"},
{1.5e-06, 'f', 2, 64, "0.00"},
{1.5e-06, 'f', 6, 64, "0.000002"},
{1.5e-06, 'e', -1, 64, "1.5e-06"},
{1.5e-06, 'e', 0, 64, "2e-06"},
{1.5e-06, 'e', 2, 64, "1.50e-06"},
{1.5e-06, 'e', 6, 64, "1.500000e-06"},
{1.5e-06, 'g', -1, 64, "1.5e-06"},
{1.5e-06, 'g', 0, 64, "2e-06"},
{1.5e-06, 'g', 2, 64, "1.5e-06"},
{1.5e-06, 'g', 6, 64, "1.5e-06"},
{2.5, 'f', -1, 64, "2.5"},
{2.5, 'f', 0, 64, "2"},
{2.5, 'f', 2, 64, "2.50"},
{2.5, 'f', 6, 64, "2.500000"},
{2.5, 'e', -1, 64, "2.5e+00"},
{2.5, 'e', 0, 64, "2e+00"},
{2.5, 'e', 2, 64, "2.50e+00"},
{2.5, 'e', 6, 64, "2.500000e+00"},
{2.5, 'g', -1, 64, "2.5"},
{2.5, 'g', 0, 64, "2"},
{2.5, 'g', 2, 64, "2.5"},
{2.5, 'g', 6, 64, "2.5"},
{0.125, 'f', -1, 64, "0.125"},
{0.125, 'f', 0, 64, "0"},
{0.125, 'f', 2, 64, "0.12"},
{0.125, 'f', 6, 64, "0.125000"},
{0.125, 'e', -1, 64, "1.25e-01"},
{0.125, 'e', 0, 64, "1e-01"},
{0.125, 'e', 2, 64, "1.25e-01"},
{0.125, 'e', 6, 64, "1.250000e-01"},
{0.125, 'g', -1, 64, "0.125"},
{0.125, 'g', 0, 64, "0.1"},
{0.125, 'g', 2, 64, "0.12"},
{0.125, 'g', 6, 64, "0.125"},
{-1234.5678, 'f', -1, 64, "-1234.5678"},
{-1234.5678, 'f', 0, 64, "-1235"},
{-1234.5678, 'f', 2, 64, "-1234.57"},
{-1234.5678, 'f', 6, 64, "-1234.567800"},
{-1234.5678, 'e', -1, 64, "-1.2345678e+03"},
{-1234.5678, 'e', 0, 64, "-1e+03"},
{-1234.5678, 'e', 2, 64, "-1.23e+03"},
{-1234.5678, 'e', 6, 64, "-1.234568e+03"},
{-1234.5678, 'g', -1, 64, "-1234.5678"},
{-1234.5678, 'g', 0, 64, "-1e+03"},
{-1234.5678, 'g', 2, 64, "-1.2e+03"},
{-1234.5678, 'g', 6, 64, "-1234.57"},
{1e+100, 'f', -1, 64, "10000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
{1e+100, 'f', 0, 64, "10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104"},
{1e+100, 'f', 2, 64, "10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104.00"},
{1e+100, 'f', 6, 64, "10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104.000000"},
{1e+100, 'e', -1, 64, "1e+100"},
{1e+100, 'e', 0, 64, "1e+100"},
{1e+100, 'e', 2, 64, "1.00e+100"},
{1e+100, 'e', 6, 64, "1.000000e+100"},
{1e+100, 'g', -1, 64, "1e+100"},
{1e+100, 'g', 0, 64, "1e+100"},
{1e+100, 'g', 2, 64, "1e+100"},
{1e+100, 'g', 6, 64, "1e+100"},
{1.2345678901234567e+19, 'f', -1, 64, "12345678901234567000"},
{1.2345678901234567e+19, 'f', 0, 64, "12345678901234567168"},
{1.2345678901234567e+19, 'f', 2, 64, "12345678901234567168.00"},
{1.2345678901234567e+19, 'f', 6, 64, "12345678901234567168.000000"},
{1.2345678901234567e+19, 'e', -1, 64, "1.2345678901234567e+19"},
{1.2345678901234567e+19, 'e', 0, 64, "1e+19"},
{1.2345678901234567e+19, 'e', 2, 64, "1.23e+19"},
{1.2345678901234567e+19, 'e', 6, 64, "1.234568e+19"},
{1.2345678901234567e+19, 'g', -1, 64, "1.2345678901234567e+19"},
{1.2345678901234567e+19, 'g', 0, 64, "1e+19"},
{1.2345678901234567e+19, 'g', 2, 64, "1.2e+19"},
{1.2345678901234567e+19, 'g', 6, 64, "1.23457e+19"},
};

TEST(FormatFloat, MatchesGo) {
  for (const auto& c : kFormatFloat) {
    // The text is compared whole, so a lost sign on -0 or a one-digit exponent such as "1e+2"
    // fails. The message repeats value, format and precision because many rows share one value.
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt << " " << c.prec;
  }
}

// A 32-bit value with its shortest text. The value is held as a double, since that is what
// FormatFloat takes.
struct Float32Case {
  double v;
  const char* shortest;
  const char* json;  // unused here; the JSON writer test uses the same values
};
// Each v is a float widened to double, so its own decimal form is long: the float nearest 0.1 is
// 0.10000000149011612. The rows include the largest finite float and 16777216, which is 2 to the
// 24th.
const Float32Case kFloat32[] = {
{0.10000000149011612, "0.1", "0.1"},
{1.0000000116860974e-07, "1e-07", "1e-7"},
{3.4028234663852886e+38, "3.4028235e+38", "3.4028235e+38"},
{1.6777216e+07, "1.6777216e+07", "16777216"},
{1.100000023841858, "1.1", "1.1"},
};

TEST(FormatFloat, Float32UsesItsOwnShortestDigits) {
  // Width 32 makes the digits just long enough to tell neighbouring floats apart, so the first row
  // gives "0.1". At width 64 the same argument would need "0.10000000149011612", because many
  // doubles lie between two floats.
  for (const auto& c : kFloat32) EXPECT_EQ(FormatFloat(c.v, 'g', -1, 32), c.shortest) << c.v;
}

// One double and its text in two notations that part ways on exponents: 1e+20 is "1e+20" in the
// first and written out in full in the second.
struct VCase {
  double v;
  const char* pv;    // %v
  const char* json;  // encoding/json
};
// The values of kFormatFloat once more. The pv column equals their 'g' rows at precision -1, so a
// change to one table's expectations belongs in the other as well.
const VCase kPercentV[] = {
{100, "100", "100"},
{3.5, "3.5", "3.5"},
{1e-07, "1e-07", "1e-7"},
{1e+21, "1e+21", "1e+21"},
{1e+20, "1e+20", "100000000000000000000"},
{-0.0, "-0", "-0"},
{0, "0", "0"},
{0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
{1.7976931348623157e+308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
{5e-324, "5e-324", "5e-324"},
{1.23456789e+08, "1.23456789e+08", "123456789"},
{1e+06, "1e+06", "1000000"},
{999999.5, "999999.5", "999999.5"},
{1e-06, "1e-06", "0.000001"},
{1.5e-06, "1.5e-06", "0.0000015"},
{2.5, "2.5", "2.5"},
{0.125, "0.125", "0.125"},
{-1234.5678, "-1234.5678", "-1234.5678"},
{1e+100, "1e+100", "1e+100"},
{1.2345678901234567e+19, "1.2345678901234567e+19", "12345678901234567000"},
};

// FormatFloatV takes the value alone, so the choice of format and precision is its own. Besides
// the table, the test covers the values that have no digits.
TEST(FormatFloat, PercentV) {
  for (const auto& c : kPercentV) EXPECT_EQ(FormatFloatV(c.v), c.pv) << c.v;
  // Not a number and the infinities are spelled as words. NaN carries no sign, while both
  // infinities do, the positive one included.
  EXPECT_EQ(FormatFloatV(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatV(-std::numeric_limits<double>::infinity()), "-Inf");
  // The precision has no effect on an infinity: no point and no decimals follow "+Inf", though 'f'
  // with 2 is asked for.
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity(), 'f', 2), "+Inf");
}

// A raw string and its quoted form, with the outer double quotes as part of want. Both quote tests
// use the rows, one in each direction.
struct QuoteCase {
  const char* in;
  const char* want;
};
const QuoteCase kQuote[] = {
{"", "\042\042"},
{"a\042b\134c", "\042a\134\042b\134\134c\042"},
{"tab\011here", "\042tab\134there\042"},
{"\007\010\014\012\015\013", "\042\134a\134b\134f\134n\134r\134v\042"},
{"\001\037\177", "\042\134x01\134x1f\134x7f\042"},
{"\377", "\042\134xff\042"},
{"\303\251", "\042\303\251\042"},
{"\342\200\250", "\042\134u2028\042"},
{"\360\237\230\200", "\042\360\237\230\200\042"},
{"\357\277\275", "\042\357\277\275\042"},
{"a\303", "\042a\134xc3\042"},
{"\302\255", "\042\134u00ad\042"},
{"\363\240\200\201", "\042\134U000e0001\042"},
{"\355\240\200", "\042\134xed\134xa0\134x80\042"},
{"\346\227\245\346\234\254", "\042\346\227\245\346\234\254\042"},
};

// Rounds to a fixed number of decimals, then drops trailing zeros of the fraction, and the point
// as well when nothing is left behind it.
TEST(FormatFloat, FixedTrimmed) {
  struct Case {
    double v;
    // The most decimals the result may show, not the number it must show: 1.5 with 3 gives "1.5".
    int decimals;
    const char* want;
  };
  // 0.0005 gives "0.001" because the nearest double lies just above the half, while -2.25 is an
  // exact tie and goes to the even digit, "-2.2". Rounding to zero keeps the sign, so -0.0004
  // gives "-0". Zeros before the point are not trimmed (100 stays "100"), and a large value such
  // as 1e21 gets no exponent.
  const Case cases[] = {
      {1.5, 3, "1.5"},     {2.0, 3, "2"},       {0.0005, 3, "0.001"}, {0.0004, 3, "0"},
      {-0.0004, 3, "-0"},  {1234.5678, 2, "1234.57"}, {0.1 + 0.2, 6, "0.3"}, {100, 0, "100"},
      {-2.25, 1, "-2.2"},  {1e21, 3, "1000000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatFixedTrimmed(c.v, c.decimals), c.want) << c.v << " " << c.decimals;
  }
}

// A table row is a C string and ends at its first NUL, so the case with a NUL inside is built
// apart, with its length of 3 given explicitly.
TEST(Quote, MatchesGo) {
  for (const auto& c : kQuote) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // NUL inside the string is part of it.
  EXPECT_EQ(Quote(std::string("a\0b", 3)), "\"a\\x00b\"");
}

// Reads the want column of kQuote back into the in column, then tries the other quote styles,
// malformed input and the quoting of a single character.
TEST(Quote, UnquoteRoundTrips) {
  for (const auto& c : kQuote) {
    // Copied into a std::string so that the comparison is by bytes. The rows with invalid UTF-8
    // must come back exactly: "\xff" in quoted form is the one byte 0xFF again, not U+FFFD.
    std::string in = c.in;
    std::string back = Unquote(c.want);
    EXPECT_EQ(back, in) << c.want;
  }
  // Between backquotes nothing is an escape: the backslash and the n come back as two characters,
  // not as a line feed.
  EXPECT_EQ(Unquote("`a\\n`"), "a\\n");
  // Single quotes hold one character, given here as an escape and returned as its UTF-8 bytes, C3
  // A9 for U+00E9.
  EXPECT_EQ(Unquote("'\\u00e9'"), "\xC3\xA9");
  // Three malformed forms must throw instead of giving a partial result: a missing closing quote,
  // a raw line feed between double quotes, and two characters between single quotes.
  EXPECT_THROW(Unquote("\"abc"), Error);
  EXPECT_THROW(Unquote("\"a\nb\""), Error);
  EXPECT_THROW(Unquote("'ab'"), Error);
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune(0x263A), "'\xE2\x98\xBA'");
}

// An input with either the value it parses to or the message of the error it raises. A row with a
// message is judged by the message alone; its want is not compared.
struct ParseFloatCase {
  const char* in;
  double want;
  const char* err;  // "" when it parses
};

// Covers syntax, overflow and underflow at 64 bits through the table, then what equality cannot
// show (NaN and the sign of zero), then width 32.
TEST(ParseFloat, AcceptsGoSyntaxAndRefusesTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow is an error but underflow is not: "1e400" throws and "1e-400" gives 0. The smallest
  // double is about 4.94e-324, so "4.9e-324" rounds to it, while "2.4e-324" lies below half of it
  // and becomes 0. A zero stays zero under a huge exponent, as in "0e99999". A hexadecimal number
  // needs its p exponent, so "0x1p-2" is 0.25 and "0x1.8" is refused. An underscore may stand
  // singly between digits or after the prefix, but not first and not doubled.
  const ParseFloatCase cases[] = {
      {"1_000", 1000, ""},
      {"1e-400", 0, ""},
      {"1e400", inf, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", -inf, "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      // Exponents past what any wider type holds still tell overflow from
      // underflow, by sign and by where the leading digit stands.
      {"8e7133", inf, "strconv.ParseFloat: parsing \"8e7133\": value out of range"},
      {"-8e7133", -inf, "strconv.ParseFloat: parsing \"-8e7133\": value out of range"},
      {"1e99999999999999999999", inf, "strconv.ParseFloat: parsing \"1e99999999999999999999\": value out of range"},
      {"0.0001e7133", inf, "strconv.ParseFloat: parsing \"0.0001e7133\": value out of range"},
      {"0x1p99999", inf, "strconv.ParseFloat: parsing \"0x1p99999\": value out of range"},
      {"8e-7133", 0, ""},
      {"1e-99999999999999999999", 0, ""},
      {"12345e-7138", 0, ""},
      {"0x8p-99999", 0, ""},
      {"0e99999", 0, ""},
      {"-Inf", -inf, ""},
      {"infinity", inf, ""},
      {"+INF", inf, ""},
      {"+nan", 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"0x1p-2", 0.25, ""},
      {"0x1.8", 0, "strconv.ParseFloat: parsing \"0x1.8\": invalid syntax"},
      {"0x_1p0", 1, ""},
      {"1.5e", 0, "strconv.ParseFloat: parsing \"1.5e\": invalid syntax"},
      {"_1", 0, "strconv.ParseFloat: parsing \"_1\": invalid syntax"},
      {"1__0", 0, "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e+5", 100000, ""},
      {"4.9e-324", 5e-324, ""},
      {"2.4e-324", 0, ""},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 1", 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1,5", 0, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"0.30000000000000004", 0.30000000000000004, ""},
  };
  for (const auto& c : cases) {
    // An empty message marks a row that must parse; its first character is then the terminating
    // NUL.
    if (*c.err == 0) {
      // Exact equality is meant: the result must be the very double the compiler makes of the
      // literal, with no tolerance for a last-digit difference.
      EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
      continue;
    }
    try {
      ParseFloat(c.in);
      // Reached when the call returns instead of throwing. ADD_FAILURE records this without
      // leaving the test, so the rows after it still run.
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const NumError& e) {
      EXPECT_EQ(e.message(), c.err);
    }
  }
  // NaN is unequal to itself, so a table row could not check it with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN")));
  // -0.0 == 0.0 holds, so a lost sign would pass an equality check. The sign bit shows that a
  // negative number too small to represent becomes negative zero.
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400")));
  EXPECT_TRUE(std::signbit(ParseFloat("-8e-7133")));
  EXPECT_THROW(ParseFloat("-8e7133", 32), NumError);
  // At width 32 the text is rounded to the nearest float and handed back widened, which gives
  // 0.10000000149011612 and not the double nearest 0.1.
  EXPECT_EQ(ParseFloat("0.1", 32), static_cast<double>(0.1f));
  // 1e39 fits a double but is past the largest float, about 3.4e38, so the range check has to
  // follow the requested width.
  EXPECT_THROW(ParseFloat("1e39", 32), NumError);
}

// Runs ParseInt over bases, widths and malformed input. As in the ParseFloat table, a row with a
// message is checked for that message and its want is not compared.
TEST(ParseInt, BasesUnderscoresAndErrors) {
  struct Case {
    const char* in;
    // 0 lets the prefix of the text decide; another value fixes the base.
    int base;
    // The signed width the result must fit. With 8 the largest value is 127, so "300" is out of
    // range although it is well formed.
    int bits;
    int64_t want;
    const char* err;
  };
  // With base 0 a prefix picks the base and a bare leading zero means octal: "017" is 1*8+7 = 15,
  // and "08" fails because 8 is no octal digit. Underscores are taken with base 0 and refused with
  // base 10, as the two "1_000" rows show. The 64-bit limits are tried from both sides:
  // -9223372036854775808 parses and the number one below it does not.
  const Case cases[] = {
      {"1_000", 0, 64, 1000, ""},
      {"0x1F", 0, 64, 31, ""},
      {"0b101", 0, 64, 5, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0_1", 0, 64, 1, ""},
      {"-0x10", 0, 64, -16, ""},
      {"+5", 10, 64, 5, ""},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min(), ""},
      {"08", 0, 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1a", 0, 64, 0, "strconv.ParseInt: parsing \"1a\": invalid syntax"},
      {"9223372036854775808", 0, 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, 64, 0, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"300", 10, 8, 0, "strconv.ParseInt: parsing \"300\": value out of range"},
      {"5", 1, 64, 0, "strconv.ParseInt: parsing \"5\": invalid base 1"},
  };
  for (const auto& c : cases) {
    if (*c.err == 0) {
      EXPECT_EQ(ParseInt(c.in, c.base, c.bits), c.want) << c.in;
      continue;
    }
    // Only NumError is caught. An exception of another type leaves the loop and fails the whole
    // test, so the error's type is checked along with its text.
    try {
      ParseInt(c.in, c.base, c.bits);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const NumError& e) {
      EXPECT_EQ(e.message(), c.err);
    }
  }
}

// A caller can tell the two kinds of failure apart without reading the message: by IsRange and
// IsSyntax, or by matching the error against ErrRange.
TEST(ParseInt, ErrorsCarrySentinels) {
  try {
    Atoi("99999999999999999999");
    // FAIL leaves the test at once, unlike the ADD_FAILURE used in the loops above, so the checks
    // after this block do not run.
    FAIL();
  } catch (const NumError& e) {
    // The message names the function that was called, Atoi, and not ParseInt.
    EXPECT_EQ(e.message(), "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
    EXPECT_TRUE(e.IsRange());
    // errors::Is is given an exception_ptr here, so the caught error is wrapped in one first. The
    // match shows that NumError leads to the sentinel behind it.
    EXPECT_TRUE(errors::Is(std::make_exception_ptr(e), ErrRange));
  }
  try {
    Atoi(" 1");
    FAIL();
  } catch (const NumError& e) {
    EXPECT_EQ(e.message(), "strconv.Atoi: parsing \" 1\": invalid syntax");
    EXPECT_TRUE(e.IsSyntax());
  }
  // An integer has no negative zero, so "-0" is plain 0, unlike the float cases above.
  EXPECT_EQ(Atoi("-0"), 0);
  EXPECT_EQ(Atoi("+5"), 5);
  EXPECT_THROW(Atoi("3000000000"), NumError);  // beyond a C++ int
  // The same digits Atoi has just refused fit the 64-bit form.
  EXPECT_EQ(Atoi64("3000000000"), 3000000000);
  // The largest 64-bit value, 2 to the 64th less 1, must pass without overflow; a minus sign is
  // refused for an unsigned number.
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64), std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(ParseUint("-1", 10, 64), NumError);
}

TEST(FormatInt, Bases) {
  // The smallest int64_t has no positive counterpart in its type, so code that negates first and
  // then writes digits would overflow on it.
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatInt(255, 16), "ff");
  // Base 36 uses the digits 0-9 and then a-z, so 35 is the single digit z, and the sign is written
  // in front of it.
  EXPECT_EQ(FormatInt(-35, 36), "-z");
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(FormatUint(5, 2), "101");
}

// Holds std::string and not const char*, because one input has a NUL inside and would be cut
// there.
struct TerminalCase {
  std::string in;
  std::string want;
};

// Checks single cases from the table first, then properties of the result for an input holding all
// 256 byte values.
TEST(TerminalSafe, ControlsBecomeVisibleEscapes) {
  const TerminalCase cases[] = {
      // C0 controls: the short forms for tab and line breaks, \xNN for the rest.
      {"a\tb\nc\rd", R"(a\tb\nc\rd)"},
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},            // window title (OSC 0)
      {"\x1b]52;c;ZXZpbA==\x07", R"(\x1b]52;c;ZXZpbA==\x07)"},  // clipboard write (OSC 52)
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {std::string("nul\0cut", 7), R"(nul\x00cut)"},
      {"\x01\x08\x0b\x0c\x1f", R"(\x01\x08\x0b\x0c\x1f)"},
      {"del\x7f", R"(del\x7f)"},
      // C1 controls written as UTF-8 (U+0080-U+009F): CSI, NEL, OSC, ST.
      {"\xC2\x9B" "2J", R"(\u009b2J)"},
      {"a\xC2\x85" "b", R"(a\u0085b)"},
      {"\xC2\x80\xC2\x9D\xC2\x9C\xC2\x9F", R"(\u0080\u009d\u009c\u009f)"},
      // Unicode line and paragraph separators.
      {"row\xE2\x80\xA8" "forged\xE2\x80\xA9", R"(row\u2028forged\u2029)"},
      // Bidirectional embeddings, overrides and isolates: "inv<RLO>gpj.exe"
      // would read as "invexe.jpg".
      {"inv\xE2\x80\xAEgpj.exe", R"(inv\u202egpj.exe)"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R"(\u202a\u202b\u202c\u202d)"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R"(\u2066\u2067\u2068\u2069)"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", R"(\u2029)" "\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // Invalid UTF-8: each byte escaped (a raw 0x9B is CSI to an 8-bit terminal).
      {"\x9B" "2J", R"(\x9b2J)"},
      {"\xFF\xFE", R"(\xff\xfe)"},
      {"\xC3", R"(\xc3)"},                     // truncated sequence
      {"\xC0\xAF", R"(\xc0\xaf)"},             // overlong "/"
      {"\xED\xA0\x80", R"(\xed\xa0\x80)"},     // surrogate
      {"\xE2\x80", R"(\xe2\x80)"},             // truncated U+2028
      // Ordinary text is kept byte for byte.
      {"", ""},
      {"Trip to Oslo.jpg", "Trip to Oslo.jpg"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xAC"},
      {"\xC2\xA0nbsp \xC2\xA9 \xE2\x80\x94 \xE2\x80\xA7", "\xC2\xA0nbsp \xC2\xA9 \xE2\x80\x94 \xE2\x80\xA7"},  // U+00A0, U+2027: not controls
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},        // a real U+FFFD
      {R"(C:\photos\x1b.jpg)", R"(C:\photos\x1b.jpg)"},  // backslashes stay
      {"~!@#$%^&*()_+{}|:\"<>?`-=[];',./", "~!@#$%^&*()_+{}|:\"<>?`-=[];',./"},
  };
  // The failure message passes the input through Quote, so its control bytes are printed as
  // escapes and not raw.
  for (const TerminalCase& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << Quote(c.in);
  // Nothing below U+0020, no DEL, no C1 and no separator survives any input.
  std::string every;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end. In
  // rising order no lead byte is followed by a continuation byte, so each byte from 0x80 up is
  // invalid UTF-8 here.
  for (int b = 0; b < 256; b++) every.push_back(static_cast<char>(b));
  // Adds the well-formed sequences the loop cannot produce: U+0080 and U+009F, the two ends of the
  // C1 range, and the separators U+2028 and U+2029.
  every += "\xC2\x80\xC2\x9F\xE2\x80\xA8\xE2\x80\xA9";
  const std::string safe = TerminalSafe(every);
  // Read as unsigned char, since with a signed char any byte from 0x80 up would be negative and
  // fail the lower bound. Tab and line feed are below 0x20 too, so they must be escaped in this
  // mode.
  for (unsigned char c : safe) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c);
  // The loop above cannot notice a C1 control or a separator in UTF-8, as all of its bytes are
  // above 0x7F. These searches look for the sequences themselves.
  EXPECT_EQ(safe.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(safe.find("\xE2\x80\xA8"), std::string::npos);
  // Invalid bytes are replaced by ASCII escapes, so the result is valid UTF-8 even when the input
  // was not.
  EXPECT_TRUE(ValidUTF8(safe));
}

// Text of several lines (a reply, a log message) keeps its line feeds and
// tabs; every other control is escaped as on one line.
TEST(TerminalSafe, SeveralLinesKeepLineFeedsAndTabs) {
  // The second argument turns on the mode for several lines. The carriage return is still escaped:
  // it moves the cursor back to the start of the line, where later text could cover what was
  // shown.
  EXPECT_EQ(TerminalSafe("a\tb\nc\rd", true), "a\tb\nc\\rd");
  // Real line feeds surround the escaped parts, which shows that keeping them does not let an ESC,
  // a C1 control or U+2028 through on any of the lines.
  EXPECT_EQ(TerminalSafe("x\n\x1b]0;t\x07\n\xC2\x9B" "2J\xE2\x80\xA8", true), "x\n\\x1b]0;t\\x07\n\\u009b2J\\u2028");
}

}  // namespace
}  // namespace vux::base
