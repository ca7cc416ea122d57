// The shell's own asset origin, lumen://localhost/, answered from the
// embedded assets.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace kivo {

class BuiltInContext;

void registerLocalAssetScheme(WebKitWebContext* context, const BuiltInContext& builtIn);

}  // namespace kivo
