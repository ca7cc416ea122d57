// Prints the package kind this program reads from its own marker ("none" when
// it names none). package_kind_tool_test.py patches copies of it and runs them,
// which shows the kind is read from the bytes of the file at run time.
#include <cstdio>
#include <string>

#include "common/package_kind.h"

int main() {
    const auto kind = kivo::currentPackageKind();
    std::printf("%s\n", kind ? std::string(kivo::packageKindName(*kind)).c_str() : "none");
    return 0;
}
