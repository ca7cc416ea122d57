// libsquashfuse's headers are C without C++ guards; everything of it is
// included through here.
#pragma once

extern "C" {
#include <squashfuse/ll.h>
}
