#pragma once
// Paths are bytes, JSON documents hold UTF-8 text: which texts can go into a document, how one that
// cannot is shown, and JSON text that never throws on it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pcv0930 {

// The refusal when a path (or another text) cannot be kept in a document, before its printable form.
inline constexpr const char* kNotUtf8Prefix = "路径不是有效的 UTF-8 文本：";

bool validUtf8(std::string_view text);
// The text itself when it is valid UTF-8. Otherwise each byte that begins no valid character is
// written as \xNN (two lowercase hexadecimal digits) and each backslash as \\, so the result is
// valid UTF-8 and the bytes can be read back from it.
std::string printableText(std::string_view text);
// kNotUtf8Prefix followed by the printable form of text.
std::string notUtf8Message(std::string_view text);

// A copy of document whose strings, member names included, are all in their printable form.
nlohmann::json printableJson(const nlohmann::json& document);
// document as JSON text (indent as json::dump, non-ASCII written as UTF-8); false, with
// notUtf8Message of the first string that is not UTF-8 in error, when it cannot be written.
bool jsonText(const nlohmann::json& document, int indent, std::string& text, std::string& error);
// Compact JSON text that is compared and never stored: strings that are not UTF-8 appear in their
// printable form, so two different paths still give two different texts.
std::string comparisonText(const nlohmann::json& document);

}  // namespace pcv0930
