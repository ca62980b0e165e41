#pragma once
// Font families of the windows. The program is designed around the Windows fonts 'Yu Gothic UI'
// (text) and 'Cascadia Mono' (numbers); elsewhere the closest installed families stand in, so that
// Japanese text never falls back to boxes.

#include <QString>

namespace brivane {

// 'Yu Gothic UI' when installed, else 'Noto Sans CJK JP', else the application's default family.
[[nodiscard]] QString text_font_family();

// 'Cascadia Mono' when installed, else the system's fixed-pitch family.
[[nodiscard]] QString mono_font_family();

} // namespace brivane
