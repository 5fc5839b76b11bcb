#pragma once
// Base64 in its standard form and in a URL-safe form ('-', '_' and '~' for '+', '/' and '=').
#include <string>

extern const std::string base64_chars;

std::string base64_encode(const unsigned char* bytes, unsigned int length);
// Decodes up to the first '=' or character outside the alphabet; never fails.
std::string base64_decode(const std::string& text);
std::string base64_urlsafe_encode(const unsigned char* bytes, unsigned int length);
std::string base64_urlsafe_decode(const std::string& text);
