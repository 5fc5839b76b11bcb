#include "util/base64.h"

#include <algorithm>

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(const unsigned char* bytes, unsigned int length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  unsigned int i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned int v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += base64_chars[(v >> 6) & 63];
    out += base64_chars[v & 63];
  }
  unsigned int rest = length - i;
  if (rest > 0) {
    unsigned int v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += rest == 2 ? base64_chars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned int group = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v = sextet(c);
    if (v < 0) break;  // '=' and anything outside the alphabet end the input
    group = (group << 6) | static_cast<unsigned int>(v);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  if (count >= 2) {
    group <<= 6 * (4 - count);
    out += static_cast<char>((group >> 16) & 0xFF);
    if (count == 3) out += static_cast<char>((group >> 8) & 0xFF);
  }
  return out;
}

std::string base64_urlsafe_encode(const unsigned char* bytes, unsigned int length) {
  std::string out = base64_encode(bytes, length);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
    else if (c == '=') c = '~';
  }
  return out;
}

std::string base64_urlsafe_decode(const std::string& text) {
  std::string in(text);
  for (char& c : in) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '~') c = '=';
  }
  return base64_decode(in);
}
