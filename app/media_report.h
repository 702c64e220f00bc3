#pragma once
// "--inspect-media PATH": a JSON summary of one capture, seen as the media browser lists it.
#include <ostream>
#include <string>

namespace tessaline {

// Writes the summary to out and returns 0, or writes the failure to err and returns 1. A path that
// is not UTF-8 appears in the summary in its printable form (pcv0930::printableText), and err
// then carries the notice "路径不是有效的 UTF-8 文本：" + that form.
int inspectMedia(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace tessaline
