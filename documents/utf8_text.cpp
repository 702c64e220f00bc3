/*
 * Checks UTF-8 one character at a time and turns failing texts into a printable form that keeps
 * every byte, so messages and comparison texts can always be produced. characterLength measures
 * one character, validUtf8 and printableText walk a text with it, and printableJson applies
 * printableText to every string and member name. jsonText dumps strictly and, when the library
 * throws, uses firstNotUtf8 to name the offending string. comparisonText falls back to the
 * printable copy, so it always yields text.
 */
#include "utf8_text.h"

#include <optional>

namespace pcv0930 {

namespace {

using nlohmann::json;

// The default range 0x80..0xBF is an ordinary continuation byte; callers narrow it only for the
// second byte.
bool continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the valid UTF-8 character at text[i] (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF); 0 when none begins there.
size_t characterLength(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // left is at least 1 because callers keep i below the size, and each length test comes before
  // the reads it guards, so no byte past the end is read.
  const size_t left = text.size() - i;
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are excluded as leads because they could only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After 0xE0 the second byte starts at 0xA0, since lower values are overlong; after 0xED it
    // ends at 0x9F, which keeps out surrogates.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && continuation(at(1), low, high) && continuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After 0xF0 the second byte starts at 0x90; after 0xF4 it ends at 0x8F, which stops at
    // U+10FFFF. Lead bytes from 0xF5 upward give 0.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && continuation(at(1), low, high) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// Depth-first, with each member name checked before its value, so the first bad string in document
// order is the one reported.
std::optional<std::string> firstNotUtf8(const json& document) {
  if (document.is_string()) {
    const std::string& text = document.get_ref<const std::string&>();
    return validUtf8(text) ? std::nullopt : std::optional<std::string>(text);
  }
  if (document.is_object()) {
    for (const auto& [name, value] : document.items()) {
      if (!validUtf8(name)) return name;
      if (std::optional<std::string> found = firstNotUtf8(value)) return found;
    }
  } else if (document.is_array()) {
    for (const json& value : document) {
      if (std::optional<std::string> found = firstNotUtf8(value)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = characterLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string printableText(std::string_view text) {
  // Valid text comes back unchanged, backslashes included; escaping happens only for text that
  // fails.
  if (validUtf8(text)) return std::string(text);
  static const char kDigits[] = "0123456789abcdef";
  std::string printable;
  for (size_t i = 0; i < text.size();) {
    const size_t length = characterLength(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 0) {
      // Example: the bytes a, 0xFF and a backslash become a\xff\\, so a literal backslash followed
      // by x in the input is not mistaken for an escaped byte.
      printable += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
      ++i;
    } else if (byte == '\\') {
      printable += "\\\\";
      ++i;
    } else {
      printable.append(text.substr(i, length));
      i += length;
    }
  }
  return printable;
}

std::string notUtf8Message(std::string_view text) { return kNotUtf8Prefix + printableText(text); }

json printableJson(const json& document) {
  if (document.is_string()) return printableText(document.get_ref<const std::string&>());
  if (document.is_object()) {
    json copy = json::object();
    for (const auto& [name, value] : document.items()) copy[printableText(name)] = printableJson(value);
    return copy;
  }
  if (document.is_array()) {
    json copy = json::array();
    for (const json& value : document) copy.push_back(printableJson(value));
    return copy;
  }
  return document;
}

bool jsonText(const json& document, int indent, std::string& text, std::string& error) {
  try {
    text = document.dump(indent, ' ', false);
    return true;
  } catch (const json::exception& failure) {
    // The library refuses only strings that are not UTF-8; the message names the one it met first.
    const std::optional<std::string> offending = firstNotUtf8(document);
    error = offending ? notUtf8Message(*offending) : failure.what();
    return false;
  }
}

std::string comparisonText(const json& document) {
  std::string text;
  std::string ignored;
  // Every string in the printable copy is valid UTF-8, so this dump does not fail on encoding.
  return jsonText(document, -1, text, ignored) ? text : printableJson(document).dump();
}

}  // namespace pcv0930
