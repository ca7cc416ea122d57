// First script of every page: marks the page as running inside the shell and
// creates the object the other bridge scripts fill in.
Object.defineProperty(window, 'isLumen', { value: true })

if (!('__LUMEN_INTERNALS__' in window)) {
  Object.defineProperty(window, '__LUMEN_INTERNALS__', { value: { plugins: {} } })
}
