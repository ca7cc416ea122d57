// Keyboard accelerators of page-built menu items: the page writes them the
// way users read them ("CmdOrCtrl+Shift+S", "Alt+F4"); GTK takes its own
// accelerator text ("<Control><Shift>s"). Plain C++, any thread.
//
//   auto accel = parseAccelerator("Ctrl+Shift+Q");   // "<Control><Shift>q"
//   if (!accel) return call.resolver->reject(accel.error());
//
// The text is modifiers first, then exactly one key, joined by "+" (spaces
// around the parts are ignored, names are case-insensitive). "CmdOrCtrl" and
// its spellings mean Control here; "Cmd", "Super" and "Meta" the Super key.
// Keys: a letter or digit (also as "KeyA" / "Digit1"), F1 to F24, named keys
// such as "Enter", "Escape", "PageUp", "ArrowUp", "Space", "Plus", and the
// punctuation keys of a US keyboard.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kivo {

// The GTK accelerator text, or a text beginning "Invalid accelerator format".
Result<std::string> parseAccelerator(std::string_view text);

}  // namespace kivo
