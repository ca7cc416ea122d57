// The web processes that run the hosted page are confined: WebKit starts
// each one under bubblewrap, in namespaces of its own, with a system-call
// filter and a file system made of the engine's own files (the system's
// libraries and data, fonts, the display and sound sockets) and nothing of
// the user's home but the engine's own folders. Our pages need nothing more:
// the shell's own page and the bridge are answered by this process through
// custom schemes, and the shell loads no web extension.
//
// Main thread. At the very start, before any other thread exists:
//
//   prepareWebProcessSandbox(KIVO_APP_ID);
//
// then once per web context, before the context starts a web process:
//
//   GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data));
//   confineWebProcesses(context.get());
//
// These functions sit in a file (and a library) of their own so that a
// benchmark build can link a program that measures the unconfined engine
// against the same shell; no shipped program has a way to turn them off.
#pragma once

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace kivo {

// Two things the engine would otherwise do at the sandbox's expense:
//   - It gives every web process the user's cache folder as GLib names it,
//     writable: the whole of ~/.cache, where other programs keep their
//     caches (a browser's, the thumbnails of private pictures, code a
//     package tool will run). GLib's idea of it, and nothing else's, is
//     pointed at a folder of the shell's own under it,
//     <cache>/<identifier>/web-engine; the environment is left as it was,
//     so the programs the shell starts and the shell's own folders are
//     unchanged.
//   - It runs its web processes unconfined when the environment holds its
//     switch for that (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS); the switch
//     is removed, so the sandbox stays on whatever the environment says.
// Changes the environment: call it while this is the only thread and before
// anything asks GLib for the cache folder.
void prepareWebProcessSandbox(const std::string& identifier);

void confineWebProcesses(WebKitWebContext* context);

}  // namespace kivo
