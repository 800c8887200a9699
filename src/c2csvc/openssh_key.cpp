// Host keys as OpenSSH private-key files with a comment. The SSH library
// writes Ed25519 keys in OpenSSH's format without a comment and RSA keys as
// PKCS#8 (or PKCS#1) PEM: both are read here and written again in OpenSSH's
// format, unencrypted.
#include <random>
#include <string_view>

#include "base/base64.h"
#include "base/errors.h"
#include "c2csvc/internal.h"

namespace vux::c2csvc {

namespace {

constexpr std::string_view kMagic("openssh-key-v1\0", 15);

// The PEM body under a label, decoded; empty when the label is not there.
std::string pemBody(const std::string& pem, const std::string& label) {
  std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
  size_t b = pem.find(begin);
  if (b == std::string::npos) return "";
  size_t e = pem.find(end, b);
  if (e == std::string::npos) throw Error("unterminated PEM block");
  return base::DecodeBase64(pem.substr(b + begin.size(), e - b - begin.size()));
}

// SSH wire encoding.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

struct reader {
  std::string_view in;
  uint32_t u32() {
    if (in.size() < 4) throw Error("truncated key");
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    in.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    uint32_t n = u32();
    if (n > in.size()) throw Error("truncated key");
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

// One DER element: its tag and contents; the reader moves past it.
std::pair<int, std::string_view> derNext(std::string_view& in) {
  if (in.size() < 2) throw Error("truncated DER");
  int tag = static_cast<unsigned char>(in[0]);
  size_t len = static_cast<unsigned char>(in[1]);
  size_t at = 2;
  if (len & 0x80) {
    size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) throw Error("bad DER length");
    len = 0;
    for (size_t i = 0; i < bytes; i++) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    at += bytes;
  }
  if (len > in.size() - at) throw Error("truncated DER");
  std::string_view body = in.substr(at, len);
  in.remove_prefix(at + len);
  return {tag, body};
}

std::string_view derExpect(std::string_view& in, int tag) {
  auto [t, body] = derNext(in);
  if (t != tag) throw Error("unexpected DER element");
  return body;
}

// The fields of an RSA private key (PKCS#1 RSAPrivateKey) in OpenSSH's
// order, with the public key blob. A DER INTEGER's contents are already an
// SSH mpint's (minimal two's complement, big-endian).
void rsaFields(std::string_view pkcs1, std::string* pub, std::string* priv) {
  std::string_view seq = derExpect(pkcs1, 0x30);
  derExpect(seq, 0x02);  // version
  std::string_view n = derExpect(seq, 0x02), e = derExpect(seq, 0x02), d = derExpect(seq, 0x02),
                   p = derExpect(seq, 0x02), q = derExpect(seq, 0x02);
  derExpect(seq, 0x02);  // d mod (p-1)
  derExpect(seq, 0x02);  // d mod (q-1)
  std::string_view iqmp = derExpect(seq, 0x02);
  putString(*pub, "ssh-rsa");
  putString(*pub, e);
  putString(*pub, n);
  putString(*priv, "ssh-rsa");
  for (auto f : {n, e, d, iqmp, p, q}) putString(*priv, f);
}

// PKCS#8 PrivateKeyInfo → the PKCS#1 key inside.
std::string_view pkcs8Key(std::string_view der) {
  std::string_view seq = derExpect(der, 0x30);
  derExpect(seq, 0x02);  // version
  derExpect(seq, 0x30);  // algorithm
  return derExpect(seq, 0x04);
}

}  // namespace

std::string openSSHPrivateKey(const std::string& exported, const std::string& comment) {
  std::string pub, priv;
  if (std::string der = pemBody(exported, "PRIVATE KEY"); !der.empty()) {
    rsaFields(pkcs8Key(der), &pub, &priv);
  } else if (std::string der1 = pemBody(exported, "RSA PRIVATE KEY"); !der1.empty()) {
    rsaFields(der1, &pub, &priv);
  } else if (std::string raw = pemBody(exported, "OPENSSH PRIVATE KEY"); !raw.empty()) {
    if (raw.compare(0, kMagic.size(), kMagic) != 0) throw Error("not an OpenSSH private key");
    reader r{std::string_view(raw).substr(kMagic.size())};
    if (r.string() != "none" || r.string() != "none") throw Error("encrypted key");
    r.string();  // KDF options
    if (r.u32() != 1) throw Error("more than one key");
    pub = std::string(r.string());
    reader s{r.string()};
    if (s.u32() != s.u32()) throw Error("bad check numbers");
    std::string_view type = s.string();
    if (type != "ssh-ed25519") throw Error("unexpected key type " + std::string(type));
    putString(priv, type);
    putString(priv, s.string());  // public key
    putString(priv, s.string());  // private key with the public half
  } else {
    throw Error("unknown key format");
  }

  std::string out(kMagic);
  putString(out, "none");
  putString(out, "none");
  putString(out, "");
  putU32(out, 1);
  putString(out, pub);
  std::string section;
  uint32_t check = std::random_device{}();
  putU32(section, check);
  putU32(section, check);
  section += priv;
  putString(section, comment);
  for (char pad = 1; section.size() % 8 != 0; pad++) section.push_back(pad);
  putString(out, section);

  std::string b64 = base::EncodeBase64(out);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

}  // namespace vux::c2csvc
