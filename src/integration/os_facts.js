// The operating-system facts, fixed for the life of the process. Defined
// without writable, enumerable or configurable, so the page can read the
// object but not replace or list it.
Object.defineProperty(window, '__LUMEN_OS_PLUGIN_INTERNALS__', {
  value: {
    __OS_FACTS__
  }
});
