// The bridge pattern of this shell: pages talk to the shell directly.
function __lumenDeepFreeze(object) {
  for (const name of Object.getOwnPropertyNames(object)) {
    const value = object[name]
    if (value && typeof value === 'object') __lumenDeepFreeze(value)
  }
  return Object.freeze(object)
}

Object.defineProperty(window.__LUMEN_INTERNALS__, '__LUMEN_PATTERN__', {
  value: __lumenDeepFreeze({ pattern: 'brownfield' })
})
