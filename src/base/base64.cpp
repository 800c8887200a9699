/*
 * Turns bytes into padded Base64 text and back. Both decoders share one routine, in which a flag
 * picks the characters that stand for 62 and 63. Decoding gathers four characters at six bits each
 * into a 24-bit number and emits up to three bytes from it; after a padded group only line breaks
 * may follow. Positions in errors are offsets into the raw input, skipped breaks included.
 */
#include "base/base64.h"

#include <cstdint>

#include "base/errors.h"

namespace vux::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

[[noreturn]] void corrupt(size_t at) { throw Errorf("illegal base64 data at input byte {}", at); }

std::string decode(std::string_view in, bool url) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t si = 0;
  auto skipBreaks = [&] {
    while (si < in.size() && (in[si] == '\n' || in[si] == '\r')) si++;
  };
  while (true) {
    skipBreaks();
    if (si >= in.size()) return out;
    uint32_t v = 0;
    int j = 0;
    size_t quantumStart = si;
    bool padded = false;
    for (; j < 4; j++) {
      skipBreaks();
      // Input that stops inside a quantum is reported at that quantum's first character, not at
      // the end: "TWFuTQ" fails at byte 4.
      if (si >= in.size()) corrupt(quantumStart);
      char c = in[si];
      if (c == '=') {
        // Padding only in the last two places of a quantum, and "x=" must
        // be followed by a second "=".
        if (j < 2) corrupt(si);
        si++;
        if (j == 2) {
          skipBreaks();
          if (si >= in.size()) corrupt(in.size());
          if (in[si] != '=') corrupt(si - 1);
          si++;
        }
        skipBreaks();
        if (si < in.size()) corrupt(si);
        padded = true;
        break;
      }
      int d = valueOf(c, url);
      if (d < 0) corrupt(si);
      v = (v << 6) | uint32_t(d);
      si++;
    }
    if (!padded) {
      out.push_back(char((v >> 16) & 0xFF));
      out.push_back(char((v >> 8) & 0xFF));
      out.push_back(char(v & 0xFF));
      continue;
    }
    // Two characters carry 12 bits, so a shift by 12 moves them to the top of the 24: "TQ==" gives
    // 19 and 16, v is 0x4D0, and the one byte out is 0x4D, "M". The low four bits are dropped.
    if (j == 2) {
      v <<= 12;
      out.push_back(char((v >> 16) & 0xFF));
    } else {
      v <<= 6;
      out.push_back(char((v >> 16) & 0xFF));
      out.push_back(char((v >> 8) & 0xFF));
    }
    return out;
  }
}

}  // namespace

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t come first because char may be signed: a byte of 0x80 or more would
    // otherwise widen with its high bits set and overwrite its neighbours.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string DecodeBase64(std::string_view in) { return decode(in, false); }
std::string DecodeBase64URL(std::string_view in) { return decode(in, true); }

}  // namespace vux::base
