// UTF-8 and UTF-16 conversion and system error texts for the Windows implementations.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core::sys::detail {

// Invalid UTF-8 is refused rather than replaced, so a bad name never silently addresses a
// different value.
std::optional<std::wstring> toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);
// The system's message for an error code, without the trailing line break.
std::string systemErrorText(DWORD code);

}  // namespace velmora::core::sys::detail
