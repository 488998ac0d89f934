// The program's text at the host boundary: Shift-JIS (Microsoft's code page
// 932 where the host has it) to and from the host's UTF-8, through iconv.
// Bytes that cannot be converted pass as they are. It leaves out deciding
// when to convert (the console and DOS decide from the host's locale).
#pragma once
#include <string>
#include <string_view>

namespace pc98::host {

std::string sjis_to_utf8(std::string_view sjis);
std::string utf8_to_sjis(std::string_view utf8);

} // namespace pc98::host
